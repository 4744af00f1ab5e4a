// SPDX-License-Identifier: MIT
// The request cycle on its own, over a pseudo-terminal, with its intervals cut to a fifth so
// that its rules run in seconds. The window's wiring at the real intervals is tst_window's.
#include "VirtualSensor.h"
#include "comm/RequestCycle.h"
#include "platform/core/Exceptions.h"
#include "platform/core/TTimer.h"
#include "platform/serial/TComm.h"
#include "protocol/Crc.h"
#include "protocol/FunctionCodes.h"
#include "support/Expect.h"
#include "support/Fixtures.h"
#include "support/PseudoTerminal.h"
#include "support/SensorOptions.h"

#include <QElapsedTimer>
#include <QSignalSpy>
#include <QtTest>

#include <memory>

using namespace thsensor;
using namespace std::chrono_literals;

namespace {

constexpr auto ReplyTimeout = 100ms;
constexpr auto PollInterval = 200ms;

const QByteArray Configure1To2 = configurationRequest(1, 2, 9600);
const QByteArray Configure1To1 = configurationRequest(1, 1, 9600);

// A cycle over a pseudo-terminal (or the device named), its ticks bound as a window binds them:
// an error raised by a tick is kept, as the window would show it; every outcome is kept too.
// Short intervals by default; a real sensor's tests take the program's own.
struct Cycle
{
    explicit Cycle(const QString &device = {},
                   std::chrono::milliseconds replyTimeout = ReplyTimeout,
                   std::chrono::milliseconds pollInterval = PollInterval,
                   std::chrono::milliseconds readInterval = 10ms)
        : replyTimer(replyTimeout)
        , pollTimer(pollInterval)
    {
        comm.CommName = device.isEmpty() ? pty.slavePath() : device;
        comm.ReadIntervalTimeout = readInterval;
        QObject::connect(&pollTimer, &TTimer::OnTimer, &cycle, [this] {
            try {
                cycle.poll(address);
            } catch (const Exception &error) {
                errors << error.Message();
            }
        });
        QObject::connect(&replyTimer, &TTimer::OnTimer, &cycle, [this] { cycle.replyTimedOut(); });
        QObject::connect(&comm, &TComm::OnReceiveData, &cycle,
                         [this](QObject *, const std::uint8_t *buffer, std::uint16_t length) {
                             cycle.takeBurst(QByteArrayView(buffer, length), comm.burstEndNs());
                         });
        QObject::connect(&cycle, &RequestCycle::requestSent, &cycle,
                         [this](int, RequestKind, const QByteArray &request) { sent << request; });
        QObject::connect(&cycle, &RequestCycle::requestEnded, &cycle,
                         [this](const RequestOutcome &outcome) { outcomes << outcome; });
    }

    void open() { comm.OpenPort(); }
    QByteArray await(int count, std::chrono::milliseconds timeout = 1000ms)
    {
        return pty.awaitBytes(count, timeout);
    }
    const RequestOutcome &last() const { return outcomes.last(); }

    PseudoTerminal pty;
    TComm comm;
    TTimer replyTimer;
    TTimer pollTimer;
    RequestCycle cycle {comm, replyTimer, pollTimer};
    QString address = QStringLiteral("1");
    QList<QByteArray> sent;
    QList<RequestOutcome> outcomes;
    QStringList errors;
};

std::optional<Reading> reading(std::int32_t temperature, std::int32_t humidity)
{
    Reading r;
    r.tenths[Temperature] = temperature;
    r.tenths[Humidity] = humidity;
    return r;
}

} // namespace

Q_DECLARE_METATYPE(thsensor::Ending)
Q_DECLARE_METATYPE(thsensor::ReplyCheck)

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
    void roundTripIsTheSensors_data();
    void roundTripIsTheSensors();
    void floodIsCalledAFlood();
    void splitReplyIsAFailure();
    void echoOfTheRequestAloneIsPassedOver();
    void bytesBeforeAnyRequestChangeNothing();
    void stopWhileWaitingEndsWithNoVerdict();
    void closedPortSendsNowhere();
    void portLostWhileWaiting();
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
    c = std::make_unique<Cycle>();
    QVERIFY(c->pty.isValid());
}

