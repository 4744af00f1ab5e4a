// SPDX-License-Identifier: MIT
// The one request/reply exchange, over a pseudo-terminal, against the virtual sensor sending
// its replies as a USB adapter hands them over, and against a line the test speaks for itself.
#include "VirtualSensor.h"
#include "comm/RtuExchange.h"
#include "platform/serial/TComm.h"
#include "protocol/Frames.h"
#include "support/Fixtures.h"
#include "support/PseudoTerminal.h"

#include <QElapsedTimer>
#include <QSignalSpy>
#include <QtTest>

using namespace thsensor;
using namespace std::chrono_literals;

Q_DECLARE_METATYPE(thsensor::ReplyCheck)

namespace {

// The exchange on the sensor's line, with what it told kept.
struct Line
{
    explicit Line(const QString &device)
    {
        comm.CommName = device;
        comm.SetBaudRate(9600);
        comm.OpenPort();
        QObject::connect(&exchange, &RtuExchange::ended, &exchange,
                         [this](const RequestOutcome &outcome) { outcomes << outcome; });
        QObject::connect(&exchange, &RtuExchange::strayBytes, &exchange,
                         [this](const StrayBurst &burst) { strays << burst; });
    }

    // One read of address 1, to its end: how long it took from the send.
    qint64 read()
    {
        const qsizetype before = outcomes.size();
        QElapsedTimer took;
        took.start();
        FrameBuffer frame {};
        exchange.send(RequestKind::Read, BuildReadRequest(1, frame));
        if (!QTest::qWaitFor([&] { return outcomes.size() > before; }, 5000))
            return -1;
        return took.elapsed();
    }

    TComm comm;
    RtuExchange exchange {comm};
    QList<RequestOutcome> outcomes;
    QList<StrayBurst> strays;
};

qsizetype strayCount(const QList<StrayBurst> &bursts)
{
    qsizetype n = 0;
    for (const StrayBurst &b : bursts)
        n += b.count;
    return n;
}

} // namespace

class tst_Exchange : public QObject
{
    Q_OBJECT

private slots:
    void framesTheReply_data();
    void framesTheReply();
    void shortReplyEndsAfterTheAllowance();
    void lateBytesAreToldAndWaitedOut();
    void floodIsBoundedAndHoldsTheRequestBack();
};

void tst_Exchange::framesTheReply_data()
{
    QTest::addColumn<int>("pieces"); // 1: whole
    QTest::addColumn<int>("gapMs");
    QTest::addColumn<int>("byteTimeoutMs"); // 0: the default
    QTest::addColumn<bool>("echo");
    QTest::addColumn<ReplyCheck>("check");
    QTest::addColumn<qsizetype>("strayAfter"); // bytes told as stray after the reply

    const qsizetype none = 0;
    QTest::newRow("whole") << 1 << 0 << 0 << false << ReplyCheck::Valid << none;
    QTest::newRow("whole, a long allowance: it ends at its length, not after a wait")
        << 1 << 0 << 1000 << false << ReplyCheck::Valid << none;
    QTest::newRow("2 pieces 16 ms apart") << 2 << 16 << 0 << false << ReplyCheck::Valid << none;
    QTest::newRow("3 pieces 16 ms apart") << 3 << 16 << 0 << false << ReplyCheck::Valid << none;
    QTest::newRow("2 pieces 40 ms apart") << 2 << 40 << 100 << false << ReplyCheck::Valid << none;
    QTest::newRow("3 pieces 40 ms apart, a long allowance: it ends at its length")
        << 3 << 40 << 1000 << false << ReplyCheck::Valid << none;
    QTest::newRow("an echo, then the reply whole")
        << 1 << 0 << 0 << true << ReplyCheck::Valid << none;
    QTest::newRow("an echo, then the reply in 3 pieces 16 ms apart")
        << 3 << 16 << 0 << true << ReplyCheck::Valid << none;
    // Two pieces split after the 4th byte: the first 4, then 5 more.
    QTest::newRow("pieces further apart than the allowance: too short, the rest stray")
        << 0 << 150 << 0 << false << ReplyCheck::TooShort << qsizetype(5);
}

