// SPDX-License-Identifier: MIT
#include "protocol/BusFramer.h"
#include "protocol/Crc.h"
#include "protocol/Frames.h"
#include "protocol/Reply.h"

#include <QtTest>

using namespace thsensor;

namespace {

// Feeds timed pieces of line traffic to a BusFramer and compares the events it returns with lines
// of text. Helpers build frames through the protocol code, the data rows cut, join or spoil them,
// and describe() turns an event into one line, so a failing row shows what was heard. No real
// clock runs: the test passes the time in nanoseconds to take() and advance(), and has to serve
// the deadlines that fall due before it hands over the next piece.
constexpr qint64 Ms = 1'000'000;

// A recorded stream: each piece as the driver handed it on, with when (ms from the start).
struct Piece
{
    qint64 atMs;
    QByteArray bytes;
};
using Stream = QList<Piece>;

QByteArray readOf(std::uint8_t address)
{
    FrameBuffer buffer {};
    return BuildReadRequest(address, buffer).toByteArray();
}

QByteArray readingFrom(std::uint8_t address, std::int32_t temperature = 253,
                       std::int32_t humidity = 625)
{
    return buildReadingReply(address, {temperature, humidity});
}

QByteArray configurationOf(const char *oldAddress, const char *newAddress, const char *baud)
{
    FrameBuffer buffer {};
    return BuildAddressBaudRequest(QString::fromLatin1(oldAddress), QString::fromLatin1(newAddress),
                                   QString::fromLatin1(baud), buffer)
        .toByteArray();
}

// Flips bits in the last byte, which belongs to the CRC. Address, function code and length stay as
// they were, so only the check fails. The frame must not be empty.
QByteArray spoiled(QByteArray frame)
{
    frame[frame.size() - 1] = char(frame.back() ^ 0x5A);
    return frame;
}

// Takes the payload without its CRC, which adds two bytes: "010600050007" is six bytes here and is
// heard as eight.
QByteArray frame(const char *hexPayload)
{
    return withCrc(QByteArray::fromHex(hexPayload));
}

// One line an event, the values a test can be wrong about.
QString describe(const BusEvent &event)
{
    switch (event.kind) {
    case BusEvent::Kind::Noise:
        return QStringLiteral("noise %1%2")
            .arg(event.count)
            .arg(event.unbroken ? " without a pause" : "");
    case BusEvent::Kind::OtherFrame:
        return QStringLiteral("other function %1, %2 bytes")
            .arg(std::uint8_t(event.bytes[1]))
            .arg(event.bytes.size());
    case BusEvent::Kind::Exchange: break;
    }
    // Only an exchange gets this far; the other two kinds have returned above.
    const HeardExchange &x = event.exchange;
    QString text = QStringLiteral("%1 of %2")
                       .arg(x.isConfiguration() ? "configuration" : "read")
                       .arg(x.address());
    if (!x.isConfiguration() && !x.readsTheSensorsRegisters())
        text += QStringLiteral(" (%1+%2)").arg(x.firstRegister()).arg(x.registerCount());
    // Has to come before the plain "no reply" below, which would otherwise hide that bytes kept
    // arriving during the wait.
    if (!x.replied() && x.bytesMeanwhile > 0)
        return text
            + QStringLiteral(": the line never fell silent, %1 bytes").arg(x.bytesMeanwhile);
    if (!x.replied())
        return text + QStringLiteral(": no reply within %1 ms").arg(x.waited.count());
    // Counted from the end of the request to the end of the reply, in whole milliseconds.
    text += QStringLiteral(": %1 after %2 ms")
                .arg(QLatin1String(replyCheckName(x.verdict.check)))
                .arg((x.replyEndNs - x.requestEndNs) / Ms);
    // A valid reply need not carry a reading: one to a read of other registers ends without the
    // two values.
    if (x.reading)
        text += QStringLiteral(", %1 %2").arg(x.reading->temperature()).arg(x.reading->humidity());
    return text;
}

} // namespace

// Lets a data column hold a Stream; the macro has to stand outside the unnamed namespace.
Q_DECLARE_METATYPE(Stream)

class TestBusFramer : public QObject
{
    Q_OBJECT

private slots:
    void frames_data();
    void frames();
    void deadlineFollowsWhatIsPending();
};