void TestCycle::pollsInRhythm()
{
    c->open();
    QElapsedTimer clock;
    clock.start();
    c->cycle.startPolling();
    QCOMPARE(c->await(8).toHex(' '), ReadRequest1.toHex(' '));
    const qint64 first = clock.elapsed();
    QVERIFY2(first >= PollInterval.count() - 10, qPrintable(QString::number(first)));
    QCOMPARE(c->sent, QList<QByteArray> {ReadRequest1});
    QVERIFY(c->outcomes.isEmpty());
    QCOMPARE(int(c->cycle.LastFunctionCode()), 3);
    QVERIFY(c->cycle.isWaiting());

    c->pty.write(Reply253_625);
    QTRY_COMPARE(c->outcomes.size(), 1);
    QCOMPARE(c->last().kind, RequestKind::Read);
    QCOMPARE(c->last().ending, Ending::Answered);
    QCOMPARE(c->last().request, ReadRequest1);
    QCOMPARE(c->last().burst, Reply253_625);
    QCOMPARE(c->last().reading(), reading(253, 625));
    QVERIFY(c->last().roundTrip >= 0ms && c->last().roundTrip < ReplyTimeout);
    QCOMPARE(c->last().sent, 1);
    QCOMPARE(c->last().failed, 0);
    QVERIFY(!c->replyTimer.Enabled());

    // The next request one interval after the first, whatever the reply took.
    QCOMPARE(c->await(8).toHex(' '), ReadRequest1.toHex(' '));
    const qint64 second = clock.elapsed() - first;
    QVERIFY2(second >= PollInterval.count() - 10 && second <= PollInterval.count() + 100,
             qPrintable(QString::number(second)));
}

void TestCycle::replies_data()
{
    QTest::addColumn<QByteArray>("reply");
    QTest::addColumn<Ending>("ending");
    QTest::addColumn<ReplyCheck>("check");
    QTest::addColumn<QString>("why");
    QTest::addColumn<std::optional<Reading>>("reading");

    const std::optional<Reading> none;
    const std::optional<Reading> r = reading(253, 625);
    QTest::newRow("reading") << Reply253_625 << Ending::Answered << ReplyCheck::Valid << "answered"
                             << r;
    QTest::newRow("reading after an RS485 echo, one burst")
        << ReadRequest1 + Reply253_625 << Ending::Answered << ReplyCheck::Valid << "answered" << r;
    QTest::newRow("reading with three bytes more")
        << Reply253_625 + QByteArray(3, '\0') << Ending::Answered << ReplyCheck::Valid
        << "answered, and 3 bytes more" << r;
    QTest::newRow("below zero") << readingReply(1, {-1, 0}) << Ending::Answered << ReplyCheck::Valid
                                << "answered" << reading(-1, 0);
    QTest::newRow("exception 2") << exceptionReply(1, ReadHoldingRegisters, 2) << Ending::Rejected
                                 << ReplyCheck::ExceptionReply
                                 << "refused: exception 2, illegal data address" << none;
    QTest::newRow("exception 4") << exceptionReply(1, ReadHoldingRegisters, 4) << Ending::Rejected
                                 << ReplyCheck::ExceptionReply
                                 << "refused: exception 4, device failure" << none;
    QTest::newRow("bad CRC") << withBadCrc(Reply253_625) << Ending::Rejected << ReplyCheck::BadCrc
                             << "wrong CRC: received AA DD, computed AA 87" << none;
    QTest::newRow("reading from address 2")
        << readingReply(2, {253, 625}) << Ending::Rejected << ReplyCheck::WrongAddress
        << "another address answered: 2" << none;
    QTest::newRow("cut short") << Reply253_625.left(7) << Ending::Rejected << ReplyCheck::TooShort
                               << "a reply too short: 7 bytes" << none;
    QTest::newRow("a configuration frame")
        << Configure1To2 << Ending::Rejected << ReplyCheck::WrongFunction
        << "not the function asked: function 06" << none;
}

