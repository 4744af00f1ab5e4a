// SPDX-License-Identifier: MIT
// The request cycle on its own, over a pseudo-terminal, with its intervals cut to a fifth so
// that its rules run in seconds. The window's wiring at the real intervals is tst_window's.
#include "comm/RequestCycle.h"
#include "platform/Exceptions.h"
#include "platform/TComm.h"
#include "platform/TTimer.h"
#include "protocol/Crc.h"
#include "support/Expect.h"
#include "support/Fixtures.h"
#include "support/PseudoTerminal.h"

#include <QElapsedTimer>
#include <QSignalSpy>
#include <QtTest>

#include <memory>

using namespace thsensor;
using namespace std::chrono_literals;

namespace {

constexpr auto ReplyTimeout = 100ms;
constexpr auto PollInterval = 200ms;

const QByteArray Configure1To2 = QByteArray::fromHex("0106000000010202 06 A614");

// A cycle over a pseudo-terminal, its ticks bound as a window binds them: an error raised by
// a tick is kept, as the window would show it.
struct Cycle
{
    Cycle()
    {
        comm.CommName = pty.slavePath();
        comm.ReadIntervalTimeout = 10ms;
        QObject::connect(cycle.PollTimer(), &TTimer::OnTimer, &cycle, [this] {
            try {
                cycle.poll(address);
            } catch (const Exception &error) {
                errors << error.Message();
            }
        });
        QObject::connect(cycle.ReplyTimer(), &TTimer::OnTimer, &cycle,
                         [this] { cycle.replyTimedOut(); });
        QObject::connect(&comm, &TComm::OnReceiveData, &cycle,
                         [this](QObject *, const std::uint8_t *buffer, std::uint16_t length) {
                             cycle.takeBurst(QByteArrayView(buffer, length));
                         });
        QObject::connect(&cycle, &RequestCycle::statusChanged, &cycle,
                         [this](const QString &s) { status = s; });
        QObject::connect(&cycle, &RequestCycle::readingChanged, &cycle,
                         [this](const QString &t, const QString &h) { reading = t + " " + h; });
    }

    void open() { comm.OpenPort(); }
    QByteArray await(int count, std::chrono::milliseconds timeout = 1000ms)
    {
        return pty.awaitBytes(count, timeout);
    }
    // The explanation with the round trip's figure, which varies, taken out.
    QString explanation() const
    {
        static const QRegularExpression ms(QStringLiteral("round trip \\d+ ms"));
        return cycle.StatusExplanation().replace(ms, QStringLiteral("round trip N ms"));
    }

    PseudoTerminal pty;
    TComm comm;
    RequestCycle cycle {comm, ReplyTimeout, PollInterval};
    QString address = QStringLiteral("1");
    QString status = QStringLiteral("untouched");
    QString reading;
    QStringList errors;
};

} // namespace

class TestCycle : public QObject
{
    Q_OBJECT

private slots:
    void init();

    void pollsInRhythm();
    void replies_data();
    void replies();
    void noReplyFailsAtTheDeadline();
    void lateReplyFailsThenSucceeds();
    void splitReplyIsAFailure();
    void echoOfTheRequestAloneIsPassedOver();
    void bytesBeforeAnyRequestChangeNothing();
    void stopWhileWaitingGivesNoFailure();
    void closedPortSendsNowhere();
    void badAddressSendsNothing();
    void countsOverARun();

    void configurationAnswers_data();
    void configurationAnswers();
    void configureWhileAReadIsAwaited();
    void configureWhilePolling();

private:
    std::unique_ptr<Cycle> c;
};

void TestCycle::init()
{
    QLocale::setDefault(QLocale::c());
    c = std::make_unique<Cycle>();
    QVERIFY(c->pty.isValid());
}

