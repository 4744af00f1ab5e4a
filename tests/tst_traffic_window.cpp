// SPDX-License-Identifier: MIT
// The traffic window over a pseudo-terminal, against the virtual sensor and its faults.
#include "VirtualSensor.h"
#include "comm/RequestCycle.h"
#include "comm/TrafficLog.h"
#include "protocol/Crc.h"
#include "support/ErrorBoxes.h"
#include "support/Fixtures.h"
#include "support/KnownMessages.h"
#include "support/Outcomes.h"
#include "support/WindowFixture.h"
#include "ui/ChartWindow.h"
#include "ui/TrafficWindow.h"
#include "ui/Unit1.h"
#include "ui/WindowPlacement.h"

#include <QCheckBox>
#include <QClipboard>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QFontDatabase>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QRegularExpression>
#include <QScreen>
#include <QScrollBar>
#include <QTableView>
#include <QtTest>

#include <memory>

using namespace thsensor;
using namespace std::chrono_literals;

// Drives the program's main window, with its serial line joined to a virtual sensor, and checks
// what the traffic window then shows, copies, counts and repaints. Most tests go through
// pollOnce(), which opens the line and the window and lets one request run, and then read the
// table through rowsOf() and rowOf(). Others feed a TrafficLog of their own straight into a
// TrafficWindow, with no line at all, or check the placing of windows as plain arithmetic on
// rectangles. The window takes over the log's news at intervals, so checks after an event poll
// with QTRY_ macros, while those without a wait demand an effect at once. The declaration below
// lets a TrafficEvent be a column of test data.
Q_DECLARE_METATYPE(thsensor::TrafficEvent)

namespace {

// The table's rows as shown: time, event, bytes, verdict.
QList<QStringList> rowsOf(const TrafficWindow *window)
{
    // This is the model the table displays, so rows hidden by the failures filter are missing here
    // too, and row numbers are those on the screen.
    const QAbstractItemModel *model = window->table()->model();
    QList<QStringList> rows;
    for (int r = 0; r < model->rowCount(); ++r) {
        QStringList row;
        for (int c = 0; c < model->columnCount(); ++c)
            row << model->index(r, c).data().toString();
        rows << row;
    }
    return rows;
}

// Finds the first row whose event column equals `what` exactly, or gives -1, which callers must
// rule out before they index with it. The table is read anew on each call, so that a polling
// QTRY_VERIFY sees rows that came in the meantime.
int rowOf(const TrafficWindow *window, const QString &what)
{
    const QList<QStringList> rows = rowsOf(window);
    for (int r = 0; r < rows.size(); ++r) {
        if (rows[r][1] == what)
            return r;
    }
    return -1;
}

// Times and round trips vary from run to run: cut them to their form. A busy machine may
// also show a short pause inside a burst, which is no fault of the line's.
QString cutToForm(QString text)
{
    // A time counts only at the start of the text or after a newline, and the captured newline is
    // put back: "12.346\tread request" becomes "T\tread request". Without the capture the lines
    // would run together.
    static const QRegularExpression time(QStringLiteral("(^|\n)\\d+\\.\\d{3}\t"));
    static const QRegularExpression roundTrip(QStringLiteral(" in \\d+ ms"));
    // Matches pauses up to 59.9 ms, such as " (7 ms)" or " (12.5 ms)". One of 60 ms or more stays
    // in the text and makes a comparison fail. The round trip has no brackets, so it is not caught
    // here.
    static const QRegularExpression shortPause(QStringLiteral(" \\((\\d|[1-5]\\d)(\\.\\d)? ms\\)"));
    return text.replace(time, QStringLiteral("\\1T\t"))
        .replace(roundTrip, QStringLiteral(" in N ms"))
        .remove(shortPause);
}

// The area each watched widget is asked to paint, from its paint events.
class PaintedArea : public QObject
{
public:
    // The watched widgets are not owned. A QObject that is destroyed stops filtering by itself, so
    // this one may go before the widgets do.
    explicit PaintedArea(const QList<QWidget *> &watched)
    {
        for (QWidget *widget : watched)
            widget->installEventFilter(this);
    }

    // Pixels summed over the paint events since clear(): a spot painted twice counts twice, and a
    // widget not painted at all gives 0.
    qint64 of(const QWidget *widget) const { return m_area.value(widget); }
    int events() const { return m_events; }
    // The event count is left alone: settle() looks only for a change in it, so it need not start
    // from zero.
    void clear() { m_area.clear(); }

    // Waits until nothing has been painted for a while: after a change a repaint may wait
    // for a layout, then for an update request.
    void settle()
    {
        // Returns after 300 ms without a paint event on the watched widgets, or after five seconds
        // even if painting still goes on. The wait runs the event loop, without which no repaint
        // would come.
        QElapsedTimer quiet;
        quiet.start();
        int seen = m_events;
        for (QDeadlineTimer limit(5000); !limit.hasExpired() && quiet.elapsed() < 300;) {
            QTest::qWait(20);
            if (m_events != seen) {
                seen = m_events;
                quiet.restart();
            }
        }
    }

protected:
    // The rectangles of a region do not overlap, so their sum is the exact area of one event.
    // Returning false passes the event on: the widgets must still paint themselves, as the picture
    // on the screen is compared too.
    bool eventFilter(QObject *object, QEvent *event) override
    {
        if (event->type() == QEvent::Paint) {
            ++m_events;
            for (const QRect &rect : static_cast<QPaintEvent *>(event)->region())
                m_area[object] += qint64(rect.width()) * rect.height();
        }
        return false;
    }

private:
    // The key serves as an identity only and is not dereferenced.
    QHash<const QObject *, qint64> m_area;
    // Counts paint events of the watched widgets together, so settle() waits until the last of
    // them is quiet.
    int m_events = 0;
};

// How much of the rectangles `covered` the window at `r` hides.
qint64 areaHidden(const QRect &r, const QList<QRect> &covered)
{
    qint64 area = 0;
    for (const QRect &c : covered) {
        // Rectangles that do not meet give a null one, 0 by 0, which adds nothing; so does a null
        // rectangle in the list. Two 10x10 squares set off by 5 each way share 5 * 5 = 25. Where
        // covered rectangles overlap one another, the shared part counts for each.
        const QRect both = r & c;
        area += qint64(both.width()) * both.height();
    }
    return area;
}

} // namespace

// QtTest runs initTestCase() once, and init() and cleanup() around each test, for each row of its
// data anew. A slot named with _data supplies the rows for the test of the same name, so the two
// must be renamed together.
class TestTrafficWindow : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void linesInWords_data();
    void linesInWords();
    void failuresEachInTheirFigure();
    void opensBesideTheMainWindow();
    void placedWhereItHidesNoControl_data();
    void placedWhereItHidesNoControl();
    void sideWindowsShareTheScreen_data();
    void sideWindowsShareTheScreen();
    void shortcutsFromEachWindow();
    void oneRequest_data();
    void oneRequest();
    void failuresOnly();
    void lostPort();
    void copyGivesTheLinesAsText();
    void hiddenItCatchesUpWhenShown();
    void clearStartsAfresh();
    void statusExplanationCopies();
    void droppedLineAndTheEnd();
    void copyDuringAFloodGivesTheRowsShown();
    void framesAreShownWhole();
    void wordsStayInTheirRow();
    void newRowsRepaintOnlyThemselves_data();
    void newRowsRepaintOnlyThemselves();

private:
    // Opens the sensor's line, "Traffic", "Start", and "Stop" once the first request ended.
    void pollOnce();

    // Holds the main window as `form`, set up in init() and torn down in cleanup().
    WindowFixture f;
    // A test that needs a fault makes the sensor itself before pollOnce(); otherwise pollOnce()
    // makes a faultless one. Resetting it during a test is how the line is lost.
    std::unique_ptr<VirtualSensor> m_sensor;
    // Borrowed from the main window, and null until a test has opened the traffic window.
    TrafficWindow *m_window = nullptr;
};