void TestCycle::replies()
{
    QFETCH(QByteArray, reply);
    QFETCH(Ending, ending);
    QFETCH(ReplyCheck, check);
    QFETCH(QString, why);
    QFETCH(std::optional<Reading>, reading);
    c->open();
    c->cycle.poll("1");
    QCOMPARE(c->await(8).size(), 8);
    c->pty.write(reply);
    QTRY_COMPARE(c->outcomes.size(), 1);
    QCOMPARE(c->last().ending, ending);
    QCOMPARE(replyCheckName(c->last().verdict.check), replyCheckName(check));
    QCOMPARE(describeVerdict(c->last().verdict), why);
    QCOMPARE(c->last().reading(), reading);
    QCOMPARE(c->last().burst, reply);
    QCOMPARE(c->last().failed, ending == Ending::Answered ? 0 : 1);
    QVERIFY(!c->replyTimer.Enabled()); // no timeout follows the burst
}

void TestCycle::noReplyFailsAtTheDeadline()
{
    c->open();
    QElapsedTimer clock;
    c->cycle.poll("1");
    clock.start();
    QTRY_COMPARE(c->outcomes.size(), 1);
    QVERIFY2(clock.elapsed() >= ReplyTimeout.count() - 5,
             qPrintable(QString::number(clock.elapsed())));
    QCOMPARE(c->last().ending, Ending::NoReply);
    QCOMPARE(c->last().replyTimeout, ReplyTimeout);
    QCOMPARE(describeEnding(c->last()), QStringLiteral("no reply within 100 ms"));
    QCOMPARE(c->last().failed, 1);
    QVERIFY(c->last().burst.isEmpty());
}

void TestCycle::lateReplyFailsThenSucceeds()
{
    c->open();
    c->cycle.poll("1");
    QCOMPARE(c->await(8).size(), 8);
    QTRY_COMPARE(c->outcomes.size(), 1);
    QCOMPARE(c->last().ending, Ending::NoReply);
    QCOMPARE(c->last().failed, 1);
    // A reply that still comes is taken, and the request no longer counts as failed.
    c->pty.write(Reply253_625);
    QTRY_COMPARE(c->outcomes.size(), 2);
    QCOMPARE(c->last().ending, Ending::Answered);
    QCOMPARE(c->last().reading(), reading(253, 625));
    // Written after the timeout; the round trip starts at the request's end on the line, its
    // 8 bytes' 8.3 ms at 9600 baud after the write.
    QVERIFY2(c->last().roundTrip + 9ms >= ReplyTimeout,
             qPrintable(QString::number(c->last().roundTrip.count())));
    QCOMPARE(c->last().sent, 1);
    QCOMPARE(c->last().failed, 0);
    // Both outcomes are the one request's; the second came after its wait.
    QCOMPARE(c->outcomes[0].sequence, 1);
    QCOMPARE(c->outcomes[1].sequence, 1);
    QVERIFY(!c->outcomes[0].late);
    QVERIFY(c->last().late);
    // The next request is another.
    c->cycle.poll("1");
    QCOMPARE(c->await(8).size(), 8);
    QTRY_COMPARE(c->outcomes.size(), 3);
    QCOMPARE(c->last().sequence, 2);
    QVERIFY(!c->last().late);
}

void TestCycle::roundTripIsTheSensors_data()
{
    QTest::addColumn<int>("delayMs");
    QTest::newRow("10 ms") << 10;
    QTest::newRow("50 ms") << 50;
    QTest::newRow("300 ms: after the reply timer") << 300;
}