void TestCycle::pollsInRhythm()
{
    c->open();
    QCOMPARE(c->cycle.StatusExplanation(), QStringLiteral("No request sent yet"));
    QElapsedTimer clock;
    clock.start();
    c->cycle.startPolling();
    QCOMPARE(c->await(8).toHex(' '), ReadRequest1.toHex(' '));
    const qint64 first = clock.elapsed();
    QVERIFY2(first >= PollInterval.count() - 10, qPrintable(QString::number(first)));
    QCOMPARE(c->status, QString());
    QCOMPARE(int(c->cycle.LastFunctionCode()), 3);
    QVERIFY(c->cycle.ReplyTimer()->Enabled());
    QCOMPARE(c->cycle.StatusExplanation(),
             QStringLiteral("Waiting for the reply · 0 of 1 request failed"));

    c->pty.write(Reply253_625);
    QTRY_COMPARE(c->status, Success);
    QCOMPARE(c->reading, QStringLiteral("25.3 62.5"));
    QVERIFY(!c->cycle.ReplyTimer()->Enabled());
    QCOMPARE(c->explanation(),
             QStringLiteral("Success! — round trip N ms · 0 of 1 request failed"));

    // The next request one interval after the first, whatever the reply took.
    QCOMPARE(c->await(8).toHex(' '), ReadRequest1.toHex(' '));
    const qint64 second = clock.elapsed() - first;
    QVERIFY2(second >= PollInterval.count() - 10 && second <= PollInterval.count() + 100,
             qPrintable(QString::number(second)));
}

void TestCycle::replies_data()
{
    QTest::addColumn<QByteArray>("reply");
    QTest::addColumn<QString>("explanation");
    QTest::addColumn<QString>("reading");

    QByteArray badCrc = Reply253_625;
    badCrc[8] = char(0x00);
    const QString ok = QStringLiteral("Success! — round trip N ms · 0 of 1 request failed");
    const QString failed = QStringLiteral("Failure！ — %1 · 1 of 1 request failed");
    QTest::newRow("reading") << Reply253_625 << ok << "25.3 62.5";
    QTest::newRow("reading after an RS485 echo, one burst")
        << ReadRequest1 + Reply253_625 << ok << "25.3 62.5";
    QTest::newRow("reading with a byte more") << Reply253_625 + '\x00' << ok << "25.3 62.5";
    QTest::newRow("exception 2") << QByteArray::fromHex(
        "018302C0F1") << failed.arg("the sensor refused it: exception 2, illegal data address")
                                 << "";
    QTest::newRow("exception 4") << WithCrc(QByteArray::fromHex("018304"))
                                 << failed.arg("the sensor refused it: exception 4, device failure")
                                 << "";
    QTest::newRow("bad CRC") << badCrc << failed.arg("wrong CRC: received AA 00, computed AA 87")
                             << "";
    QTest::newRow("reading from address 2") << WithCrc(QByteArray::fromHex("02030400FD0271"))
                                            << failed.arg("another address answered: 2") << "";
    QTest::newRow("cut short") << QByteArray::fromHex("0103 04 FFFF 0005")
                               << failed.arg("a reply too short: 7 bytes") << "";
    QTest::newRow("a configuration frame")
        << Configure1To2 << failed.arg("not the function asked: function 06") << "";
}

void TestCycle::replies()
{
    QFETCH(QByteArray, reply);
    QFETCH(QString, explanation);
    QFETCH(QString, reading);
    c->open();
    c->cycle.poll("1");
    QCOMPARE(c->await(8).size(), 8);
    c->pty.write(reply);
    QTRY_VERIFY(!c->status.isEmpty());
    QCOMPARE(c->status, reading.isEmpty() ? Failure : Success);
    QCOMPARE(c->explanation(), explanation);
    QCOMPARE(c->reading, reading);
    QVERIFY(!c->cycle.ReplyTimer()->Enabled()); // no timeout follows the burst
}

void TestCycle::noReplyFailsAtTheDeadline()
{
    c->open();
    QElapsedTimer clock;
    c->cycle.poll("1");
    clock.start();
    QTRY_COMPARE(c->status, Failure);
    QVERIFY2(clock.elapsed() >= ReplyTimeout.count() - 5,
             qPrintable(QString::number(clock.elapsed())));
    QCOMPARE(c->explanation(),
             QStringLiteral("Failure！ — no reply within 100 ms · 1 of 1 request failed"));
}

void TestCycle::lateReplyFailsThenSucceeds()
{
    c->open();
    c->cycle.poll("1");
    QCOMPARE(c->await(8).size(), 8);
    QTRY_COMPARE(c->status, Failure);
    QCOMPARE(c->reading, QString());
    // A reply that still comes is taken, with no poll after it to clear the status.
    c->pty.write(Reply253_625);
    QTRY_COMPARE(c->status, Success);
    QCOMPARE(c->reading, QStringLiteral("25.3 62.5"));
    QCOMPARE(c->explanation(),
             QStringLiteral("Success! — round trip N ms · 0 of 1 request failed"));
}

