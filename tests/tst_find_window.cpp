// SPDX-License-Identifier: MIT
// "Find sensor" in the window, against the virtual sensor in-process: what the person sees
// and what the window lets them do while the search runs.
#include "ModbusTcpGateway.h"
#include "VirtualSensor.h"
#include "comm/RequestCycle.h"
#include "comm/SensorFollow.h"
#include "comm/SensorSearch.h"
#include "comm/TrafficLog.h"
#include "platform/core/TTimer.h"
#include "platform/serial/TComm.h"
#include "platform/widgets/TSpinButton.h"
#include "support/ErrorBoxes.h"
#include "support/Fixtures.h"
#include "support/SensorOptions.h"
#include "support/SharedNames.h"
#include "support/WindowFixture.h"
#include "ui/FindSensorPanel.h"
#include "ui/Unit1.h"

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QPushButton>
#include <QSignalSpy>
#include <QSpinBox>
#include <QTcpServer>
#include <QTcpSocket>
#include <QtTest>

#include <memory>

using namespace thsensor;
using namespace std::chrono_literals;

namespace {

// Wraps the result of sensorAt() in a sensor the test owns. Tests keep it in a local, so it is
// gone before cleanup() tears the window down, and they alter its behaviour through options()
// while it is connected.
std::unique_ptr<VirtualSensor> sensorAtPlace(int address, int baudRate)
{
    return std::make_unique<VirtualSensor>(sensorAt(address, baudRate));
}

} // namespace

class TestFindWindow : public QObject
{
    Q_OBJECT

private slots:
    // Runs once, before the first init(). The default locale is pinned because the tests compare
    // literal texts such as 25.3 and 62.5, which must not depend on the machine's decimal
    // separator.
    void initTestCase() { QLocale::setDefault(QLocale::c()); }
    // Qt Test calls init() and cleanup() around each test function and each of its data rows, so a
    // port left open or a box filled in by one row does not reach the next.
    void init() { f.setUp(); }
    void cleanup() { f.tearDown(); }

    void controlsKeepTheirPlace_data();
    void controlsKeepTheirPlace();
    void rateForgottenIsFoundWithinASecond();
    void nothingElseSendsWhileItSearches();
    void handsBackACleanLine_data();
    void handsBackACleanLine();
    void escapeCancelsAndLeavesThePortAsFound();
    void exceptionCountsAsFound();
    void keepLookingListsEveryDevice();
    void openFailureSaysWhy();
    void lostPortIsReportedOnce();
    void notFoundSaysWhatToCheck();
    void notFoundOverTcpSpeaksOfTheServersRate();
    void foundBehindAGateway();
    void onlyTheSearchPutsThePortBack_data();
    void onlyTheSearchPutsThePortBack();
    void followSensor_data();
    void followSensor();
    void followIsReadyOnceTheRequestIsOut();
    void followsTheLatestConfiguration();
    void searchLeavesPollingAsItFoundIt_data();
    void searchLeavesPollingAsItFoundIt();
    void followTakesAnAdaptersPieces();

private:
    const SensorSearch &search() const { return f.form->findPanel().search(); }
    // Makes a fresh spy on the current window's search, so its count starts at zero. Call it
    // before the click that starts the search, since a spy records only what is emitted after it
    // is made.
    QSignalSpy *finishedSpy()
    {
        m_finished = std::make_unique<QSignalSpy>(&search(), &SensorSearch::finished);
        return m_finished.get();
    }
    // Looks a control up by object name and type, and gives null when either does not match. The
    // names used with it are those listed in controlsKeepTheirPlace_data().
    template<typename T>
    T *child(const char *name)
    {
        return f.form->findChild<T *>(QLatin1String(name));
    }

    // "Configure" in the configuration group, giving the sensor at 1 the address 7 and
    // 19200 baud; the status once its answer is in.
    QString configureToSevenAt19200()
    {
        f.form->Edit13->setText(QStringLiteral("1"));
        f.form->Edit14->setText(QStringLiteral("7"));
        f.form->ComboBox3->setCurrentText(QStringLiteral("19200"));
        QTest::mouseClick(f.form->Button2, Qt::LeftButton);
        // Either verdict ends the wait, so a failure is returned at once instead of after 3 s.
        // Without one, the caller's QCOMPARE shows "no verdict", which tells a timeout from a
        // refusal.
        const bool ended = QTest::qWaitFor(
            [this] {
                return f.form->Label1->text() == Success || f.form->Label1->text() == Failure;
            },
            3000);
        return ended ? f.form->Label1->text() : QStringLiteral("no verdict");
    }

    WindowFixture f;
    // Owns the spy last handed out by finishedSpy(). The next call destroys it, so a pointer from
    // an earlier call must not be kept.
    std::unique_ptr<QSignalSpy> m_finished;
};

void TestFindWindow::controlsKeepTheirPlace_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QRect>("inClient"); // where it stands on the window's client area

    // Each QRect is x, y, width, height. The rows fit together: Cancel ends at 456 + 75 = 531, 5
    // pixels before this button, which ends at 536 + 105 = 641, the right edge of the progress bar
    // too (456 + 185).
    QTest::newRow("Find sensor") << "FindSensorButton" << QRect(536, 136, 105, 25);
    QTest::newRow("Cancel") << "FindCancelButton" << QRect(456, 136, 75, 25);
    QTest::newRow("Keep looking") << "FindKeepLooking" << QRect(456, 166, 185, 20);
    QTest::newRow("Allowance:") << "FindAllowanceLabel" << QRect(456, 192, 78, 22);
    QTest::newRow("Allowance") << "FindAllowance" << QRect(536, 190, 105, 24);
    QTest::newRow("progress") << "FindProgress" << QRect(456, 220, 185, 16);
    // Stacked with 2-pixel gaps: the progress bar ends at 220 + 16 = 236, the status runs from 238
    // to 272, and the results start at 274. Making one taller means moving those below it.
    QTest::newRow("status") << "FindStatus" << QRect(456, 238, 200, 34);
    QTest::newRow("results") << "FindResults" << QRect(456, 274, 200, 61);
}

