// SPDX-License-Identifier: MIT
// th-sensor-test: tests one temperature-and-humidity sensor over a serial line.
#include "platform/widgets/ErrorBox.h"
#include "platform/core/TerminationSignals.h"
#include "ui/Fonts.h"
#include "ui/Unit1.h"
#include "ui/WindowPlacement.h"

#include <QApplication>

#include <cstdio>

using namespace thsensor;

int main(int argc, char *argv[])
{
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
    QApplication::setWindowIcon(QIcon(QStringLiteral(":/th-sensor-test.png")));
    RegisterFontSubstitutes();

    TForm1 Form1;
    ErrorReporter::Instance().SetParentWindow(&Form1);

    // Ended from outside (a logout, kill, Ctrl+C): leave as "EXIT" does, port closed.
    TerminationSignals termination;
    connectHandler(&termination, &TerminationSignals::received, &Form1, &TForm1::Button3Click);
    QObject::connect(&termination, &TerminationSignals::received, &app, &QCoreApplication::quit,
                     Qt::QueuedConnection);

    ShowWithOuterGeometry(&Form1, QRect(358, 139, 669, 672));
    return app.exec();
}
