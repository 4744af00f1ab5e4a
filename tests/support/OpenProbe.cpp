// SPDX-License-Identifier: MIT
#include "OpenProbe.h"

#include <QProcess>

Told toldBy(QProcess &probe)
{
    // Standard output carries the outcome: "opened" or the message on the first line, the detail
    // on the rest. The figures come labelled on standard error.
    const QStringList out = QString::fromLocal8Bit(probe.readAllStandardOutput()).split(u'\n');
    const QString err = QString::fromLocal8Bit(probe.readAllStandardError());
    Told told;
    told.message = out.value(0) == u"opened" ? QString() : out.value(0);
    told.detail = out.mid(1).join(u'\n').trimmed();
    // The last label counts, should earlier output contain the same text. "ms: 12" gives 12; a
    // missing label gives -1, which keeps "not told" apart from a real 0.
    const qsizetype at = err.lastIndexOf(QLatin1String("ms: "));
    told.ms = at < 0 ? -1 : err.mid(at + 4).section(u'\n', 0, 0).trimmed().toLongLong();
    const qsizetype kB = err.lastIndexOf(QLatin1String("kB: "));
    told.kB = kB < 0 ? -1 : err.mid(kB + 4).section(u'\n', 0, 0).toLongLong();
    const qsizetype read = err.lastIndexOf(QLatin1String("read: "));
    told.bytesRead = read < 0 ? -1 : err.mid(read + 6).section(u'\n', 0, 0).toLongLong();
    return told;
}

Told openInChild(const QString &program, const QStringList &arguments,
                 const QProcessEnvironment &environment)
{
    QProcess probe;
    probe.setProcessEnvironment(environment);
    probe.start(program, arguments);
    if (!probe.waitForFinished(10000)) {
        // Killed and then waited for, so that the child is reaped before `probe` is destroyed. The
        // memory and byte counts stay at -1.
        probe.kill();
        probe.waitForFinished();
        return {QStringLiteral("the open never returned"), QString(), -1};
    }
    return toldBy(probe);
}