void TestFindWindow::controlsKeepTheirPlace()
{
    QFETCH(QString, name);
    QFETCH(QRect, inClient);
    auto *w = f.form->findChild<QWidget *>(name);
    QVERIFY(w);
    // mapTo() carries the control's own origin up through its parents to Client, so the check
    // holds however deeply the control is nested, as long as Client is one of its ancestors.
    QCOMPARE(QRect(w->mapTo(f.form->Client, QPoint()), w->size()), inClient);
    QCOMPARE(w->window(), f.form.get());
    // The form also offers this button as a member. This makes sure that the member and the
    // control found by name are the same widget, since other tests click through the member.
    if (name == u"FindSensorButton")
        QCOMPARE(w, f.form->FindSensorButton);
}

void TestFindWindow::foundBehindAGateway()
{
    // Address 7 behind a Modbus TCP gateway, which answers exception 11 for the unit ids
    // nobody has: those are no devices, and the rate is the gateway's own.
    auto sensor = sensorAtPlace(7, 19200);
    ModbusTcpGateway gateway(*sensor);
    QVERIFY2(gateway.listen(0), qPrintable(gateway.errorString()));
    const QString port = QStringLiteral("modbus-tcp://127.0.0.1:%1").arg(gateway.port());
    f.form->ComboBox1->setEditText(port);
    QSignalSpy *finished = finishedSpy();
    QTest::mouseClick(f.form->FindSensorButton, Qt::LeftButton);
    QVERIFY(finished->wait(10000));
    QVERIFY(search().options().serverRate);
    QCOMPARE(search().hits().size(), 1);
    QCOMPARE(int(search().hits().first().address), 7);
    QCOMPARE(f.form->Edit4->text(), QStringLiteral("7"));
    QVERIFY(errorBoxes().isEmpty());
    QTest::mouseClick(f.form->Button8, Qt::LeftButton);
    QTRY_COMPARE_WITH_TIMEOUT(f.form->Label1->text(), Success, 3000);
    QCOMPARE(f.form->Edit5->text(), QStringLiteral("25.3"));
}

void TestFindWindow::rateForgottenIsFoundWithinASecond()
{
    auto sensor = sensorAtPlace(1, 2400);
    f.form->ComboBox1->setEditText(sensor->devicePath());
    QSignalSpy *finished = finishedSpy();
    QVERIFY(!f.form->TxComm->IsOpen());
    QTest::mouseClick(f.form->FindSensorButton, Qt::LeftButton);
    QVERIFY(finished->wait(5000));

    QCOMPARE(search().hits().size(), 1);
    QVERIFY2(search().hits().first().after < 1000ms,
             qPrintable(QString::number(search().hits().first().after.count())));
    QCOMPARE(f.form->ComboBox2->currentText(), QStringLiteral("2400"));
    QCOMPARE(f.form->Edit4->text(), QStringLiteral("1"));
    QCOMPARE(f.form->Edit13->text(), QStringLiteral("1"));
    QVERIFY(f.form->TxComm->IsOpen());
    QCOMPARE(f.form->TxComm->BaudRate(), 2400);
    QVERIFY2(f.form->Label1->toolTip().startsWith("found at address 1, 2400 baud, after 0."),
             qPrintable(f.form->Label1->toolTip()));
    QCOMPARE(f.form->Label1->accessibleDescription(), f.form->Label1->toolTip());
    QVERIFY(errorBoxes().isEmpty());

    // The person presses "Start" and reads it.
    QVERIFY(f.form->Button8->isEnabled());
    QTest::mouseClick(f.form->Button8, Qt::LeftButton);
    QTRY_COMPARE_WITH_TIMEOUT(f.form->Label1->text(), Success, 3000);
    QCOMPARE(f.form->Edit5->text(), QStringLiteral("25.3"));
    QCOMPARE(f.form->Edit9->text(), QStringLiteral("62.5"));

    // Another port: what the search found on this one is no longer shown.
    QVERIFY(child<QListWidget>("FindResults")->isVisible());
    f.openPort(); // the fixture's own line
    for (const char *name : {"FindResults", "FindStatus", "FindProgress"})
        QVERIFY2(!child<QWidget>(name)->isVisible(), name);
}

void TestFindWindow::nothingElseSendsWhileItSearches()
{
    f.openPort();
    // Leaves a polling request unanswered, as only the bare pty is at the other end. The search
    // therefore has to take the line over in the middle of an exchange.
    QCOMPARE(f.startAndAwaitRequest(), ReadRequest1);
    QTest::mouseClick(f.form->FindSensorButton, Qt::LeftButton);
    QVERIFY(search().isRunning());
    QVERIFY(!f.form->Timer2->Enabled()); // polling stopped
    for (QWidget *w : QList<QWidget *> {f.form->Button10, f.form->Button2, f.form->Button8,
                                        f.form->FindSensorButton})
        QVERIFY2(!w->isEnabled(), qPrintable(w->objectName()));
    QVERIFY(child<QPushButton>("FindCancelButton")->isEnabled());
    // What the line hears meanwhile is the search's own tries only, one at a time.
    for (int i = 0; i < 6; ++i) {
        const QByteArray request = f.awaitBytes(8, 1000ms);
        QCOMPARE(request.size(), 8);
        // Bytes 1 to 5 are function 03, start 0000 and count 0002. The address before them and the
        // checksum after them are left out of the comparison because they change with the address
        // being tried.
        QCOMPARE(request.mid(1, 5), QByteArray::fromHex("0300000002"));
    }
    // A burst that arrives now is the search's to judge, not the status's.
    const QString status = f.form->Label1->text();
    const QString explained = f.form->Label1->toolTip();
    // A well-formed reply from address 9, written by the test itself. If the status handled it,
    // the label or tooltip would differ from the copies just taken; it must not end the search
    // either.
    f.pty->write(readingReply(9, {1, 2}));
    QTest::qWait(400); // longer than the burst silence
    QVERIFY(search().isRunning());
    QCOMPARE(f.form->Label1->text(), status);
    QCOMPARE(f.form->Label1->toolTip(), explained);
    QTest::mouseClick(child<QPushButton>("FindCancelButton"), Qt::LeftButton);
    // No wait is needed: cancelling takes effect within the click, so the port and the buttons can
    // be checked at once.
    QVERIFY(!search().isRunning());
    QVERIFY(f.form->TxComm->IsOpen()); // open at 9600, as it was
    QCOMPARE(f.form->TxComm->BaudRate(), 9600);
    QVERIFY(f.form->Button8->isEnabled());
    QVERIFY(f.form->Button10->isEnabled());
    QVERIFY(!child<QPushButton>("FindCancelButton")->isEnabled());
}

