// SPDX-License-Identifier: MIT
// th-sensor-cli: reads, configures and finds the sensor from a shell, on the window's core.
#include "cli/Invocation.h"
#include "cli/Output.h"
#include "platform/core/BuildInfo.h"
#include "cli/Session.h"
#include "platform/core/TerminationSignals.h"

#include <QCoreApplication>
#include <QEventLoop>

#include <cerrno>
#include <cstdio>
#include <cstring>

using namespace thsensor;

namespace {

constexpr int StandardOutput = 1;

// What is still on its way out goes before the end, unless a signal says to end now: false,
// after saying so, when something was left unwritten.
bool waitForOutput(Output &output, TerminationSignals &termination)
{
    if (!output.isDone() && !TerminationSignals::taken()) {
        QEventLoop drain;
        QObject::connect(&output, &Output::done, &drain, &QEventLoop::quit);
        QObject::connect(&output, &Output::failed, &drain, &QEventLoop::quit,
                         Qt::QueuedConnection); // after the session has heard of it
        QObject::connect(&termination, &TerminationSignals::received, &drain, &QEventLoop::quit);
        drain.exec();
    }
    if (output.isDone())
        return true;
    std::fputs("th-sensor-cli: stopped before the output was written\n", stderr);
    return false;
}

// --help and --version: their text, and a word when it could not be written.
int answer(const QString &text, TerminationSignals &termination)
{
    Output output(StandardOutput, standardDescriptorWasClosed(StandardOutput));
    output.write(text.toUtf8());
    if (!waitForOutput(output, termination))
        return ExitInterrupted;
    const int error = output.error();
    if (error == 0)
        return ExitAnswered;
    if (error != EPIPE)
        std::fprintf(stderr, "th-sensor-cli: cannot write the answer: %s\n", std::strerror(error));
    return ExitCannotWrite;
}

} // namespace

int main(int argc, char *argv[])
{
    takeControlAtStart();
    // Qt's own event loop, unless asked otherwise: GLib's signals its wake-up descriptor each
    // time a descriptor is watched or unwatched, which Qt SerialPort does twice at every write:
    // two writes, two reads and one more turn of the loop a poll.
    if (!qEnvironmentVariableIsSet("QT_NO_GLIB"))
        qputenv("QT_NO_GLIB", "1");
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("th-sensor-cli"));
    QCoreApplication::setApplicationVersion(QStringLiteral(TH_VERSION));
    // Ended from outside (Ctrl+C, kill, a closed terminal): port closed, lock gone, summed up.
    TerminationSignals termination;

    ParsedCommandLine parsed;
    try {
        parsed = parseCommandLine(QCoreApplication::arguments());
    } catch (const UsageError &error) {
        std::fprintf(stderr, "th-sensor-cli: %s\nTry 'th-sensor-cli --help'.\n",
                     error.Message().toUtf8().constData());
        return ExitUsage;
    }
    if (!parsed.printAndLeave.isEmpty())
        return answer(parsed.printAndLeave, termination);
    // Asked to end before anything was begun: nothing to end, nothing unanswered.
    if (TerminationSignals::taken())
        return ExitAnswered;

    Output output(StandardOutput, standardDescriptorWasClosed(StandardOutput));
    Session session(parsed.invocation, stdout, stderr);
    session.setOutput(&output);
    QObject::connect(&output, &Output::failed, &session, &Session::outputFailed);
    QObject::connect(&termination, &TerminationSignals::received, &session, &Session::terminate);
    QObject::connect(&session, &Session::finished, &app, &QCoreApplication::exit);
    if (session.start())
        app.exec();

    if (!waitForOutput(output, termination))
        return ExitInterrupted;
    // A failure the event loop had no turn left to tell of.
    if (output.error() != 0 && session.exitStatus() != ExitCannotWrite)
        session.outputFailed(output.error());
    return session.exitStatus();
}
