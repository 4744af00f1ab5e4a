// SPDX-License-Identifier: MIT
#include "comm/ModbusTcpFraming.h"
#include "platform/serial/NetworkLine.h"
#include "protocol/Crc.h"
#include "protocol/ModbusTcp.h"
#include "protocol/Reply.h"

#include <QtTest>

using namespace thsensor;

// Checks the translation between serial Modbus frames and Modbus TCP frames on plain byte arrays,
// without a socket or an event loop. A slot ending in _data fills a table, and the slot of the
// same name runs once per row. Requests go through mbapFromSerial; replies go through
// takeMbapFrame, whose serial form then meets the same judgeReadReply as a serial reply. The
// stream cases use a ModbusTcpFraming instead, which keeps a transaction counter and undelivered
// bytes between calls, so the order of its calls matters. The two check enums are table columns,
// which travel as QVariant, hence the metatype declarations.
Q_DECLARE_METATYPE(thsensor::MbapCheck)
Q_DECLARE_METATYPE(thsensor::ReplyCheck)

namespace {

QByteArray hex(const char *text)
{
    // Adjacent literals in the callers join before this call, so a split such as "000100000006"
    // "01" "0300000002" only shows where header, unit id and PDU meet.
    return QByteArray::fromHex(text);
}

} // namespace

class TestModbusTcp : public QObject
{
    Q_OBJECT

private slots:
    void fromSerial_data();
    void fromSerial();
    void take_data();
    void take();
    void judgedAsOnASerialLine_data();
    void judgedAsOnASerialLine();
    void framedStream_data();
    void framedStream();
    void names_data();
    void names();
};

void TestModbusTcp::fromSerial_data()
{
    QTest::addColumn<QByteArray>("serial");
    QTest::addColumn<int>("transaction");
    QTest::addColumn<QByteArray>("mbap");

    // The two CRC bytes go and a header comes in front. Its length of 6 counts the unit id and the
    // five PDU bytes, not the header itself.
    QTest::newRow("read of address 1, transaction 1")
        << hex("010300000002C40B") << 1 << hex("000100000006" "01" "0300000002");
    QTest::newRow("transaction 0xABCD, high byte first")
        << hex("010300000002C40B") << 0xABCD << hex("ABCD00000006" "01" "0300000002");
    // The length is 9: one unit id and eight PDU bytes.
    QTest::newRow("the configuration frame: unit id and 8 bytes of PDU")
        << withCrc(hex("010600000001020702")) << 7 << hex("000700000009" "01" "0600000001020702");
    // The smallest serial frame has an address, a function and two CRC bytes. Two bytes cannot be
    // converted, which an empty result says.
    QTest::newRow("too short to hold a function and a CRC") << hex("01C4") << 1 << QByteArray();
    // An address, then one PDU byte more than the limit. The CRC is right, so the length alone
    // causes the empty result.
    QTest::newRow("a PDU longer than Modbus allows")
        << withCrc(QByteArray(1 + MaxPduLength + 1, '\x01')) << 1 << QByteArray();
}

void TestModbusTcp::fromSerial()
{
    QFETCH(QByteArray, serial);
    QFETCH(int, transaction);
    QFETCH(QByteArray, mbap);
    // The hex form keeps a failed comparison readable; the table's int narrows to the header's 16
    // bits here.
    QCOMPARE(mbapFromSerial(serial, std::uint16_t(transaction)).toHex(' '), mbap.toHex(' '));
}

void TestModbusTcp::take_data()
{
    QTest::addColumn<QByteArray>("received");
    QTest::addColumn<MbapCheck>("check");
    QTest::addColumn<int>("size");
    QTest::addColumn<int>("unit");
    QTest::addColumn<QByteArray>("pdu");

    // Each row asks for transaction 5.
    const QByteArray reading = hex("000500000007" "01" "030400FD0271");
    // Six bytes before the length's count starts, plus the 7 it counts, make a size of 13. The PDU
    // holds 0x00FD = 253 and 0x0271 = 625.
    QTest::newRow("a reading, whole") << reading << MbapCheck::Whole << 13 << 1
                                      << hex("030400FD0271");
    // Four bytes end before the length field. Until a frame can be cut out, size, unit and PDU
    // stay zero or empty.
    QTest::newRow("the header's first piece") << reading.first(4) << MbapCheck::Incomplete << 0
                                              << 0 << QByteArray();
    QTest::newRow("all but the last byte") << reading.chopped(1) << MbapCheck::Incomplete << 0 << 0
                                           << QByteArray();
    // The frame is still measured and split, so that a caller can step over its 13 bytes to
    // whatever follows.
    QTest::newRow("another transaction id")
        << hex("000400000007" "01" "030400FD0271") << MbapCheck::OtherTransaction << 13 << 1
        << hex("030400FD0271");
    QTest::newRow("protocol id 1, told from the header alone")
        << hex("00050001") + hex("0007") << MbapCheck::WrongProtocol << 0 << 0 << QByteArray();
    // The length includes the unit id, so 1 leaves no byte for the PDU.
    QTest::newRow("length 1: no room for a function")
        << hex("000500000001" "01") << MbapCheck::BadLength << 0 << 0 << QByteArray();
    // 0x012C is 300. Taken as merely incomplete, it would leave the receiver waiting for bytes
    // that belong to no frame.
    QTest::newRow("length 300: more than any PDU")
        << hex("00050000012C" "01") << MbapCheck::BadLength << 0 << 0 << QByteArray();
    // The length announces 9 bytes and 7 follow it, so two are still to come.
    QTest::newRow("a length beyond the bytes that came")
        << hex("000500000009" "01" "030400FD0271") << MbapCheck::Incomplete << 0 << 0
        << QByteArray();
    // The size of 13 also tells where the second reply starts; its own transaction, 6, plays no
    // part yet.
    QTest::newRow("two replies in one segment: the first")
        << reading + hex("000600000007" "01" "030400FE0272") << MbapCheck::Whole << 13 << 1
        << hex("030400FD0271");
    // 0x83 is function 3 with the exception bit set, and 0x0B is code 11. The size is 6 + 3 = 9.
    QTest::newRow("the gateway's exception 11")
        << hex("000500000003" "07" "830B") << MbapCheck::Whole << 9 << 7 << hex("830B");
}