void TestFindWindow::handsBackACleanLine_data()
{
    QTest::addColumn<QString>("before"); // what the person did before "Find sensor"
    QTest::addColumn<int>("splitMs"); // > 0: the answer comes in two pieces
    QTest::addColumn<int>("noiseAfter"); // bytes of noise right after the answer
    QTest::addColumn<bool>("echo");

    QTest::newRow("polling before, the answer whole") << "Start" << 0 << 0 << false;
    QTest::newRow("after a sensor Configure, the answer whole") << "Configure" << 0 << 0 << false;
    QTest::newRow("the answer in pieces") << "" << 15 << 0 << false;
    QTest::newRow("the answer followed by noise") << "" << 0 << 3 << false;
    QTest::newRow("polling before, in pieces, then noise") << "Start" << 15 << 2 << false;
    QTest::newRow("after a Configure, an echo ahead of the answer")
        << "Configure" << 0 << 0 << true;
}

void TestFindWindow::handsBackACleanLine()
{
    // No byte of the search's exchanges reaches the cycle: the status keeps what the search
    // said until the person's next request, and the counts stay the cycle's own.
    QFETCH(QString, before);
    QFETCH(int, splitMs);
    QFETCH(int, noiseAfter);
    QFETCH(bool, echo);
    auto sensor = sensorAtPlace(1, 9600);
    f.openPort(sensor->devicePath());
    if (before == "Start") {
        QTest::mouseClick(f.form->Button8, Qt::LeftButton);
        QTRY_COMPARE_WITH_TIMEOUT(f.form->Label1->text(), Success, 3000);
    } else if (before == "Configure") {
        QTest::mouseClick(f.form->Button2, Qt::LeftButton); // 1 to 1 at 9600: it stays
        QTRY_COMPARE_WITH_TIMEOUT(f.form->Label1->text(), Success, 3000);
    }
    // The quirks are set only now, so that the "Start" or "Configure" above got a plain answer and
    // the search alone meets the split, the noise or the echo.
    sensor->options().splitGap = std::chrono::milliseconds(splitMs);
    sensor->options().noiseAfter = noiseAfter;
    sensor->options().echo = echo;

    const RequestCycle &cycle = f.form->cycle();
    QSignalSpy *finished = finishedSpy();
    // Marks the end of the log before the click, so that the loop below counts what this search
    // sent and heard and not the earlier polling or configuring.
    const qint64 from = f.form->traffic().endSequence();
    QTest::mouseClick(f.form->FindSensorButton, Qt::LeftButton);
    // The baseline is taken after the click, so whatever the click itself does to the label and
    // the counts is accepted. From here on the cycle must stay still.
    const QString label = f.form->Label1->text();
    const int sent = cycle.requestsSent();
    const int failed = cycle.requestsFailed();
    QSignalSpy ended(&cycle, &RequestCycle::requestEnded);
    QVERIFY(finished->wait(5000));
    QCOMPARE(search().hits().size(), 1);

    // Longer than the silence that closes a burst: nothing more comes to the cycle.
    QVERIFY(!ended.wait(700));
    QCOMPARE(f.form->Label1->text(), label);
    QVERIFY2(f.form->Label1->toolTip().startsWith("found at address 1, 9600 baud, after "),
             qPrintable(f.form->Label1->toolTip()));
    QCOMPARE(cycle.requestsSent(), sent);
    QCOMPARE(cycle.requestsFailed(), failed);
    const TrafficLog &log = f.form->traffic();
    int searchRequests = 0;
    int searchAnswers = 0;
    // The log may no longer hold the event at "from", so the loop starts at the oldest one it
    // still has. This keeps bySequence() within the range the log reports.
    for (qint64 i = std::max(from, log.firstSequence()); i < log.endSequence(); ++i) {
        const TrafficEvent *event = log.bySequence(i);
        // Each true condition adds 1, so the two sums count the search's own requests, and the
        // bursts that were real answers to them. Noise and echoes do not add to the second.
        searchRequests += int(event->bySearch && event->kind == TrafficEvent::Kind::Request);
        searchAnswers += int(event->bySearch && event->kind == TrafficEvent::Kind::Burst
                             && event->isReply() && event->outcome.ending == Ending::Answered);
        // The search's own bytes are its to show; none reaches the cycle's side.
        QVERIFY2(event->kind != TrafficEvent::Kind::Burst || event->bySearch || !event->isUnasked(),
                 qPrintable(QStringLiteral("event %1: a burst not asked for: %2")
                                .arg(i)
                                .arg(QString::fromLatin1(event->bytes.toHex(' ')))));
    }
    // What the search sent and heard is in the traffic view, as polling's is.
    QCOMPARE(searchRequests, search().requestsSent());
    QCOMPARE(searchAnswers, 2); // the try, and the second read that confirmed it
}

void TestFindWindow::escapeCancelsAndLeavesThePortAsFound()
{
    f.form->ComboBox1->setEditText(f.pty->slavePath());
    f.form->ComboBox2->setEditText(QStringLiteral("4800"));
    QSignalSpy *finished = finishedSpy();
    QTest::mouseClick(f.form->FindSensorButton, Qt::LeftButton);
    QVERIFY(f.form->TxComm->IsOpen());
    // The first try goes to the address in the "Address:" box, here 1. Waiting for it makes sure
    // that Escape comes while an answer is still awaited.
    QCOMPARE(f.awaitBytes(8, 1000ms), ReadRequest1);
    QCOMPARE(f.form->TxComm->BaudRate(), 4800); // the rate in "BaudRate:" first
    QTest::keyClick(f.form.get(), Qt::Key_Escape);
    // The signal has already arrived when keyClick() returns, so the size is checked without
    // waiting. Its first argument is true for a cancelled search.
    QCOMPARE(finished->size(), 1);
    QCOMPARE(finished->first().first().toBool(), true);
    QVERIFY(!f.form->TxComm->IsOpen()); // closed, as it was
    QCOMPARE(f.form->ComboBox2->currentText(), QStringLiteral("4800"));
    QCOMPARE(f.form->Edit4->text(), QStringLiteral("1"));
    QVERIFY(errorBoxes().isEmpty());
    QVERIFY(f.pty->readUntilQuiet(300ms).isEmpty()); // nothing sent after it
    QVERIFY2(f.form->Label1->toolTip().startsWith("Search cancelled after "),
             qPrintable(f.form->Label1->toolTip()));
}

