// SPDX-License-Identifier: MIT
// th-bench-chart: the chart window fed a minute, an hour and a day of readings at once, the
// whole run shown; times one update (a reading more, drawn again) and one repaint at each, and
// what a day of readings adds to the memory. Prints lines for the benchmark's report.
#include "comm/RunRecord.h"
#include "ui/ChartWindow.h"

#include <QApplication>
#include <QDateTime>
#include <QElapsedTimer>
#include <QFile>
#include <QTextStream>
#include <QTimer>

#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

using namespace thsensor;

namespace {

constexpr int Repeats = 21;
const RunPlace Place {QStringLiteral("/dev/ttyUSB0"), 1, 9600};

double residentMb()
{
#ifdef Q_OS_UNIX
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').value(0).toDouble() / 1024;
    }
    return 0;
#else
    return 0; // the bench runs on Linux
#endif
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// A slow swing with a jitter of a tenth, and a dropout every ten minutes.
RunSample sampleAt(int i, qint64 atMs)
{
    RunSample sample;
    sample.atMs = atMs;
    sample.wallMs = atMs;
    // Each row a swing of its own, so that every line has points to draw.
    for (std::size_t row = 0; row < RegisterCount; ++row) {
        sample.values[row] = row == 0 ? 230 + std::lround(30 * std::sin(i / 900.0)) + (i % 3 == 0)
            : row == 1                ? 550 + std::lround(80 * std::cos(i / 1300.0))
                                      : 150 + std::lround(20 * std::sin(i / (500.0 + 100 * row)));
    }
    sample.reason = i % 600 == 300 ? 1 : 0;
    return sample;
}

struct Figures
{
    double updateMs;
    double repaintMs;
    int points;
};

Figures measure(int readings, ChartWindow::Span span)
{
    RunRecord record;
    const qint64 start = QDateTime::currentMSecsSinceEpoch() - qint64(readings) * 1000;
    for (int i = 0; i < readings; ++i)
        record.addSample(sampleAt(i, start + i * 1000LL), Place);
    ChartWindow window(record);
    window.setSpan(span);
    window.show();
    window.refresh(); // laid out and drawn once before timing
    window.view()->grab();
    std::vector<double> updates;
    std::vector<double> repaints;
    QElapsedTimer clock;
    for (int r = 0; r < Repeats; ++r) {
        const int i = readings + r;
        clock.start();
        record.addSample(sampleAt(i, start + i * 1000LL), Place);
        window.refresh();
        updates.push_back(clock.nsecsElapsed() / 1e6);
        clock.start();
        window.view()->grab();
        repaints.push_back(clock.nsecsElapsed() / 1e6);
    }
    return {median(updates), median(repaints), window.pointsShown()};
}

void run()
{
    QTextStream out(stdout);
    // First, while no window has left memory behind for it to reuse.
    const double before = residentMb();
    auto day = std::make_unique<RunRecord>();
    for (int i = 0; i < 86'400; ++i)
        day->addSample(sampleAt(i, i * 1000LL), Place);
    out << QStringLiteral("Chart, memory a day of readings adds: %1 MB held, resident set +%2 MB"
                          " (goal < 20 MB)\n")
               .arg(day->heldBytes() / 1048576.0, 0, 'f', 2)
               .arg(residentMb() - before, 0, 'f', 2);
    const struct
    {
        const char *name;
        int readings;
    } runs[] = {{"1 min", 60}, {"1 h", 3600}, {"24 h", 86'400}};
    const struct
    {
        const char *name;
        ChartWindow::Span span;
    } spans[] = {{"the last 5 min", ChartWindow::Span::FiveMinutes},
                 {"the whole run", ChartWindow::Span::WholeRun}};
    for (const auto &shown : spans) {
        std::vector<Figures> figures;
        for (const auto &r : runs) {
            figures.push_back(measure(r.readings, shown.span));
            const Figures &f = figures.back();
            out << QStringLiteral("Chart, %1 of readings, %2 shown: update %3 ms, repaint %4 ms"
                                  " (median of %5; %6 points drawn)\n")
                       .arg(QLatin1String(r.name), QLatin1String(shown.name))
                       .arg(f.updateMs, 0, 'f', 3)
                       .arg(f.repaintMs, 0, 'f', 3)
                       .arg(Repeats)
                       .arg(f.points);
        }
        out << QStringLiteral("Chart, %1 shown, 24 h over 1 min: update %2x, repaint %3x"
                              " (goal <= 1.5x)\n")
                   .arg(QLatin1String(shown.name))
                   .arg(figures[2].updateMs / figures[0].updateMs, 0, 'f', 2)
                   .arg(figures[2].repaintMs / figures[0].repaintMs, 0, 'f', 2);
    }

    out.flush();
}

} // namespace

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    // From the event loop, with the platform ready to draw.
    QTimer::singleShot(0, &app, [] {
        run();
        QCoreApplication::quit();
    });
    return app.exec();
}