void TestCycle::roundTripIsTheSensors()
{
    // At the real intervals: the burst closes 200 ms after its last byte, which is no part of
    // the round trip.
    QFETCH(int, delayMs);
    VirtualSensor::Options o = sensorAt(1, 9600);
    o.turnaround = std::chrono::milliseconds(delayMs);
    VirtualSensor sensor(o);
    QVERIFY(sensor.isValid());
    QSignalSpy heard(&sensor, &VirtualSensor::frameReceived);
    QSignalSpy answered(&sensor, &VirtualSensor::replySent);
    Cycle f(sensor.devicePath(), RequestCycle::ReplyTimeout, RequestCycle::PollInterval,
            TComm().ReadIntervalTimeout);
    const QList<RequestOutcome> &outcomes = f.outcomes;
    f.open();
    f.cycle.poll("1");
    QTRY_VERIFY_WITH_TIMEOUT(!outcomes.isEmpty() && outcomes.last().succeeded(), 3000);
    QCOMPARE(heard.size(), 1);
    QCOMPARE(answered.size(), 1);
    // The sensor's delay as it kept it (a loaded machine wakes its timer late), the few ms it
    // takes to tell the request's end, and the reply's nine bytes on the wire (9.4 ms at
    // 9600 baud).
    const qint64 sensorMs
        = (answered[0][1].toLongLong() - heard[0][1].toLongLong()) / 1'000'000;
    const qint64 ms = outcomes.last().roundTrip.count();
    QVERIFY2(ms >= delayMs && ms <= sensorMs + 10 + 15,
             qPrintable(QStringLiteral("%1 ms for a delay of %2 ms, %3 ms as the sensor kept it")
                            .arg(ms)
                            .arg(delayMs)
                            .arg(sensorMs)));
    QVERIFY(describeEnding(outcomes.last()).startsWith(QStringLiteral("round trip %1 ms").arg(ms)));
    // Past the reply timer, the reply was whole but its burst still closing: a silence on the
    // line, not a flood.
    if (outcomes.size() > 1)
        QCOMPARE(describeEnding(outcomes.first()), QStringLiteral("no reply within 500 ms"));
}

void TestCycle::floodIsCalledAFlood()
{
    // Bytes at line speed all the time: no silence closes a burst before the reply timer.
    VirtualSensor::Options o = sensorAt(1, 9600);
    o.flood = true;
    o.noReply = true;
    VirtualSensor sensor(o);
    QVERIFY(sensor.isValid());
    Cycle f(sensor.devicePath(), RequestCycle::ReplyTimeout, RequestCycle::PollInterval,
            TComm().ReadIntervalTimeout);
    QSignalSpy ended(&f.cycle, &RequestCycle::requestEnded);
    f.open();
    f.cycle.poll("1");
    QVERIFY(ended.wait(2000));
    const auto outcome = ended.first().first().value<RequestOutcome>();
    QCOMPARE(outcome.ending, Ending::NoReply);
    QCOMPARE(outcome.verdict.check, ReplyCheck::TooShort); // no burst was judged
    // About 480 bytes come in 500 ms at 9600 baud; a loaded machine reads fewer in time.
    QVERIFY2(outcome.bytesMeanwhile > 100, qPrintable(QString::number(outcome.bytesMeanwhile)));
    QCOMPARE(describeEnding(outcome),
             QStringLiteral("the line never fell silent: %1 bytes came within 500 ms, and no "
                            "pause closed a reply")
                 .arg(outcome.bytesMeanwhile));
    // A quiet line is still "no reply".
    RequestOutcome quiet = outcome;
    quiet.bytesMeanwhile = 0;
    QCOMPARE(describeEnding(quiet), QStringLiteral("no reply within 500 ms"));
}

void TestCycle::splitReplyIsAFailure()
{
    c->open();
    c->cycle.poll("1");
    QCOMPARE(c->await(8).size(), 8);
    c->pty.write(Reply253_625.left(4));
    QTRY_COMPARE(c->outcomes.size(), 1); // the first half closed as a burst of its own
    c->pty.write(Reply253_625.mid(4));
    QTRY_COMPARE(c->outcomes.size(), 2); // a failure for each half, counted once
    for (const RequestOutcome &outcome : std::as_const(c->outcomes)) {
        QCOMPARE(outcome.ending, Ending::Rejected);
        QCOMPARE(replyCheckName(outcome.verdict.check), replyCheckName(ReplyCheck::TooShort));
        QCOMPARE(outcome.failed, 1);
    }
    QCOMPARE(c->outcomes[0].verdict.length, 4);
    QCOMPARE(c->outcomes[1].verdict.length, 5);
    QVERIFY(!c->outcomes[0].late);
    QVERIFY(c->outcomes[1].late);
}