void TestTrafficWindow::initTestCase()
{
    // The expected texts are the C locale's; the region's forms are tested in linesInWords.
    QLocale::setDefault(QLocale::c());
}

// Runs before each data row too. The pointer is cleared because the window it named belonged to
// the previous test's main window.
void TestTrafficWindow::init()
{
    f.setUp();
    m_window = nullptr;
}

// The order matters: the sensor is the far end of the line, and taking it away while the port is
// open makes the program report a lost port in an error box, as lostPort() shows. So the main
// window goes first.
void TestTrafficWindow::cleanup()
{
    f.tearDown();
    m_sensor.reset();
}

void TestTrafficWindow::pollOnce()
{
    // A sensor made by the test, with its faults, is kept. The default one measures in tenths: 253
    // is 25.3 °C and 625 is 62.5 %RH, the values the expected texts contain.
    if (!m_sensor) {
        VirtualSensor::Options o;
        o.temperature = 253;
        o.humidity = 625;
        m_sensor = std::make_unique<VirtualSensor>(o);
    }
    // The port is opened before the traffic window exists, and yet "port opened" is among its
    // rows: the log records whether or not a window shows it.
    f.openPort(m_sensor->devicePath());
    QTest::mouseClick(f.form->TrafficButton, Qt::LeftButton);
    m_window = f.form->trafficWindow();
    QVERIFY(m_window);
    QVERIFY(QTest::qWaitForWindowExposed(m_window));
    // The spy must listen before "Start" is clicked, or a request that ended quickly would be
    // missed and the wait would run out.
    QSignalSpy ended(&f.form->cycle(), &RequestCycle::requestEnded);
    QTest::mouseClick(f.form->Button8, Qt::LeftButton);
    QVERIFY(ended.wait(3000));
    // "Stop" follows the first end of a request, so that the tests can count on one request in the
    // log and in the figures.
    QTest::mouseClick(f.form->Button1, Qt::LeftButton);
    // The end of the request reaches the log before the table, which catches up at its next
    // refresh; hence the polling. Tests may index the burst's row once this has passed.
    QTRY_VERIFY(rowOf(m_window, QStringLiteral("burst received")) >= 0);
}

// The events are put together by hand, so their times, pauses and round trips are exact and no
// line is needed.
void TestTrafficWindow::linesInWords_data()
{
    QTest::addColumn<TrafficEvent>("event");
    QTest::addColumn<QString>("region");
    QTest::addColumn<QStringList>("line"); // time, what, bytes, verdict

    TrafficEvent opened;
    // Nanoseconds, shown as seconds with three decimals: 1'500'000'000 gives "1.500".
    opened.atNs = 1'500'000'000;
    opened.kind = TrafficEvent::Kind::PortOpened;
    opened.device = QStringLiteral("/dev/tty\x1b[31m\u202Eevil");
    opened.baudRate = 9600;
    QTest::newRow("a typed device's control and direction marks shown")
        << opened << "C"
        << QStringList {"1.500", "port opened", "", "/dev/tty\\x1B[31m\\u202Eevil at 9600 baud"};

    TrafficEvent request;
    // 12.345678901 s must come out as 12.346: rounded, since cutting it off would give 12.345. The
    // separator is the region's, while the digits stay 0 to 9.
    request.atNs = 12'345'678'901;
    request.bytes = ReadRequest1;
    QTest::newRow("the region's separator, ASCII digits")
        << request << "ar_EG"
        << QStringList {"12٫346", "read request", "01 03 00 00 00 02 C4 0B", ""};

    // A copy of the request with a new time and two marks, so the bytes column stays the same.
    // With both marks set, the text names Follow sensor alone.
    TrafficEvent followed = request;
    followed.atNs = 0;
    followed.bySearch = true;
    followed.byFollow = true;
    QTest::newRow("Follow sensor's read, marked as its own")
        << followed << "C"
        << QStringList {"0.000", "read request (Follow sensor)", "01 03 00 00 00 02 C4 0B", ""};

    TrafficEvent answer;
    answer.kind = TrafficEvent::Kind::Burst;
    // The reply has nine bytes and two more are put after it, eleven in all; the verdict must
    // still give the reading and add "and 2 bytes more".
    answer.bytes = Reply253_625 + QByteArray::fromHex("0000");
    // A gap is the place of the byte it comes before, counted from 0, and its length in
    // nanoseconds: {4, 48'000'000} puts "(48 ms)" between the fourth and the fifth byte.
    answer.gaps = {{4, 48'000'000}};
    answer.asked = true;
    answer.outcome.ending = Ending::Answered;
    answer.outcome.verdict = judgeReadReply(answer.bytes, ReadRequest1);
    answer.outcome.roundTrip = 218ms;
    QTest::newRow("an answer in two pieces, with more after it")
        << answer << "de_DE"
        << QStringList {"0,000", "burst received", "01 03 04 00 (48 ms) FD 02 71 AA 87 00 00",
                        "answered 25,3 °C · 62,5 %RH in 218 ms, and 2 bytes more"};

    // Copied from the answer, so it is still a burst that was asked for. The gap has to go, or a
    // pause would be shown inside the echo, and the outcome is made afresh to drop the ending and
    // the round trip.
    TrafficEvent echo = answer;
    echo.bytes = ReadRequest1;
    echo.gaps.clear();
    echo.outcome = RequestOutcome();
    echo.outcome.verdict = judgeReadReply(ReadRequest1, ReadRequest1);
    QTest::newRow("the request's echo")
        << echo << "C"
        << QStringList {"0.000", "burst received", "01 03 00 00 00 02 C4 0B",
                        "echo of the request"};

    // No burst came, so the bytes column is empty and the verdict is built from the ending and the
    // reply timeout alone.
    TrafficEvent timedOut;
    timedOut.kind = TrafficEvent::Kind::Ended;
    timedOut.outcome.ending = Ending::NoReply;
    timedOut.outcome.replyTimeout = 500ms;
    QTest::newRow("no reply") << timedOut << "C"
                              << QStringList {"0.000", "reply timer ran out", "",
                                              "✗ no reply within 500 ms"};
}

void TestTrafficWindow::linesInWords()
{
    QFETCH(TrafficEvent, event);
    QFETCH(QString, region);
    QFETCH(QStringList, line);
    // The locale is handed in, so the default set in initTestCase() has no part in these lines.
    const TrafficLine shown = describeTraffic(event, QLocale(region));
    // The round brackets are needed: without them the macro would take the commas in the braces as
    // separators of its arguments.
    QCOMPARE((QStringList {shown.time, shown.what, shown.bytes, shown.verdict}), line);
}