void TestFindWindow::exceptionCountsAsFound()
{
    auto sensor = sensorAtPlace(12, 9600);
    // The sensor refuses the read instead of giving a reading. A refusal still proves that a
    // device is at that address and rate, so the search takes it as a hit and fills the boxes.
    sensor->options().exceptionReply = true;
    f.form->ComboBox1->setEditText(sensor->devicePath());
    // Puts the sensor's address in the box the search starts from, so that it is reached well
    // within the 5 s.
    f.form->Edit4->setText(QStringLiteral("12"));
    QSignalSpy *finished = finishedSpy();
    QTest::mouseClick(f.form->FindSensorButton, Qt::LeftButton);
    QVERIFY(finished->wait(5000));
    QCOMPARE(f.form->Edit13->text(), QStringLiteral("12"));
    QCOMPARE(f.form->ComboBox2->currentText(), QStringLiteral("9600"));
    QVERIFY2(f.form->Label1->toolTip().startsWith("found at address 12, 9600 baud, after "),
             qPrintable(f.form->Label1->toolTip()));
    QVERIFY2(f.form->Label1->toolTip().contains("exception 2, illegal data address"),
             qPrintable(f.form->Label1->toolTip()));
    auto *results = child<QListWidget>("FindResults");
    QCOMPARE(results->count(), 1);
    QCOMPARE(results->item(0)->text(),
             QStringLiteral("address 12 · 9600 baud\nexception 2, "
                            "illegal data address"));
    QVERIFY2(
        results->item(0)->toolTip().startsWith("address 12 answered at 9600 baud with exception 2"),
        qPrintable(results->item(0)->toolTip()));
}

void TestFindWindow::keepLookingListsEveryDevice()
{
    // Two devices at 9600 among the first tries, a third at 19200: all three are listed, and
    // the controls take the first.
    VirtualSensor::Options o;
    // This device is at the address and rate typed into the boxes below, so it is found before its
    // neighbours. Being the first hit, it is the one the controls take.
    o.address = 2;
    o.baudRate = 19200;
    o.temperature = 253;
    o.humidity = 625;
    o.turnaround = 2ms;
    // Each neighbour begins with its address and rate. The last flag spoils the checksum of the
    // one at 5, which is why its entry reads "wrong CRC"; it is listed all the same.
    o.neighbours = {{1, 9600, false, false}, {5, 9600, false, true}};
    VirtualSensor sensor(o);
    f.form->ComboBox1->setEditText(sensor.devicePath());
    f.form->Edit4->setText(QStringLiteral("2"));
    f.form->ComboBox2->setEditText(QStringLiteral("19200"));
    // Without this tick a search ends at its first hit, as the other tests rely on.
    child<QCheckBox>("FindKeepLooking")->setChecked(true);
    QSignalSpy *finished = finishedSpy();
    // Counts the hits as they come. The finished signal cannot be used for this, since the search
    // is still running after the third.
    QSignalSpy found(&search(), &SensorSearch::found);
    QTest::mouseClick(f.form->FindSensorButton, Qt::LeftButton);
    // The two at the rate tried first, then the one at 9600 among the first tries there.
    QTRY_COMPARE_WITH_TIMEOUT(found.size(), 3, 40000);
    auto *results = child<QListWidget>("FindResults");
    QCOMPARE(results->count(), 3);
    QCOMPARE(results->item(0)->text(),
             QStringLiteral("address 2 · 19200 baud\n25.3 °C · 62.5 %RH"));
    QCOMPARE(results->item(1)->text(), QStringLiteral("address 1 · 9600 baud\n25.3 °C · 62.5 %RH"));
    QVERIFY2(results->item(2)->text().startsWith("address 5 · 9600 baud\nwrong CRC"),
             qPrintable(results->item(2)->text()));
    QVERIFY(search().isRunning()); // keeps looking
    QTest::keyClick(f.form.get(), Qt::Key_Escape);
    QCOMPARE(finished->size(), 1);
    // Cancelled with hits: what it found is kept in the controls.
    QCOMPARE(f.form->Edit4->text(), QStringLiteral("2"));
    QCOMPARE(f.form->ComboBox2->currentText(), QStringLiteral("19200"));
    // The port stays open at the rate of the first hit, although the later hits, and the tries
    // going on at the time of Escape, were at other rates.
    QCOMPARE(f.form->TxComm->BaudRate(), 19200);
}

void TestFindWindow::openFailureSaysWhy()
{
    // The name is typed without a folder, while the box is expected to name it with "/dev/" in
    // front, so the message shows the path that was really looked for.
    const QString absent = thisRunsName(QStringLiteral("ttyNOPE"));
    f.form->ComboBox1->setEditText(absent);
    QTest::mouseClick(f.form->FindSensorButton, Qt::LeftButton);
    QTRY_COMPARE(errorBoxes().size(), 1);
    QMessageBox *box = errorBoxes().first();
    QCOMPARE(box->text(), QStringLiteral("Error opening serial port."));
    QVERIFY2(box->informativeText().startsWith("/dev/" + absent + " does not exist."),
             qPrintable(box->informativeText()));
    // A port that cannot be opened must not leave the window locked: no search is running and
    // "Start" can be pressed again.
    QVERIFY(!search().isRunning());
    QVERIFY(f.form->Button8->isEnabled());
}