void tst_Exchange::framesTheReply()
{
    QFETCH(int, pieces);
    QFETCH(int, gapMs);
    QFETCH(int, byteTimeoutMs);
    QFETCH(bool, echo);
    QFETCH(ReplyCheck, check);
    QFETCH(qsizetype, strayAfter);
    VirtualSensor::Options o;
    o.pacing = false; // each piece whole, whatever holds this event loop up
    o.temperature = 253;
    o.humidity = 625;
    o.echo = echo;
    o.pieces = pieces;
    o.pieceGap = std::chrono::milliseconds(gapMs);
    if (pieces == 0)
        o.splitGap = std::chrono::milliseconds(gapMs);
    VirtualSensor sensor(o);
    QVERIFY(sensor.isValid());
    Line line(sensor.devicePath());
    if (byteTimeoutMs > 0)
        line.exchange.setByteTimeout(std::chrono::milliseconds(byteTimeoutMs));

    const qint64 took = line.read();
    QVERIFY(took >= 0);
    const RequestOutcome &outcome = line.outcomes.last();
    QCOMPARE(outcome.verdict.check, check);
    if (check == ReplyCheck::Valid) {
        QCOMPARE(outcome.ending, Ending::Answered);
        QCOMPARE(outcome.verdict.echo, echo ? qsizetype(ReadRequestLength) : 0);
        QCOMPARE(outcome.burst.mid(outcome.verdict.echo), Reply253_625);
        QCOMPARE(outcome.reading()->tenths, (std::array<std::int32_t, 2> {253, 625}));
        // A whole reply is not waited after.
        if (byteTimeoutMs >= 1000)
            QVERIFY2(took < byteTimeoutMs, qPrintable(QString::number(took)));
    } else {
        QCOMPARE(outcome.ending, Ending::Rejected);
        QCOMPARE(outcome.verdict.length, 4);
    }
    // What is left of it is nobody's, and not late: the request was not given up.
    QTRY_COMPARE(strayCount(line.strays), strayAfter);
    for (const StrayBurst &b : std::as_const(line.strays))
        QVERIFY(!b.late);
    QCOMPARE(line.exchange.requestsSent(), 1);
    QCOMPARE(line.exchange.requestsFailed(), check == ReplyCheck::Valid ? 0 : 1);
}

// A reply that stops short ends once the line has been silent for the allowance after its
// last byte, no sooner, and is judged as short as it is.
void tst_Exchange::shortReplyEndsAfterTheAllowance()
{
    PseudoTerminal pty;
    QVERIFY(pty.isValid());
    Line line(pty.slavePath());
    line.exchange.setByteTimeout(80ms);
    FrameBuffer frame {};
    line.exchange.send(RequestKind::Read, BuildReadRequest(1, frame));
    QCOMPARE(pty.awaitBytes(8, 1000ms), ReadRequest1);
    QElapsedTimer sinceLastByte;
    pty.write(Reply253_625.first(5));
    sinceLastByte.start();
    QTRY_COMPARE(line.outcomes.size(), 1);
    QVERIFY2(sinceLastByte.elapsed() >= 80, qPrintable(QString::number(sinceLastByte.elapsed())));
    QCOMPARE(line.outcomes[0].ending, Ending::Rejected);
    QCOMPARE(line.outcomes[0].verdict.check, ReplyCheck::TooShort);
    QCOMPARE(line.outcomes[0].burst, Reply253_625.first(5));
    QCOMPARE(describeEnding(line.outcomes[0]), QStringLiteral("a reply too short: 5 bytes"));
}