void TestTrafficWindow::failuresEachInTheirFigure()
{
    // One request for each way of failing: a wrong function code and a wrong byte count have
    // no figure of their own.
    const QList<QByteArray> bursts = {
        withBadCrc(Reply253_625),
        exceptionReply(1, 3, 2),
        Reply253_625.left(3),
        readingReply(2, {253, 625}),
        withCrc(QByteArray::fromHex("01040400FD0271")),
        withCrc(QByteArray::fromHex("01030200FD0271")),
    };
    // The log is filled directly. An outcome carries the sequence number of its request, so each
    // pair shares one: 1 to 6 for the bursts, 7 to 9 for the endings below.
    TrafficLog log;
    int sequence = 0;
    for (const QByteArray &burst : bursts) {
        log.requestSent(++sequence, RequestKind::Read, ReadRequest1);
        log.requestEnded(readOutcome(burst, 0, sequence));
    }
    // These three endings have no burst to judge, so the outcome is left at its defaults but for
    // its sequence number and ending.
    for (const Ending ending : {Ending::NoReply, Ending::WentNowhere, Ending::PortLost}) {
        log.requestSent(++sequence, RequestKind::Read, ReadRequest1);
        RequestOutcome outcome;
        outcome.sequence = sequence;
        outcome.ending = ending;
        log.requestEnded(outcome);
    }
    // Made after the log was filled and never shown, so the figures must be right from the
    // constructor on, without a refresh.
    const TrafficWindow window(log);
    // Seven kinds of failure count one each, and the wrong function code and the wrong byte count
    // make up the two "Other failures": 7 + 2 = 9, the figure for "Failed". A new kind with a
    // figure of its own needs a row here and a request above.
    const QList<std::pair<const char *, const char *>> figures = {
        {"Requests sent", "9"}, {"Answered", "0"},  {"Failed", "9"},         {"No reply", "1"},
        {"Wrong CRC", "1"},     {"Exception", "1"}, {"Too short", "1"},      {"Other address", "1"},
        {"Went nowhere", "1"},  {"Port lost", "1"}, {"Other failures", "2"},
    };
    for (const auto &[name, value] : figures)
        QCOMPARE(figureNamed(&window, QString::fromLatin1(name)), QString::fromLatin1(value));
}

void TestTrafficWindow::opensBesideTheMainWindow()
{
    QCOMPARE(f.form->TrafficButton->objectName(), QStringLiteral("TrafficButton"));
    QCOMPARE(f.form->TrafficButton->accessibleName(), QStringLiteral("Traffic"));
    QCOMPARE(f.form->TrafficButton->parentWidget(), f.form->Client);
    QCOMPARE(f.form->TrafficButton->geometry(), QRect(536, 360, 105, 25));
    QVERIFY(!f.form->trafficWindow()); // nothing made until asked for

    QTest::keyClick(f.form.get(), Qt::Key_T, Qt::ControlModifier);
    TrafficWindow *window = f.form->trafficWindow();
    QVERIFY(window);
    QTRY_VERIFY(window->isVisible());
    QCOMPARE(window->windowTitle(), QStringLiteral("Traffic"));
    QVERIFY(window->isWindow());
    // Beside the main window; where the screen has no room there, over it where it hides no
    // more of its controls than in the screen's top right corner.
    const QRect placed = window->frameGeometry();
    // Windows that do not meet need no further check. Where they overlap, the placement is
    // measured against a simple one in the screen's corner.
    if (placed.intersects(f.form->frameGeometry())) {
        const QRect screen = window->screen()->availableGeometry();
        // topRight() is the last pixel inside the screen, hence the width less one: on a screen
        // 1280 wide, a window 900 wide starts at 1279 - 899 = 380 and ends at 1279.
        const QRect corner(screen.topRight() - QPoint(placed.width() - 1, 0), placed.size());
        const QList<QRect> controls = controlsOnDesktop(*f.form);
        QVERIFY(areaHidden(placed, controls) <= areaHidden(corner, controls));
    }

    // Closing it hides it; it opens again as it was.
    window->close();
    QVERIFY(!window->isVisible());
    QVERIFY(f.form->isVisible());
    QTest::mouseClick(f.form->TrafficButton, Qt::LeftButton);
    // The same object as before, not a new one, so what the window held is kept across closing.
    QCOMPARE(f.form->trafficWindow(), window);
    QTRY_VERIFY(window->isVisible());
    // It does not keep the program running once the main window is closed.
    QVERIFY(!window->testAttribute(Qt::WA_QuitOnClose));
}

// Each screen here must have room for the traffic window and for a second one beside it, clear of
// the controls, because the test places both. A smaller screen belongs in
// sideWindowsShareTheScreen_data().
void TestTrafficWindow::placedWhereItHidesNoControl_data()
{
    QTest::addColumn<QRect>("screen");
    QTest::addColumn<QPoint>("mainAt"); // the main window's outer frame
    QTest::addColumn<QString>("where");

    QTest::newRow("wide screen: right of it")
        << QRect(0, 0, 1700, 900) << QPoint(358, 139) << "beside";
    // The 600 pixels left of the main window are fewer than the 902 wanted but more than the 320
    // of the smallest size, so the window must shrink to fit beside it.
    QTest::newRow("room on the left only")
        << QRect(0, 0, 1280, 1024) << QPoint(600, 139) << "beside";
    QTest::newRow("1280x1024: over its free part")
        << QRect(0, 0, 1280, 1024) << QPoint(358, 139) << "over";
    // The panel takes 28 pixels at the top: the area ends at 28 + 996 = 1024 as before, but
    // nothing may be placed above 28.
    QTest::newRow("1280x1024 less a panel")
        << QRect(0, 28, 1280, 996) << QPoint(358, 139) << "over";
    // A screen that does not begin at 0 shows whether the placement works in desktop coordinates
    // rather than from the screen's own corner.
    QTest::newRow("second screen to the right")
        << QRect(1280, 0, 1280, 1024) << QPoint(1280 + 358, 139) << "over";
    QTest::newRow("1366x768, main at the top")
        << QRect(0, 0, 1366, 768) << QPoint(358, 0) << "over";
}

void TestTrafficWindow::placedWhereItHidesNoControl()
{
    QFETCH(QRect, screen);
    QFETCH(QPoint, mainAt);
    QFETCH(QString, where);

    // The main window's controls where they are when its outer frame is at `mainAt`.
    const QRect frame = f.form->frameGeometry();
    // The real window is not moved; its rectangles are shifted instead, so the screen the test
    // runs on does not matter. With the frame at (100, 50) and `mainAt` at (358, 139), each
    // rectangle moves by (258, 89).
    const QPoint shift = mainAt - frame.topLeft();
    const QRect main = frame.translated(shift);
    QList<QRect> controls = controlsOnDesktop(*f.form);
    // Guards the loops below, which would pass without checking anything if the list were empty.
    QVERIFY(controls.size() > 40);
    for (QRect &control : controls)
        control.translate(shift);
    // Each of its controls is one, not the client area that holds them.
    for (const QRect &control : controls)
        QVERIFY2(control.width() < 600, qPrintable(QString::number(control.width())));

    // The window wants 902x544 and may be made smaller, down to 320x200, where the free part of
    // the screen asks for it.
    const QSize wanted(900 + 2, 520 + 24);
    const QSize smallest(320, 200);
    const QRect placed = placeBeside(main, controls, screen, wanted, smallest);
    const QString shown = QStringLiteral("%1,%2 %3x%4")
                              .arg(placed.x())
                              .arg(placed.y())
                              .arg(placed.width())
                              .arg(placed.height());
    // contains() is false for a null rectangle, so a placement that found no room fails here
    // rather than passing as one that hides nothing.
    QVERIFY2(screen.contains(placed), qPrintable(shown));
    QVERIFY2(placed.width() >= smallest.width() && placed.height() >= smallest.height(),
             qPrintable(shown));
    for (const QRect &control : controls)
        QVERIFY2(!placed.intersects(control), qPrintable(shown));
    // Rectangles intersect when they share a pixel, so a window edge to edge with the main one is
    // still "beside".
    QCOMPARE(placed.intersects(main) ? "over" : "beside", where);

    // A second window beside it (the chart beside the traffic view): clear of the controls
    // too, and of the first: each of these screens has room for both.
    const QRect second = placeBeside(main, controls, screen, wanted, smallest, {placed});
    const QString secondShown = QStringLiteral("%1,%2 %3x%4 beside %5")
                                    .arg(second.x())
                                    .arg(second.y())
                                    .arg(second.width())
                                    .arg(second.height())
                                    .arg(shown);
    QVERIFY2(screen.contains(second), qPrintable(secondShown));
    for (const QRect &control : controls)
        QVERIFY2(!second.intersects(control), qPrintable(secondShown));
    QVERIFY2(!second.intersects(placed), qPrintable(secondShown));
}

