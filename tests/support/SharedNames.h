// SPDX-License-Identifier: MIT
#pragma once

#include <QString>

// Qt locks a serial device by its name in the system's lock folder, for every program on the
// machine. A name every run of the suites opens alike ("/dev/null", a device that is absent)
// would let a second run, at the same time, find the first one's lock and fail differently.

// This run's own form of a name: "ttyNOPE" becomes "ttyNOPE-4242", 4242 being this process.
QString thisRunsName(const QString &stem);

// Held while a test opens a device whose name cannot be this run's own (/dev/null): a second
// run waits at its own until this one lets go. Without a usable lock file it holds nothing.
class SharedDeviceLock
{
public:
    SharedDeviceLock();
    ~SharedDeviceLock();
    SharedDeviceLock(const SharedDeviceLock &) = delete;
    SharedDeviceLock &operator=(const SharedDeviceLock &) = delete;

    bool held() const { return m_fd >= 0; }

private:
    int m_fd = -1;
};
