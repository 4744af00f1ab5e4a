// SPDX-License-Identifier: MIT
// th-sensor-cli: reads, configures and finds the sensor from a shell, on the window's core.
#include "cli/Invocation.h"
#include "cli/Output.h"
#include "platform/core/BuildInfo.h"
#include "cli/Session.h"
#include "platform/core/TerminationSignals.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QScopeGuard>
#include <QTimer>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

using namespace thsensor;

namespace {

constexpr int StandardOutput = 1;

constexpr int StandardError = 2;

// What is still on its way out goes before the end, unless a signal says to end now; after
// one, `grace` is what the words may still take. False when something was left unwritten.
bool waitForOutput(Output &output, TerminationSignals &termination,
                   std::chrono::milliseconds grace = std::chrono::milliseconds(0))
{
    if (output.isDone())
        return true;
    if (TerminationSignals::taken() && grace.count() <= 0)
        return false;
    QEventLoop drain;
    QTimer limit;
    limit.setSingleShot(true);
    QObject::connect(&limit, &QTimer::timeout, &drain, &QEventLoop::quit);
    QObject::connect(&output, &Output::done, &drain, &QEventLoop::quit);
    QObject::connect(&output, &Output::failed, &drain, &QEventLoop::quit,
                     Qt::QueuedConnection); // after the session has heard of it
    const auto signalled = [&] {
        if (grace.count() > 0)
            limit.start(grace);
        else
            drain.quit();
    };
    if (TerminationSignals::taken())
        signalled();
    else
        QObject::connect(&termination, &TerminationSignals::received, &drain, signalled);
    drain.exec();
    return output.isDone();
}

// Standard error's last words: a reader that stopped reading holds them up this long at most
// once a signal asked the program to end.
constexpr std::chrono::milliseconds LastWords(250);

Output *qtMessages = nullptr;

// Qt's own warnings go the way of the program's, so that they cannot block it either.
void toStandardError(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    const QByteArray line = qFormatLogMessage(type, context, message).toLocal8Bit() + '\n';
    if (qtMessages)
        qtMessages->write(line);
    else
        std::fwrite(line.constData(), 1, size_t(line.size()), stderr);
    if (type == QtFatalMsg)
        std::abort();
}

// --help and --version: their text, and a word when it could not be written.
int answer(const QString &text, Output &errors, TerminationSignals &termination)
{
    Output output(StandardOutput, standardDescriptorWasClosed(StandardOutput));
    output.write(text.toUtf8());
    const bool written = waitForOutput(output, termination);
    const int error = output.error();
    if (!written)
        errors.write("th-sensor-cli: stopped before the output was written\n");
    else if (error != 0 && error != EPIPE)
        errors.write(QByteArrayLiteral("th-sensor-cli: cannot write the answer: ")
                     + std::strerror(error) + '\n');
    waitForOutput(errors, termination, LastWords);
    if (!written)
        return ExitInterrupted;
    return error == 0 ? ExitAnswered : ExitCannotWrite;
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
    // A second signal ends it at once, with the lock gone all the same.
    TerminationSignals termination;
    TerminationSignals::setStatusOnSecondSignal(ExitInterrupted);
    // Written as standard output is: a reader that stops reading delays the words, not the end.
    Output errors(StandardError, standardDescriptorWasClosed(StandardError));
    qtMessages = &errors;
    qInstallMessageHandler(toStandardError);
    const auto leave = qScopeGuard([] {
        qInstallMessageHandler(nullptr);
        qtMessages = nullptr;
    });

    ParsedCommandLine parsed;
    try {
        parsed = parseCommandLine(QCoreApplication::arguments());
    } catch (const UsageError &error) {
        errors.write("th-sensor-cli: " + error.Message().toUtf8()
                     + "\nTry 'th-sensor-cli --help'.\n");
        waitForOutput(errors, termination, LastWords);
        return ExitUsage;
    }
    if (!parsed.printAndLeave.isEmpty())
        return answer(parsed.printAndLeave, errors, termination);
    // Asked to end before anything was begun: nothing to end, nothing unanswered.
    if (TerminationSignals::taken())
        return ExitAnswered;

    Output output(StandardOutput, standardDescriptorWasClosed(StandardOutput));
    Session session(parsed.invocation, stdout, stderr);
    session.setOutput(&output);
    session.setErrorOutput(&errors);
    QObject::connect(&output, &Output::failed, &session, &Session::outputFailed);
    QObject::connect(&termination, &TerminationSignals::received, &session, &Session::terminate);
    // A loop of its own, not the application's: QCoreApplication::exit() would end every
    // loop that runs after it too, the one that writes out the last words among them.
    QEventLoop running;
    QObject::connect(&session, &Session::finished, &running, &QEventLoop::exit);
    // A run may end inside start() (a port that fails at once), before there is a loop to end.
    if (session.start() && !session.isOver())
        running.exec();

    const bool written = waitForOutput(output, termination);
    if (!written)
        errors.write("th-sensor-cli: stopped before the output was written\n");
    else if (output.error() != 0 && session.exitStatus() != ExitCannotWrite)
        session.outputFailed(output.error()); // a failure the event loop had no turn left for
    waitForOutput(errors, termination, LastWords);
    return written ? session.exitStatus() : ExitInterrupted;
}
