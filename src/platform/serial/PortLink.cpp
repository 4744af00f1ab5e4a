// SPDX-License-Identifier: MIT
#include "platform/serial/PortLink.h"

#include "platform/serial/PortLock.h"

#include <QDir>
#include <QFile>
#include <QRandomGenerator>
#include <QRegularExpression>

#ifdef Q_OS_UNIX
#include <cerrno>
#include <climits>
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>
#endif

namespace thsensor {

#ifdef Q_OS_UNIX

namespace {

const QString FolderStem = QStringLiteral("th-sensor-");
constexpr int RandomBytes = 16;

// mkdtemp's names, and the links' random ones.
bool isFolderName(const QString &name)
{
    static const QRegularExpression folder(QStringLiteral("^th-sensor-[A-Za-z0-9]{6}$"));
    return folder.match(name).hasMatch();
}

bool isLinkName(const QString &name)
{
    static const QRegularExpression link(QStringLiteral("^[0-9a-f]{%1}$").arg(2 * RandomBytes));
    return link.match(name).hasMatch();
}

// Beside the link: a link to the device's own lock, named after the process that took it,
// for whoever finds the folder left behind.
QString deviceLockRecord()
{
    return QStringLiteral("lock.%1").arg(qint64(::getpid()));
}

// The PID a record names; 0 when `name` is no record.
qint64 recordedPid(const QString &name)
{
    static const QRegularExpression record(QStringLiteral("^lock\\.([1-9][0-9]{0,9})$"));
    const QRegularExpressionMatch match = record.match(name);
    return match.hasMatch() ? match.captured(1).toLongLong() : 0;
}

QString randomName()
{
    quint32 words[RandomBytes / sizeof(quint32)];
    QRandomGenerator::system()->fillRange(words);
    return QString::fromLatin1(
        QByteArray(reinterpret_cast<const char *>(words), sizeof words).toHex());
}

// A folder of this user's that no one else may list, open and held as in use; -1 when it is
// not one, or another holds it.
int holdFolder(int parentFd, const QByteArray &name)
{
    const int fd = ::openat(parentFd, name.constData(),
                            O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return -1;
    struct stat st
    {
    };
    // Held by its maker while in use, and by whoever removes a folder left behind; removed
    // meanwhile by whoever held it before, the name is another folder's now, or none's.
    if (::fstat(fd, &st) != 0 || st.st_uid != ::geteuid() || (st.st_mode & 0777) != 0700
        || ::flock(fd, LOCK_EX | LOCK_NB) != 0 || !namesOpenFile(parentFd, name, fd)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// The names in a folder open as `fd`, without . and ..; false when it cannot be read.
bool entries(int fd, QStringList &names)
{
    const int copy = ::dup(fd);
    DIR *dir = copy < 0 ? nullptr : ::fdopendir(copy);
    if (!dir) {
        if (copy >= 0)
            ::close(copy);
        return false;
    }
    ::rewinddir(dir);
    while (const dirent *entry = ::readdir(dir)) {
        const QString name = QFile::decodeName(entry->d_name);
        if (name != u"." && name != u"..")
            names << name;
    }
    ::closedir(dir);
    return true;
}

// Whether a lock a process that ended left at `lock` is gone: absent, or removed now as
// stale. For a device's lock, `devicePid` is that process's: a lock of another process, live
// or stale, was taken since and is not what was left.
bool leftLockGone(const QString &lock, qint64 devicePid)
{
    const LockFileRead left = lock.isEmpty() ? LockFileRead() : readLockFile(lock);
    if (left.state == LockFileRead::State::Absent)
        return true;
    const bool ours = left.state == LockFileRead::State::Read && uid_t(left.ownerId) == ::geteuid()
        && (devicePid == 0 || left.pid == devicePid);
    if (ours && removeStaleLock(lock, left))
        return true;
    return devicePid != 0 && !(ours && isStale(left));
}

// A folder left behind, held: the device's lock it names, and the locks Qt took by its links'
// names, where they are stale; then the folder. Anything else in it (an older program's
// link) keeps it, and so does a lock that could not be removed, to be tried again.
void removeLeftFolder(int baseFd, const QString &base, const QByteArray &name, int fd)
{
    QStringList names;
    if (!entries(fd, names))
        return;
    for (const QString &link : names) {
        if (!isLinkName(link) && recordedPid(link) == 0)
            return;
    }
    const QString folder = base + u'/' + QFile::decodeName(name);
    for (const QString &link : names) {
        const QByteArray encoded = QFile::encodeName(link);
        if (const qint64 pid = recordedPid(link)) {
            char target[PATH_MAX];
            const ssize_t n = ::readlinkat(fd, encoded.constData(), target, sizeof target);
            if (n <= 0 || n == ssize_t(sizeof target)
                || !leftLockGone(QFile::decodeName(QByteArray(target, n)), pid))
                return;
        } else if (!leftLockGone(portLockFile(folder + u'/' + link), 0)) {
            return;
        }
        ::unlinkat(fd, encoded.constData(), 0);
    }
    ::unlinkat(baseFd, name.constData(), AT_REMOVEDIR);
}

void removeLeftoversIn(const QString &base)
{
    const int baseFd = ::open(QFile::encodeName(base).constData(),
                              O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC);
    if (baseFd < 0)
        return;
    QStringList names;
    entries(baseFd, names);
    for (const QString &name : std::as_const(names)) {
        if (!isFolderName(name))
            continue;
        const QByteArray encoded = QFile::encodeName(name);
        const int fd = holdFolder(baseFd, encoded);
        if (fd < 0)
            continue;
        removeLeftFolder(baseFd, base, encoded, fd);
        ::close(fd);
    }
    ::close(baseFd);
}

QStringList folderBases()
{
    QStringList bases = {QDir::tempPath()};
    if (bases.first() != QLatin1String("/tmp"))
        bases << QStringLiteral("/tmp");
    return bases;
}

} // namespace

QString PortLink::make(const QString &device, const QString &deviceLock)
{
    remove();
    for (const QString &base : folderBases()) {
        if (makeIn(base, device, deviceLock))
            return m_folder + u'/' + m_name;
    }
    return QString();
}

bool PortLink::makeIn(const QString &base, const QString &device, const QString &deviceLock)
{
    m_failedFolder = base;
    m_name = randomName();
    // Qt names its lock "LCK.." and the path with '/' made '_': one file name.
    const QString path = base + u'/' + FolderStem + QStringLiteral("XXXXXX/") + m_name;
    if (!QDir::isAbsolutePath(base) || QFile::encodeName(lockFileName(path)).size() > NAME_MAX) {
        m_failure = ENAMETOOLONG;
        return false;
    }
    // Another may find the folder between its making and its hold, take it for one left
    // behind and remove it: then another is made.
    for (int attempt = 0; attempt < 3; ++attempt) {
        QByteArray folder = QFile::encodeName(base + u'/' + FolderStem) + "XXXXXX";
        if (!::mkdtemp(folder.data())) {
            m_failure = errno;
            return false;
        }
        const int baseFd = ::open(QFile::encodeName(base).constData(),
                                  O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC);
        const QByteArray name = folder.mid(folder.lastIndexOf('/') + 1);
        const int fd = baseFd < 0 ? -1 : holdFolder(baseFd, name);
        if (baseFd >= 0)
            ::close(baseFd);
        if (fd < 0) {
            ::rmdir(folder.constData()); // if it is still there, and still empty
            continue;
        }
        const QByteArray record = QFile::encodeName(deviceLockRecord());
        if ((!deviceLock.isEmpty()
             && ::symlinkat(QFile::encodeName(deviceLock).constData(), fd, record.constData()) != 0)
            || ::symlinkat(QFile::encodeName(device).constData(), fd,
                           QFile::encodeName(m_name).constData())
                != 0) {
            m_failure = errno;
            ::unlinkat(fd, record.constData(), 0);
            ::rmdir(folder.constData());
            ::close(fd);
            return false;
        }
        m_folderFd = fd;
        m_folder = QFile::decodeName(folder);
        m_failedFolder.clear();
        m_failure = 0;
        return true;
    }
    m_failure = EEXIST;
    return false;
}

void PortLink::remove()
{
    if (m_folderFd < 0)
        return;
    // Emptied and removed while held: nobody takes it for one left behind meanwhile.
    ::unlinkat(m_folderFd, QFile::encodeName(m_name).constData(), 0);
    ::unlinkat(m_folderFd, QFile::encodeName(deviceLockRecord()).constData(), 0);
    ::rmdir(QFile::encodeName(m_folder).constData());
    ::close(m_folderFd);
    m_folderFd = -1;
    m_folder.clear();
    m_name.clear();
}

void PortLink::removeLeftovers()
{
    static std::once_flag once;
    std::call_once(once, [] {
        for (const QString &base : folderBases())
            removeLeftoversIn(base);
    });
}

#else

// Windows keeps no lock files: Qt opens the device by its own name.
QString PortLink::make(const QString &device, const QString &)
{
    return device;
}

void PortLink::remove() { }

void PortLink::removeLeftovers() { }

#endif

} // namespace thsensor