void TestFindWindow::lostPortIsReportedOnce()
{
    f.openPort();
    QTest::mouseClick(f.form->Button8, Qt::LeftButton); // polling, which the loss ends
    QSignalSpy *finished = finishedSpy();
    QTest::mouseClick(f.form->FindSensorButton, Qt::LeftButton);
    QCOMPARE(f.awaitBytes(8, 1000ms), ReadRequest1);
    const QString device = f.pty->slavePath();
    f.pty->hangUp();
    QVERIFY(finished->wait(3000));
    QTRY_COMPARE_WITH_TIMEOUT(errorBoxes().size(), 1, 2000);
    QVERIFY2(errorBoxes().first()->text().contains(device + " was lost"),
             qPrintable(errorBoxes().first()->text()));
    QTest::qWait(300);
    QCOMPARE(dismissErrorBoxes().size(), 1); // no "No sensor answered" after it
    QVERIFY(errorBoxes().isEmpty());
    QVERIFY(!f.form->TxComm->IsOpen());
    QVERIFY(f.form->FindSensorButton->isEnabled());
    QVERIFY(!f.form->Timer2->Enabled()); // nothing to poll until the port is opened again
}

void TestFindWindow::notFoundSaysWhatToCheck()
{
    // The whole sweep, at the smallest allowance: about 33 s.
    auto sensor = sensorAtPlace(1, 9600);
    // The sensor is there and its port opens, but it stays silent, so the search ends because
    // nothing answered and not because of a port error.
    sensor->options().noReply = true;
    f.form->ComboBox1->setEditText(sensor->devicePath());
    child<QSpinBox>("FindAllowance")->setValue(1);
    QSignalSpy *finished = finishedSpy();
    QTest::mouseClick(f.form->FindSensorButton, Qt::LeftButton);
    QVERIFY(finished->wait(90000));
    // Five rates from 1200 to 19200 times 247 addresses is 1235 requests: each pair is tried once,
    // with no repeats. At about 33 s that is some 27 ms a try, and the 90 s limit leaves room for
    // a slow machine.
    QCOMPARE(search().requestsSent(), 5 * 247);
    QTRY_COMPARE(errorBoxes().size(), 1);
    QMessageBox *box = errorBoxes().first();
    QCOMPARE(box->text(),
             QStringLiteral("No sensor answered on %1 at any address 1–247 at "
                            "1200–19200 baud.")
                 .arg(sensor->devicePath()));
    for (const char *check :
         {"power", "A and B", "terminated", "other program", "type that rate into BaudRate"})
        QVERIFY2(box->informativeText().contains(QLatin1String(check)),
                 qPrintable(box->informativeText()));
    // The text includes the device path as typed in "Port:". As plain text it is shown literally,
    // even if it contains characters that look like markup.
    QCOMPARE(box->textFormat(), Qt::PlainText);
    QVERIFY(!f.form->TxComm->IsOpen()); // closed, as it was found
    QCOMPARE(f.form->Edit4->text(), QStringLiteral("1"));
}

void TestFindWindow::notFoundOverTcpSpeaksOfTheServersRate()
{
    // A device server of the test's own on loopback whose line nobody answers on: one rate,
    // the server's, at the smallest allowance.
    QTcpServer server;
    QVERIFY(server.listen(QHostAddress::LocalHost, 0));
    QList<QTcpSocket *> peers;
    connect(&server, &QTcpServer::newConnection, this, [&] {
        QTcpSocket *peer = server.nextPendingConnection();
        connect(peer, &QTcpSocket::readyRead, peer, [peer] { peer->readAll(); });
        peers << peer;
    });
    const QString port = QStringLiteral("tcp://127.0.0.1:%1").arg(server.serverPort());
    f.form->ComboBox1->setEditText(port);
    child<QSpinBox>("FindAllowance")->setValue(1);
    QSignalSpy *finished = finishedSpy();
    QTest::mouseClick(f.form->FindSensorButton, Qt::LeftButton);
    QVERIFY(finished->wait(60000));
    QTRY_COMPARE(errorBoxes().size(), 1);
    QMessageBox *box = errorBoxes().first();
    QCOMPARE(box->text(),
             QStringLiteral("No sensor answered on %1 at any address 1–247 at the server's own "
                            "rate.")
                 .arg(port));
    // The box's rate changes nothing over tcp://: nothing advises typing one.
    QVERIFY2(!box->informativeText().contains(u"BaudRate"), qPrintable(box->informativeText()));
    QVERIFY2(box->informativeText().contains(u"server's own configuration"),
             qPrintable(box->informativeText()));
    // The status names the port searched, not the one put back after it.
    QCOMPARE(f.form->Label1->toolTip(), QStringLiteral("No sensor answered on %1").arg(port));
}

void TestFindWindow::onlyTheSearchPutsThePortBack_data()
{
    QTest::addColumn<QString>("before"); // the port when "Find sensor" is pressed
    QTest::addColumn<bool>("answers"); // the sensor at 1/2400; silent, the search is cancelled
    QTest::addColumn<QStringList>("putBack"); // the opens after the search's last request
    QTest::addColumn<QString>("after");
    QTest::addColumn<QString>("explained"); // how the status's explanation begins

    const QString found = QStringLiteral("found at address 1, 2400 baud, after ");
    const QString cancelled = QStringLiteral("Search cancelled after ");
    QTest::newRow("closed, found")
        << "closed" << true << QStringList {"sensor@2400"} << "open sensor@2400" << found;
    // A hit wins over the earlier state: the port was open at 9600, yet it ends open at 2400, the
    // same as when it was closed before. The list has one entry, so reopening at 9600 on the way
    // would fail.
    QTest::newRow("open, found") << "open" << true << QStringList {"sensor@2400"}
                                 << "open sensor@2400" << found;
    QTest::newRow("another open, found")
        << "other" << true << QStringList {"sensor@2400"} << "open sensor@2400" << found;
    // Closed, it is left as it was: not open, and named as before.
    QTest::newRow("closed, cancelled")
        << "closed" << false << QStringList {} << "closed COM1@9600" << cancelled;
    QTest::newRow("open, cancelled")
        << "open" << false << QStringList {"sensor@9600"} << "open sensor@9600" << cancelled;
    // The port the window had open before the one typed in "Port:" is searched.
    QTest::newRow("another open, cancelled")
        << "other" << false << QStringList {"other@9600"} << "open other@9600" << cancelled;
}