void TestCycle::echoOfTheRequestAloneIsPassedOver()
{
    c->open();
    QSignalSpy bursts(&c->comm, &TComm::OnReceiveData);
    c->cycle.poll("1");
    QCOMPARE(c->await(8).size(), 8);
    c->pty.write(ReadRequest1); // the adapter hears itself; the sensor is slow
    QTRY_COMPARE(bursts.count(), 1);
    QVERIFY(c->outcomes.isEmpty());
    QVERIFY(c->replyTimer.Enabled()); // the wait for the answer goes on
    c->pty.write(Reply253_625);
    QTRY_COMPARE(c->outcomes.size(), 1);
    QCOMPARE(c->last().ending, Ending::Answered);
    QCOMPARE(c->last().reading(), reading(253, 625));
}

void TestCycle::bytesBeforeAnyRequestChangeNothing()
{
    c->open();
    QSignalSpy bursts(&c->comm, &TComm::OnReceiveData);
    c->pty.write(Reply253_625);
    QTRY_COMPARE(bursts.count(), 1);
    QVERIFY(c->outcomes.isEmpty());
    QCOMPARE(c->cycle.requestsSent(), 0);
}

void TestCycle::stopWhileWaitingEndsWithNoVerdict()
{
    c->open();
    c->cycle.startPolling();
    QCOMPARE(c->await(8).size(), 8);
    c->cycle.stopPolling();
    QVERIFY(!c->replyTimer.Enabled());
    QVERIFY(!c->pollTimer.Enabled());
    QCOMPARE(c->outcomes.size(), 1);
    QCOMPARE(c->last().ending, Ending::Stopped);
    QCOMPARE(describeEnding(c->last()), QStringLiteral("stopped before the reply"));
    QCOMPARE(c->last().failed, 0);
    // Neither a failure nor a request comes over several intervals.
    QCOMPARE(c->await(1, 3 * PollInterval), QByteArray());
    QCOMPARE(c->outcomes.size(), 1);
    // A reply that still comes is taken.
    c->pty.write(Reply253_625);
    QTRY_COMPARE(c->outcomes.size(), 2);
    QCOMPARE(c->last().ending, Ending::Answered);
    // Stopping when nothing is awaited ends nothing.
    c->cycle.stopPolling();
    QCOMPARE(c->outcomes.size(), 2);
}

void TestCycle::closedPortSendsNowhere()
{
    c->cycle.poll("1");
    QVERIFY(c->outcomes.isEmpty());
    QTRY_COMPARE(c->outcomes.size(), 1);
    QCOMPARE(c->last().ending, Ending::WentNowhere);
    QCOMPARE(describeEnding(c->last()),
             QStringLiteral("the request went nowhere: the port is closed"));
    QCOMPARE(c->last().failed, 1);
    QCOMPARE(c->pty.read(1, 0ms), QByteArray());
}

void TestCycle::portLostWhileWaiting()
{
    c->open();
    QElapsedTimer clock;
    c->cycle.poll("1");
    clock.start();
    QCOMPARE(c->await(8).size(), 8);
    QSignalSpy lost(&c->comm, &TComm::OnPortLost);
    c->pty.hangUp();
    QVERIFY(lost.wait(2000));
    // The reply timer still ends the wait at its time, and says what happened.
    QTRY_COMPARE(c->outcomes.size(), 1);
    QCOMPARE(c->last().ending, Ending::PortLost);
    QCOMPARE(describeEnding(c->last()), QStringLiteral("the port was lost before the reply"));
    QVERIFY2(clock.elapsed() >= ReplyTimeout.count() - 5,
             qPrintable(QString::number(clock.elapsed())));
    QCOMPARE(c->last().failed, 1);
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
    QCOMPARE(c->cycle.requestsSent(), 0);
    QVERIFY(c->sent.isEmpty());
    QVERIFY(c->outcomes.isEmpty());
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
        const qsizetype before = c->outcomes.size();
        if (answer)
            c->pty.write(Reply253_625);
        QTRY_COMPARE(c->outcomes.size(), before + 1);
    }
    c->cycle.stopPolling();
    QCOMPARE(c->last().sent, 3);
    QCOMPARE(c->last().failed, 1);
    QCOMPARE(describeCounts(c->last().failed, c->last().sent),
             QStringLiteral("1 of 3 requests failed"));
    QCOMPARE(describeCounts(0, 1), QStringLiteral("0 of 1 request failed"));
}

