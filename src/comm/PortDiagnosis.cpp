// SPDX-License-Identifier: MIT
#include "comm/PortDiagnosis.h"

#include "platform/core/Exceptions.h"
#include "platform/serial/NetworkLine.h"
#include "platform/serial/PortLock.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QSerialPortInfo>
#include <QStandardPaths>

#include <algorithm>
#include <limits>

#ifdef Q_OS_UNIX
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>
#ifdef Q_OS_LINUX
#include <sys/sysmacros.h>
#endif
#endif

namespace thsensor {

namespace {

QString quoted(const QString &text)
{
    return quotedInMessage(text);
}

bool holdsControlCharacter(const QString &text, QChar *first)
{
    for (const QChar c : text) {
        if (c.category() == QChar::Other_Control) {
            *first = c;
            return true;
        }
    }
    return false;
}

#ifdef Q_OS_UNIX

QByteArray encoded(const QString &path)
{
    return QFile::encodeName(path);
}

// At most `limit` bytes of a regular file, opened without following a link and without
// waiting on a pipe or a device; false when it is no regular file or cannot be read.
bool readSmallRegularFile(const QString &path, qsizetype limit, QByteArray *bytes)
{
    const int fd
        = ::open(encoded(path).constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct stat st
    {
    };
    bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    if (ok) {
        bytes->resize(limit);
        const ssize_t n = ::read(fd, bytes->data(), size_t(limit));
        ok = n >= 0;
        bytes->resize(ok ? qsizetype(n) : 0);
    }
    ::close(fd);
    return ok;
}

QString processName(qint64 pid)
{
    QByteArray name;
    if (!readSmallRegularFile(QStringLiteral("/proc/%1/comm").arg(pid), 64, &name))
        return QString();
    return QString::fromLocal8Bit(name).chopped(name.endsWith('\n') ? 1 : 0);
}

bool processRunning(qint64 pid)
{
    return pid > 0 && pid <= std::numeric_limits<pid_t>::max()
        && (::kill(pid_t(pid), 0) == 0 || errno == EPERM);
}

QString userName(uid_t uid)
{
    const passwd *entry = ::getpwuid(uid);
    return entry ? QString::fromLocal8Bit(entry->pw_name) : QString::number(uid);
}

QString fileKind(mode_t mode)
{
    if (S_ISFIFO(mode))
        return QStringLiteral("a named pipe");
    if (S_ISSOCK(mode))
        return QStringLiteral("a socket");
    if (S_ISBLK(mode))
        return QStringLiteral("a disk or other block device");
    if (S_ISLNK(mode))
        return QStringLiteral("a symbolic link");
    if (S_ISDIR(mode))
        return QStringLiteral("a folder");
    return QStringLiteral("not a plain file");
}

// The user's groups in this session and in the group file, and whether they may use sudo.
struct Groups
{
    QString user;
    bool inSession(gid_t gid) const { return session.contains(gid); }
    bool inGroupFile(gid_t gid) const
    {
        if (gid == primary)
            return true;
        const group *entry = ::getgrgid(gid);
        for (char **member = entry ? entry->gr_mem : nullptr; member && *member; ++member) {
            if (user == QString::fromLocal8Bit(*member))
                return true;
        }
        return false;
    }
    bool canSudo() const
    {
        if (QStandardPaths::findExecutable(QStringLiteral("sudo")).isEmpty())
            return false;
        for (const char *name : {"sudo", "wheel", "admin"}) {
            const group *entry = ::getgrnam(name);
            if (entry && (inSession(entry->gr_gid) || inGroupFile(entry->gr_gid)))
                return true;
        }
        return false;
    }

    QList<gid_t> session;
    gid_t primary = gid_t(-1);
};

Groups currentGroups()
{
    Groups groups;
    const uid_t uid = ::geteuid();
    groups.user = userName(uid);
    if (const passwd *entry = ::getpwuid(uid))
        groups.primary = entry->pw_gid;
    groups.session << ::getegid();
    const int count = ::getgroups(0, nullptr);
    if (count > 0) {
        QList<gid_t> list(count);
        const int n = ::getgroups(count, list.data());
        groups.session << list.mid(0, std::max(n, 0));
    }
    return groups;
}

// Why this user may not open `device`, from its mode bits and the user's groups.
QString explainNoAccess(const QString &shown, const struct stat &st)
{
    const Groups groups = currentGroups();
    const group *entry = ::getgrgid(st.st_gid);
    const QString group = entry ? QString::fromLocal8Bit(entry->gr_name) : QString();
    const QString owner = quoted(userName(st.st_uid));
    const QString mode = QStringLiteral("0%1").arg(st.st_mode & 0777, 3, 8, QLatin1Char('0'));
    const bool groupMayUse = (st.st_mode & (S_IRGRP | S_IWGRP)) == (S_IRGRP | S_IWGRP);
    const bool inSession = groups.inSession(st.st_gid);

    if (group.isEmpty() || group == QLatin1String("root") || (!groupMayUse && !inSession))
        return QStringLiteral("You may not open %1: only its owner, %2, may.").arg(shown, owner);
    const QString g = quoted(group);
    if (!groupMayUse)
        return QStringLiteral("You may not open %1: you are in its group %2, but its mode, %3, "
                              "lets only its owner, %4, read and write it. Ask an administrator "
                              "to let the group %2 read and write it.")
            .arg(shown, g, mode, owner);
    if (inSession)
        return QStringLiteral("You may not open %1, though you are in its group %2 and its mode, "
                              "%3, lets the group read and write it: something else refuses you "
                              "(an access list or a security module). Ask an administrator.")
            .arg(shown, g, mode);
    if (groups.inGroupFile(st.st_gid))
        return QStringLiteral("You may not open %1 yet: you are in its group %2, but this "
                              "session began before you joined it. Log out and in again, or "
                              "start the program from a shell after\n"
                              "    newgrp %2")
            .arg(shown, g);
    if (groups.canSudo())
        return QStringLiteral("You may not open %1: it belongs to the group %2, and you are "
                              "not in it. Add yourself with\n"
                              "    sudo usermod -aG %2 \"$USER\"\n"
                              "then log out and in again.")
            .arg(shown, g);
    return QStringLiteral("You may not open %1: it belongs to the group %2, and you are not in "
                          "it. Ask an administrator to add you with\n"
                          "    usermod -aG %2 %3\n"
                          "then log out and in again.")
        .arg(shown, g, quoted(groups.user));
}

#endif

} // namespace

QString serialLockFile(const QString &device)
{
    return portLockFile(device);
}

OpenRefusal checkBeforeOpen(const QString &device, const QString &lockFile)
{
    const QString shown = quoted(device);
    QChar control;
    if (holdsControlCharacter(device, &control))
        return {true, false,
                QStringLiteral("%1 is not a port name: it holds the control character %2.")
                    .arg(shown, quoted(control))};
#ifdef Q_OS_UNIX
    struct stat st
    {
    };
    if (::stat(encoded(device).constData(), &st) != 0) {
        if (errno == ELOOP)
            return {true, false,
                    QStringLiteral("%1 is a loop of symbolic links: following them never "
                                   "reaches a device.")
                        .arg(shown)};
        return {}; // absent: Qt's open says so, and the diagnosis explains it
    }
    if (S_ISDIR(st.st_mode))
        return {true, false, QStringLiteral("%1 is a folder, not a serial device.").arg(shown)};
    if (S_ISREG(st.st_mode))
        return {true, true, QStringLiteral("%1 is a plain file, not a serial device.").arg(shown)};
    if (!S_ISCHR(st.st_mode))
        return {true, true,
                QStringLiteral("%1 is %2, not a serial device.").arg(shown, fileKind(st.st_mode))};
#ifdef Q_OS_LINUX
    // Terminals that are no serial line, by their device numbers, wherever a link leads.
    const unsigned int major = major(st.st_rdev);
    const unsigned int minor = minor(st.st_rdev);
    QString terminal;
    QString instead;
    if (major == 5 && minor == 0) {
        terminal = QStringLiteral("the terminal this program was started from");
    } else if (major == 5 && minor == 1) {
        terminal = QStringLiteral("the system console");
    } else if (major == 5 && minor == 2) {
        terminal = QStringLiteral("the pseudo-terminal multiplexer");
        instead = QStringLiteral(" Each open of it makes a new pseudo-terminal: type that "
                                 "pseudo-terminal's own device (/dev/pts/N) instead.");
    } else if (major == 4 && minor < 64) {
        terminal = QStringLiteral("a virtual console");
    }
    if (!terminal.isEmpty())
        return {true, true,
                QStringLiteral("%1 is %2, not a serial line.%3").arg(shown, terminal, instead)};
#endif
    // Anything there but a small regular file would hang or swamp whoever reads it: the
    // lock file and the one taken to remove a stale lock.
    if (!lockFile.isEmpty()) {
        for (QString path = lockFile; encoded(path).size() < 4096;
             path += QLatin1String(".rmlock")) {
            struct stat lock
            {
            };
            if (::lstat(encoded(path).constData(), &lock) != 0)
                break;
            if (!S_ISREG(lock.st_mode) || lock.st_size > LockFileSizeLimit)
                return {true, false,
                        QStringLiteral("%1 is not a lock file: ask an administrator to remove "
                                       "it.")
                            .arg(quoted(path))};
        }
    }
#else
    Q_UNUSED(lockFile);
#endif
    return {};
}

QList<SerialDevice> serialDevices()
{
    QList<SerialDevice> devices;
    for (const QSerialPortInfo &port : QSerialPortInfo::availablePorts()) {
        QStringList said;
        if (!port.description().isEmpty())
            said << port.description();
        if (!port.manufacturer().isEmpty())
            said << port.manufacturer();
        if (!port.serialNumber().isEmpty())
            said << QStringLiteral("serial ") + port.serialNumber();
        devices.append({port.systemLocation(), said.join(QStringLiteral(" · "))});
    }
    std::sort(devices.begin(), devices.end(),
              [](const SerialDevice &a, const SerialDevice &b) { return a.path < b.path; });
    return devices;
}

QStringList presentSerialDevices()
{
    QStringList paths;
    for (const SerialDevice &device : serialDevices())
        paths << device.path;
    return paths;
}

QString lockHolder(const QString &device, const QString &lockFile)
{
#ifdef Q_OS_UNIX
    if (lockFile.isEmpty())
        return QString();
    const QString shown = quoted(device);
    const QString lockShown = quoted(lockFile);
    struct stat st
    {
    };
    if (::lstat(encoded(lockFile).constData(), &st) != 0)
        return QString();
    const LockFileRead lock = readLockFile(lockFile);
    if (lock.state == LockFileRead::State::NotALockFile)
        return QStringLiteral("%1 is not a lock file: ask an administrator to remove it.")
            .arg(lockShown);
    if (lock.state != LockFileRead::State::Read)
        return QString();
    st.st_uid = uid_t(lock.ownerId); // the file that was read, if another took the name
    const qint64 pid = lock.pid;
    const bool ok = pid != 0;
    const QString leftBy = quoted(userName(st.st_uid));
    const qint64 self = QCoreApplication::applicationPid();
    if (ok && pid == self && st.st_uid == ::geteuid())
        return QStringLiteral("%1 is already open in this program.").arg(shown);
    if (ok && pid != self && processRunning(pid)) {
        const QString name = processName(pid);
        return QStringLiteral("%1 is in use by process %2%3. Close that program, or choose "
                              "another port.")
            .arg(shown, QString::number(pid), // in one pass: a "%2" in a name stays as it is
                 name.isEmpty() ? QString() : QStringLiteral(" (%1)").arg(quoted(name)));
    }
    QString why = QStringLiteral("it names no process");
    if (ok && pid == self)
        why = QStringLiteral("it names this program, which did not write it");
    else if (ok)
        why = QStringLiteral("its process, %1, has ended").arg(pid);
    return QStringLiteral("%1 is locked by a stale lock file, %2, which the user %3 left: %4. "
                          "An administrator can remove it.")
        .arg(shown, lockShown, leftBy, why);
#else
    Q_UNUSED(device);
    Q_UNUSED(lockFile);
    return QString();
#endif
}

QString explainOpenFailure(const QString &device, QSerialPort::SerialPortError error,
                           const QString &qtReason, const QString &lockFile)
{
    const QString shown = quoted(device);
    // The lock file counts below, and only when the device is held.
    const OpenRefusal refusal = checkBeforeOpen(device, QString());
    if (refusal.refused)
        return refusal.why;
    const QFileInfo info(device);
    if (!info.exists()) {
        const QStringList present = presentSerialDevices();
        QString text = QStringLiteral("%1 does not exist.").arg(shown);
        if (present.isEmpty())
            text += QStringLiteral(" No serial device is present: is the adapter plugged in?");
        else
            text += QStringLiteral(" Serial devices present: %1.").arg(present.join(u", "));
        return text;
    }
    if (error == QSerialPort::UnsupportedOperationError)
        return QStringLiteral("%1 is not a serial device: it takes no line settings.").arg(shown);
    if (error == QSerialPort::PermissionError) {
#ifdef Q_OS_UNIX
        struct stat st
        {
        };
        if (::access(encoded(device).constData(), R_OK | W_OK) != 0 && errno == EACCES
            && ::stat(encoded(device).constData(), &st) == 0)
            return explainNoAccess(shown, st);
        // It may be opened: so it is held, by a lock file or by an exclusive open.
        if (lockFile.isEmpty())
            return QStringLiteral("%1 cannot be locked: there is no lock folder you may write "
                                  "to. Ask an administrator.")
                .arg(shown);
#endif
        const QString holder = lockHolder(device, lockFile);
        if (!holder.isEmpty())
            return holder;
        return QStringLiteral("%1 is in use by another program.").arg(shown);
    }
    if (error == QSerialPort::OpenError)
        return QStringLiteral("%1 is in use by another program.").arg(shown);
    return QStringLiteral("%1 could not be opened: %2.").arg(shown, qtReason);
}

} // namespace thsensor

namespace thsensor {

QString explainNetworkFailure(const QString &name, int failure, const QString &reason)
{
    const NetworkPortName parsed = parseNetworkPortName(name);
    const QString where = QStringLiteral("%1 port %2")
                              .arg(quotedInMessage(parsed.host), QString::number(parsed.port));
    switch (NetworkFailure(failure)) {
    case NetworkFailure::BadName:
        return QStringLiteral("%1. A serial device server's port is named tcp://HOST:PORT or "
                              "rfc2217://HOST:PORT, HOST a name, an IPv4 address or an IPv6 "
                              "address in brackets.")
            .arg(reason);
    case NetworkFailure::NotFound:
        return QStringLiteral("The name %1 does not resolve: check it, or give the server's "
                              "IP address.")
            .arg(quotedInMessage(parsed.host));
    case NetworkFailure::Refused:
        return QStringLiteral("nothing listens on %1: check the server's port settings")
            .arg(where);
    case NetworkFailure::TimedOut:
        return QStringLiteral("%1 gave %2: check that the server is on and reachable from "
                              "here, and that no firewall drops the connection.")
            .arg(where, reason);
    case NetworkFailure::Closed:
        return QStringLiteral("%1 closed the connection: the server may take one connection "
                              "at a time and have another, or have lost its serial port.")
            .arg(where);
    case NetworkFailure::BaudRefused:
        return QStringLiteral("The RFC 2217 server on %1 refuses the baud rate: %2. Choose a "
                              "rate it takes, or set the rate in its own configuration and "
                              "use tcp://.")
            .arg(where, reason);
    case NetworkFailure::None:
    case NetworkFailure::Other: break;
    }
    return QStringLiteral("%1 cannot be reached: %2.").arg(where, reason);
}

} // namespace thsensor