void TestTrafficWindow::sideWindowsShareTheScreen_data()
{
    QTest::addColumn<QRect>("screen");
    QTest::addColumn<QPoint>("mainAt"); // the main window's outer frame
    QTest::addColumn<bool>("roomForAll"); // the main window's controls and both at their smallest
    QTest::addColumn<bool>("chartFirst");

    // A local table, so that each screen is written once and the loop below makes two rows of it.
    const struct
    {
        const char *name;
        QRect screen;
        QPoint mainAt;
        bool roomForAll;
    } screens[] = {
        {"1280x1024", {0, 0, 1280, 1024}, {358, 139}, true},
        {"1280x1024 less a panel", {0, 28, 1280, 996}, {358, 139}, true},
        {"1280x1024, second screen to the right", {1280, 0, 1280, 1024}, {1280 + 358, 139}, true},
        {"1680x1050", {0, 0, 1680, 1050}, {358, 139}, true},
        {"1920x1080", {0, 0, 1920, 1080}, {358, 139}, true},
        {"2560x1440", {0, 0, 2560, 1440}, {358, 139}, true},
        {"1920x1080, main moved right", {0, 0, 1920, 1080}, {1200, 139}, true},
        {"1600x900", {0, 0, 1600, 900}, {358, 139}, false},
        {"1440x900", {0, 0, 1440, 900}, {358, 139}, false},
        {"1366x768, main at the top", {0, 0, 1366, 768}, {358, 0}, false},
        {"1024x768, main in the corner", {0, 0, 1024, 768}, {0, 0}, false},
    };
    // Either window may be opened first, and the first one placed decides what is left for the
    // second, so each screen is tried in both orders. The tags read like "1680x1050, chart first".
    // Whether there is room cannot be told from the width: 1280x1024 has it and 1600x900 has not.
    for (const auto &screen : screens) {
        for (const bool chartFirst : {false, true}) {
            QTest::addRow("%s, %s first", screen.name, chartFirst ? "chart" : "traffic")
                << screen.screen << screen.mainAt << screen.roomForAll << chartFirst;
        }
    }
}

void TestTrafficWindow::sideWindowsShareTheScreen()
{
    QFETCH(QRect, screen);
    QFETCH(QPoint, mainAt);
    QFETCH(bool, roomForAll);
    QFETCH(bool, chartFirst);

    // The two windows as the program makes them, framed as a window manager frames them.
    f.form->showTraffic();
    QWidget *traffic = f.form->trafficWindow();
    QWidget *chart = f.form->chartWindow();
    // Showing the traffic window makes the chart window too, though nobody asked for that one yet;
    // the sizes below are taken from both.
    QVERIFY(traffic && chart);
    const QSize border(2, 25);
    // Gives the wanted and the smallest size, both with the frame added. expandedTo() takes the
    // larger of each dimension: a hint of 300x250 and a minimum of 320x200 make 320x250, or
    // 322x275 with the frame.
    const auto sizes = [&border](const QWidget *w) {
        return std::pair {w->size() + border,
                          w->minimumSizeHint().expandedTo(w->minimumSize()) + border};
    };
    const auto [firstWanted, firstSmallest] = sizes(chartFirst ? chart : traffic);
    const auto [secondWanted, secondSmallest] = sizes(chartFirst ? traffic : chart);

    const QRect frame = f.form->frameGeometry();
    const QPoint shift = mainAt - frame.topLeft();
    const QRect main = frame.translated(shift);
    QList<QRect> controls = controlsOnDesktop(*f.form);
    for (QRect &control : controls)
        control.translate(shift);

    // No window is placed yet, but the smallest size of the one still to come is handed over, so
    // the first can leave room for it. Without that the first could take the space that both need.
    const QRect first
        = placeBeside(main, controls, screen, firstWanted, firstSmallest, {}, {secondSmallest});
    const QRect second = placeBeside(main, controls, screen, secondWanted, secondSmallest, {first});
    const auto shown = [](const QRect &r) {
        return QStringLiteral("%1,%2 %3x%4").arg(r.x()).arg(r.y()).arg(r.width()).arg(r.height());
    };
    // Both placements go into each message, as a fault in the second often comes from where the
    // first went.
    const QString both = shown(first) + QStringLiteral(", then ") + shown(second);
    for (const auto &[placed, smallest] :
         {std::pair {first, firstSmallest}, std::pair {second, secondSmallest}}) {
        QVERIFY2(screen.contains(placed), qPrintable(both));
        QVERIFY2(placed.width() >= smallest.width() && placed.height() >= smallest.height(),
                 qPrintable(both));
    }
    // Counts the other window as one more thing not to be hidden. A null rectangle for it adds
    // nothing, which leaves the controls alone.
    const auto hidden = [&controls](const QRect &r, const QRect &other) {
        return areaHidden(r, controls + QList<QRect> {other});
    };
    // With room enough the demand is strict: no overlap and not one pixel of a control hidden. The
    // comparison with the corners is for the tighter screens, so the test ends here.
    if (roomForAll) {
        QVERIFY2(!second.intersects(first), qPrintable(both));
        QCOMPARE(hidden(first, QRect()), 0);
        QCOMPARE(hidden(second, QRect()), 0);
        return;
    }
    // No room for all: the newest hides no more than it would at its smallest in a corner.
    const QSize s = secondSmallest;
    // The last pixel of an edge belongs to the screen, hence the sizes less one. On a 1366x768
    // screen a 320x200 window in the bottom right corner begins at (1365 - 319, 767 - 199) =
    // (1046, 568).
    const QRect corners[] = {
        QRect(screen.topLeft(), s),
        QRect(screen.topRight() - QPoint(s.width() - 1, 0), s),
        QRect(screen.bottomLeft() - QPoint(0, s.height() - 1), s),
        QRect(screen.bottomRight() - QPoint(s.width() - 1, s.height() - 1), s),
    };
    for (const QRect &corner : corners)
        QVERIFY2(hidden(second, first) <= hidden(corner, first),
                 qPrintable(both + QStringLiteral(" hides more than ") + shown(corner)));
}

void TestTrafficWindow::shortcutsFromEachWindow()
{
    // Ctrl+T and Ctrl+G open their windows from whichever of the three has the focus.
    QTest::keyClick(f.form.get(), Qt::Key_G, Qt::ControlModifier);
    QWidget *chart = f.form->chartWindow();
    QVERIFY(chart);
    QTRY_VERIFY(chart->isVisible());
    // The traffic window exists already, made along with the chart, but it must stay hidden until
    // its own shortcut.
    QVERIFY(!f.form->trafficWindow()->isVisible());
    QTest::keyClick(chart, Qt::Key_T, Qt::ControlModifier);
    QWidget *traffic = f.form->trafficWindow();
    QTRY_VERIFY(traffic->isVisible());
    // Closed first, so that the next check shows the key at work and not a chart that was open
    // anyway. The same goes for the traffic window below.
    chart->close();
    QTest::keyClick(traffic, Qt::Key_G, Qt::ControlModifier);
    QTRY_VERIFY(chart->isVisible());
    traffic->close();
    QTest::keyClick(chart, Qt::Key_T, Qt::ControlModifier);
    QTRY_VERIFY(traffic->isVisible());
}