void TestBusFramer::frames_data()
{
    QTest::addColumn<Stream>("stream");
    QTest::addColumn<QStringList>("heard");

    const QByteArray read1 = readOf(1);
    QTest::newRow("one exchange") << Stream {{0, read1}, {21, readingFrom(1)}}
                                  << QStringList {"read of 1: valid after 21 ms, 253 625"};

    // 19200 baud: a character is 0.52 ms, a frame gap 1.82 ms; the sensors answer 5 ms after.
    QTest::newRow("back to back at 19200, several addresses")
        << Stream {{0, read1},      {10, readingFrom(1, 200, 500)},
                   {12, readOf(2)}, {22, readingFrom(2, -15, 410)},
                   {24, readOf(7)}, {34, readingFrom(7, 301, 999)}}
        << QStringList {"read of 1: valid after 10 ms, 200 500",
                        "read of 2: valid after 10 ms, -15 410",
                        "read of 7: valid after 10 ms, 301 999"};
    // All four frames share one arrival time, hence 0 ms; the framer must find each boundary from
    // the bytes alone.
    QTest::newRow("back to back in one piece")
        << Stream {{0, read1 + readingFrom(1) + readOf(2) + readingFrom(2, 199, 300)}}
        << QStringList {"read of 1: valid after 0 ms, 253 625",
                        "read of 2: valid after 0 ms, 199 300"};

    const QByteArray reply = readingFrom(1);
    // The 9-byte reply is cut into three. Each 16 ms gap is within the 50 ms allowance, and the
    // time runs to the last piece, at 40 ms.
    QTest::newRow("a reply in pieces 16 ms apart")
        << Stream {{0, read1}, {8, reply.first(3)}, {24, reply.sliced(3, 3)}, {40, reply.sliced(6)}}
        << QStringList {"read of 1: valid after 40 ms, 253 625"};
    QTest::newRow("a request with no reply")
        << Stream {{0, read1}} << QStringList {"read of 1: no reply within 500 ms"};
    // The second request cuts the first one's wait short at 200 ms, yet the event still names the
    // full 500 ms.
    QTest::newRow("a request, then the next one before any reply")
        << Stream {{0, read1}, {200, readOf(2)}, {215, readingFrom(2)}}
        << QStringList {"read of 1: no reply within 500 ms",
                        "read of 2: valid after 15 ms, 253 625"};
    // At 500 ms the exchange is over, so the intact reply at 600 ms has no request to belong to
    // and is told as a frame by itself.
    QTest::newRow("a reply after the wait")
        << Stream {{0, read1}, {600, readingFrom(1)}}
        << QStringList {"read of 1: no reply within 500 ms", "other function 3, 9 bytes"};
    QTest::newRow("an exception") << Stream {{0, read1}, {12, buildExceptionReply(1, 0x03, 0x02)}}
                                  << QStringList {"read of 1: exception reply after 12 ms"};

    const QByteArray configuration = configurationOf("1", "5", "19200");
    QTest::newRow("a configuration and its copy")
        << Stream {{0, configuration}, {30, configuration}}
        << QStringList {"configuration of 1: valid after 30 ms"};
    QTest::newRow("a configuration refused")
        << Stream {{0, configuration}, {9, buildExceptionReply(1, 0x06, 0x03)}}
        << QStringList {"configuration of 1: exception reply after 9 ms"};

    QTest::newRow("a reply with a wrong CRC") << Stream {{0, read1}, {20, spoiled(readingFrom(1))}}
                                              << QStringList {"read of 1: bad CRC after 20 ms"};
    // The spoiled reply must end at its own length and not swallow the request that follows 2 ms
    // later; 30 - 22 gives the 8 ms.
    QTest::newRow("a reply with a wrong CRC, the next request right after it")
        << Stream {{0, read1}, {20, spoiled(readingFrom(1))}, {22, readOf(2)}, {30, readingFrom(2)}}
        << QStringList {"read of 1: bad CRC after 20 ms", "read of 2: valid after 8 ms, 253 625"};

    QTest::newRow("noise between frames")
        << Stream {{0, read1},
                   {20, readingFrom(1)},
                   {300, QByteArray::fromHex("ff0013")},
                   {1000, QByteArray::fromHex("00ff") + read1},
                   {1020, readingFrom(1, 254, 626)}}
        << QStringList {"read of 1: valid after 20 ms, 253 625", "noise 3", "noise 2",
                        "read of 1: valid after 20 ms, 254 626"};
    // The first four bytes are given up before the rest comes at 100 ms, and neither half is a
    // frame alone.
    QTest::newRow("a frame broken by a pause longer than the allowance")
        << Stream {{0, read1.first(4)}, {100, read1.sliced(4)}}
        << QStringList {"noise 4", "noise 4"};

    // 20 bytes every 10 ms for 1.5 s that never form a frame (FF as a function code says a
    // 5-byte refusal, whose CRC never holds): the last 4 always wait for a fifth.
    Stream flood {{0, read1}};
    for (int k = 1; k <= 150; ++k)
        flood << Piece {10 * k, QByteArray(20, char(0xFF))};
    // 996 is the 50 pieces up to 500 ms, 1000 bytes, less the 4 still waiting. Those bytes count
    // as noise too: 2016 + 984 makes the whole 3000. The first noise event comes while the flood
    // still runs, so endless noise is not held back until a pause.
    QTest::newRow("a flood after a request")
        << flood
        << QStringList {"read of 1: the line never fell silent, 996 bytes",
                        "noise 2016 without a pause", "noise 984"};

    // The byte count, 04, is the seventh byte: 7 + 4 + 2 for the CRC gives 13. The first piece
    // stops at 8 bytes, the length of the answer to such a write, and must not be taken for one.
    const QByteArray write16 = frame("0110001000020401020304");
    QTest::newRow("function 16 passed over by its length")
        << Stream {{0, write16.first(8)},
                   {5, write16.sliced(8)},
                   {15, frame("011000100002")},
                   {17, read1},
                   {27, readingFrom(1)}}
        << QStringList {"other function 16, 13 bytes", "other function 16, 8 bytes",
                        "read of 1: valid after 10 ms, 253 625"};
    QTest::newRow("a write of one register and its copy")
        << Stream {{0, frame("010600050007")}, {10, frame("010600050007")}}
        << QStringList {"other function 6, 8 bytes", "other function 6, 8 bytes"};

    // The reading comes from the first two registers, 00fa (250) and 0271 (625); the other two are
    // passed over.
    QTest::newRow("a read of more registers than the sensor's")
        << Stream {{0, frame("010300000004")},
                   {15,
                    frame("010308"
                          "00fa"
                          "0271"
                          "0001"
                          "0002")}}
        << QStringList {"read of 1 (0+4): valid after 15 ms, 250 625"};
    QTest::newRow("a read of other registers")
        << Stream {{0, frame("010300100001")}, {15, frame("01030200fa")}}
        << QStringList {"read of 1 (16+1): valid after 15 ms"};
}