void TestCycle::configurationAnswers_data()
{
    QTest::addColumn<QByteArray>("answer");
    QTest::addColumn<Ending>("ending");
    QTest::addColumn<ReplyCheck>("check");

    // The judgement's own cases are the protocol's: here, that its verdict ends the wait.
    const QByteArray fromNew = withCrc(Configure1To2.left(9).replace(0, 1, "\x02"));
    QTest::newRow("the frame sent back") << Configure1To2 << Ending::Answered << ReplyCheck::Valid;
    QTest::newRow("answered from the new address")
        << fromNew << Ending::Answered << ReplyCheck::NotACopy;
    QTest::newRow("exception reply") << exceptionReply(1, SetAddressAndBaud, 1) << Ending::Rejected
                                     << ReplyCheck::ExceptionReply;
}

void TestCycle::configurationAnswers()
{
    QFETCH(QByteArray, answer);
    QFETCH(Ending, ending);
    QFETCH(ReplyCheck, check);
    c->open();
    c->cycle.configureSensor("1", "2", "9600");
    QCOMPARE(c->await(11).toHex(' '), Configure1To2.toHex(' '));
    QCOMPARE(int(c->cycle.LastFunctionCode()), 6);
    QCOMPARE(c->sent, QList<QByteArray> {Configure1To2});
    c->pty.write(answer);
    QTRY_COMPARE(c->outcomes.size(), 1);
    QCOMPARE(c->last().kind, RequestKind::Configuration);
    QCOMPARE(c->last().ending, ending);
    QCOMPARE(replyCheckName(c->last().verdict.check), replyCheckName(check));
    QCOMPARE(c->last().burst, answer);
    QVERIFY(!c->replyTimer.Enabled());
    QCOMPARE(c->last().reading(), std::optional<Reading>());
}

void TestCycle::configureWhileAReadIsAwaited()
{
    c->open();
    QElapsedTimer clock;
    c->cycle.poll("1");
    clock.start();
    QCOMPARE(c->await(8).size(), 8);
    c->cycle.configureSensor("1", "1", "9600");
    QCOMPARE(c->await(11).toHex(' '), Configure1To1.toHex(' '));
    QCOMPARE(int(c->cycle.LastFunctionCode()), 6);
    // The poll's deadline holds: a failure a timeout after the read request.
    QTRY_COMPARE(c->outcomes.size(), 1);
    QCOMPARE(c->last().ending, Ending::NoReply);
    QCOMPARE(c->last().kind, RequestKind::Configuration);
    QVERIFY2(clock.elapsed() < ReplyTimeout.count() + 100,
             qPrintable(QString::number(clock.elapsed())));
    // The read reply that still comes counts as the answer, and is no reading; the
    // explanation says that it confirms nothing.
    c->pty.write(Reply253_625);
    QTRY_COMPARE(c->outcomes.size(), 2);
    QCOMPARE(c->last().ending, Ending::Answered);
    QCOMPARE(c->last().reading(), std::optional<Reading>());
    QVERIFY2(describeEnding(c->last()).startsWith("a reading came back ("),
             qPrintable(describeEnding(c->last())));
}

void TestCycle::configureWhilePolling()
{
    c->open();
    c->cycle.startPolling();
    QCOMPARE(c->await(8).size(), 8);
    c->pty.write(Reply253_625);
    QTRY_COMPARE(c->outcomes.size(), 1);
    c->cycle.configureSensor("1", "1", "9600");
    QCOMPARE(c->await(11).size(), 11);
    QCOMPARE(int(c->cycle.LastFunctionCode()), 6);
    // The next tick makes it a read again, so a late configuration answer is judged a reading.
    QCOMPARE(c->await(8).toHex(' '), ReadRequest1.toHex(' '));
    QCOMPARE(int(c->cycle.LastFunctionCode()), 3);
    const qsizetype before = c->outcomes.size(); // the configuration may have timed out
    c->pty.write(Configure1To1);
    QTRY_COMPARE(c->outcomes.size(), before + 1);
    QCOMPARE(c->last().kind, RequestKind::Read);
    QCOMPARE(c->last().ending, Ending::Rejected);
}

QTEST_GUILESS_MAIN(TestCycle)
#include "tst_cycle.moc"
