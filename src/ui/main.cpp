// SPDX-License-Identifier: MIT
// th-sensor-test: tests one temperature-and-humidity sensor over a serial line.
#include "platform/core/BuildInfo.h"
#include "platform/widgets/ErrorBox.h"
#include "platform/core/TerminationSignals.h"
#include "platform/widgets/WindowAccessible.h"
#include "ui/Fonts.h"
#include "ui/Unit1.h"
#include "ui/WindowPlacement.h"

#include <QApplication>
#include <QCommandLineParser>

#include <cstdio>
#include <optional>

using namespace thsensor;

namespace {

// --help and --version answer and end here, before anything wants a display; whatever else
// is on the command line goes on to Qt as before. The status to exit with when they answered.
std::optional<int> answerHelpOrVersion(int argc, char *argv[])
{
    if (argc < 2)
        return std::nullopt;
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("th-sensor-test"));
    QCoreApplication::setApplicationVersion(QStringLiteral(TH_VERSION));

    QCommandLineParser parser;
    // Qt's own options are single-dash words (-platform, -reverse): never letters of ours.
    parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
    parser.setApplicationDescription(QStringLiteral(
        "Opens the window for testing a temperature-and-humidity sensor (Modbus RTU) over a\n"
        "serial line. Qt's own options, such as -platform and -display, are taken as usual."));
    const QCommandLineOption help({QStringLiteral("h"), QStringLiteral("help")},
                                  QStringLiteral("Show this help and exit."));
    const QCommandLineOption version(QStringLiteral("version"),
                                     QStringLiteral("Show the version and exit."));
    parser.addOption(help);
    parser.addOption(version);
    parser.parse(QCoreApplication::arguments()); // other arguments are Qt's, not errors

    if (parser.isSet(help)) {
        std::fputs(qPrintable(parser.helpText()), stdout);
        return 0;
    }
    if (parser.isSet(version)) {
        std::fputs("th-sensor-test " TH_VERSION "\n", stdout);
        return 0;
    }
    return std::nullopt;
}

} // namespace

int main(int argc, char *argv[])
{
    takeControlAtStart();
    if (const std::optional<int> status = answerHelpOrVersion(argc, argv))
        return *status;
#ifdef Q_OS_LINUX
    if (qEnvironmentVariableIsEmpty("DISPLAY") && qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY")
        && qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
        std::fputs("th-sensor-test: no display to open the window on.\n"
                   "Run it on a desktop, or under a virtual one: xvfb-run th-sensor-test\n",
                   stderr);
        return 1;
    }
#endif
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("th-sensor-test"));
    QApplication::setApplicationVersion(QStringLiteral(TH_VERSION));
    QGuiApplication::setDesktopFileName(QStringLiteral(TH_APP_ID));
    QApplication::setWindowIcon(QIcon(QStringLiteral(":/th-sensor-test.png")));
    registerFontSubstitutes();
    installWindowAccessibility();
    TerminationSignals termination;
    // Asked to end before there is a window: nothing was begun that would need ending.
    if (TerminationSignals::taken())
        return 0;

    TForm1 Form1;
    ErrorReporter::instance().setParentWindow(&Form1);
    if (TerminationSignals::taken())
        return 0;

    // Ended from outside (a logout, kill, Ctrl+C): leave as "EXIT" does, port closed.
    connectHandler(&termination, &TerminationSignals::received, &Form1, &TForm1::Button3Click);
    QObject::connect(&termination, &TerminationSignals::received, &app, &QCoreApplication::quit,
                     Qt::QueuedConnection);

    showWithOuterGeometry(&Form1, QRect(358, 139, 669, 672));
    return app.exec();
}