void TestModbusTcp::take()
{
    QFETCH(QByteArray, received);
    QFETCH(MbapCheck, check);
    QFETCH(int, size);
    QFETCH(int, unit);
    QFETCH(QByteArray, pdu);
    const MbapFrame frame = takeMbapFrame(received, 5);
    QCOMPARE(frame.check, check);
    QCOMPARE(frame.size, qsizetype(size));
    QCOMPARE(int(frame.unit), unit);
    QCOMPARE(frame.pdu.toHex(' '), pdu.toHex(' '));
}

void TestModbusTcp::judgedAsOnASerialLine_data()
{
    QTest::addColumn<QByteArray>("received");
    QTest::addColumn<ReplyCheck>("check");
    QTest::addColumn<int>("exceptionCode");
    QTest::addColumn<QString>("words");

    QTest::newRow("a reading of the unit asked")
        << hex("000100000007" "07" "030400FD0271") << ReplyCheck::Valid << 0 << "answered";
    // The transaction matches, so the framing accepts it as whole; the unit id is compared only
    // when the reply is judged against the request.
    QTest::newRow("a unit id not asked")
        << hex("000100000007" "08" "030400FD0271") << ReplyCheck::WrongAddress << 0
        << "another address answered: 8";
    QTest::newRow("exception 2")
        << hex("000100000003" "07" "8302") << ReplyCheck::ExceptionReply << 2
        << "refused: exception 2, illegal data address";
    QTest::newRow("exception 10, the gateway's path")
        << hex("000100000003" "07" "830A") << ReplyCheck::ExceptionReply << 10
        << "exception 10, the gateway has no path to address 7";
    QTest::newRow("exception 11, the gateway's target")
        << hex("000100000003" "07" "830B") << ReplyCheck::ExceptionReply << 11
        << "exception 11, the gateway got no answer from address 7";
    // Length 5 fits the unit id and four PDU bytes, so the frame is whole. Inside it the byte
    // count says 4 while only two data bytes follow.
    QTest::newRow("a length the PDU's byte count disagrees with")
        << hex("000100000005" "07" "030400FD") << ReplyCheck::WrongByteCount << 0
        << "a wrong byte count";
}

void TestModbusTcp::judgedAsOnASerialLine()
{
    QFETCH(QByteArray, received);
    QFETCH(ReplyCheck, check);
    QFETCH(int, exceptionCode);
    // The request names address 7, the unit that the rows are judged against.
    const QByteArray request = hex("070300000002C46D");
    const MbapFrame frame = takeMbapFrame(received, 1);
    QCOMPARE(frame.check, MbapCheck::Whole);
    // The judge knows serial frames only, so the frame is given to it in its serial form.
    const ReplyVerdict verdict = judgeReadReply(frame.serial(), request);
    QCOMPARE(verdict.check, check);
    QCOMPARE(int(verdict.exceptionCode), exceptionCode);
    QTEST(describeVerdict(verdict), "words");
    // Only a gateway's own exceptions speak for a device it could not reach.
    QCOMPARE(verdict.fromGateway(), exceptionCode == 10 || exceptionCode == 11);
    if (check == ReplyCheck::Valid) {
        // Values are in tenths: 253 is 25.3 and 625 is 62.5.
        QCOMPARE(verdict.reading.temperature(), 253);
        QCOMPARE(verdict.reading.humidity(), 625);
    }
}

