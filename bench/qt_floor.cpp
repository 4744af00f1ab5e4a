// SPDX-License-Identifier: MIT
// The least a Qt widget window spends on what every poll shows: a bare window whose one label
// is emptied and set again a quarter interval later, once an interval (a second unless told),
// with no serial line and no timers but its own. The benchmark measures its CPU beside
// th-sensor-test's.
//
//   th-bench-floor [--interval-ms N] [--cycles N]
//
// With --cycles it quits after that many intervals, so that `time` can tell what one costs;
// --interval-ms 0 changes the label back to back.
#include <QApplication>
#include <QLabel>
#include <QTimer>

#include <cstdio>

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    int intervalMs = 1000;
    int cycles = -1;
    const QStringList args = QCoreApplication::arguments();
    for (qsizetype i = 1; i + 1 < args.size(); i += 2) {
        bool ok = false;
        const int value = args[i + 1].toInt(&ok);
        if (ok && value >= 0 && args[i] == QLatin1String("--interval-ms")) {
            intervalMs = value;
        } else if (ok && value >= 0 && args[i] == QLatin1String("--cycles")) {
            cycles = value;
        } else {
            std::fputs("usage: th-bench-floor [--interval-ms N] [--cycles N]\n", stderr);
            return 2;
        }
    }

    QWidget window;
    window.setWindowTitle(QStringLiteral("th-bench-floor"));
    window.resize(240, 80);
    QLabel label(QStringLiteral("......"), &window);
    label.setGeometry(16, 24, 161, 22);

    QTimer poll;
    poll.setTimerType(Qt::PreciseTimer);
    poll.setInterval(intervalMs);
    int done = 0;
    QObject::connect(&poll, &QTimer::timeout, &label, [&] {
        if (done++ == cycles) {
            QCoreApplication::quit();
            return;
        }
        label.setText(QString());
        QTimer::singleShot(intervalMs / 4, &label,
                           [&label] { label.setText(QStringLiteral("Success!")); });
    });
    window.show();
    poll.start();
    return app.exec();
}
