// SPDX-License-Identifier: MIT
#include "platform/serial/PortCheck.h"

#include "platform/serial/PortLock.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QList>
#include <QSerialPort>
#include <QStandardPaths>

#ifdef Q_OS_UNIX
#include <cerrno>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>
#ifdef Q_OS_LINUX
#include <sys/sysmacros.h>
#endif
#endif

#include <algorithm>

namespace thsensor {

namespace {

using Why = PortRefusal::Why;

PortRefusal refusal(Why why, const QString &device)
{
    PortRefusal r;
    r.why = why;
    r.device = device;
    return r;
}

#ifdef Q_OS_UNIX

// The result is a temporary, so callers take constData() from it inside the system call itself; a
// pointer kept past that statement would dangle.
QByteArray encoded(const QString &path)
{
    return QFile::encodeName(path);
}

// Its name as the system has it, read as a lock file is: a few bytes, no link, no waiting.
QString processName(qint64 pid)
{
    const LockFileRead comm = readLockFile(QStringLiteral("/proc/%1/comm").arg(pid));
    // The process may end between being found running and this read; its name is then empty.
    if (comm.state != LockFileRead::State::Read)
        return QString();
    const QByteArray &name = comm.bytes;
    // Only the one line break that ends the text is cut, so "minicom\n" gives "minicom".
    return QString::fromLocal8Bit(name).chopped(name.endsWith('\n') ? 1 : 0);
}

// An account with no entry, such as one deleted since, is shown by its number. The entry lies in
// storage the next getpwuid may overwrite, so the name is copied out at once.
QString userName(uid_t uid)
{
    const passwd *entry = ::getpwuid(uid);
    return entry ? QString::fromLocal8Bit(entry->pw_name) : QString::number(uid);
}

// Reached only once folders, regular files and character devices are ruled out, so the last return
// covers whatever is left.
Why fileKind(mode_t mode)
{
    if (S_ISFIFO(mode))
        return Why::NamedPipe;
    if (S_ISSOCK(mode))
        return Why::Socket;
    if (S_ISBLK(mode))
        return Why::BlockDevice;
    return Why::OtherFile;
}

// The user's groups in this session and in the group file.
struct Groups
{
    QString user;
    QList<gid_t> session;
    // Stays at this value, meaning no group, when the user has no passwd entry.
    gid_t primary = gid_t(-1);

