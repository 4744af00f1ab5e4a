// SPDX-License-Identifier: MIT
#pragma once

#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

class QProcess;

// What the person is told when a device is opened, and how long the open took.
struct Told
{
    QString message; // empty when it opened
    QString detail;
    qint64 ms = -1;
    qint64 kB = -1; // the most memory the probe held
    qint64 bytesRead = -1; // by the probe, all told
};

// What th-open-probe said, once it has finished.
Told toldBy(QProcess &probe);

// The same from th-open-probe, a child that can be killed if the open never returns: started
// as `program` with `arguments` (the probe itself, or setpriv running it as another user).
Told openInChild(const QString &program, const QStringList &arguments,
                 const QProcessEnvironment &environment = QProcessEnvironment::systemEnvironment());