void TestFindWindow::onlyTheSearchPutsThePortBack()
{
    QFETCH(QString, before);
    QFETCH(bool, answers);
    QFETCH(QStringList, putBack);
    QFETCH(QString, after);
    QFETCH(QString, explained);

    auto sensor = sensorAtPlace(1, 2400);
    sensor->options().noReply = !answers;
    if (before == u"open")
        f.openPort(sensor->devicePath());
    else if (before == u"other")
        f.openPort(); // the fixture's own line
    f.form->ComboBox1->setEditText(sensor->devicePath());
    // Turns the paths of this run into the fixed words used in the table. Any other name passes
    // through unchanged, such as the COM1 in the "closed, cancelled" row.
    const auto name = [&](const QString &commName) {
        return commName == sensor->devicePath() ? QStringLiteral("sensor")
            : commName == f.pty->slavePath()    ? QStringLiteral("other")
                                                : commName;
    };
    // Both signals write to one list because their order matters: it tells the opens made while
    // searching from those made after the last request.
    QStringList events; // each open of the port, and "request" for each request of the search
    connect(f.form->TxComm, &TComm::OnOpened, this, [&] {
        events << QStringLiteral("%1@%2")
                      .arg(name(f.form->TxComm->CommName))
                      .arg(f.form->TxComm->BaudRate());
    });
    connect(&search(), &SensorSearch::frameSent, this, [&] { events << "request"; });
    QSignalSpy *finished = finishedSpy();

    QTest::mouseClick(f.form->FindSensorButton, Qt::LeftButton);
    QVERIFY(search().isRunning());
    if (answers) {
        QVERIFY(finished->wait(5000));
    } else {
        // Waits for three requests, so that Escape interrupts a search that is well under way and
        // not its very first try.
        QTRY_VERIFY_WITH_TIMEOUT(events.count("request") >= 3, 3000);
        QTest::keyClick(f.form.get(), Qt::Key_Escape);
        QCOMPARE(finished->size(), 1);
    }
    // Takes what follows the last request. For example "request", "request", "sensor@2400" gives
    // just "sensor@2400"; a second open, by the window after the search's own, would make the list
    // too long and fail.
    QCOMPARE(events.mid(events.lastIndexOf("request") + 1), putBack);
    QCOMPARE(QStringLiteral("%1 %2@%3")
                 .arg(f.form->TxComm->IsOpen() ? "open" : "closed", name(f.form->TxComm->CommName))
                 .arg(f.form->TxComm->BaudRate()),
             after);
    // What the panel told the window: the boxes, the status, the controls given back.
    QCOMPARE(f.form->ComboBox2->currentText(), answers ? "2400" : "9600");
    QCOMPARE(f.form->Edit4->text(), QStringLiteral("1"));
    QVERIFY2(f.form->Label1->toolTip().startsWith(explained),
             qPrintable(f.form->Label1->toolTip()));
    for (QWidget *w : QList<QWidget *> {f.form->Button10, f.form->Button2, f.form->Button8,
                                        f.form->SpinButton1, f.form->FindSensorButton})
        QVERIFY2(w->isEnabled(), qPrintable(w->objectName()));
    QVERIFY(!child<QPushButton>("FindCancelButton")->isEnabled());
    QVERIFY(errorBoxes().isEmpty());
    const qsizetype seen = events.size();
    QTest::qWait(300);
    QCOMPARE(events.size(), seen); // nobody reopens it later
}

void TestFindWindow::followSensor_data()
{
    QTest::addColumn<bool>("ignores"); // the sensor confirms, but keeps its old place
    QTest::addColumn<bool>("takesSilently"); // the sensor takes it without confirming it
    QTest::addColumn<bool>("silent"); // the sensor answers nowhere after the configuration
    QTest::addColumn<bool>("polling");
    QTest::addColumn<QString>("baud"); // "Port BaudRate" after it
    QTest::addColumn<QString>("address"); // "Address:" and "Old Address:" after it
    QTest::addColumn<QString>("explanation");
    QTest::addColumn<int>("reads"); // a place that answers is read twice

    const QString answering
        = QStringLiteral("answering at address 7, 19200 baud: 30.1 °C · 62.5 %RH");
    const QString ignored = QStringLiteral("not answering at address 7, 19200 baud; still "
                                           "answering at address 1, 9600 baud: it did not take "
                                           "the change");
    QTest::newRow("takes it") << false << false << false << false << "19200"
                              << "7" << answering << 2;
    QTest::newRow("takes it, polling") << false << false << false << true << "19200"
                                       << "7" << answering << 2;
    QTest::newRow("takes it silently") << false << true << false << false << "19200"
                                       << "7" << answering << 2;
    QTest::newRow("takes it silently, polling") << false << true << false << true << "19200"
                                                << "7" << answering << 2;
    QTest::newRow("ignores it") << true << false << false << false << "9600"
                                << "1" << ignored << 3;
    QTest::newRow("ignores it, polling") << true << false << false << true << "9600"
                                         << "1" << ignored << 3;
    QTest::newRow("silent at both")
        << false << false << true << false << "19200"
        << "7" << QStringLiteral("answering at neither: check the wiring, or Find sensor") << 2;
}

