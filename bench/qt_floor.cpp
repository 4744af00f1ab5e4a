// The least a Qt widget window spends on what every poll shows: a bare window whose one label
// is emptied and set again 250 ms later, once a second, with no serial line and no timers
// but its own. The benchmark measures its CPU beside th-sensor-test's.
#include <QApplication>
#include <QLabel>
#include <QTimer>

using namespace std::chrono_literals;

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    QWidget window;
    window.setWindowTitle(QStringLiteral("th-bench-floor"));
    window.resize(240, 80);
    QLabel label(QStringLiteral("......"), &window);
    label.setGeometry(16, 24, 161, 22);

    QTimer poll;
    poll.setTimerType(Qt::PreciseTimer);
    poll.setInterval(1s);
    QObject::connect(&poll, &QTimer::timeout, &label, [&label] {
        label.setText(QString());
        QTimer::singleShot(250ms, &label, [&label] { label.setText(QStringLiteral("Success!")); });
    });
    poll.start();
    window.show();
    return app.exec();
}