void TestCycle::splitReplyIsAFailure()
{
    c->open();
    QSignalSpy statuses(&c->cycle, &RequestCycle::statusChanged);
    c->cycle.poll("1");
    QCOMPARE(c->await(8).size(), 8);
    c->pty.write(Reply253_625.left(4));
    QTRY_COMPARE(c->status, Failure); // the first half closed as a burst of its own
    c->pty.write(Reply253_625.mid(4));
    QTRY_COMPARE(statuses.count(), 3); // cleared, then a failure for each half
    QCOMPARE(c->status, Failure);
    QCOMPARE(c->reading, QString());
    QCOMPARE(c->explanation(),
             QStringLiteral("Failure！ — a reply too short: 5 bytes · 1 of 1 request failed"));
}

void TestCycle::echoOfTheRequestAloneIsPassedOver()
{
    c->open();
    QSignalSpy bursts(&c->comm, &TComm::OnReceiveData);
    c->cycle.poll("1");
    QCOMPARE(c->await(8).size(), 8);
    c->pty.write(ReadRequest1); // the adapter hears itself; the sensor is slow
    QTRY_COMPARE(bursts.count(), 1);
    QCOMPARE(c->status, QString());
    QVERIFY(c->cycle.ReplyTimer()->Enabled()); // the wait for the answer goes on
    c->pty.write(Reply253_625);
    QTRY_COMPARE(c->status, Success);
    QCOMPARE(c->reading, QStringLiteral("25.3 62.5"));
}

void TestCycle::bytesBeforeAnyRequestChangeNothing()
{
    c->open();
    QSignalSpy bursts(&c->comm, &TComm::OnReceiveData);
    c->pty.write(Reply253_625);
    QTRY_COMPARE(bursts.count(), 1);
    QCOMPARE(c->status, QStringLiteral("untouched"));
    QCOMPARE(c->reading, QString());
    QCOMPARE(c->cycle.RequestsSent(), 0);
}

void TestCycle::stopWhileWaitingGivesNoFailure()
{
    c->open();
    c->cycle.startPolling();
    QCOMPARE(c->await(8).size(), 8);
    c->cycle.stopPolling();
    QVERIFY(!c->cycle.ReplyTimer()->Enabled());
    QVERIFY(!c->cycle.PollTimer()->Enabled());
    // Neither a failure nor a request comes over several intervals.
    QCOMPARE(c->await(1, 3 * PollInterval), QByteArray());
    QCOMPARE(c->status, QString());
    QCOMPARE(c->cycle.RequestsFailed(), 0);
    // A reply that still comes is taken.
    c->pty.write(Reply253_625);
    QTRY_COMPARE(c->status, Success);
}

void TestCycle::closedPortSendsNowhere()
{
    c->cycle.poll("1");
    QCOMPARE(c->status, QString());
    QTRY_COMPARE(c->status, Failure);
    QCOMPARE(c->explanation(),
             QStringLiteral("Failure！ — the request went nowhere: the port "
                            "is closed · 1 of 1 request failed"));
    QCOMPARE(c->pty.read(1, 0ms), QByteArray());
}

void TestCycle::badAddressSendsNothing()
{
    c->open();
    c->address = QStringLiteral("abc");
    c->cycle.startPolling();
    QTRY_COMPARE(c->errors.size(), 2); // polling goes on, failing at each tick
    QCOMPARE(c->errors.first(), QStringLiteral("'abc' is not a valid integer value"));
    QCOMPARE(c->pty.read(1, 0ms), QByteArray());
    QCOMPARE(int(c->cycle.LastFunctionCode()), 0);
    QCOMPARE(c->cycle.RequestsSent(), 0);
    QCOMPARE(c->status, QStringLiteral("untouched"));
    if (!expectError<EConvertError>([&] { c->cycle.poll("256"); },
                                    "'256' is not a valid address (0 to 255)"))
        return;
}