void TestFindWindow::followSensor()
{
    QFETCH(bool, ignores);
    QFETCH(bool, takesSilently);
    QFETCH(bool, silent);
    QFETCH(bool, polling);
    QFETCH(QString, baud);
    QFETCH(QString, address);
    QFETCH(QString, explanation);
    QFETCH(int, reads);

    auto sensor = sensorAtPlace(1, 9600);
    sensor->options().ignoreConfiguration = ignores;
    sensor->options().silentConfiguration = takesSilently;
    f.openPort(sensor->devicePath());
    if (polling) {
        QTest::mouseClick(f.form->Button8, Qt::LeftButton);
        QTRY_COMPARE_WITH_TIMEOUT(f.form->Label1->text(), Success, 3000);
    }
    // Silent, the sensor is followed all the same: it may have taken the change.
    QCOMPARE(configureToSevenAt19200(), takesSilently ? Failure : Success);
    QCOMPARE(sensor->address(), ignores ? 1 : 7);
    sensor->options().noReply = silent;
    sensor->options().temperature = 301; // what the reads find, unlike what polling showed
    QByteArrayList heard;
    connect(sensor.get(), &VirtualSensor::frameReceived, this,
            [&heard](const QByteArray &frame) { heard << frame; });

    QVERIFY(f.form->FollowSensorButton->isEnabled());
    QSignalSpy followed(&f.form->follow(), &SensorFollow::finished);
    const TrafficLog &log = f.form->traffic();
    const qint64 from = log.endSequence();
    const int counted = log.statistics().sent;
    const QString temperature = f.form->Edit5->text();
    QTest::mouseClick(f.form->FollowSensorButton, Qt::LeftButton);
    QVERIFY(followed.wait(5000));
    QCOMPARE(f.form->ComboBox2->currentText(), baud);
    QCOMPARE(f.form->Edit4->text(), address);
    QCOMPARE(f.form->Edit13->text(), address);
    QVERIFY(f.form->TxComm->IsOpen());
    QCOMPARE(QString::number(f.form->TxComm->BaudRate()), baud);
    QCOMPARE(f.form->Label1->toolTip(), explanation);
    QCOMPARE(f.form->Label1->accessibleDescription(), explanation);
    // What it read is in the boxes, as a poll's reading would be.
    QCOMPARE(f.form->Edit5->text(), silent ? temperature : QStringLiteral("30.1"));
    QCOMPARE(f.form->Edit9->text(), silent ? (polling ? "62.5" : "") : QStringLiteral("62.5"));
    QVERIFY(errorBoxes().isEmpty());
    QCOMPARE(f.form->Timer2->Enabled(), polling);
    QVERIFY(f.form->Button2->isEnabled());
    QVERIFY(f.form->FollowSensorButton->isEnabled());
    // Nothing but read requests, as the search sends them.
    for (const QByteArray &frame : std::as_const(heard))
        QCOMPARE(frame.mid(1, 5).toHex(' '), QByteArray("03 00 00 00 02"));
    // Each of its reads is in the traffic view, marked as its own, outside the statistics.
    QCOMPARE(f.form->follow().reads().requestsSent(), reads);
    int requests = 0;
    for (qint64 i = from; i < log.endSequence(); ++i) {
        const TrafficEvent *event = log.bySequence(i);
        QVERIFY(event->kind == TrafficEvent::Kind::PortOpened
                || event->kind == TrafficEvent::Kind::PortClosed
                || (event->bySearch && event->byFollow));
        requests += int(event->kind == TrafficEvent::Kind::Request);
    }
    QCOMPARE(requests, reads);
    QCOMPARE(log.statistics().sent, counted);
    if (polling && !silent) {
        // Polling goes on, where the boxes now say the sensor is.
        f.form->Label1->clear();
        QTRY_COMPARE_WITH_TIMEOUT(f.form->Label1->text(), Success, 3000);
        QCOMPARE(heard.last(), readRequest(std::uint8_t(address.toInt())));
    }
}

void TestFindWindow::followIsReadyOnceTheRequestIsOut()
{
    // A request that went nowhere leaves nothing to follow.
    QVERIFY(!f.form->FollowSensorButton->isEnabled());
    QCOMPARE(configureToSevenAt19200(), Failure); // the port is closed
    QVERIFY(!f.form->FollowSensorButton->isEnabled());

    // On the open port, from the moment it is out, whatever becomes of its answer.
    f.openPort();
    QTest::mouseClick(f.form->Button2, Qt::LeftButton);
    QVERIFY(f.form->FollowSensorButton->isEnabled());
    QCOMPARE(f.awaitBytes(11, 1000ms), configurationRequest(1, 7, 19200));
    QTRY_COMPARE_WITH_TIMEOUT(f.form->Label1->text(), Failure, 2000); // nobody answered
    QVERIFY(f.form->FollowSensorButton->isEnabled());
    QCOMPARE(f.form->follow().newPlace(), (SearchTry {19200, 7}));
    QCOMPARE(f.form->follow().oldPlace(), (SearchTry {9600, 1}));

    // Disabled while a search holds the line; the port put back, it is followed again.
    QTest::mouseClick(f.form->FindSensorButton, Qt::LeftButton);
    QVERIFY(search().isRunning());
    QVERIFY(!f.form->FollowSensorButton->isEnabled());
    QTest::keyClick(f.form.get(), Qt::Key_Escape);
    QVERIFY(f.form->FollowSensorButton->isEnabled());

    // The port configured again: what was sent on it is no longer followed.
    QTest::mouseClick(f.form->Button10, Qt::LeftButton);
    QVERIFY(f.form->TxComm->IsOpen());
    QVERIFY(!f.form->FollowSensorButton->isEnabled());

    // Nor once a search has opened another port.
    QTest::mouseClick(f.form->Button2, Qt::LeftButton);
    QVERIFY(f.form->FollowSensorButton->isEnabled());
    auto sensor = sensorAtPlace(1, 9600);
    f.form->ComboBox1->setEditText(sensor->devicePath());
    QSignalSpy *finished = finishedSpy();
    QTest::mouseClick(f.form->FindSensorButton, Qt::LeftButton);
    QVERIFY(finished->wait(5000));
    QVERIFY(!f.form->FollowSensorButton->isEnabled());

    // Nor once the port is lost.
    f.openPort();
    QTest::mouseClick(f.form->Button2, Qt::LeftButton);
    QVERIFY(f.form->FollowSensorButton->isEnabled());
    f.pty->hangUp();
    QTRY_VERIFY_WITH_TIMEOUT(!f.form->FollowSensorButton->isEnabled(), 3000);
    dismissErrorBoxes();
}