// The bytes and the verdict are regular expressions, written as raw strings so that their
// backslashes arrive unchanged; a dot or bracket meant literally needs one. The fault's name must
// be one that oneRequest() compares with, or the sensor will answer faultlessly.
void TestTrafficWindow::oneRequest_data()
{
    QTest::addColumn<QString>("fault");
    QTest::addColumn<QString>("bytes"); // of the burst, a pattern
    QTest::addColumn<QString>("verdict"); // a pattern
    QTest::addColumn<QString>("countedAs"); // the figure that counts it

    // The data bytes are two 16-bit numbers, high byte first: 00 FD is 253, shown as 25.3 °C, and
    // 02 71 is 625, shown as 62.5 %RH.
    QTest::newRow("good poll") << ""
                               << R"(01 03 04 00 FD 02 71 AA 87)"
                               << R"(answered 25\.3 °C · 62\.5 %RH in \d+ ms)"
                               << "Answered";
    // Only the last byte differs from the good reply. The verdict names both checksums in the
    // order of the bytes on the line, so they can be compared with the bytes column.
    QTest::newRow("bad CRC") << "badCrc"
                             << R"(01 03 04 00 FD 02 71 AA DD)"
                             << R"(✗ wrong CRC: received AA DD, computed AA 87)"
                             << "Wrong CRC";
    // A refusal returns the function code with its top bit set, 03 as 83, followed by the
    // exception code, here 02.
    QTest::newRow("exception") << "exception"
                               << R"(01 83 02 C0 F1)"
                               << R"(✗ refused: exception 2, illegal data address)"
                               << "Exception";
    // Within the 200 ms that close a burst: one burst, with its pause shown.
    QTest::newRow("split reply, 120 ms") << "split"
                                         << R"(01 03 04 00 \((\d+) ms\) FD 02 71 AA 87)"
                                         << R"(answered 25\.3 °C · 62\.5 %RH in \d+ ms)"
                                         << "Answered";
}

void TestTrafficWindow::oneRequest()
{
    QFETCH(QString, fault);
    QFETCH(QString, bytes);
    QFETCH(QString, verdict);
    QFETCH(QString, countedAs);

    VirtualSensor::Options o;
    o.temperature = 253;
    o.humidity = 625;
    // At most one of the three faults is on, as each is compared with the same name; the empty
    // name leaves them off.
    o.badCrc = fault == u"badCrc";
    o.exceptionReply = fault == u"exception";
    o.splitGap = fault == u"split" ? 120ms : 0ms;
    // Made before pollOnce(), which makes a sensor of its own only when there is none.
    m_sensor = std::make_unique<VirtualSensor>(o);
    pollOnce();

    const QList<QStringList> rows = rowsOf(m_window);
    const int burst = rowOf(m_window, QStringLiteral("burst received"));
    // Greater than 0, not merely found: the row before it is read next and must exist.
    QVERIFY2(burst > 0, qPrintable(rows.last().join(u'|')));
    // mid(1) leaves out the time, which differs from run to run.
    QCOMPARE(rows[burst - 1].mid(1), (QStringList {"read request", "01 03 00 00 00 02 C4 0B", ""}));
    // A busy machine may show a short pause anywhere: the long ones are the line's.
    static const QRegularExpression shortPause(R"( \((\d|[1-5]\d)(\.\d)? ms\))");
    // Takes out pauses up to 59.9 ms, so the 120 ms of the split reply stay in and meet the
    // pattern of that row.
    const QString shownBytes = QString(rows[burst][2]).remove(shortPause);
    // Anchored at both ends, so that bytes too many fail as well as bytes missing or wrong.
    const QRegularExpressionMatch match
        = QRegularExpression(QLatin1Char('^') + bytes + QLatin1Char('$')).match(shownBytes);
    QVERIFY2(match.hasMatch(), qPrintable(rows[burst][2]));
    if (fault == u"split") {
        // The pause as the line had it, give or take a busy machine; never the whole burst.
        const int gap = match.captured(1).toInt();
        // Below 60 ms the pause would have been removed above, and at 200 ms the burst would have
        // been closed and the reply shown as two.
        QVERIFY2(gap >= 60 && gap < 200, qPrintable(rows[burst][2]));
    }
    QVERIFY2(QRegularExpression(QLatin1Char('^') + verdict + QLatin1Char('$'))
                 .match(rows[burst][3])
                 .hasMatch(),
             qPrintable(rows[burst][3]));
    QVERIFY(QRegularExpression(R"(^\d+\.\d{3}$)").match(rows[burst][0]).hasMatch());

    // A failure stands out in colour as well as by its sign.
    const bool failed = rows[burst][3].startsWith(FailureSign);
    const QModelIndex index = m_window->table()->model()->index(burst, 3);
    QCOMPARE(index.data(Qt::BackgroundRole).isValid(), failed);
    QCOMPARE(index.data(Qt::ForegroundRole).isValid(), failed);

    QCOMPARE(figureNamed(m_window, "Requests sent"), QStringLiteral("1"));
    // `countedAs` names the figure for this case, and "Failed" below must agree with it: a wrong
    // CRC counts in both.
    QCOMPARE(figureNamed(m_window, countedAs), QStringLiteral("1"));
    QCOMPARE(figureNamed(m_window, "Failed"), failed ? QStringLiteral("1") : QStringLiteral("0"));
    QCOMPARE(figureNamed(m_window, "Bursts not asked for"), QStringLiteral("0"));
    // A failed request has no round trip to take a median of, so the figure shows a dash instead
    // of a number.
    const QString roundTrip = figureNamed(m_window, "Round trip median");
    QVERIFY2(failed ? roundTrip == u"–" : roundTrip.endsWith(u" ms"), qPrintable(roundTrip));
}

void TestTrafficWindow::failuresOnly()
{
    VirtualSensor::Options o;
    o.badCrc = true;
    m_sensor = std::make_unique<VirtualSensor>(o);
    pollOnce();
    const int all = m_window->table()->model()->rowCount();

    auto *filter = m_window->findChild<QCheckBox *>(QStringLiteral("TrafficFailuresOnly"));
    QVERIFY(filter);
    // The rows are read right after the click, with no wait: the filter must act at once and not
    // at the next refresh.
    filter->click();
    const QList<QStringList> failures = rowsOf(m_window);
    // Of the rows for the open port, the request and the burst, the burst alone carries a failure.
    QCOMPARE(failures.size(), 1);
    QCOMPARE(failures[0][1], QStringLiteral("burst received"));
    QVERIFY(failures[0][3].startsWith(FailureSign));
    filter->click();
    // The filter hides rows and does not drop them, so taking it off brings back as many as
    // before.
    QCOMPARE(m_window->table()->model()->rowCount(), all);
}

void TestTrafficWindow::lostPort()
{
    pollOnce();
    // Taken now, because the sensor that knows its path is gone after the next line.
    const QString device = m_sensor->devicePath();
    m_sensor.reset(); // the far end goes: the line hangs up
    // "Stop" has been clicked by now, so the loss has to be noticed on the idle line, not by a
    // request that fails.
    QTRY_VERIFY_WITH_TIMEOUT(rowOf(m_window, QStringLiteral("port lost")) >= 0, 3000);
    const QList<QStringList> rows = rowsOf(m_window);
    const int lost = rowOf(m_window, QStringLiteral("port lost"));
    QCOMPARE(rows[lost][3], FailureSign + QStringLiteral(" ") + device + ": the device is gone");
    // Losing the port makes two rows, "port closed" and then "port lost" with the reason; the
    // order is part of what is tested.
    QCOMPARE(rows[lost - 1][1], QStringLiteral("port closed"));
    // The box comes up on its own time, hence the polling. It is dismissed here so that it does
    // not stay open past the test.
    QTRY_COMPARE(errorBoxes().size(), 1);
    dismissErrorBoxes();
}

