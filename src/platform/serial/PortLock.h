// SPDX-License-Identifier: MIT
#pragma once

#include <QByteArray>
#include <QString>

namespace thsensor {

// The lock file serial programs take for `device`, named and placed as Qt SerialPort names
// and places it: the first of the folders it knows that this user may read and that holds
// such a file or may be written. Empty where there is none, and where there are no lock
// files (Windows).
QString portLockFile(const QString &device);

// No lock file is longer than this: a PID, a program's and a host's name, two ids.
constexpr qsizetype LockFileSizeLimit = 512;
// What is read of one: the PID and the names that follow it.
constexpr qsizetype LockFileReadLimit = 64;

// A file in a folder anyone may write to, as far as it may be read: opened without following
// a link and without waiting on a pipe or a device, and only a regular file of at most
// LockFileSizeLimit bytes, of which LockFileReadLimit are read.
struct LockFileRead
{
    enum class State { Absent, Read, NotALockFile, Unreadable };
    State state = State::Absent;
    QByteArray bytes;
    qint64 pid = 0; // 0 when the first line names none
    QByteArray host; // the third line, when the bytes read hold it whole
    bool hostRead = false;
    uint ownerId = 0; // the user who owns the file
};
LockFileRead readLockFile(const QString &path);

// Whether process `pid` of this host is alive, whoever's it is. False where there are no lock
// files to ask for (Windows).
bool processRunning(qint64 pid);

// A lock of a device, taken as Qt's QLockFile takes one (created only where none is, the
// PID, the program's and the host's name, held with a file lock), so that other serial
// programs see the device as held; removed when released. A stale lock, of a process of
// this host that has ended, is removed first where this user may.
class PortLock
{
public:
    enum class Outcome { Taken, Held, NotALockFile, NoLockFolder, Failed };

    PortLock() = default;
    PortLock(const PortLock &) = delete;
    PortLock &operator=(const PortLock &) = delete;
    ~PortLock() { release(); }

    Outcome take(const QString &device);
    void release();
    bool isTaken() const { return m_fd >= 0; }
    const QString &path() const { return m_path; }

private:
    QString m_path;
    int m_fd = -1;
    int m_forcedEnd = -1; // removed by a second signal, which ends the program at once
};

} // namespace thsensor
