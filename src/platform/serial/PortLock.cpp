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

#include <limits>
#include <utility>
#endif

namespace thsensor {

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

// Left by a process of this host that has ended. A lock whose host is not among the bytes
// read, or is another, says nothing of its process.
bool isStale(const LockFileRead &lock)
{
    if (lock.pid <= 0 || processRunning(lock.pid))
        return false;
    if (!lock.hostRead)
        return !lock.bytes.contains('\n'); // a UUCP lock: its PID alone
    return lock.host.isEmpty() || lock.host == QSysInfo::machineHostName().toUtf8();
}

// Removes a stale lock as QLockFile removes one: only while no one holds it.
bool removeStale(const QString &path)
{
    const QByteArray name = QFile::encodeName(path);
    const int fd = ::open(name.constData(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct stat st
    {
    };
    const bool removed = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && holdFileLock(fd)
        && ::unlink(name.constData()) == 0;
    ::close(fd);
    return removed;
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

} // namespace

bool processRunning(qint64 pid)
{
    return pid > 0 && pid <= std::numeric_limits<pid_t>::max()
        && (::kill(pid_t(pid), 0) == 0 || errno == EPERM);
}

QString portLockFile(const QString &device)
{
    for (const QChar c : device) {
        if (c.category() == QChar::Other_Control)
            return QString(); // no file's name
    }
    // As Qt names it: /dev/pts/3 locks as LCK..pts_3, /dev/ttyUSB0 as LCK..ttyUSB0.
    QString name = device.startsWith(QLatin1String("/dev/")) ? device.mid(5) : device;
    name.replace(u'/', u'_');
    name.prepend(QLatin1String("/LCK.."));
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
    // UUCP style ("      1234") or Qt's ("1234\nprogram\nhost"): the PID comes first.
    bool ok = false;
    const qint64 pid
        = QString::fromLatin1(lock.bytes).simplified().section(u' ', 0, 0).toLongLong(&ok);
    lock.pid = ok ? pid : 0;
    const QList<QByteArray> lines = lock.bytes.split('\n');
    lock.hostRead = lines.size() >= 4; // PID, program, host, and the end of the host's line
    if (lock.hostRead)
        lock.host = lines.at(2).trimmed();
    return lock;
}

PortLock::Outcome PortLock::take(const QString &device)
{
    release();
    const QString path = portLockFile(device);
    if (path.isEmpty())
        return Outcome::NoLockFolder;
    const QByteArray name = QFile::encodeName(path);
    // A second try only after a stale lock was removed.
    for (int attempt = 0; attempt < 2; ++attempt) {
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
        if (!isStale(existing) || !removeStale(path))
            return Outcome::Held;
    }
    return Outcome::Held;
}

void PortLock::release()
{
    if (m_fd < 0)
        return;
    TerminationSignals::keepOnForcedEnd(std::exchange(m_forcedEnd, -1));
    // Removed while still held, so that nobody removes a lock taken meanwhile by another.
    ::unlink(QFile::encodeName(m_path).constData());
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

PortLock::Outcome PortLock::take(const QString &)
{
    return Outcome::Taken;
}

void PortLock::release() { }

#endif

} // namespace thsensor
