// SPDX-License-Identifier: MIT
// The chart window over a pseudo-terminal, against the virtual sensor: a rising temperature, a
// dropout in the middle, the statistics as a screen reader hears them, and the copies.
#include "VirtualSensor.h"
#include "comm/RequestCycle.h"
#include "comm/RunRecord.h"
#include "protocol/Reply.h"
#include "support/Fixtures.h"
#include "support/WindowFixture.h"
#include "ui/ChartView.h"
#include "ui/ChartWindow.h"
#include "ui/Unit1.h"

#include <QClipboard>
#include <QElapsedTimer>
#include <QFile>
#include <QComboBox>
#include <QImage>
#include <QLabel>
#include <QPushButton>
#include <QRegularExpression>
#include <QToolTip>
#include <QtTest>

#include <memory>

using namespace thsensor;
using namespace std::chrono_literals;

namespace {

constexpr qint64 Second = 1000;
const RunPlace Place {QStringLiteral("/dev/ttyUSB0"), 1, 9600};

// A reading a second on the steady clock from `steadyMs`, the wall clock `wallMs` ahead of it;
// every tenth fails.
void addReadings(RunRecord &record, int count, qint64 steadyMs, qint64 wallMs)
{
    for (int i = 0; i < count; ++i) {
        RunSample sample;
        sample.atMs = steadyMs + i * Second;
        sample.wallMs = wallMs + i * Second;
        for (std::size_t row = 0; row < RegisterCount; ++row)
            sample.values[row] = std::int32_t(200 + 100 * row + (i * 7 + int(row)) % 50);
        sample.reason = i % 10 == 9 ? 1 : 0;
        record.addSample(sample, Place);
    }
}

double residentMb()
{
    return double(residentKb()) / 1024;
}

} // namespace

class TestChartWindow : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void niceTicks_data();
    void niceTicks();
    void niceSpanGrowsInSteps_data();
    void niceSpanGrowsInSteps();
    void relativeTime_data();
    void relativeTime();
    void lengthOfTime_data();
    void lengthOfTime();

    void opensBesideTheMainWindow();
    void everyFigureShowsAtTheSizeItOpensWith();
    void zoomedOutAndBackItStaysResponsive();
    void timeAxisLabelsAreBoundedAtAnySpan_data();
    void timeAxisLabelsAreBoundedAtAnySpan();
    void aWallClockSetForwardAndBack();
    void linesBreakWhereNothingWasRead_data();
    void linesBreakWhereNothingWasRead();
    void aRiseWithADropout();
    void pictureOfARiseAFallAndADropout();

private:
    WindowFixture f;
    // Held here and not in the test body, so that the device outlives the window that has it open.
    std::unique_ptr<VirtualSensor> m_sensor;
};

void TestChartWindow::init()
{
    f.setUp();
}

void TestChartWindow::cleanup()
{
    // The window is destroyed first; the sensor's device must not vanish while the form may still
    // be using it.
    f.tearDown();
    m_sensor.reset();
}

void TestChartWindow::niceTicks_data()
{
    QTest::addColumn<double>("low");
    QTest::addColumn<double>("high");
    QTest::addColumn<QList<double>>("ticks"); // low, high, step
    QTest::addColumn<int>("decimals");
    // A step of 1 widens the range outward to whole steps, 19 and 24, which makes six ticks.
    QTest::newRow("19.5 to 23.1 °C") << 19.5 << 23.1 << QList<double> {19, 24, 1} << 0;
    // Here the ends are multiples of 0.2: 222 steps make 44.4 and 228 make 45.6, so there are
    // seven ticks. A step below one needs a decimal in the labels.
    QTest::newRow("a flat 45 %RH, half a unit either side")
        << 44.5 << 45.5 << QList<double> {44.4, 45.6, 0.2} << 1;
    QTest::newRow("below zero") << -42.3 << -1.2 << QList<double> {-50, 0, 10} << 0;
    // Steps of 1000 would run from -1000 to 7000 and take nine ticks; steps of 2000 take six.
    QTest::newRow("up to the 6553.5 limit")
        << -0.5 << 6554.0 << QList<double> {-2000, 8000, 2000} << 0;
    // Equal ends would leave an axis of no height, so the expected range is opened upward by one
    // unit.
    QTest::newRow("nothing to span") << 3.0 << 3.0 << QList<double> {3, 4, 0.2} << 1;
}