    bool inSession(gid_t gid) const { return session.contains(gid); }
    bool inGroupFile(gid_t gid) const
    {
        // A primary group comes from the passwd entry and its member list often leaves the user
        // out, so it is compared first.
        if (gid == primary)
            return true;
        const group *entry = ::getgrgid(gid);
        for (char **member = entry ? entry->gr_mem : nullptr; member && *member; ++member) {
            if (user == QString::fromLocal8Bit(*member))
                return true;
        }
        return false;
    }
    // An estimate from the sudo program being found and the user being in a customary group; the
    // sudo rules themselves are not read.
    bool canSudo() const
    {
        if (QStandardPaths::findExecutable(QStringLiteral("sudo")).isEmpty())
            return false;
        for (const char *name : {"sudo", "wheel", "admin"}) {
            const group *entry = ::getgrnam(name);
            // inGroupFile may overwrite what `entry` points to, which does no harm here: the
            // number is passed by value and `entry` is not used afterwards.
            if (entry && (inSession(entry->gr_gid) || inGroupFile(entry->gr_gid)))
                return true;
        }
        return false;
    }
};

Groups currentGroups()
{
    Groups groups;
    const uid_t uid = ::geteuid();
    groups.user = userName(uid);
    if (const passwd *entry = ::getpwuid(uid))
        groups.primary = entry->pw_gid;
    // getgroups may or may not list the effective group, so it is added by itself; a duplicate
    // does not matter to contains().
    groups.session << ::getegid();
    const int count = ::getgroups(0, nullptr);
    if (count > 0) {
        QList<gid_t> list(count);
        const int n = ::getgroups(count, list.data());
        // A failed call returns -1, which becomes 0 here and adds nothing, rather than mid()
        // taking the whole list of zeros.
        groups.session << list.mid(0, std::max(n, 0));
    }
    return groups;
}

DeviceAccess deviceAccess(const struct stat &st)
{
    const Groups groups = currentGroups();
    const group *entry = ::getgrgid(st.st_gid);
    DeviceAccess access;
    access.owner = userName(st.st_uid);
    // The name has to be copied before inGroupFile below, which calls getgrgid again and may
    // overwrite `entry`.
    access.group = entry ? QString::fromLocal8Bit(entry->gr_name) : QString();
    // Keeps the nine permission bits and drops the file type: 020660 for a character device
    // becomes 0660.
    access.mode = uint(st.st_mode & 0777);
    access.user = groups.user;
    // The two can differ: a user added to the group after logging in is in the group file but not
    // yet in the session.
    access.inSession = groups.inSession(st.st_gid);
    access.inGroupFile = groups.inGroupFile(st.st_gid);
    access.canSudo = groups.canSudo();
    return access;
}

#endif

} // namespace

bool PortRefusal::notASerialDevice() const
{
    switch (why) {
    case Why::PlainFile:
    case Why::NamedPipe:
    case Why::Socket:
    case Why::BlockDevice:
    case Why::OtherFile:
    case Why::ControllingTerminal:
    case Why::Console:
    case Why::PseudoTerminalMultiplexer:
    case Why::VirtualConsole:
    case Why::NoLineSettings: return true;
    default: return false;
    }
}

// The state keeps its default when there is no path or the file could not be read; the fields
// after that are filled only from a lock that was read.
LockHolder lockHolder(const QString &lockFile)
{
    LockHolder holder;
    holder.lockFile = lockFile;
#ifdef Q_OS_UNIX
    if (lockFile.isEmpty())
        return holder;
    const LockFileRead lock = readLockFile(lockFile);
    if (lock.state == LockFileRead::State::NotALockFile)
        holder.state = LockHolder::State::NotALockFile;
    if (lock.state != LockFileRead::State::Read)
        return holder;
    holder.pid = lock.pid;
    holder.host = QString::fromUtf8(lock.host);
    // Of the file that was read, if another took its name since.
    holder.user = userName(uid_t(lock.ownerId));
    const qint64 self = QCoreApplication::applicationPid();
    // The order matters: a process number means something only on its own host, so the host is
    // compared before the number is held against this program or the running processes.
    if (lock.pid == 0) {
        holder.state = LockHolder::State::NoProcess;
    } else if (lock.otherHost()) {
        holder.state = LockHolder::State::OtherHost;
    } else if (lock.pid == self) {
        // Our own number in a file another user owns is a number used again, not a lock this
        // program took.
        holder.state = uid_t(lock.ownerId) == ::geteuid() ? LockHolder::State::ThisProgram
                                                          : LockHolder::State::NotWrittenHere;
    } else if (processRunning(lock.pid)) {
        holder.state = LockHolder::State::Running;
        holder.program = processName(lock.pid);
    } else {
        holder.state = LockHolder::State::Ended;
    }
#endif
    return holder;
}

// Returns a default PortRefusal when nothing speaks against opening. The device is only looked at,
// not opened.
PortRefusal checkBeforeOpen(const QString &device, const QString &lockFile)
{
    const auto isControl = [](QChar c) { return c.category() == QChar::Other_Control; };
    const auto control = std::find_if(device.cbegin(), device.cend(), isControl);
    if (control != device.cend()) {
        PortRefusal r = refusal(Why::ControlCharacter, device);
        r.control = *control;
        return r;
    }
#ifdef Q_OS_UNIX
    struct stat st
    {
    };
    // stat follows links, so a link to a serial device is judged by the device it leads to.
    if (::stat(encoded(device).constData(), &st) != 0) {
        if (errno == ELOOP)
            return refusal(Why::LinkLoop, device);
        return {}; // absent: Qt's open says so
    }
    if (S_ISDIR(st.st_mode))
        return refusal(Why::Folder, device);
    if (S_ISREG(st.st_mode))
        return refusal(Why::PlainFile, device);
    if (!S_ISCHR(st.st_mode))
        return refusal(fileKind(st.st_mode), device);
#ifdef Q_OS_LINUX
    // Terminals that are no serial line, by their device numbers, wherever a link leads.
    const unsigned int major = major(st.st_rdev);
    const unsigned int minor = minor(st.st_rdev);
    if (major == 5 && minor == 0)
        return refusal(Why::ControllingTerminal, device);
    if (major == 5 && minor == 1)
        return refusal(Why::Console, device);
    if (major == 5 && minor == 2)
        return refusal(Why::PseudoTerminalMultiplexer, device);
    // Minors of major 4 from 64 up are serial ports: 4:64 (ttyS0) passes, while 4:1 (tty1) is
    // refused.
    if (major == 4 && minor < 64)
        return refusal(Why::VirtualConsole, device);
#endif
    // Anything there but a small regular file would hang or swamp whoever reads it: the
    // lock file and the one taken to remove a stale lock.
    if (!lockFile.isEmpty()) {
        // Goes through X, X.rmlock, X.rmlock.rmlock and so on, up to the first name that cannot be
        // examined; the length limit ends the loop should they all exist.
        for (QString path = lockFile; encoded(path).size() < 4096;
             path += QLatin1String(".rmlock")) {
            struct stat lock
            {
            };
            // lstat, unlike the stat above, does not follow a link, so a link in a lock file's
            // place is refused even if it leads to a regular file.
            if (::lstat(encoded(path).constData(), &lock) != 0)
                break;
            if (!S_ISREG(lock.st_mode) || lock.st_size > LockFileSizeLimit) {
                PortRefusal r = refusal(Why::NotALockFile, device);
                r.file = path;
                return r;
            }
        }
    }
#else
    // Windows keeps no lock files; a path of the file system is still no serial device.
    Q_UNUSED(lockFile);
    const QFileInfo info(device);
    if (info.exists() && info.isDir())
        return refusal(Why::Folder, device);
    if (info.exists() && info.isFile())
        return refusal(Why::PlainFile, device);
#endif
    return {};
}

// Starts from Failed, which stays for errors not matched below; the reason given is kept in every
// case.
PortRefusal whyOpenFailed(const QString &device, int error, const QString &reason,
                          const QString &lockFile)
{
    PortRefusal r = refusal(Why::Failed, device);
    r.reason = reason;
    // Asked before the error code is looked at, so a device that is gone, or a link that leads
    // nowhere, is Absent whatever error the open gave.
    if (!QFileInfo::exists(device)) {
        r.why = Why::Absent;
    } else if (error == QSerialPort::UnsupportedOperationError) {
        r.why = Why::NoLineSettings;
    } else if (error == QSerialPort::PermissionError) {
        r.why = Why::Held;
#ifdef Q_OS_UNIX
        struct stat st
        {
        };
        // errno is tested right after access and before stat, which could change it. The stat also
        // fills `st` for deviceAccess; if it fails, the refusal is treated as a held port.
        if (::access(encoded(device).constData(), R_OK | W_OK) != 0 && errno == EACCES
            && ::stat(encoded(device).constData(), &st) == 0) {
            r.why = Why::NoAccess;
            r.access = deviceAccess(st);
            return r;
        }
        // It may be opened: so it is held, by a lock file or by an exclusive open.
        if (lockFile.isEmpty()) {
            r.why = Why::NoLockFolder;
            return r;
        }
#endif
        r.holder = lockHolder(lockFile);
    } else if (error == QSerialPort::OpenError) {
        r.why = Why::InUse;
    }
    return r;
}

} // namespace thsensor
