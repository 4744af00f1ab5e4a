// SPDX-License-Identifier: MIT
#include "SharedNames.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

QString thisRunsName(const QString &stem)
{
    return stem + u'-' + QString::number(QCoreApplication::applicationPid());
}

SharedDeviceLock::SharedDeviceLock()
{
    // In a folder anyone may write to: never follow a link, never block on a FIFO, and take
    // only a plain file. Read-only is enough for flock, so another user's file serves too.
    const QByteArray path
        = QFile::encodeName(QDir::temp().filePath(QStringLiteral("th-sensor-test-devices.lock")));
    const int fd
        = ::open(path.constData(), O_RDONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
    if (fd < 0)
        return;
    struct stat st
    {
    };
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || ::flock(fd, LOCK_EX) != 0) {
        ::close(fd);
        return;
    }
    m_fd = fd;
}

SharedDeviceLock::~SharedDeviceLock()
{
    if (m_fd >= 0)
        ::close(m_fd); // lets go of the lock
}