// What a line that frames for a gateway hands on, fed the pieces as TCP delivers them, after
// the second request went out (transaction 2).
void TestModbusTcp::framedStream_data()
{
    QTest::addColumn<QList<QByteArray>>("pieces");
    QTest::addColumn<QByteArray>("serial");
    QTest::addColumn<QStringList>("refused");

    const QByteArray reading = hex("000200000007" "01" "030400FD0271");
    const QByteArray serialReading = withCrc(hex("01030400FD0271"));
    QTest::newRow("a reply whole") << QList<QByteArray> {reading} << serialReading
                                   << QStringList();
    // Pieces of 3, 5 and 5 bytes: the first cut falls inside the protocol id, the second right
    // after the function code.
    QTest::newRow("a reply in three pieces, the header split")
        << QList<QByteArray> {reading.first(3), reading.sliced(3, 5), reading.sliced(8)}
        << serialReading << QStringList();
    // The late reply is reported and skipped by its length, and the one behind it in the same
    // segment still gets through.
    QTest::newRow("the last request's late reply, then this one's, in one segment")
        << QList<QByteArray> {hex("000100000007" "01" "030400FC0270") + reading} << serialReading
        << QStringList {"not this request's: a reply to transaction 1, not to 2"};
    QTest::newRow("protocol id 1: nothing of it is a frame")
        << QList<QByteArray> {hex("000200010007" "01" "030400FD0271")} << QByteArray()
        << QStringList {"no Modbus TCP frame: protocol 1, not 0"};
    QTest::newRow("a length that no frame has")
        << QList<QByteArray> {hex("000200000001" "01")} << QByteArray()
        << QStringList {"no Modbus TCP frame: a length of 1"};
    // Eleven of 13 bytes are neither handed on nor refused: they wait in the framing.
    QTest::newRow("a length beyond the bytes: still to come")
        << QList<QByteArray> {reading.chopped(2)} << QByteArray() << QStringList();
    QTest::newRow("the gateway's exception 11, a CRC made for the judgement")
        << QList<QByteArray> {hex("000200000003" "01" "830B")} << withCrc(hex("01830B"))
        << QStringList();
}

void TestModbusTcp::framedStream()
{
    QFETCH(QList<QByteArray>, pieces);
    ModbusTcpFraming framing;
    QStringList refused;
    // The callback hears of each frame that is dropped; the current transaction is needed to word
    // what was expected instead.
    framing.refused = [&](const MbapFrame &frame, const QByteArray &) {
        refused << describeRefusal(frame, framing.transaction());
    };
    QCOMPARE(framing.toLine(hex("010300000002C40B")).toHex(' '),
             hex("000100000006" "01" "0300000002").toHex(' '));
    // The same request gets a new number, 2, which is the transaction that the pieces below are
    // matched with.
    QCOMPARE(framing.toLine(hex("010300000002C40B")).left(2), hex("0002"));
    QFETCH(QByteArray, serial);
    QByteArray handedOn;
    for (const QByteArray &piece : pieces)
        handedOn += framing.fromLine(piece);
    QCOMPARE(handedOn.toHex(' '), serial.toHex(' '));
    QTEST(refused, "refused");
    // Nothing of a broken stream is kept for the next reply.
    framing.reset();
    // Transaction 2 is still accepted after the reset, so the reset drops kept bytes but not the
    // counter. Without it, the 11 bytes of the unfinished row would be joined to this reply.
    QCOMPARE(framing.fromLine(hex("000200000003" "01" "8302")).toHex(' '),
             withCrc(hex("018302")).toHex(' '));
}

void TestModbusTcp::names_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("host");
    QTest::addColumn<int>("port");
    QTest::addColumn<QString>("why");

    // Modbus TCP has a default port, 502, so a name without a port is complete.
    QTest::newRow("the port left out: 502") << "modbus-tcp://gw1" << "gw1" << 502 << "";
    QTest::newRow("a port of its own") << "modbus-tcp://127.0.0.1:1502" << "127.0.0.1" << 1502
                                       << "";
    QTest::newRow("IPv6 without a port") << "MODBUS-TCP://[::1]" << "::1" << 502 << "";
    QTest::newRow("IPv6 with a port") << "modbus-tcp://[::1]:5020" << "::1" << 5020 << "";
    // A colon announces a port, so the default does not step in. A refused name gives an empty
    // host and port 0, with the reason in why.
    QTest::newRow("a colon and no port") << "modbus-tcp://gw1:" << "" << 0
                                         << "the port number is missing after the host";
    QTest::newRow("a blank in the host, checked before any lookup")
        << "modbus-tcp://gw 1" << "" << 0 << "gw 1 is no host name";
    QTest::newRow("port 0") << "modbus-tcp://gw1:0" << "" << 0
                            << "0 is no port number from 1 to 65535";
}

void TestModbusTcp::names()
{
    QFETCH(QString, name);
    const NetworkPortName parsed = parseNetworkPortName(name);
    QCOMPARE(parsed.kind, NetworkPortName::Kind::ModbusTcp);
    QTEST(parsed.why, "why");
    QTEST(parsed.host, "host");
    QTEST(int(parsed.port), "port");
    // Expected of refused names too, as is the kind: both hold whatever is wrong with the host or
    // port.
    QVERIFY(parsed.serverRate());
}

QTEST_APPLESS_MAIN(TestModbusTcp)
#include "tst_modbus_tcp.moc"