void TestTrafficWindow::copyGivesTheLinesAsText()
{
    pollOnce();
    const QString device = m_sensor->devicePath();
    // The columns are joined by tabs and each line ends in a newline. An empty column keeps its
    // tab, so the request line, which has no verdict, ends in a tab before the newline.
    const QString expected = QStringLiteral("T\tport opened\t\t%1 at 9600 baud\n"
                                            "T\tread request\t01 03 00 00 00 02 C4 0B\t\n"
                                            "T\tburst received\t01 03 04 00 FD 02 71 AA 87\t"
                                            "answered 25.3 °C · 62.5 %RH in N ms\n")
                                 .arg(device);
    QCOMPARE(cutToForm(m_window->copyText()), expected);

    // Ctrl+A, Ctrl+C: everything; one row selected: that line only.
    QApplication::clipboard()->clear();
    m_window->activateWindow();
    m_window->table()->setFocus();
    QTest::keyClick(m_window->table(), Qt::Key_A, Qt::ControlModifier);
    QTest::keyClick(m_window->table(), Qt::Key_C, Qt::ControlModifier);
    QCOMPARE(cutToForm(QApplication::clipboard()->text()), expected);
    // Row 1 is the read request. ClearAndSelect drops the selection Ctrl+A left, which would
    // otherwise be copied again as a whole.
    m_window->table()->selectionModel()->select(m_window->table()->model()->index(1, 0),
                                                QItemSelectionModel::ClearAndSelect
                                                    | QItemSelectionModel::Rows);
    QTest::keyClick(m_window->table(), Qt::Key_C, Qt::ControlModifier);
    QCOMPARE(cutToForm(QApplication::clipboard()->text()),
             QStringLiteral("T\tread request\t01 03 00 00 00 02 C4 0B\t\n"));
    // The context menu holds the same.
    QStringList menu;
    // The table's actions are compared as a list, so their order counts too.
    for (const QAction *action : m_window->table()->actions())
        menu << action->text();
    QCOMPARE(menu, (QStringList {"Copy", "Copy all", "Select all"}));
}

void TestTrafficWindow::hiddenItCatchesUpWhenShown()
{
    pollOnce();
    const int shown = m_window->table()->model()->rowCount();
    m_window->close();
    // Hidden, the view is not touched, though the log goes on.
    QSignalSpy ended(&f.form->cycle(), &RequestCycle::requestEnded);
    QTest::mouseClick(f.form->Button8, Qt::LeftButton);
    QVERIFY(ended.wait(3000));
    QTest::mouseClick(f.form->Button1, Qt::LeftButton);
    // Two refresh intervals, long enough for a refresh to show itself if the hidden window still
    // made them.
    QTest::qWait(int(TrafficWindow::RefreshInterval.count()) * 2);
    // Together with the next check: the table stands still while the log already counts two
    // requests.
    QCOMPARE(m_window->table()->model()->rowCount(), shown);
    QCOMPARE(f.form->traffic().statistics().sent, 2);
    // The main window has to be active before its shortcut is used, as it was the closed window
    // that had been in front.
    f.form->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(f.form.get()));
    QTest::keyClick(f.form.get(), Qt::Key_T, Qt::ControlModifier);
    QVERIFY(m_window->isVisible());
    // The new request and its burst are two rows. They must be there with no wait, so showing the
    // window has to take over the log itself and not leave that to the next refresh.
    QCOMPARE(m_window->table()->model()->rowCount(), shown + 2);
    QCOMPARE(figureNamed(m_window, "Requests sent"), QStringLiteral("2"));
}

void TestTrafficWindow::clearStartsAfresh()
{
    pollOnce();
    auto *clear = m_window->findChild<QPushButton *>(QStringLiteral("TrafficClear"));
    QVERIFY(clear);
    QTest::mouseClick(clear, Qt::LeftButton);
    // Polled, as the table may empty at its next refresh. The figures are read after that without
    // a wait, so they must change together with the rows.
    QTRY_COMPARE(m_window->table()->model()->rowCount(), 0);
    QCOMPARE(figureNamed(m_window, "Requests sent"), QStringLiteral("0"));
    QCOMPARE(figureNamed(m_window, "Answered"), QStringLiteral("0"));
    // No round trip is left after clearing, so the maximum is a dash and not 0.
    QCOMPARE(figureNamed(m_window, "Round trip maximum"), QStringLiteral("–"));
}

void TestTrafficWindow::statusExplanationCopies()
{
    pollOnce();
    QList<QAction *> actions = f.form->Label1->actions();
    QCOMPARE(actions.size(), 1);
    QCOMPARE(actions[0]->text(), QStringLiteral("Copy explanation"));
    // With this policy Qt builds the context menu from the label's own actions, so the one action
    // above is the whole menu.
    QCOMPARE(f.form->Label1->contextMenuPolicy(), Qt::ActionsContextMenu);
    // Stands for choosing the entry from the menu. The copied text must be the label's whole
    // tooltip.
    actions[0]->trigger();
    QVERIFY(QApplication::clipboard()->text().startsWith(QStringLiteral("Success! — round trip ")));
    QCOMPARE(QApplication::clipboard()->text(), f.form->Label1->toolTip());
}

void TestTrafficWindow::droppedLineAndTheEnd()
{
    // Declared before the window, which reads it, so that the window is destroyed first. The tests
    // below with a log of their own keep the same order.
    TrafficLog log;
    TrafficWindow window(log);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    const QAbstractItemModel *model = window.table()->model();
    // Counts signals, not rows: one rowsInserted can announce thousands of rows, while one signal
    // per row would make a burst of events slow.
    int inserts = 0;
    connect(model, &QAbstractItemModel::rowsInserted, this, [&] { ++inserts; });

    // Ten thousand and three events at once come into view together, not one a line.
    constexpr int Extra = 3;
    for (int i = 0; i < TrafficLog::Capacity + Extra; ++i)
        log.requestSent(0, RequestKind::Read, ReadRequest1);
    // The log keeps its capacity of events and the table adds one line on top that tells of the
    // dropped ones: 10,003 sent give 10,000 kept and 3 dropped.
    QTRY_COMPARE(model->rowCount(), TrafficLog::Capacity + 1);
    QVERIFY2(inserts <= 2, qPrintable(QString::number(inserts))); // the dropped line, the rest
    QCOMPARE(model->index(0, 1).data().toString(), QStringLiteral("3 older events dropped"));
    // The dropped line has words in the event column alone, so the copied text begins with the tab
    // after an empty time.
    QVERIFY(window.copyText().startsWith(QStringLiteral("\t3 older events dropped\t\t\n")));
    const QScrollBar *bar = window.table()->verticalScrollBar();
    QCOMPARE(bar->value(), bar->maximum()); // the newest line in view

    // Scrolled up to read, the view stays there while lines come; at the end, it follows.
    window.table()->scrollToTop();
    // With the log full, one more event pushes out another: the row count stays, the first line
    // changes from 3 to 4, and the view must not jump.
    log.requestSent(0, RequestKind::Read, ReadRequest1);
    QTRY_COMPARE(model->index(0, 1).data().toString(), QStringLiteral("4 older events dropped"));
    QCOMPARE(bar->value(), 0);
    window.table()->scrollToBottom();
    const int before = bar->maximum();
    // Cleared and refilled before the event loop runs again, so the window meets both changes in
    // one refresh. It was at the end before and must be at the end of the much shorter list after.
    log.clear();
    for (int i = 0; i < 100; ++i)
        log.requestSent(0, RequestKind::Read, ReadRequest1);
    QTRY_COMPARE(model->rowCount(), 100);
    // Shows that the scroll range has shrunk with the list; the next check would mean little
    // against the old range.
    QVERIFY(bar->maximum() < before);
    QCOMPARE(bar->value(), bar->maximum());
    log.requestSent(0, RequestKind::Read, ReadRequest1);
    QTRY_COMPARE(model->rowCount(), 101);
    QCOMPARE(bar->value(), bar->maximum());
}

