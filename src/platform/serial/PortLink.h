// SPDX-License-Identifier: MIT
#pragma once

#include <QString>

namespace thsensor {

// The device as Qt SerialPort is handed it. Qt takes a lock of its own, named after the path
// it opens, in a folder anyone may write to, and hangs on a named pipe found in that name's
// place. So Qt is handed a link of a random name in a folder of this process's own that no
// other user may list: nobody learns the name of Qt's lock before Qt holds it.
class PortLink
{
public:
    PortLink() = default;
    PortLink(const PortLink &) = delete;
    PortLink &operator=(const PortLink &) = delete;
    ~PortLink() { remove(); }

    // The link to `device`, in the temporary folder or, where that cannot serve (its path too
    // long to name a lock after), in /tmp; beside it, where the device's own lock is, for
    // whoever finds the folder left behind. Empty when neither serves: failedFolder() and
    // failure() (an errno) say why.
    QString make(const QString &device, const QString &deviceLock);
    void remove();

    const QString &failedFolder() const { return m_failedFolder; }
    int failure() const { return m_failure; }

    // What processes of this user that ended without removing theirs (SIGKILL, a crash) left:
    // the folders, their links, the locks Qt took by the links' names and the devices' own
    // locks, where they are stale. Once a process.
    static void removeLeftovers();

private:
    bool makeIn(const QString &base, const QString &device, const QString &deviceLock);

    int m_folderFd = -1; // held with a file lock while the folder is in use
    QString m_folder;
    QString m_name;
    QString m_failedFolder;
    int m_failure = 0;
};

} // namespace thsensor