void TestCycle::countsOverARun()
{
    c->open();
    c->cycle.startPolling();
    for (const bool answer : {true, false, true}) {
        QCOMPARE(c->await(8).size(), 8);
        if (answer)
            c->pty.write(Reply253_625);
        QTRY_VERIFY(!c->status.isEmpty());
    }
    c->cycle.stopPolling();
    QCOMPARE(c->explanation(),
             QStringLiteral("Success! — round trip N ms · 1 of 3 requests failed"));
}

void TestCycle::configurationAnswers_data()
{
    QTest::addColumn<QByteArray>("answer");
    QTest::addColumn<QString>("status");

    QByteArray badCrc = Configure1To2;
    badCrc[10] = char(0x00);
    QTest::newRow("the frame sent back") << Configure1To2 << Success;
    QTest::newRow("answered from the new address")
        << WithCrc(QByteArray::fromHex("020600000001020206")) << Success;
    QTest::newRow("an adapter's echo, then the answer, one burst")
        << Configure1To2 + Configure1To2 << Success;
    QTest::newRow("one stray byte") << QByteArray(1, '\x00') << Failure;
    QTest::newRow("exception reply") << WithCrc(QByteArray::fromHex("018601")) << Failure;
    QTest::newRow("an adapter's echo, then an exception reply")
        << Configure1To2 + WithCrc(QByteArray::fromHex("018603")) << Failure;
    QTest::newRow("bad CRC") << badCrc << Failure;
    QTest::newRow("from another address")
        << WithCrc(QByteArray::fromHex("030600000001020206")) << Failure;
    QTest::newRow("a reading") << Reply253_625 << Failure;
    QTest::newRow("text") << QByteArray("any answer at all") << Failure;
}

void TestCycle::configurationAnswers()
{
    QFETCH(QByteArray, answer);
    QFETCH(QString, status);
    c->open();
    c->cycle.configureSensor("1", "2", "9600");
    QCOMPARE(c->await(11).toHex(' '), Configure1To2.toHex(' '));
    QCOMPARE(int(c->cycle.LastFunctionCode()), 6);
    QCOMPARE(c->status, QString());
    c->pty.write(answer);
    QTRY_VERIFY(!c->status.isEmpty());
    QCOMPARE(c->status, status);
    QVERIFY(!c->cycle.ReplyTimer()->Enabled());
    QCOMPARE(c->reading, QString());
}

void TestCycle::configureWhileAReadIsAwaited()
{
    c->open();
    QElapsedTimer clock;
    c->cycle.poll("1");
    clock.start();
    QCOMPARE(c->await(8).size(), 8);
    c->cycle.configureSensor("1", "1", "9600");
    QCOMPARE(c->await(11).toHex(' '), QByteArray::fromHex("0106000000010201 06 A6E4").toHex(' '));
    QCOMPARE(int(c->cycle.LastFunctionCode()), 6);
    // The poll's deadline holds: "Failure！" a timeout after the read request.
    QTRY_COMPARE(c->status, Failure);
    QVERIFY2(clock.elapsed() < ReplyTimeout.count() + 100,
             qPrintable(QString::number(clock.elapsed())));
    // The configuration's answer still counts when it comes late; it is no reading.
    c->pty.write(QByteArray::fromHex("0106000000010201 06 A6E4"));
    QTRY_COMPARE(c->status, Success);
    QCOMPARE(c->reading, QString());
}

void TestCycle::configureWhilePolling()
{
    c->open();
    c->cycle.startPolling();
    QCOMPARE(c->await(8).size(), 8);
    c->pty.write(Reply253_625);
    QTRY_COMPARE(c->status, Success);
    c->cycle.configureSensor("1", "1", "9600");
    QCOMPARE(c->await(11).size(), 11);
    QCOMPARE(int(c->cycle.LastFunctionCode()), 6);
    // The next tick makes it a read again, so a late configuration answer is judged a reading.
    QCOMPARE(c->await(8).toHex(' '), ReadRequest1.toHex(' '));
    QCOMPARE(int(c->cycle.LastFunctionCode()), 3);
    c->pty.write(QByteArray::fromHex("0106000000010201 06 A6E4"));
    QTRY_COMPARE(c->status, Failure);
    QCOMPARE(c->reading, QStringLiteral("25.3 62.5"));
}

QTEST_GUILESS_MAIN(TestCycle)
#include "tst_cycle.moc"