void TestTrafficWindow::copyDuringAFloodGivesTheRowsShown()
{
    TrafficLog log;
    TrafficWindow window(log);
    window.show();
    QVERIFY(QTest::qWaitForWindowActive(&window));
    for (int i = 0; i < TrafficLog::Capacity; ++i)
        log.requestSent(0, RequestKind::Read, ReadRequest1);
    // Exactly the capacity, so nothing has been dropped yet and there is no line that says so.
    QTRY_COMPARE(window.table()->model()->rowCount(), TrafficLog::Capacity);

    // Between two refreshes the log drops most of what the view last took, and copying
    // starts before the next refresh.
    const auto rowsAsText = [&] {
        QString text;
        for (const QStringList &row : rowsOf(&window))
            text += row.join(u'\t') + u'\n';
        return text;
    };
    // Adds one opened port and 7,500 requests, 7,501 events in all. Of the 10,000 the window took
    // last, 2,499 are then left in the log, so most of the rows it still shows have lost their
    // events.
    const auto floodOn = [&] {
        log.portOpened(QStringLiteral("/dev/flooded"), 19200);
        for (int i = 0; i < TrafficLog::Capacity * 3 / 4; ++i)
            log.requestSent(0, RequestKind::Read, ReadRequest1);
    };
    floodOn();
    // No event loop runs between the flood and this call, so copying itself must bring the rows up
    // to date. The text is then compared with the rows as they are after it.
    const QString copied = window.copyText();
    QCOMPARE(copied, rowsAsText());
    // Four empty columns joined by tabs are what a row without its event would give. The port's
    // name in the next check shows that the copy reaches the newest events.
    QVERIFY(!copied.contains(QStringLiteral("\n\t\t\t\n")));
    QVERIFY(copied.contains(QStringLiteral("/dev/flooded")));

    // The same through Ctrl+C: with no selection, all rows; with one, those of its rows
    // still shown, none of them empty.
    window.table()->setFocus();
    floodOn();
    QApplication::clipboard()->clear();
    QTest::keyClick(window.table(), Qt::Key_C, Qt::ControlModifier);
    QCOMPARE(QApplication::clipboard()->text(), rowsAsText());
    // The rows are selected before the flood, so the selection has to follow the rows that survive
    // and let go of the others.
    QTest::keyClick(window.table(), Qt::Key_A, Qt::ControlModifier);
    floodOn();
    QApplication::clipboard()->clear();
    QTest::keyClick(window.table(), Qt::Key_C, Qt::ControlModifier);
    const QString selected = QApplication::clipboard()->text();
    // About 2,499 selected rows are left after the flood, and the bound of 1,250 leaves a margin.
    // It also keeps an empty copy from passing the check below.
    QVERIFY(selected.count(u'\n') > TrafficLog::Capacity / 8);
    QVERIFY(!selected.contains(QStringLiteral("\t\t\t\n")));
}

