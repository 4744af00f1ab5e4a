// SPDX-License-Identifier: MIT
#pragma once

#include <QString>

namespace thsensor {

// Who holds a device by its lock file, as far as the file and the system tell.
struct LockHolder
{
    enum class State {
        None, // no such file, or it cannot be read
        NotALockFile, // anything but a small regular file
        ThisProgram, // this program's own lock
        Running, // a live process other than this one
        OtherHost, // a process of another host: whether it runs cannot be told here
        Ended, // stale: its process has ended
        NoProcess, // stale: it names no process
        NotWrittenHere, // stale: it names this program, but another user left it
    };
    State state = State::None;
    QString lockFile;
    qint64 pid = 0; // 0 when it names none
    QString program; // Running: the process's name as the system has it, if it says
    QString host; // the host it names, empty when it names none
    QString user; // who left the file
};
// Read without following links and without blocking, a few bytes of a regular file only.
LockHolder lockHolder(const QString &lockFile);

// Why this user may not use a device, by its owner, group, mode and the user's groups.
struct DeviceAccess
{
    QString owner;
    QString group; // empty when the group has no name
    uint mode = 0; // the permission bits
    QString user; // this user
    bool inSession = false; // in the device's group in this session
    bool inGroupFile = false; // ... in it by the group file
    bool canSudo = false;
};

// Why the serial component will not open a device, as facts for whoever tells a person.
struct PortRefusal
{
    enum class Why {
        None,
        // Refused before the device is handed to Qt: names, file kinds and device numbers.
        ControlCharacter,
        LinkLoop,
        Folder,
        PlainFile,
        NamedPipe,
        Socket,
        BlockDevice,
        OtherFile,
        ControllingTerminal,
        Console,
        PseudoTerminalMultiplexer,
        VirtualConsole,
        NotALockFile,
        // Qt's open, or taking the lock, failed.
        Absent,
        NoLineSettings,
        NoAccess,
        NoLockFolder,
        NoPrivateFolder, // nowhere to hand Qt the device from
        Held,
        InUse,
        Failed,
    };
    Why why = Why::None;
    QString device;
    QChar control; // ControlCharacter: the first
    QString file; // NotALockFile: what is in a lock file's place; NoPrivateFolder: where
    int systemError = 0; // NoPrivateFolder: an errno
    LockHolder holder; // Held: who, by the lock file, if it says
    DeviceAccess access; // NoAccess
    QString reason; // Failed: Qt's words

    bool refused() const { return why != Why::None; }
    // Refused as no serial device, rather than as a device that cannot be opened.
    bool notASerialDevice() const;
};

// Refused: a name holding a control character, a symbolic link loop, anything but a character
// device, a terminal that is no serial line (the controlling terminal, the console, a virtual
// console, the pseudo-terminal multiplexer), and a lock file in `lockFile`'s place that is not
// a regular file (a named pipe or a link there would stop Qt's open for good). Nothing is
// opened, read or changed.
PortRefusal checkBeforeOpen(const QString &device, const QString &lockFile);

// Why Qt's open of `device`, or taking its lock at `lockFile`, failed with `error` (a
// QSerialPort::SerialPortError): read from the device node, the user's groups and, only when
// the device is held, the lock file; nothing blocks and nothing is changed.
PortRefusal whyOpenFailed(const QString &device, int error, const QString &reason,
                          const QString &lockFile);

} // namespace thsensor
