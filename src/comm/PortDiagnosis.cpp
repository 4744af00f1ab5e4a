// SPDX-License-Identifier: MIT
#include "comm/PortDiagnosis.h"

#include "platform/core/Exceptions.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSerialPortInfo>

#include <algorithm>

namespace thsensor {

namespace {

// Where serial programs leave their lock files (UUCP style: LCK..ttyUSB0, with the PID).
const char *const LockDirectories[] = {"/var/lock", "/run/lock", "/var/spool/lock", "/tmp"};

QString processName(qint64 pid)
{
    QFile comm(QStringLiteral("/proc/%1/comm").arg(pid));
    if (!comm.open(QIODevice::ReadOnly))
        return QString();
    return QString::fromLocal8Bit(comm.readAll()).trimmed();
}

} // namespace

QList<SerialDevice> SerialDevices()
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

QStringList PresentSerialDevices()
{
    QStringList paths;
    for (const SerialDevice &device : SerialDevices())
        paths << device.path;
    return paths;
}

QString LockHolder(const QString &device)
{
#ifdef Q_OS_UNIX
    // /dev/pts/3 locks as LCK..pts_3, /dev/ttyUSB0 as LCK..ttyUSB0.
    QString name = device;
    if (name.startsWith(QLatin1String("/dev/")))
        name = name.mid(5);
    name.replace(u'/', u'_');
    for (const char *directory : LockDirectories) {
        QFile lock(QDir(QLatin1String(directory)).filePath(QStringLiteral("LCK..") + name));
        if (!lock.open(QIODevice::ReadOnly))
            continue;
        bool ok = false;
        const qint64 pid
            = QString::fromLatin1(lock.read(64)).simplified().section(u' ', 0, 0).toLongLong(&ok);
        if (!ok || pid <= 0)
            continue;
        const QString process = processName(pid);
        if (process.isEmpty())
            continue; // a stale lock: its process is gone
        return QStringLiteral("process %1 (%2)").arg(pid).arg(process);
    }
#else
    // Windows keeps no lock files: a port in use is refused, and nobody is named.
    Q_UNUSED(device);
#endif
    return QString();
}

QString ExplainOpenFailure(const QString &device, QSerialPort::SerialPortError error,
                           const QString &qtReason)
{
    const QString shown = QuotedInMessage(device);
    const QFileInfo info(device);
    if (!info.exists()) {
        const QStringList present = PresentSerialDevices();
        QString text = QStringLiteral("%1 does not exist.").arg(shown);
        if (present.isEmpty())
            text += QStringLiteral(" No serial device is present: is the adapter plugged in?");
        else
            text += QStringLiteral(" Serial devices present: %1.").arg(present.join(u", "));
        return text;
    }
    if (info.isDir())
        return QStringLiteral("%1 is a folder, not a serial device.").arg(shown);
    if (info.isFile())
        return QStringLiteral("%1 is a plain file, not a serial device.").arg(shown);
    if (error == QSerialPort::UnsupportedOperationError)
        return QStringLiteral("%1 is not a serial device: it takes no line settings.").arg(shown);

    const QString holder = LockHolder(device);
    if (!holder.isEmpty())
        return QStringLiteral("%1 is in use by %2. Close that program, or choose another port.")
            .arg(shown, holder);
    if (error == QSerialPort::PermissionError && !(info.isReadable() && info.isWritable())) {
        const QString group = info.group();
        if (group.isEmpty() || group == QLatin1String("root"))
            return QStringLiteral("You may not open %1: only its owner, %2, may.")
                .arg(shown, info.owner());
        return QStringLiteral("You may not open %1: it belongs to the group %2, and you are "
                              "not in it. Add yourself with\n"
                              "    sudo usermod -aG %2 \"$USER\"\n"
                              "then log out and in again.")
            .arg(shown, group);
    }
    if (error == QSerialPort::PermissionError || error == QSerialPort::OpenError)
        return QStringLiteral("%1 is in use by another program.").arg(shown);
    return QStringLiteral("%1 could not be opened: %2.").arg(shown, qtReason);
}

} // namespace thsensor