void TestTrafficWindow::framesAreShownWhole()
{
    // The configuration frame and its echo, followed by the answer, in one burst.
    VirtualSensor::Options o;
    o.echo = true;
    m_sensor = std::make_unique<VirtualSensor>(o);
    f.openPort(m_sensor->devicePath());
    QTest::mouseClick(f.form->TrafficButton, Qt::LeftButton);
    m_window = f.form->trafficWindow();
    QVERIFY(QTest::qWaitForWindowExposed(m_window));
    QSignalSpy ended(&f.form->cycle(), &RequestCycle::requestEnded);
    // This button sends the configuration request, which pollOnce() does not, so the steps of that
    // helper are repeated here.
    QTest::mouseClick(f.form->Button2, Qt::LeftButton);
    QVERIFY(ended.wait(3000));
    QTRY_VERIFY(rowOf(m_window, QStringLiteral("burst received")) >= 0);

    // Each cell is tall enough for its bytes on as many lines as their width needs.
    const QTableView *table = m_window->table();
    const QFontMetrics fixed(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    // The text's width divided by the cell's, rounded up, is the least number of lines it can
    // take: 300 pixels in a cell of 80 need 4. The max() keeps a column of no width from dividing
    // by zero.
    const auto everyFrameWhole = [&] {
        for (int row = 0; row < table->model()->rowCount(); ++row) {
            const QModelIndex cell = table->model()->index(row, 2);
            const QString bytes = cell.data().toString();
            const QRect rect = table->visualRect(cell);
            const int lines = int(
                std::ceil(double(fixed.horizontalAdvance(bytes)) / std::max(1, rect.width())));
            if (rect.height() < lines * fixed.height())
                return false;
        }
        return true;
    };
    const int burst = rowOf(m_window, QStringLiteral("burst received"));
    const int request = rowOf(m_window, QStringLiteral("configuration request"));
    QVERIFY(request >= 0);
    // The bytes are separated by single spaces, so there is one space fewer than bytes.
    QCOMPARE(rowsOf(m_window)[request][2].count(u' '), 10); // 11 bytes
    // Eleven bytes of echo and at least as many of the answer make 21 spaces or more. A pause
    // shown in the burst adds spaces of its own, so this is a lower bound.
    QVERIFY(rowsOf(m_window)[burst][2].count(u' ') >= 21); // the echo, then the answer
    QVERIFY(everyFrameWhole());
    QVERIFY(table->rowHeight(burst) > table->verticalHeader()->defaultSectionSize());

    // However narrow the column, and back.
    m_window->table()->setColumnWidth(2, 80);
    QVERIFY(everyFrameWhole());
    QVERIFY(table->rowHeight(request) > table->verticalHeader()->defaultSectionSize());
    // Wide enough for the whole burst on one line: its row must shrink back to the default height
    // and not merely stay tall enough.
    m_window->table()->setColumnWidth(2, 2000);
    QVERIFY(everyFrameWhole());
    QCOMPARE(table->rowHeight(burst), table->verticalHeader()->defaultSectionSize());
}

void TestTrafficWindow::wordsStayInTheirRow()
{
    // A verdict wider than its column, as in a window narrowed to share the screen, keeps to
    // its one line and begins where it begins: its first words are drawn as in a column wide
    // enough for all of it. (Wrapped into a row of one line, its middle line would show.)
    pollOnce();
    QTableView *table = m_window->table();
    const int burst = rowOf(m_window, QStringLiteral("burst received"));
    const QModelIndex verdict = table->model()->index(burst, 3);
    QVERIFY(verdict.data().toString().startsWith(QStringLiteral("answered 25.3 °C")));
    // No cell current or chosen, so that no focus frame comes and goes with the window's focus.
    table->clearSelection();
    table->setCurrentIndex({});
    // Grabs the first 40 pixels of the verdict's cell over its full height. It scrolls there
    // first, because a cell out of view would give a picture of something else.
    const auto firstWords = [&] {
        table->scrollTo(verdict);
        const QRect cell = table->visualRect(verdict);
        return table->viewport()->grab(QRect(cell.topLeft(), QSize(40, cell.height()))).toImage();
    };
    m_window->resize(1400, 500);
    table->setColumnWidth(2, 400); // the bytes on one line, here and below
    QTRY_VERIFY(table->viewport()->width() > 1200);
    // The first picture is valid only if the whole verdict fits, and the new widths may take a
    // moment to settle.
    QTRY_VERIFY(table->fontMetrics().horizontalAdvance(verdict.data().toString())
                < table->visualRect(verdict).width());
    const QImage whole = firstWords();
    // Leaves the verdict 60 pixels beside the other columns, still more than the 40 that are
    // grabbed, so both pictures cover text and not the cell's edge.
    table->setColumnWidth(2, table->viewport()->width() - table->columnWidth(0)
                                 - table->columnWidth(1) - 60);
    // More than twice the cell's width, so wrapped text would need at least three lines, and its
    // middle line would differ from its first words.
    QTRY_VERIFY(table->fontMetrics().horizontalAdvance(verdict.data().toString())
                > 2 * table->visualRect(verdict).width());
    QCOMPARE(firstWords(), whole);
    // Whole where a person asks for it.
    QCOMPARE(verdict.data(Qt::ToolTipRole).toString(), verdict.data().toString());
}

// 300 rows overflow the view and 5 do not fill it. `viewUntouched` demands no painting at all in
// the table's view; otherwise some is required, but no more than the new rows and a little beside
// them account for.
void TestTrafficWindow::newRowsRepaintOnlyThemselves_data()
{
    QTest::addColumn<int>("before"); // read requests in the log at first
    QTest::addColumn<bool>("scrolledUp");
    QTest::addColumn<QString>("coming");
    QTest::addColumn<bool>("viewUntouched");

    QTest::newRow("following: a row") << 300 << false << "request" << false;
    QTest::newRow("following: a row whose bytes wrap") << 300 << false << "long request" << false;
    QTest::newRow("following: a reply judged a failure, the next request")
        << 300 << false << "failure" << false;
    QTest::newRow("following, the view not full yet") << 5 << false << "request" << false;
    // Three over the capacity, so the line for dropped events is there from the start and each new
    // event pushes out an old one.
    QTest::newRow("following, full: the oldest go as the newest come")
        << int(TrafficLog::Capacity) + 3 << false << "request" << false;
    QTest::newRow("scrolled up: rows below it") << 300 << true << "request" << true;
    QTest::newRow("scrolled up: a row whose bytes wrap") << 300 << true << "long request" << true;
    // The view stays at the top, but with the oldest event gone the rows shown there change, so
    // painting is expected, unlike in the two cases above.
    QTest::newRow("scrolled up, full: the rows move under it")
        << int(TrafficLog::Capacity) + 3 << true << "request" << false;
}

void TestTrafficWindow::newRowsRepaintOnlyThemselves()
{
    QFETCH(int, before);
    QFETCH(bool, scrolledUp);
    QFETCH(QString, coming);
    QFETCH(bool, viewUntouched);

    // Each row a time of its own, so that a row drawn in another's place shows.
    TrafficLog log;
    // Each event is stamped one million nanoseconds after the one before, which is one step in the
    // third decimal of the time shown.
    qint64 when = nowNs();
    for (int i = 0; i < before; ++i)
        log.requestSent(0, RequestKind::Read, ReadRequest1, when += 1'000'000);
    const QByteArray reply = withBadCrc(Reply253_625);
    // The request and its burst are in the log before the window opens; the verdict comes later,
    // so that a row already on the screen has to change.
    if (coming == u"failure") {
        log.requestSent(1, RequestKind::Read, ReadRequest1, when += 1'000'000);
        log.burstReceived(reply, 1'000'000);
    }
    TrafficWindow window(log);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    QTableView *table = window.table();
    QWidget *view = table->viewport();
    QWidget *header = table->horizontalHeader()->viewport();
    QScrollBar *bar = table->verticalScrollBar();
    // The first fill must be complete before painting is measured. Beside the events there is one
    // more row if any were dropped.
    QTRY_COMPARE(table->model()->rowCount(), int(log.size()) + (log.dropped() > 0 ? 1 : 0));
    if (scrolledUp)
        table->scrollToTop();
    // The figures are found by the start of their object names. The test takes the first to be the
    // count of requests and checks that by its name further down.
    const QList<QLabel *> figures
        = window.findChildren<QLabel *>(QRegularExpression(QStringLiteral("^TrafficFigure")));
    QList<QWidget *> watched {view, header, bar};
    watched.append(QList<QWidget *>(figures.begin(), figures.end()));
    PaintedArea painted(watched);
    // Opening the window paints everything. That has to die down and be cleared away first, or it
    // would be counted as the new rows' painting.
    painted.settle();
    painted.clear();
    QStringList figuresWere;
    for (const QLabel *figure : figures)
        figuresWere << figure->text();

    const int rowsWere = table->model()->rowCount();
    if (coming == u"long request") {
        // Forty bytes, each two digits with a space between, make 119 characters, so that the
        // bytes need more than one line.
        log.requestSent(0, RequestKind::Configuration, QByteArray(40, '\x01'), when += 1'000'000);
    } else if (coming == u"failure") {
        // The burst in view learns its verdict, in colour, as the next request comes.
        log.requestEnded(readOutcome(reply, 0, 1), when += 1'000'000);
        log.requestSent(2, RequestKind::Read, ReadRequest1, when += 1'000'000);
    } else {
        log.requestSent(1, RequestKind::Read, ReadRequest1, when += 1'000'000);
    }
    // The count of requests shows that a repaint came, whatever the view does.
    QLabel *sent = figures[0];
    QCOMPARE(sent->accessibleName(), QStringLiteral("Requests sent"));
    // Without this wait a view that must not be painted would pass before the window had refreshed
    // at all.
    QTRY_VERIFY(painted.of(sent) > 0);
    painted.settle();

    const int rows = table->model()->rowCount();
    // With a full log one row goes as one comes, so the count does not change and the difference
    // would be 0; one row came all the same.
    const int came = before > TrafficLog::Capacity ? 1 : rows - rowsWere;
    QVERIFY(came >= 1);
    // Two rows of the default height are allowed beside the new ones, for instance for the burst
    // that gets its verdict. With rows of 24 pixels and one new row the limit is 3 * 24 = 72
    // pixels times the view's width.
    int height = 2 * table->verticalHeader()->defaultSectionSize();
    for (int row = rows - came; row < rows; ++row)
        height += table->rowHeight(row);
    // The area counts repeated painting as well, so a view painted whole even once goes over the
    // limit when it is much taller than the new rows.
    const qint64 drawn = painted.of(view);
    if (viewUntouched)
        QCOMPARE(drawn, 0);
    else
        QVERIFY2(drawn > 0 && drawn <= qint64(height) * view->width(),
                 qPrintable(QStringLiteral("%1 pixels of a %2x%3 view, rows %4 pixels high")
                                .arg(drawn)
                                .arg(view->width())
                                .arg(view->height())
                                .arg(height)));
    QCOMPARE(painted.of(header), 0);
    // A view that was at the end must still be there, and one that was scrolled up must not have
    // been taken along.
    QCOMPARE(bar->value() == bar->maximum(), !scrolledUp);
    if (coming == u"failure") {
        // The last row is the next request, so the burst that was judged is the one before it.
        const QModelIndex verdict = table->model()->index(rows - 2, 3);
        QVERIFY2(verdict.data().toString().startsWith(FailureSign + QStringLiteral(" wrong CRC")),
                 qPrintable(verdict.data().toString()));
        QVERIFY(verdict.data(Qt::BackgroundRole).isValid());
    }
    // Works both ways: a figure whose text changed must have been painted, and one whose text
    // stayed must not.
    for (int i = 0; i < figures.size(); ++i)
        QCOMPARE(painted.of(figures[i]) > 0, figures[i]->text() != figuresWere[i]);

    // What is on the screen is what the table, its header and scroll bar draw afresh, pixel
    // for pixel.
    const QRect at = table->geometry();
    // Read from the screen, so it holds what the partial repaints and the scrolling have left
    // there. Old pixels that should have been painted over would show.
    const QImage shown = window.screen()
                             ->grabWindow(window.winId(), at.x(), at.y(), at.width(), at.height())
                             .toImage()
                             .convertToFormat(QImage::Format_RGB32);
    // grab() makes the table draw itself again in full. Both pictures are brought to one format,
    // so that a difference in how pixels are stored does not count as a difference in the drawing.
    const QImage afresh = table->grab().toImage().convertToFormat(QImage::Format_RGB32);
    QCOMPARE(shown.size(), afresh.size());
    QVERIFY(shown == afresh);
}

// The class with Q_OBJECT is defined in a .cpp file, so the code moc generates for it is included
// at the end, where the class is complete.
TH_WINDOW_TEST_MAIN(TestTrafficWindow)
#include "tst_traffic_window.moc"