void TestBusFramer::frames()
{
    QFETCH(Stream, stream);
    QFETCH(QStringList, heard);

    BusFramer framer;
    QStringList got;
    const auto note = [&](const std::vector<BusEvent> &events) {
        for (const BusEvent &event : events)
            got << describe(event);
    };
    const qint64 startNs = 1'000 * Ms; // times are on a clock that does not start at 0
    for (const Piece &piece : stream) {
        // Time passes up to the piece, as the listener's timer makes it.
        while (const std::optional<qint64> deadline = framer.deadlineNs()) {
            if (*deadline > startNs + piece.atMs * Ms)
                break;
            note(framer.advance(*deadline));
        }
        note(framer.take(piece.bytes, startNs + piece.atMs * Ms));
    }
    // Five seconds outlast both the 50 ms byte allowance and the 500 ms reply wait, so whatever is
    // still pending gets told.
    note(framer.advance(startNs + (stream.last().atMs + 5'000) * Ms));
    QCOMPARE(got, heard);
    QVERIFY(!framer.deadlineNs());
}

// Checks the deadlines to the millisecond, on a clock that starts at 0 here.
void TestBusFramer::deadlineFollowsWhatIsPending()
{
    BusFramer framer;
    QVERIFY(!framer.deadlineNs());
    const QByteArray read1 = readOf(1);
    QVERIFY(framer.take(read1.first(3), 0).empty());
    QCOMPARE(framer.deadlineNs(), std::optional<qint64>(50 * Ms)); // the byte allowance
    // The request is whole at 16 ms but gives no event until its exchange ends; the wait runs from
    // here, 16 + 500 = 516.
    QVERIFY(framer.take(read1.sliced(3), 16 * Ms).empty());
    QCOMPARE(framer.deadlineNs(), std::optional<qint64>(516 * Ms)); // the reply's wait
    // One millisecond early nothing happens; at the deadline itself the exchange ends as
    // unanswered.
    QVERIFY(framer.advance(515 * Ms).empty());
    QCOMPARE(framer.advance(516 * Ms).size(), std::size_t(1));
    // The request counts as an intact frame though nothing replied to it.
    QCOMPARE(framer.intactFrames(), 1);
    framer.take(QByteArray::fromHex("aabbcc"), 600 * Ms);
    // Past the 50 ms allowance for bytes that came at 600, so the three are given up as noise.
    framer.advance(700 * Ms);
    QCOMPARE(framer.noiseBytes(), 3);
}

QTEST_GUILESS_MAIN(TestBusFramer)
#include "tst_bus_framer.moc"