void TestFindWindow::followsTheLatestConfiguration()
{
    // A sensor slow to confirm: a poll sent meanwhile takes its confirmation.
    auto sensor = sensorAtPlace(1, 9600);
    sensor->options().configurationLateBy = 1200ms;
    f.openPort(sensor->devicePath());
    QSignalSpy followed(&f.form->follow(), &SensorFollow::finished);
    const auto configure = [this](const char *from, const char *to) {
        f.form->Edit13->setText(QLatin1String(from));
        f.form->Edit14->setText(QLatin1String(to));
        f.form->ComboBox3->setCurrentText(QStringLiteral("9600"));
        QTest::mouseClick(f.form->Button2, Qt::LeftButton);
    };

    // 1 to 4, confirmed late, with polling off: followed there.
    configure("1", "4");
    QTRY_COMPARE_WITH_TIMEOUT(f.form->Label1->text(), Failure, 2000);
    QTRY_COMPARE_WITH_TIMEOUT(f.form->Label1->text(), Success, 3000); // the late confirmation
    QTest::mouseClick(f.form->FollowSensorButton, Qt::LeftButton);
    QVERIFY(followed.wait(5000));
    QCOMPARE(f.form->Edit4->text(), QStringLiteral("4"));

    // Polling at 4, then 4 to 6 right after a poll's answer: the next poll goes out before
    // the confirmation comes, and takes it.
    QStringList explained; // the status's explanation after each outcome
    connect(&f.form->cycle(), &RequestCycle::requestEnded, this,
            [&] { explained << f.form->Label1->text() + u'|' + f.form->Label1->toolTip(); });
    QTest::mouseClick(f.form->Button8, Qt::LeftButton);
    QTRY_COMPARE_WITH_TIMEOUT(f.form->Label1->text(), Success, 3000);
    configure("4", "6");
    const QString copy = QStringLiteral("Failure！|Failure！ — this is the sensor's copy of the "
                                        "configuration request: it took the change; Follow "
                                        "sensor reaches it at address 6, 9600 baud · ");
    QTRY_VERIFY2_WITH_TIMEOUT(std::any_of(explained.begin(), explained.end(),
                                          [&copy](const QString &e) { return e.startsWith(copy); }),
                              qPrintable(explained.join(u'\n')), 4000);
    QCOMPARE(sensor->address(), 6);

    QTest::mouseClick(f.form->FollowSensorButton, Qt::LeftButton);
    QVERIFY(followed.wait(5000));
    QCOMPARE(f.form->Label1->toolTip(),
             QStringLiteral("answering at address 6, 9600 baud: 25.3 °C · 62.5 %RH"));
    QCOMPARE(f.form->Edit4->text(), QStringLiteral("6"));
    QCOMPARE(f.form->Edit13->text(), QStringLiteral("6"));
    QVERIFY(f.form->Timer2->Enabled()); // polling goes on, there
}

void TestFindWindow::searchLeavesPollingAsItFoundIt_data()
{
    QTest::addColumn<bool>("polling"); // before "Find sensor"
    QTest::addColumn<bool>("answers"); // the sensor at 3/2400; silent, the search is cancelled

    QTest::newRow("polling, found") << true << true;
    QTest::newRow("polling, cancelled") << true << false;
    QTest::newRow("not polling, found") << false << true;
    QTest::newRow("not polling, cancelled") << false << false;
}

void TestFindWindow::searchLeavesPollingAsItFoundIt()
{
    QFETCH(bool, polling);
    QFETCH(bool, answers);
    auto sensor = sensorAtPlace(3, 2400);
    sensor->options().noReply = !answers;
    f.openPort(sensor->devicePath());
    if (polling) {
        QTest::mouseClick(f.form->Button8, Qt::LeftButton);
        QTRY_COMPARE_WITH_TIMEOUT(f.form->Label1->text(), Failure, 3000); // nobody at 1, 9600
    }
    // Every frame the sensor hears from the search's end on, and when; the search's last
    // try, cancelled, may still be on its way for a few milliseconds.
    QElapsedTimer sinceEnd;
    QList<std::pair<qint64, QByteArray>> heard;
    connect(&search(), &SensorSearch::finished, this, [&] { sinceEnd.start(); });
    connect(sensor.get(), &VirtualSensor::frameReceived, this, [&](const QByteArray &frame) {
        if (sinceEnd.isValid() && sinceEnd.elapsed() > 100)
            heard.append({sinceEnd.elapsed(), frame});
    });

    QSignalSpy *finished = finishedSpy();
    QTest::mouseClick(f.form->FindSensorButton, Qt::LeftButton);
    if (answers) {
        QVERIFY(finished->wait(5000));
    } else {
        QTest::qWait(300);
        QTest::keyClick(f.form.get(), Qt::Key_Escape);
        QCOMPARE(finished->size(), 1);
    }
    QCOMPARE(f.form->Timer2->Enabled(), polling);
    if (!polling) {
        QTest::qWait(1500);
        QCOMPARE(heard.size(), 0);
        return;
    }
    // The rhythm from the search's end, at the found place or at the old one.
    QTRY_VERIFY_WITH_TIMEOUT(heard.size() >= 2, 3000);
    const QByteArray request = readRequest(answers ? 3 : 1);
    QCOMPARE(heard[0].second, request);
    QCOMPARE(heard[1].second, request);
    QCOMPARE(f.form->TxComm->BaudRate(), answers ? 2400 : 9600);
    QVERIFY2(heard[0].first >= 950 && heard[0].first <= 1300,
             qPrintable(QString::number(heard[0].first)));
    if (answers)
        QTRY_COMPARE_WITH_TIMEOUT(f.form->Label1->text(), Success, 2000);
}

// A sensor whose answers come in three pieces 16 ms apart, as a USB adapter hands them over:
// Follow sensor reads it where it went, one answer a read.
void TestFindWindow::followTakesAnAdaptersPieces()
{
    auto sensor = sensorAtPlace(1, 9600);
    sensor->options().pieces = 3;
    sensor->options().pieceGap = 16ms;
    f.openPort(sensor->devicePath());
    QCOMPARE(configureToSevenAt19200(), Success);
    QCOMPARE(sensor->address(), 7);
    int requests = 0;
    connect(sensor.get(), &VirtualSensor::frameReceived, this, [&requests] { ++requests; });

    QSignalSpy followed(&f.form->follow(), &SensorFollow::finished);
    QTest::mouseClick(f.form->FollowSensorButton, Qt::LeftButton);
    QVERIFY(followed.wait(5000));
    const auto outcome = followed.first().first().value<FollowOutcome>();
    QCOMPARE(outcome.where, FollowOutcome::Where::NewPlace);
    QVERIFY(outcome.hit.has_value());
    QCOMPARE(outcome.hit->verdict.check, ReplyCheck::Valid);
    QCOMPARE(outcome.hit->reply, readingReply(7, {253, 625}));
    QCOMPARE(requests, 2); // the read, and the second that confirms it
    QCOMPARE(f.form->Label1->toolTip(),
             QStringLiteral("answering at address 7, 19200 baud: 25.3 °C · 62.5 %RH"));
}

// Supplies main() with an application object and runs the slots above. The .moc include after it
// is needed because the class with Q_OBJECT is declared in a .cpp file; without it the build fails
// at linking.
QTEST_MAIN(TestFindWindow)
#include "tst_find_window.moc"