void TestChartWindow::niceTicks()
{
    QFETCH(double, low);
    QFETCH(double, high);
    QFETCH(QList<double>, ticks);
    QFETCH(int, decimals);
    // The qualifier is needed: inside this class the plain name finds the test slot, which hides
    // the free function. None of the rows expects more than seven ticks.
    const AxisTicks axis = thsensor::niceTicks(low, high, 7);
    // QCOMPARE allows doubles a small relative difference, so 44.4 may come from multiplying 0.2.
    // An expected 0 gets no such allowance.
    QCOMPARE(axis.low, ticks[0]);
    QCOMPARE(axis.high, ticks[1]);
    QCOMPARE(axis.step, ticks[2]);
    QCOMPARE(axis.decimals, decimals);
}

void TestChartWindow::niceSpanGrowsInSteps_data()
{
    QTest::addColumn<qint64>("atLeast");
    QTest::addColumn<qint64>("span");
    QTest::newRow("ten seconds") << qint64(10'000) << qint64(10'000);
    // Values are in milliseconds. 61 s does not fit six steps of ten seconds, so the span takes a
    // seventh: 70 s.
    QTest::newRow("a minute and a second: steps of ten seconds")
        << qint64(61'000) << qint64(70'000);
    // One millisecond past the hour is enough to add a step: seven times ten minutes is 4200000
    // ms.
    QTest::newRow("an hour and a bit: steps of ten minutes")
        << qint64(3'600'001) << qint64(4'200'000);
    QTest::newRow("a day: eight steps of three hours") << qint64(86'400'000) << qint64(86'400'000);
    // Three hours are 10800000 ms; eight of them make the day exactly, and the extra millisecond
    // calls for the ninth, 97200000.
    QTest::newRow("a day and a moment: nine") << qint64(86'400'001) << qint64(97'200'000);
    QTest::newRow("eleven days: steps of two days")
        << qint64(11 * 86'400'000LL) << qint64(12 * 86'400'000LL);
}

void TestChartWindow::niceSpanGrowsInSteps()
{
    QFETCH(qint64, atLeast);
    QFETCH(qint64, span);
    QCOMPARE(thsensor::niceSpan(atLeast), span);
    // As the run grows, the span holds until the run reaches it: never shorter than the run,
    // never shrinking, the same for every length up to it.
    qint64 previous = 0;
    // Lengths grow by about two per cent up to three days. The added 997 keeps the loop moving
    // while length / 50 is still 0, and lands it on uneven lengths: 1, 998, 2014.
    for (qint64 length = 1; length < 3 * 86'400'000LL; length += length / 50 + 997) {
        const qint64 shown = thsensor::niceSpan(length);
        QVERIFY2(shown >= length && shown >= previous, qPrintable(QString::number(length)));
        // A span must be its own answer, or the axis would jump at the moment the run fills it.
        QCOMPARE(thsensor::niceSpan(shown), shown);
        // Limits the empty part of the axis to a quarter of the run plus a second: 61 s shown as
        // 70 s leaves 9 s, under the limit of 16.25 s. The added second gives very short runs
        // room.
        QVERIFY2(shown - length <= length / 4 + 1000, qPrintable(QString::number(length)));
        previous = shown;
    }
}

