// SPDX-License-Identifier: MIT
#include "platform/serial/PortLock.h"

#include "platform/core/TerminationSignals.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QSysInfo>

#ifdef Q_OS_UNIX
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <limits>
#include <thread>
#include <utility>
#endif

namespace thsensor {

QString lockFileName(const QString &device)
{
    // As Qt names it, from the path it is handed.
    QString name = device.startsWith(QLatin1String("/dev/")) ? device.mid(5) : device;
    name.replace(u'/', u'_');
    return QLatin1String("LCK..") + name;
}

#ifdef Q_OS_UNIX

namespace {

// The folders Qt SerialPort looks in for lock files, in its order.
const char *const LockFolders[]
    = {"/var/lock", "/etc/locks", "/var/spool/locks",  "/var/spool/uucp",
       "/tmp",      "/var/tmp",   "/var/lock/lockdev", "/run/lock"};

// As QLockFile holds its file: other programs' stale-lock removal gives way to it.
bool holdFileLock(int fd)
{
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0)
        return false;
    struct flock range
    {
    };
    range.l_type = F_WRLCK;
    range.l_whence = SEEK_SET;
    return ::fcntl(fd, F_SETLK, &range) == 0;
}

bool stillNamed(const QByteArray &path, int fd)
{
    return namesOpenFile(AT_FDCWD, path, fd);
}

QByteArray lockContent()
{
    // The program's name as QLockFile writes it: the executable's, which it checks the PID by.
    QString program = QCoreApplication::applicationName();
    if (QCoreApplication::instance())
        program = QFileInfo(QCoreApplication::applicationFilePath()).fileName();
    return QByteArray::number(qint64(::getpid())) + '\n' + program.toUtf8() + '\n'
        + QSysInfo::machineHostName().toUtf8() + '\n' + QSysInfo::machineUniqueId() + '\n'
        + QSysInfo::bootUniqueId() + '\n';
}

// For the tests of two programs racing for one stale lock: a pause where the race is lost,
// between judging a lock stale and removing it.
void pauseBeforeRemoval()
{
    static const int ms
        = std::clamp(qEnvironmentVariableIntValue("TH_SENSOR_STALE_LOCK_PAUSE_MS"), 0, 5000);
    if (ms > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// "PATH.rmlock", as QLockFile takes it before removing a stale lock at PATH: held, whoever
// else would remove that lock (another copy, a Qt program) waits its turn.
class RemovalLock
{
public:
    explicit RemovalLock(const QByteArray &lockPath)
        : m_path(lockPath + ".rmlock")
    {
        // Its last holder removes it as it lets go: a file opened meanwhile locks nothing,
        // and another try opens the one made anew.
        for (int attempt = 0; attempt < 3 && m_fd < 0; ++attempt) {
            const int fd = ::open(m_path.constData(),
                                  O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
            if (fd < 0)
                return;
            struct stat st
            {
            };
            if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > LockFileSizeLimit) {
                ::close(fd);
                return;
            }
            if (!holdFileLock(fd)) {
                m_busy = true;
                ::close(fd);
                return;
            }
            if (!stillNamed(m_path, fd)) {
                ::close(fd);
                continue;
            }
            // As QLockFile judges it: a live process of this host holds it.
            const QByteArray content = lockContent();
            const bool written = ::ftruncate(fd, 0) == 0
                && ::write(fd, content.constData(), size_t(content.size())) == content.size();
            Q_UNUSED(written); // held, whatever it says
            m_fd = fd;
        }
    }
    ~RemovalLock()
    {
        if (m_fd < 0)
            return;
        ::unlink(m_path.constData());
        ::close(m_fd);
    }
    RemovalLock(const RemovalLock &) = delete;
    RemovalLock &operator=(const RemovalLock &) = delete;

    bool held() const { return m_fd >= 0; }
    bool busy() const { return m_busy; }

private:
    QByteArray m_path;
    int m_fd = -1;
    bool m_busy = false;
};

enum class Removal {
    Removed,
    Busy, // another is removing it
    Changed, // not the file found, or no longer stale
    Refused, // not this user's to remove
};

Removal removeStale(const QString &path, const LockFileRead &found)
{
    pauseBeforeRemoval();
    const QByteArray name = QFile::encodeName(path);
    const RemovalLock removal(name);
    if (!removal.held())
        return removal.busy() ? Removal::Busy : Removal::Refused;
    const LockFileRead again = readLockFile(path);
    if (again.state != LockFileRead::State::Read || again.deviceId != found.deviceId
        || again.inode != found.inode || !isStale(again))
        return Removal::Changed;
    pauseBeforeRemoval();
    return ::unlink(name.constData()) == 0 ? Removal::Removed : Removal::Refused;
}

// The PID of a lock file's bytes. Four bytes and no line: the int of the old binary format,
// in this host's byte order (read first: its bytes can look like a number, 12557 as "\r1").
// Text: the first word of the first line, as Qt, the ASCII format ("      1234\n") and its kin
// ("  1234 minicom user\n") write it, each line ended.
void parseLock(LockFileRead &lock)
{
    const QByteArray &bytes = lock.bytes;
    // Four letters are no PID: Linux counts no further than 2^22.
    constexpr std::int32_t PidLimit = 1 << 22;
    if (bytes.size() == 4 && !bytes.contains('\n')) {
        std::int32_t binary = 0;
        std::memcpy(&binary, bytes.constData(), sizeof binary);
        lock.pid = binary > 0 && binary <= PidLimit ? binary : 0;
        return;
    }
    if (bytes.contains('\0'))
        return; // no text: it names no process
    bool ok = false;
    const qsizetype lineEnd = bytes.indexOf('\n');
    const QByteArray firstLine = lineEnd < 0 ? bytes : bytes.left(lineEnd);
    const qint64 pid = firstLine.simplified().split(' ').value(0).toLongLong(&ok);
    if (ok) {
        lock.pid = pid > 0 ? pid : 0;
        // Only Qt's format goes on to a host's name, on its third line.
        lock.hostRead = bytes.count('\n') >= 2;
        if (lock.hostRead)
            lock.host = bytes.split('\n').at(2).trimmed();
        return;
    }
}

} // namespace

bool namesOpenFile(int folderFd, const QByteArray &name, int fd)
{
    struct stat named
    {
    };
    struct stat opened
    {
    };
    return ::fstatat(folderFd, name.constData(), &named, AT_SYMLINK_NOFOLLOW) == 0
        && ::fstat(fd, &opened) == 0 && named.st_dev == opened.st_dev
        && named.st_ino == opened.st_ino;
}

bool LockFileRead::otherHost() const
{
    return hostRead && !host.isEmpty() && host != QSysInfo::machineHostName().toUtf8();
}

bool processRunning(qint64 pid)
{
    return pid > 0 && pid <= std::numeric_limits<pid_t>::max()
        && (::kill(pid_t(pid), 0) == 0 || errno == EPERM);
}

bool isStale(const LockFileRead &lock)
{
    return lock.state == LockFileRead::State::Read && lock.pid > 0 && !lock.otherHost()
        && !processRunning(lock.pid);
}

bool removeStaleLock(const QString &path, const LockFileRead &found)
{
    return isStale(found) && removeStale(path, found) == Removal::Removed;
}

QString portLockFile(const QString &device)
{
    for (const QChar c : device) {
        if (c.category() == QChar::Other_Control)
            return QString(); // no file's name
    }
    const QString name = u'/' + lockFileName(device);
    for (const char *folder : LockFolders) {
        const QString path = QLatin1String(folder) + name;
        const QFileInfo info((QLatin1String(folder)));
        if (info.isReadable() && (QFile::exists(path) || info.isWritable()))
            return path;
    }
    return QString();
}

LockFileRead readLockFile(const QString &path)
{
    LockFileRead lock;
    const QByteArray name = QFile::encodeName(path);
    struct stat st
    {
    };
    if (::lstat(name.constData(), &st) != 0)
        return lock;
    lock.ownerId = uint(st.st_uid);
    lock.state = LockFileRead::State::NotALockFile;
    if (!S_ISREG(st.st_mode) || st.st_size > LockFileSizeLimit)
        return lock;
    const int fd = ::open(name.constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        lock.state
            = errno == ENOENT ? LockFileRead::State::Absent : LockFileRead::State::Unreadable;
        return lock;
    }
    // Whatever took the name between the look and the open is judged by what was opened.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > LockFileSizeLimit) {
        ::close(fd);
        return lock;
    }
    lock.ownerId = uint(st.st_uid);
    lock.deviceId = quint64(st.st_dev);
    lock.inode = quint64(st.st_ino);
    lock.bytes.resize(LockFileReadLimit);
    const ssize_t n = ::read(fd, lock.bytes.data(), size_t(LockFileReadLimit));
    ::close(fd);
    if (n < 0) {
        lock.bytes.clear();
        lock.state = LockFileRead::State::Unreadable;
        return lock;
    }
    lock.bytes.resize(qsizetype(n));
    lock.state = LockFileRead::State::Read;
    parseLock(lock);
    return lock;
}

PortLock::Outcome PortLock::take(const QString &device)
{
    release();
    const QString path = portLockFile(device);
    if (path.isEmpty())
        return Outcome::NoLockFolder;
    const QByteArray name = QFile::encodeName(path);
    // Again only after a stale lock went, or while another removes it.
    for (int attempt = 0; attempt < 4; ++attempt) {
        const int fd
            = ::open(name.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (fd >= 0) {
            const QByteArray content = lockContent();
            if (!holdFileLock(fd)
                || ::write(fd, content.constData(), size_t(content.size())) != content.size()) {
                ::unlink(name.constData());
                ::close(fd);
                return Outcome::Failed;
            }
            m_fd = fd;
            m_path = path;
            m_forcedEnd = TerminationSignals::removeOnForcedEnd(name);
            return Outcome::Taken;
        }
        if (errno != EEXIST)
            return Outcome::Failed;
        const LockFileRead existing = readLockFile(path);
        switch (existing.state) {
        case LockFileRead::State::Absent: continue; // removed meanwhile
        case LockFileRead::State::NotALockFile: return Outcome::NotALockFile;
        case LockFileRead::State::Unreadable: return Outcome::Held;
        case LockFileRead::State::Read: break;
        }
        if (!isStale(existing))
            return Outcome::Held;
        switch (removeStale(path, existing)) {
        case Removal::Removed:
        case Removal::Changed: continue;
        case Removal::Busy: std::this_thread::sleep_for(std::chrono::milliseconds(5)); continue;
        case Removal::Refused: return Outcome::Held;
        }
    }
    return Outcome::Held;
}

void PortLock::release()
{
    if (m_fd < 0)
        return;
    TerminationSignals::keepOnForcedEnd(std::exchange(m_forcedEnd, -1));
    // Removed while still held, so that nobody removes a lock taken meanwhile by another;
    // and only while it is ours, if another removed it meanwhile and took the name.
    const QByteArray name = QFile::encodeName(m_path);
    if (stillNamed(name, m_fd))
        ::unlink(name.constData());
    ::close(m_fd);
    m_fd = -1;
    m_path.clear();
}

#else

// Windows opens a serial device for one program at a time and keeps no lock files.
QString portLockFile(const QString &)
{
    return QString();
}

LockFileRead readLockFile(const QString &)
{
    return {};
}

bool processRunning(qint64)
{
    return false;
}

bool LockFileRead::otherHost() const
{
    return false;
}

bool isStale(const LockFileRead &)
{
    return false;
}

bool removeStaleLock(const QString &, const LockFileRead &)
{
    return false;
}

PortLock::Outcome PortLock::take(const QString &)
{
    return Outcome::Taken;
}

void PortLock::release() { }

#endif

} // namespace thsensor