// An answer after its request was given up is late, told as such; the next request goes only
// once the line has been silent for the allowance after it.
void tst_Exchange::lateBytesAreToldAndWaitedOut()
{
    VirtualSensor::Options o;
    o.pacing = false;
    o.turnaround = 0ms;
    o.lateBy = 300ms;
    VirtualSensor sensor(o);
    QVERIFY(sensor.isValid());
    qint64 replyEndNs = 0;
    QList<qint64> requestNs;
    connect(&sensor, &VirtualSensor::replyOnLine, this,
            [&](const QByteArray &, qint64, qint64 lastNs) { replyEndNs = lastNs; });
    connect(&sensor, &VirtualSensor::frameReceived, this,
            [&](const QByteArray &, qint64 ns) { requestNs << ns; });
    Line line(sensor.devicePath());
    line.exchange.setTimeout(40ms);

    QVERIFY(line.read() >= 0);
    QCOMPARE(line.outcomes[0].ending, Ending::NoReply);
    QCOMPARE(describeEnding(line.outcomes[0]), QStringLiteral("no reply within 40 ms"));
    // Made just as the late answer has come, the next request waits for the line's silence.
    QTRY_VERIFY(replyEndNs != 0);
    FrameBuffer frame {};
    line.exchange.send(RequestKind::Read, BuildReadRequest(2, frame));
    QTRY_COMPARE(line.strays.size(), 1);
    QCOMPARE(line.strays[0].late, true);
    QCOMPARE(line.strays[0].bytes.size(), 9);
    QCOMPARE(line.strays[0].count, 9);
    QVERIFY(line.strays[0].afterEnd > 0ms);
    QTRY_COMPARE(requestNs.size(), 2);
    QVERIFY2(requestNs[1] - replyEndNs >= 50'000'000,
             qPrintable(QString::number((requestNs[1] - replyEndNs) / 1e6)));
}

// A line that never falls silent: what it sends is counted, its first bytes kept, a burst a
// second at most; the request is never sent into it, and ends when its timeout has passed.
void tst_Exchange::floodIsBoundedAndHoldsTheRequestBack()
{
    VirtualSensor::Options o;
    o.flood = true;
    o.noReply = true;
    VirtualSensor sensor(o);
    QVERIFY(sensor.isValid());
    int requests = 0;
    connect(&sensor, &VirtualSensor::frameReceived, this, [&] { ++requests; });
    Line line(sensor.devicePath());
    // A silence this long is not the flood's even when this process is held up.
    line.exchange.setTimeout(400ms);
    line.exchange.setByteTimeout(200ms);
    qsizetype heard = 0;
    connect(&line.comm, &TComm::OnBytesArrived, this,
            [&](const QByteArray &bytes) { heard += bytes.size(); });
    QTRY_VERIFY(heard > 0); // the flood has begun

    QElapsedTimer took;
    took.start();
    while (took.elapsed() < 2200)
        QVERIFY(line.read() >= 0);
    const qint64 seconds = took.elapsed() / 1000 + 1;
    QVERIFY(line.outcomes.size() >= 3);
    for (const RequestOutcome &outcome : std::as_const(line.outcomes)) {
        QCOMPARE(outcome.ending, Ending::NoReply);
        QVERIFY(outcome.heldBack);
        QVERIFY(outcome.bytesMeanwhile > 0);
        QVERIFY2(describeEnding(outcome).startsWith("the line never fell silent: "),
                 qPrintable(describeEnding(outcome)));
    }
    QCOMPARE(line.exchange.requestsFailed(), int(line.outcomes.size()));
    QVERIFY(line.strays.size() <= seconds);
    for (const StrayBurst &b : std::as_const(line.strays))
        QVERIFY(b.bytes.size() <= RtuExchange::LongestFrame);
    QVERIFY(strayCount(line.strays) > RtuExchange::LongestFrame);
    QCOMPARE(requests, 0); // nothing went into the flood
}

QTEST_GUILESS_MAIN(tst_Exchange)
#include "tst_exchange.moc"