void TestChartWindow::relativeTime_data()
{
    const QLocale locale; // the region the suite runs in
    QTest::addColumn<qint64>("ms");
    QTest::addColumn<qint64>("step");
    QTest::addColumn<QString>("text");
    QTest::newRow("half a minute back")
        << qint64(-30'000) << qint64(10'000) << QStringLiteral("−%1 s").arg(locale.toString(30));
    QTest::newRow("five minutes back")
        << qint64(-300'000) << qint64(60'000) << QStringLiteral("−%1 min").arg(locale.toString(5));
    QTest::newRow("ninety seconds, in steps of thirty")
        << qint64(-90'000) << qint64(30'000) << QStringLiteral("−%1 s").arg(locale.toString(90));
    QTest::newRow("two hours back") << qint64(-7'200'000) << qint64(3'600'000)
                                    << QStringLiteral("−%1 h").arg(locale.toString(2));
    QTest::newRow("three days back, in steps of two")
        << qint64(-3 * 86'400'000LL) << qint64(2 * 86'400'000LL)
        << QStringLiteral("−%1 d").arg(locale.toString(3));
    QTest::newRow("twenty years back")
        << qint64(-20 * 365 * 86'400'000LL) << qint64(5 * 365 * 86'400'000LL)
        << QStringLiteral("−%1 y").arg(locale.toString(20));
    QTest::newRow("the newest reading")
        << qint64(0) << qint64(60'000) << QStringLiteral("%1 min").arg(locale.toString(0));
    QTest::newRow("after it") << qint64(120'000) << qint64(60'000)
                              << QStringLiteral("+%1 min").arg(locale.toString(2));
}

void TestChartWindow::relativeTime()
{
    QFETCH(qint64, ms);
    QFETCH(qint64, step);
    QFETCH(QString, text);
    QCOMPARE(thsensor::relativeTime(ms, step, QLocale()), text);
}

void TestChartWindow::lengthOfTime_data()
{
    const QLocale locale;
    QTest::addColumn<qint64>("ms");
    QTest::addColumn<QString>("text");
    QTest::newRow("an hour back") << qint64(-3'600'000)
                                  << QStringLiteral("%1 h").arg(locale.toString(1));
    QTest::newRow("an hour and five minutes, and some seconds")
        << qint64(3'905'000)
        << QStringLiteral("%1 h %2 min").arg(locale.toString(1), locale.toString(5));
    QTest::newRow("an hour and five seconds: the seconds too small to tell")
        << qint64(3'605'000) << QStringLiteral("%1 h").arg(locale.toString(1));
    QTest::newRow("1970 to 2027") << qint64(
        56LL * 365 * 86'400'000 + 3 * 86'400'000
        + 7'000'000) << QStringLiteral("%1 y %2 d").arg(locale.toString(56), locale.toString(3));
    QTest::newRow("three seconds")
        << qint64(3'400) << QStringLiteral("%1 s").arg(locale.toString(3));
}

void TestChartWindow::lengthOfTime()
{
    QFETCH(qint64, ms);
    QFETCH(QString, text);
    QCOMPARE(thsensor::lengthOfTime(ms, QLocale()), text);
}

void TestChartWindow::opensBesideTheMainWindow()
{
    QPushButton *button = f.form->ChartButton;
    QCOMPARE(button->objectName(), QStringLiteral("Chart"));
    QCOMPARE(button->accessibleName(), QStringLiteral("Chart"));
    QCOMPARE(button->parentWidget(), f.form->Client);
    QCOMPARE(f.form->TrafficButton->nextInFocusChain(), button); // after "Traffic"
    QVERIFY(!button->geometry().intersects(f.form->TrafficButton->geometry()));
    QVERIFY(!f.form->chartWindow()); // nothing made until asked for

    // The shortcut goes to the main window, and the chart window must exist as soon as the key is
    // handled.
    QTest::keyClick(f.form.get(), Qt::Key_G, Qt::ControlModifier);
    ChartWindow *window = f.form->chartWindow();
    QVERIFY(window);
    QTRY_VERIFY(window->isVisible());
    QCOMPARE(window->windowTitle(), QStringLiteral("Chart"));
    QVERIFY(window->isWindow());
    // Overlap is accepted only where the chart already reaches the right edge of the screen and
    // has no room left to stand clear.
    QVERIFY(!window->frameGeometry().intersects(f.form->frameGeometry())
            || window->frameGeometry().right() >= window->screen()->availableGeometry().right());
    QCOMPARE(figureNamed(window, QStringLiteral("Answered requests")), QStringLiteral("0"));
    // Without readings there is no maximum, so a dash is expected and not a zero, which could pass
    // for a measurement.
    QCOMPARE(figureNamed(window, QStringLiteral("Temperature maximum")), QStringLiteral("–"));
    // Closing it hides it; it opens again as it was; EXIT ends both.
    window->close();
    QVERIFY(!window->isVisible());
    QVERIFY(f.form->isVisible());
    QTest::mouseClick(button, Qt::LeftButton);
    // The same pointer shows that the window was hidden and reused, not built a second time.
    QCOMPARE(f.form->chartWindow(), window);
    QTRY_VERIFY(window->isVisible());
    QVERIFY(!window->testAttribute(Qt::WA_QuitOnClose));
    QTest::mouseClick(f.form->Button3, Qt::LeftButton);
    QVERIFY(!f.form->isVisible());
    // No window left open keeps the program running.
    for (const QWidget *shown : QApplication::topLevelWidgets())
        QVERIFY(!shown->isVisible() || !shown->testAttribute(Qt::WA_QuitOnClose));
}

void TestChartWindow::everyFigureShowsAtTheSizeItOpensWith()
{
    QTest::mouseClick(f.form->ChartButton, Qt::LeftButton);
    ChartWindow *window = f.form->chartWindow();
    QVERIFY(QTest::qWaitForWindowExposed(window));
    qInfo("opened at %dx%d on a %dx%d screen", window->width(), window->height(),
          window->screen()->size().width(), window->screen()->size().height());
    // Every figure in view whole at the size it opens with, and at its smallest: none to
    // scroll to.
    for (const QSize size : {window->size(), window->minimumSizeHint()}) {
        window->resize(size);
        QApplication::sendPostedEvents();
        const QList<QLabel *> figures = window->findChildren<QLabel *>(
            QRegularExpression(QStringLiteral("^ChartFigure\\d+$")));
        QCOMPARE(figures.size(), 5 * RegisterCount + 2);
        for (const QLabel *figure : figures) {
            const QRect shown(figure->mapTo(window, QPoint()), figure->size());
            QVERIFY2(window->rect().contains(shown) && figure->isVisible()
                         && figure->visibleRegion().boundingRect() == figure->rect(),
                     qPrintable(figure->accessibleName()));
        }
    }
}

void TestChartWindow::zoomedOutAndBackItStaysResponsive()
{
    // A day of polling, the wheel turned 200 notches out over the plot and 200 back: each
    // notch answered and drawn at once, the memory as it was, the view within the run.
    RunRecord record;
    const qint64 start = QDateTime::currentMSecsSinceEpoch() - 86'400 * Second;
    addReadings(record, 86'400, start, start);
    ChartWindow window(record);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    window.setSpan(ChartWindow::Span::FiveMinutes);
    QWidget *view = window.view();
    view->repaint();
    const double before = residentMb();
    const QPointF at(view->width() / 2.0, view->height() / 2.0);
    qint64 slowest = 0;
    qint64 longest = 0;
    for (int notch = 0; notch < 400; ++notch) {
        const bool out = notch < 200;
        QWheelEvent wheel(at, view->mapToGlobal(at), QPoint(), QPoint(0, out ? -120 : 120),
                          Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
        QElapsedTimer clock;
        clock.start();
        QApplication::sendEvent(view, &wheel);
        view->repaint();
        slowest = std::max(slowest, clock.elapsed());
        longest = std::max(longest, window.shownTo() - window.shownFrom());
        QVERIFY(window.shownTo() - window.shownFrom() <= window.longestView());
        const auto *chart = qobject_cast<ChartView *>(view);
        QVERIFY2(chart->timeTicks().size() <= chart->plotArea().width() / 20,
                 qPrintable(QString::number(chart->timeTicks().size())));
    }
    qInfo("slowest notch %lld ms, memory %+.1f MB, %.1f MB resident", slowest,
          residentMb() - before, residentMb());
    QVERIFY2(slowest < 100, qPrintable(QString::number(slowest)));
    QVERIFY2(residentMb() - before < 16, qPrintable(QString::number(residentMb() - before)));
    // Out as far as the whole run and a margin; in as far as a few readings.
    QVERIFY(longest >= 86'400 * Second);
    QVERIFY(longest <= 86'400 * Second * 3 / 2);
    QCOMPARE(window.shownTo() - window.shownFrom(), ChartWindow::ShortestViewMs);
    QVERIFY(window.shownTo() > record.firstMs() && window.shownFrom() < record.lastMs());
    // Panned far past the run, the view stays over it.
    for (int i = 0; i < 50; ++i)
        window.pan(1);
    QVERIFY(window.shownFrom() < record.lastMs());
    QVERIFY(window.pointsShown() > 0);
}

void TestChartWindow::timeAxisLabelsAreBoundedAtAnySpan_data()
{
    QTest::addColumn<qint64>("span");
    QTest::addColumn<bool>("relative");
    for (const auto &[name, ms] : {std::pair {"a second", Second},
                                   {"a minute", 60 * Second},
                                   {"an hour", 3600 * Second},
                                   {"a day", 86'400 * Second},
                                   {"a month", 30 * 86'400 * Second},
                                   {"a year", 365 * 86'400 * Second},
                                   {"ten years", 3653 * 86'400 * Second},
                                   {"a thousand years", 365'250LL * 86'400 * Second}}) {
        QTest::addRow("%s, clock time", name) << ms << false;
        QTest::addRow("%s, relative", name) << ms << true;
    }
}

void TestChartWindow::timeAxisLabelsAreBoundedAtAnySpan()
{
    QFETCH(qint64, span);
    QFETCH(bool, relative);
    ChartView view;
    view.resize(900, 300);
    ChartView::Picture picture;
    picture.toMs = QDateTime(QDate(2027, 3, 14), QTime(15, 9, 26)).toMSecsSinceEpoch();
    picture.fromMs = picture.toMs - span;
    picture.newestMs = picture.toMs - 1;
    picture.relative = relative;
    view.setPicture(picture);
    const QList<ChartView::TimeTick> ticks = view.timeTicks();
    const QFontMetrics metrics(view.font());
    int widest = 0;
    QStringList texts;
    for (qsizetype i = 0; i < ticks.size(); ++i) {
        QVERIFY(ticks[i].atMs > picture.fromMs && ticks[i].atMs < picture.toMs);
        QVERIFY(i == 0 || ticks[i].atMs > ticks[i - 1].atMs);
        widest = std::max(widest, metrics.horizontalAdvance(ticks[i].text));
        texts << ticks[i].text;
    }
    // As many as fit side by side, each saying something the others do not.
    QVERIFY2(ticks.size() >= (span >= 10 * Second ? 2 : 0), qPrintable(texts.join(u'|')));
    QVERIFY2(ticks.size() * (widest + 8) <= view.plotArea().width(), qPrintable(texts.join(u'|')));
    QCOMPARE(QSet<QString>(texts.begin(), texts.end()).size(), texts.size());
    const QPixmap drawn = view.grab(); // and drawn without a hitch
    QVERIFY(!drawn.isNull());
}

void TestChartWindow::aWallClockSetForwardAndBack()
{
    // Two minutes of polling from 1970, the clock then set to 2027, an hour back at the end.
    RunRecord record;
    const qint64 steady = 40'000 * Second;
    const qint64 set = QDateTime(QDate(2027, 3, 14), QTime(15, 0)).toMSecsSinceEpoch();
    RequestOutcome outcome;
    outcome.request = ReadRequest1;
    outcome.ending = Ending::Answered;
    outcome.burst = Reply253_625;
    outcome.verdict = judgeReadReply(outcome.burst, outcome.request);
    for (int i = 0; i < 180; ++i) {
        const qint64 wall = i < 60 ? 5000 * Second + i * Second
            : i < 120              ? set + i * Second
                                   : set - 3600 * Second + i * Second;
        outcome.sequence = i + 1;
        record.add(outcome, {steady + i * Second, wall}, Place);
    }
    ChartWindow window(record);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    window.setSpan(ChartWindow::Span::WholeRun);
    auto *view = qobject_cast<ChartView *>(window.view());
    const ChartView::Picture &picture = view->picture();
    // The run is the three minutes it took, not 57 years, its readings apart.
    QVERIFY(window.shownTo() - window.shownFrom() <= 4 * 60 * Second);
    QCOMPARE(picture.marks.size(), 2);
    for (const RunMark &mark : picture.marks)
        QCOMPARE(mark.kind, RunMark::Kind::Clock);
    QVERIFY(picture.marks[0].clockSetMs > 0 && picture.marks[1].clockSetMs == -3600 * Second);
    const QList<ChartView::TimeTick> ticks = view->timeTicks();
    QVERIFY(ticks.size() >= 2 && ticks.size() < 30);
    // Labelled as the clock now runs: the last reading at its own time.
    const QDateTime lastStamp = QDateTime::fromMSecsSinceEpoch(record.at(179).wallMs);
    QVERIFY(std::all_of(ticks.begin(), ticks.end(), [&](const ChartView::TimeTick &t) {
        return qAbs(t.atMs + picture.clockOffsetMs - lastStamp.toMSecsSinceEpoch())
            < 4 * 60 * Second;
    }));
    // No pile: every reading a second from the one before; the forward jump breaks the line
    // (the computer may have slept), the set back does not.
    for (qsizetype i = 1; i < record.size(); ++i)
        QCOMPARE(record.at(i).atMs - record.at(i - 1).atMs, Second);
    QCOMPARE(window.linesShown(), 2);
    QCOMPARE(window.pointsShown(), 180);
    // "Copy data" stamps each reading as the clock said, each its own.
    const QStringList lines = window.copyText().split(u'\n', Qt::SkipEmptyParts);
    QCOMPARE(lines.size(), 1 + 180);
    QStringList stamps;
    for (qsizetype i = 1; i < lines.size(); ++i)
        stamps << lines[i].section(u'\t', 0, 0);
    QCOMPARE(QSet<QString>(stamps.begin(), stamps.end()).size(), 180);
    QCOMPARE(stamps[150],
             QDateTime::fromMSecsSinceEpoch(set - 3600 * Second + 150 * Second)
                 .toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")));
    QCOMPARE(stamps[0],
             QDateTime::fromMSecsSinceEpoch(5000 * Second)
                 .toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")));

    // Pointing at the mark says what happened there (the main window out of the pointer's way).
    f.form->move(-2 * f.form->frameGeometry().width(), 0);
    const QRectF area = view->plotArea();
    const double x = area.left()
        + double(picture.marks[1].atMs - picture.fromMs) * area.width()
            / double(picture.toMs - picture.fromMs);
    QTest::mouseMove(view, QPointF(x, area.bottom() - 3).toPoint());
    QTRY_COMPARE(QToolTip::text(),
                 QStringLiteral("The clock was set back by %1 h here; the readings stay apart by "
                                "the time between them")
                     .arg(QLocale().toString(1)));
}

void TestChartWindow::linesBreakWhereNothingWasRead_data()
{
    QTest::addColumn<int>("stoppedFor"); // seconds after the 100th reading
    QTest::addColumn<int>("address"); // of the readings after it
    QTest::addColumn<int>("lines");
    QTest::addColumn<int>("places");
    QTest::newRow("a run of good polls") << 0 << 1 << 1 << 0;
    QTest::newRow("polling stopped for 30 s") << 30 << 1 << 2 << 0;
    QTest::newRow("another address") << 0 << 7 << 2 << 1;
}

void TestChartWindow::linesBreakWhereNothingWasRead()
{
    QFETCH(int, stoppedFor);
    QFETCH(int, address);
    QFETCH(int, lines);
    QFETCH(int, places);
    // 200 readings, none failed: the whole run in fewer columns than readings, and the last
    // five minutes with every reading drawn.
    RunRecord record;
    const qint64 start = 1'800'000'000'000;
    for (int i = 0; i < 200; ++i) {
        RunSample sample;
        sample.atMs = sample.wallMs = start + (i + (i >= 100 ? stoppedFor : 0)) * Second;
        sample.values.fill(250 + i % 7);
        record.addSample(sample, {Place.port, std::uint8_t(i >= 100 ? address : 1), 9600});
    }
    ChartWindow window(record);
    window.resize(700, 400);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    for (ChartWindow::Span span : {ChartWindow::Span::WholeRun, ChartWindow::Span::FiveMinutes}) {
        window.setSpan(span);
        QCOMPARE(window.linesShown(), lines);
        const auto *view = qobject_cast<ChartView *>(window.view());
        QCOMPARE(view->picture().marks.size(), places);
    }
}

void TestChartWindow::aRiseWithADropout()
{
    // 20.0 °C and up by a tenth a request, no reply to three in the middle, 20 readings.
    VirtualSensor::Options o;
    o.temperature = 200;
    o.humidity = 450;
    o.temperatureStep = 1;
    m_sensor = std::make_unique<VirtualSensor>(o);
    QVERIFY(m_sensor->isValid());
    f.openPort(m_sensor->devicePath());
    QTest::mouseClick(f.form->ChartButton, Qt::LeftButton);
    ChartWindow *window = f.form->chartWindow();
    QVERIFY(QTest::qWaitForWindowExposed(window));

    int ended = 0;
    std::optional<Reading> lastGood;
    connect(&f.form->cycle(), &RequestCycle::requestEnded, this,
            [&](const RequestOutcome &outcome) {
                ++ended;
                if (outcome.reading())
                    lastGood = outcome.reading();
                m_sensor->options().noReply = ended >= 10 && ended < 13;
                if (ended == 23)
                    f.form->Button1Click();
            });
    QTest::mouseClick(f.form->Button8, Qt::LeftButton);
    QTRY_COMPARE_WITH_TIMEOUT(ended, 23, 60'000);
    QVERIFY(lastGood);
    // The sensor steps on while it is silent.
    QCOMPARE(lastGood->temperature(), 222);

    const QLocale locale; // the region the suite runs in
    const QString last = FormatTenths(222, locale) + QStringLiteral(" °C");
    QTRY_COMPARE(figureNamed(window, QStringLiteral("Answered requests")), QStringLiteral("20"));
    QCOMPARE(figureNamed(window, QStringLiteral("Failed requests")), QStringLiteral("3"));
    QCOMPARE(figureNamed(window, QStringLiteral("Temperature maximum")), last);
    QCOMPARE(figureNamed(window, QStringLiteral("Temperature last")), last);
    QCOMPARE(figureNamed(window, QStringLiteral("Temperature minimum")),
             FormatTenths(200, locale) + QStringLiteral(" °C"));
    QCOMPARE(figureNamed(window, QStringLiteral("Temperature spread")),
             FormatTenths(22, locale) + QStringLiteral(" °C"));
    QCOMPARE(figureNamed(window, QStringLiteral("Temperature mean")),
             FormatTenths(211, locale) + QStringLiteral(" °C")); // (2045 + 2175) / 20
    QCOMPARE(figureNamed(window, QStringLiteral("Humidity maximum")),
             FormatTenths(450, locale) + QStringLiteral(" %RH"));
    QCOMPARE(figureNamed(window, QStringLiteral("Humidity spread")),
             FormatTenths(0, locale) + QStringLiteral(" %RH"));

    // The three failures as marks, the line broken around them.
    QCOMPARE(window->marksShown(), 3);
    QCOMPARE(window->pointsShown(), 20);
    QCOMPARE(window->linesShown(), 2);

    // Pointing at a mark tells the failure's reason; at the line, the reading. The whole run
    // spreads the requests apart, whatever room the window was given.
    window->setSpan(ChartWindow::Span::WholeRun);
    // The offscreen platform gives the pointer to the first window under it, whatever is on
    // top: the main window goes out of the way of the chart placed over its empty part.
    f.form->move(-2 * f.form->frameGeometry().width(), 0);
    auto *view = qobject_cast<ChartView *>(window->view());
    QVERIFY(view);
    const QRectF area = view->plotArea();
    const ChartView::Picture &shown = view->picture();
    const auto xOf = [&](qint64 atMs) {
        return area.left()
            + double(atMs - shown.fromMs) * area.width() / double(shown.toMs - shown.fromMs);
    };
    const RunRecord &run = f.form->run();

    // The time axis counted back from the newest reading, in the region's digits; what is
    // pointed at and copied keeps the clock time.
    auto *timeAxis = window->findChild<QComboBox *>(QStringLiteral("ChartTimeAxis"));
    QVERIFY(timeAxis);
    QCOMPARE(timeAxis->accessibleName(), QStringLiteral("Time axis"));
    QCOMPARE(window->findChild<QPushButton *>(QStringLiteral("ChartFollow"))->nextInFocusChain(),
             timeAxis);
    for (const ChartView::TimeTick &tick : view->timeTicks()) // at round clock times
        QVERIFY2((tick.atMs + shown.clockOffsetMs) % 1000 == 0
                     && !tick.text.endsWith(QStringLiteral(" s")),
                 qPrintable(tick.text));
    QTest::keyClick(timeAxis, Qt::Key_Down);
    QCOMPARE(timeAxis->currentText(), QStringLiteral("Relative time"));
    const QList<ChartView::TimeTick> ticks = view->timeTicks();
    QVERIFY(ticks.size() >= 2);
    QCOMPARE(ticks.last().atMs, run.lastMs());
    QCOMPARE(ticks.last().text, QStringLiteral("%1 s").arg(locale.toString(0)));
    const qint64 step = ticks.last().atMs - ticks[ticks.size() - 2].atMs;
    QCOMPARE(ticks[ticks.size() - 2].text,
             QStringLiteral("−%1 s").arg(locale.toString(step / 1000)));

    QTest::mouseMove(view, QPointF(xOf(run.at(11).atMs), area.bottom() - 3).toPoint());
    QTRY_VERIFY2(QToolTip::text().endsWith(QStringLiteral("Failure！ no reply within 500 ms")),
                 qPrintable(QToolTip::text()));
    QTest::mouseMove(view, QPointF(xOf(run.at(3).atMs), area.center().y()).toPoint());
    // Told apart by their units; named as well where the table holds more than these two.
    const QString told = ValuesNamed ? QStringLiteral("Temperature %1 °C, Humidity %2 %RH")
                                     : QStringLiteral("%1 °C, %2 %RH");
    QTRY_VERIFY2(QToolTip::text().section(u'\n', 1).startsWith(
                     told.arg(FormatTenths(203, locale), FormatTenths(450, locale))),
                 qPrintable(QToolTip::text()));
    QCOMPARE(QToolTip::text().section(u'\n', 0, 0), describeSample(run, run.at(3)).time);

    // One line a request, in the order they went.
    QApplication::clipboard()->clear();
    QTest::mouseClick(window->findChild<QPushButton *>(QStringLiteral("ChartCopyData")),
                      Qt::LeftButton);
    QStringList lines = QApplication::clipboard()->text().split(u'\n', Qt::SkipEmptyParts);
    QCOMPARE(lines.size(), 1 + 23);
    // A line naming the columns first, for a spreadsheet's first row.
    const QStringList header = lines.takeFirst().split(u'\t');
    QCOMPARE(header.size(), 2 + RegisterCount);
    QCOMPARE(header.mid(0, 3), (QStringList {"Time", "Temperature °C", "Humidity %RH"}));
    QCOMPARE(header.last(), QStringLiteral("Outcome"));
    static const QRegularExpression time(
        QStringLiteral("^\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d$"));
    for (int i = 0; i < lines.size(); ++i) {
        const QStringList fields = lines[i].split(u'\t');
        QCOMPARE(fields.size(), 2 + RegisterCount);
        QVERIFY2(time.match(fields[0]).hasMatch(), qPrintable(fields[0]));
        if (i >= 10 && i < 13) {
            QCOMPARE(fields.mid(1, RegisterCount), QStringList(RegisterCount, QString()));
            QCOMPARE(fields.last(), QStringLiteral("Failure！ no reply within 500 ms"));
        } else {
            const QStringList expected {FormatTenths(200 + i, locale), FormatTenths(450, locale)};
            QCOMPARE(fields.mid(1, 2), expected);
            QCOMPARE(fields.last(), QStringLiteral("Success!"));
        }
    }

    // The picture, as an image.
    QTest::mouseClick(window->findChild<QPushButton *>(QStringLiteral("ChartCopyPicture")),
                      Qt::LeftButton);
    const QImage picture = QApplication::clipboard()->image();
    QVERIFY(!picture.isNull());
    QCOMPARE(picture.size() / picture.devicePixelRatio(), window->view()->size());

    // Zooming and panning leave the live end; "Follow" comes back to it.
    const qint64 liveEnd = window->shownTo();
    window->zoom(0.5, 0.5);
    QVERIFY(!window->isFollowing());
    QVERIFY(window->shownTo() < liveEnd);
    window->pan(-1);
    QVERIFY(window->shownTo() < liveEnd);
    QPushButton *follow = window->findChild<QPushButton *>(QStringLiteral("ChartFollow"));
    QVERIFY(follow->isEnabled());
    QTest::mouseClick(follow, Qt::LeftButton);
    QVERIFY(window->isFollowing());
    QCOMPARE(window->shownTo(), liveEnd);

    // "Clear": a new run.
    QTest::mouseClick(window->findChild<QPushButton *>(QStringLiteral("ChartClear")),
                      Qt::LeftButton);
    QCOMPARE(figureNamed(window, QStringLiteral("Answered requests")), QStringLiteral("0"));
    QCOMPARE(figureNamed(window, QStringLiteral("Temperature last")), QStringLiteral("–"));
    QCOMPARE(window->marksShown(), 0);
    QVERIFY(f.form->run().isEmpty());
}

void TestChartWindow::pictureOfARiseAFallAndADropout()
{
    // A minute and a half of polling, for the README's picture: only when one is asked for.
    const QString shot = qEnvironmentVariable("TH_CHART_SCREENSHOT");
    // Skipping comes before the sensor is started, so an ordinary run does not spend the time on
    // polling.
    if (shot.isEmpty())
        QSKIP("TH_CHART_SCREENSHOT names no file to draw the picture into");
    VirtualSensor::Options o;
    o.temperature = 215;
    o.humidity = 480;
    m_sensor = std::make_unique<VirtualSensor>(o);
    f.openPort(m_sensor->devicePath());
    QTest::mouseClick(f.form->ChartButton, Qt::LeftButton);
    ChartWindow *window = f.form->chartWindow();
    QVERIFY(QTest::qWaitForWindowExposed(window));
    // Breathed on: up, then back down; silent for five requests on the way down.
    constexpr int Requests = 90;
    int ended = 0;
    connect(&f.form->cycle(), &RequestCycle::requestEnded, this, [&](const RequestOutcome &) {
        ++ended;
        // Climbs by one a request to 30, falls back to 0 at the 60th and stays there: 45 requests
        // give 15, and 75 give max(0, -15) = 0.
        const int rise = ended < 30 ? ended : std::max(0, 60 - ended);
        // Three tenths for each unit of rise, and one tenth more at every fourth request, so the
        // flat end is not a dead straight line. At 28 this gives 215 + 84 + 1 = 300, or 30.0 °C.
        m_sensor->options().temperature = 215 + rise * 3 + (ended % 4 == 0 ? 1 : 0);
        // At the peak this is 480 + 30 * 12 = 840, or 84.0 %RH.
        m_sensor->options().humidity = 480 + rise * 12;
        // True after requests 45 to 49, so the five that follow fail; they are the five marks
        // expected below.
        m_sensor->options().noReply = ended >= 45 && ended < 50;
        if (ended == Requests)
            f.form->Button1Click();
    });
    QTest::mouseClick(f.form->Button8, Qt::LeftButton);
    // The limit grows with the number of requests: (90 + 30) * 1000 ms is two minutes.
    QTRY_COMPARE_WITH_TIMEOUT(ended, Requests, (Requests + 30) * 1000);
    window->setSpan(ChartWindow::Span::WholeRun);
    QCOMPARE(window->marksShown(), 5);
    QVERIFY(window->grab().save(shot));
}

QTEST_MAIN(TestChartWindow)
#include "tst_chart_window.moc"
