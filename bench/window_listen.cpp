// SPDX-License-Identifier: MIT
// The window's CPU a poll and an exchange heard, side by side in one process: the window polls
// th-sensor-sim with "Start" for SECONDS, then listens on the sensor's tap for as long while
// th-sensor-cli read --watch polls it, once a second both.
//   th-bench-listen SIM CLI [SECONDS]   (QT_QPA_PLATFORM=offscreen when no display is wanted)
#include "comm/BusListener.h"
#include "comm/RequestCycle.h"
#include "ui/Unit1.h"

#include <QApplication>
#include <QComboBox>
#include <QEventLoop>
#include <QProcess>
#include <QPushButton>
#include <QTimer>

#include <algorithm>
#include <cstdio>

#include <sys/resource.h>

using namespace thsensor;

namespace {

double cpuMs()
{
    rusage usage {};
    ::getrusage(RUSAGE_SELF, &usage);
    return (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e3
        + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e3;
}

void runFor(int ms)
{
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

// The line of the sensor's start-up that begins with `key`, its value.
QString valueOf(QProcess &sim, const char *key)
{
    while (sim.canReadLine() || sim.waitForReadyRead(5000)) {
        const QString line = QString::fromLocal8Bit(sim.readLine()).trimmed();
        if (line.startsWith(QLatin1String(key)))
            return line.mid(int(qstrlen(key)));
    }
    return QString();
}

} // namespace

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() < 3) {
        std::fprintf(stderr, "usage: th-bench-listen SIM CLI [SECONDS]\n");
        return 2;
    }
    const int seconds = args.size() > 3 ? args.at(3).toInt() : 30;
    constexpr int WarmUpMs = 2000;

    QProcess sim;
    sim.start(args.at(1),
              {"--tap", "--turnaround", "10", "--temperature", "20", "--temperature-step", "1"});
    const QString port = valueOf(sim, "Port: ");
    const QString tap = valueOf(sim, "Tap: ");
    if (port.isEmpty() || tap.isEmpty()) {
        std::fprintf(stderr, "th-bench-listen: the sensor gave no port and tap\n");
        return 1;
    }

    TForm1 form;
    form.show();
    form.ComboBox1->setEditText(port);
    form.ComboBox2->setEditText(QStringLiteral("9600"));
    form.Button10->click();
    form.Button8->click();
    runFor(WarmUpMs);
    double cpu0 = cpuMs();
    const int sent0 = form.cycle().requestsSent();
    runFor(seconds * 1000);
    const double pollCpu = cpuMs() - cpu0;
    const int polls = form.cycle().requestsSent() - sent0;
    form.Button1->click();

    QProcess master;
    master.start(args.at(2), {"read", "--port", port, "--watch"});
    form.ComboBox1->setEditText(tap);
    form.ListenButton->click();
    runFor(WarmUpMs);
    cpu0 = cpuMs();
    const int heard0 = form.listener().exchanges();
    runFor(seconds * 1000);
    const double listenCpu = cpuMs() - cpu0;
    const int heard = form.listener().exchanges() - heard0;
    form.ListenButton->click();
    master.terminate();
    master.waitForFinished(5000);
    sim.terminate();
    sim.waitForFinished(5000);

    std::printf("window polling:   %.3f ms CPU a poll (%d polls in %d s)\n",
                pollCpu / std::max(polls, 1), polls, seconds);
    std::printf("window listening: %.3f ms CPU an exchange (%d heard in %d s)\n",
                listenCpu / std::max(heard, 1), heard, seconds);
    return polls > 0 && heard > 0 ? 0 : 1;
}
