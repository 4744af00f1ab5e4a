// th-sensor-test: tests one temperature-and-humidity sensor over a serial line.
#include "ErrorBox.h"
#include "Fonts.h"
#include "Unit1.h"

#include <QApplication>
#include <QScreen>

#include <cstdio>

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
    QApplication::setWindowIcon(QIcon(QStringLiteral(":/th-sensor-test.svg")));
    RegisterFontSubstitutes();

    TForm1 Form1;
    ErrorReporter::Instance().SetParentWindow(&Form1);

    // 358,139 with an outer size of 669x672, kept on the desktop where it is smaller.
    const QRect desktop = Form1.screen()->availableGeometry();
    QRect frame(358, 139, 669, 672);
    frame.setSize(frame.size().boundedTo(desktop.size()));
    frame.moveLeft(qBound(desktop.left(), frame.left(), desktop.right() - frame.width() + 1));
    frame.moveTop(qBound(desktop.top(), frame.top(), desktop.bottom() - frame.height() + 1));
    Form1.move(frame.topLeft());
    Form1.resize(frame.size());
    Form1.show();
    // The title bar and borders are known only once shown: make the outer size right.
    const QSize border = Form1.frameGeometry().size() - Form1.geometry().size();
    if (!border.isEmpty())
        Form1.resize(frame.size() - border);

    return app.exec();
}
