// SPDX-License-Identifier: MIT
// th-sensor-cli: reads, configures and finds the sensor from a shell, on the window's core.
#include "cli/Invocation.h"
#include "platform/core/BuildInfo.h"
#include "cli/Session.h"
#include "platform/core/TerminationSignals.h"

#include <QCoreApplication>

#include <cstdio>

using namespace thsensor;

int main(int argc, char *argv[])
{
    // Qt's own event loop, unless asked otherwise: GLib's signals its wake-up descriptor each
    // time a descriptor is watched or unwatched, which Qt SerialPort does twice at every write:
    // two writes, two reads and one more turn of the loop a poll.
    if (!qEnvironmentVariableIsSet("QT_NO_GLIB"))
        qputenv("QT_NO_GLIB", "1");
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("th-sensor-cli"));
    QCoreApplication::setApplicationVersion(QStringLiteral(TH_VERSION));

    ParsedCommandLine parsed;
    try {
        parsed = parseCommandLine(QCoreApplication::arguments());
    } catch (const UsageError &error) {
        std::fprintf(stderr, "th-sensor-cli: %s\nTry 'th-sensor-cli --help'.\n",
                     error.Message().toUtf8().constData());
        return ExitUsage;
    }
    if (!parsed.printAndLeave.isEmpty()) {
        std::fputs(parsed.printAndLeave.toUtf8().constData(), stdout);
        return ExitAnswered;
    }

    Session session(parsed.invocation, stdout, stderr);
    // Ended from outside (Ctrl+C, kill, a closed terminal): port closed, lock gone, summed up.
    TerminationSignals termination;
    QObject::connect(&termination, &TerminationSignals::received, &session, &Session::terminate);
    QObject::connect(&session, &Session::finished, &app, &QCoreApplication::exit);
    if (!session.start())
        return session.exitStatus();
    return app.exec();
}
