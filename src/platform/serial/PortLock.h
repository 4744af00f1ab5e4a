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
// Its name alone: /dev/pts/3 locks as LCK..pts_3, /dev/ttyUSB0 as LCK..ttyUSB0.
QString lockFileName(const QString &device);

// No lock file is longer than this: a PID, a program's and a host's name, two ids.
constexpr qsizetype LockFileSizeLimit = 512;
// What is read of one: all of a lock file that may be one.
constexpr qsizetype LockFileReadLimit = LockFileSizeLimit;

// A file in a folder anyone may write to, as far as it may be read: opened without following
// a link and without waiting on a pipe or a device, and only a regular file of at most
// LockFileSizeLimit bytes, of which LockFileReadLimit are read.
struct LockFileRead
{
    enum class State { Absent, Read, NotALockFile, Unreadable };
    State state = State::Absent;
    QByteArray bytes;
    // As Qt writes it ("1234\nprogram\nhost\n..."), as other serial programs do in ASCII
    // ("      1234\n", ten characters), or as the old four bytes of a binary int.
    qint64 pid = 0; // 0 when it names none
    QByteArray host; // the third line, where there is one
    bool hostRead = false; // Qt's format names a host; the others are this host's
    uint ownerId = 0; // the user who owns the file
    // Which file was read, whatever takes its name later.
    quint64 deviceId = 0;
    quint64 inode = 0;

    // Names a host other than this one: whether its process runs cannot be told here.
    bool otherHost() const;
};
LockFileRead readLockFile(const QString &path);

#ifdef Q_OS_UNIX
// Whether `name`, in the folder open as `folderFd` (AT_FDCWD: the current one), still names
// the file open as `fd`: neither removed nor replaced since.
bool namesOpenFile(int folderFd, const QByteArray &name, int fd);
#endif

// Whether process `pid` of this host is alive, whoever's it is. False where there are no lock
// files to ask for (Windows).
bool processRunning(qint64 pid);

// Left by a process of this host that has ended.
bool isStale(const LockFileRead &lock);

// Removes the stale lock `found`, read at `path`, as Qt's QLockFile removes one: under a
// lock of its own ("PATH.rmlock") and only while no one holds the file, once the file is
// still the one found and still stale. Whoever takes the name meanwhile keeps it.
bool removeStaleLock(const QString &path, const LockFileRead &found);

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
    // Removes the file only while it is still the one taken.
    void release();
    bool isTaken() const { return m_fd >= 0; }
    const QString &path() const { return m_path; }

private:
    QString m_path;
    int m_fd = -1;
    int m_forcedEnd = -1; // removed by a second signal, which ends the program at once
};

} // namespace thsensor
