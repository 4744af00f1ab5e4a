// SPDX-License-Identifier: MIT
#include "platform/core/Exceptions.h"
#include "protocol/Crc.h"
#include "protocol/Frames.h"
#include "platform/core/LineTiming.h"
#include "protocol/Reply.h"
#include "protocol/Sensor.h"
#include "protocol/Words.h"
#include "support/Expect.h"

#include <QtTest>

using namespace thsensor;

namespace {

// Checks the protocol layer without a port or a window: CRCs, request frames, the judging of
// replies, decoded readings, line timing and the wording shown to the user. Most tests are tables
// of literal frames and expected results, and the helpers here complete frames with a CRC where
// the bytes are not written out. Requests are built into buffers local to a test, which start at
// zero so that unwritten bytes show; one test alone uses the shared SendBuffer. Replies are judged
// against the request they answer, so the same bytes can get different verdicts in different
// tables.
QByteArray frameBytes(const FrameBuffer &buffer, std::size_t length)
{
    // Copies the bytes, so a later build into the same buffer leaves the result alone. The length
    // must not exceed the buffer.
    return QByteArray(reinterpret_cast<const char *>(buffer.data()), qsizetype(length));
}

// A reading as the sensor sends it, with its CRC.
QByteArray validReply(quint8 address, const QByteArray &data)
{
    // The byte count is fixed at 04, so data has to be four bytes for the frame to be valid. With
    // address 1 and 00 FD 02 71 the result is the nine bytes 01 03 04 00 FD 02 71 AA 87.
    return thsensor::withCrc(
        QByteArray().append(char(address)).append(char(0x03)).append(char(0x04)) + data);
}

// The CRC of a hex payload, low byte first, from the byte routine (not the text one).
QByteArray crcOf(const char *hexPayload)
{
    return thsensor::withCrc(QByteArray::fromHex(hexPayload)).right(2);
}

} // namespace

// A slot ending in _data is no test of its own: QtTest runs it to fill the table, then runs the
// slot of the same name once per row. The two must agree on column names and types, as QFETCH
// looks them up at run time.
class TestProtocol : public QObject
{
    Q_OBJECT

private slots:
    void crcCheck_data();
    void crcCheck();
    void crcOfHexTextEqualsCrcOfBytes();
    void bytesToHexText();
    void words_data();
    void words();
    void readingInALocale_data();
    void readingInALocale();
    void lineTiming_data();
    void lineTiming();

    void readRequest_data();
    void readRequest();
    void addressBaudRequest_data();
    void addressBaudRequest();
    void baudCode_data();
    void baudCode();
    void badTexts_data();
    void badTexts();
    void readRequestKeepsTheConfigurationTail();
    void failedBuildKeepsBytesWrittenBefore();
    void programBufferStartsAtZero();

    void judgeReadReply_data();
    void judgeReadReply();
    void judgeConfigurationReply_data();
    void judgeConfigurationReply();
    void replyLengthAsBytesCome_data();
    void replyLengthAsBytesCome();
    void decodeReading_data();
    void decodeReading();
    void judgingNeverReadsPastTheBurst_data();
    void judgingNeverReadsPastTheBurst();
    void expectedReplyLength_data();
    void expectedReplyLength();
};

void TestProtocol::crcCheck_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<quint16>("crc");

    // The standard check value of the Modbus CRC, taken over the ASCII codes of the digits 1 to 9.
    QTest::newRow("check value 123456789 as hex bytes")
        << "31 32 33 34 35 36 37 38 39 " << quint16(0x4B37);
    // The CRC as a number; on the line its low byte goes first, so 0x0BC4 ends the read request as
    // C4 0B.
    QTest::newRow("01 03 00 00 00 02 ") << "01 03 00 00 00 02 " << quint16(0x0BC4);
    QTest::newRow("01 06 00 00 00 01 02 02 06 ")
        << "01 06 00 00 00 01 02 02 06 " << quint16(0x14A6);
    // With no bytes to work on, the CRC keeps its start value 0xFFFF. The next row gets there too,
    // because its lone 1 is dropped.
    QTest::newRow("empty") << "" << quint16(0xFFFF);
    QTest::newRow("no hex pair") << "G 1 Z -" << quint16(0xFFFF);
    // From here on the expected value comes from CRC_Check itself, given the plain form of the
    // same bytes. These rows test how text is split into bytes, not the arithmetic.
    QTest::newRow("0103 without blanks") << "0103" << CRC_Check("01 03 ");
    QTest::newRow("1 03: lone digit dropped") << "1 03" << CRC_Check("03 ");
    QTest::newRow("123: odd digit dropped") << "123" << CRC_Check("12 ");
    QTest::newRow("ab cd lower case") << "ab cd" << CRC_Check("AB CD");
    // G ends a run, it is not skipped: the 0 and the 1 are left as lone digits and dropped, and
    // only 03 counts. Were it skipped, the text would read 01 03.
    QTest::newRow("G separates runs") << "0G1 03" << CRC_Check("03");
    QTest::newRow("non-ASCII separates runs") << QString::fromUtf8("0℃1 03") << CRC_Check("03");
}

void TestProtocol::crcCheck()
{
    QFETCH(QString, text);
    QFETCH(quint16, crc);
    QCOMPARE(CRC_Check(text), crc);
}

void TestProtocol::crcOfHexTextEqualsCrcOfBytes()
{
    // Every byte value, and more bytes than the text decoder keeps (it stops at 256).
    std::vector<quint8> data(300);
    // 7 is odd, so the first 256 entries take each byte value exactly once, wrapping at 256: entry
    // 36 is 255 and entry 37 is 6.
    for (std::size_t i = 0; i < data.size(); ++i)
        data[i] = quint8(i * 7 + 3);
    for (std::size_t n : {std::size_t(0), std::size_t(1), std::size_t(9), std::size_t(256)})
        QCOMPARE(CRC_Check(BytesToHexText(data.data(), n)), thsensor::crc16Modbus(data.data(), n));
    // The text holds 300 bytes, but the CRC must equal that of the first 256 alone: the rest is
    // ignored without an error.
    QCOMPARE(CRC_Check(BytesToHexText(data.data(), 300)), thsensor::crc16Modbus(data.data(), 256));
}

void TestProtocol::bytesToHexText()
{
    const quint8 data[] = {0x01, 0x03, 0x00, 0xAB, 0xFF};
    // A blank follows the last byte too, unlike in hexBytes, which puts blanks only between bytes.
    QCOMPARE(BytesToHexText(data, 2), QStringLiteral("01 03 "));
    QCOMPARE(BytesToHexText(data, 5), QStringLiteral("01 03 00 AB FF "));
    QCOMPARE(BytesToHexText(data, 0), QString());
}

void TestProtocol::words_data()
{
    // The text is made while the table is filled, so one comparison serves three different
    // functions.
    QTest::addColumn<QString>("made");
    QTest::addColumn<QString>("expected");
    QTest::newRow("hex of nothing") << hexBytes({}) << QString();
    QTest::newRow("hex 01 0A FF") << hexBytes(QByteArray::fromHex("010AFF")) << "01 0A FF";
    QTest::newRow("1 byte") << plural(1, "byte", "bytes") << "1 byte";
    QTest::newRow("0 bytes") << plural(0, "byte", "bytes") << "0 bytes";
    QTest::newRow("2 bytes") << plural(2, "byte", "bytes") << "2 bytes";
    QTest::newRow("no bytes more") << andMoreBytes(0) << QString();
    // Starts with its own comma so that it can follow a finished phrase, as in "answered, and 2
    // bytes more" in the read reply table; for 0 it adds nothing.
    QTest::newRow("1 byte more") << andMoreBytes(1) << ", and 1 byte more";
    QTest::newRow("2 bytes more") << andMoreBytes(2) << ", and 2 bytes more";
}

void TestProtocol::words()
{
    QFETCH(QString, made);
    QFETCH(QString, expected);
    QCOMPARE(made, expected);
}

void TestProtocol::readingInALocale_data()
{
    QTest::addColumn<QLocale>("locale");
    QTest::addColumn<std::int32_t>("temperature");
    QTest::addColumn<QString>("expected");
    QTest::newRow("C") << QLocale::c() << 253 << "25.3 °C · 62.5 %RH";
    QTest::newRow("German") << QLocale(QLocale::German, QLocale::Germany) << 253
                            << "25,3 °C · 62,5 %RH";
    // The minus has to survive although the whole part is zero: -1 tenth divided by 10 as an
    // integer gives 0, which has no sign.
    QTest::newRow("below zero") << QLocale::c() << -1 << "-0.1 °C · 62.5 %RH";
}

void TestProtocol::readingInALocale()
{
    QFETCH(QLocale, locale);
    QFETCH(std::int32_t, temperature);
    QFETCH(QString, expected);
    Reading reading;
    reading.tenths[Temperature] = temperature;
    reading.tenths[Humidity] = 625;
    QCOMPARE(describeReading(reading, locale), expected);
}

void TestProtocol::lineTiming_data()
{
    QTest::addColumn<std::int32_t>("baudRate");
    QTest::addColumn<qint64>("eightBytesUs");
    QTest::addColumn<qint64>("frameGapUs");
    // 10 bits a character at the sensor's framing; Modbus fixes the gap at 1750 us above 19200.
    QTest::newRow("1200") << 1200 << qint64(66666) << qint64(29166);
    // Eight characters are 80 bits, 8333.3 us at 9600; the gap is 3.5 characters, 35 bits, 3645.8
    // us. Both are cut to whole microseconds, not rounded.
    QTest::newRow("9600") << 9600 << qint64(8333) << qint64(3645);
    QTest::newRow("19200") << 19200 << qint64(4166) << qint64(1822);
    // 35 bits would take only 911 us here, so the fixed gap applies, while the time for the eight
    // bytes goes on falling with the rate.
    QTest::newRow("38400") << 38400 << qint64(2083) << qint64(1750);
    QTest::newRow("115200") << 115200 << qint64(694) << qint64(1750);
}

void TestProtocol::lineTiming()
{
    QFETCH(std::int32_t, baudRate);
    QFETCH(qint64, eightBytesUs);
    QFETCH(qint64, frameGapUs);
    using std::chrono::duration_cast, std::chrono::microseconds;
    QCOMPARE(duration_cast<microseconds>(wireTime(8, baudRate)).count(), eightBytesUs);
    // frameGap is given the time of one character, not the rate, so framing with more bits per
    // character lengthens the gap as well.
    QCOMPARE(duration_cast<microseconds>(frameGap(wireTime(1, baudRate))).count(), frameGapUs);
    // Parity and a second stop bit make a character 12 bits long.
    QCOMPARE(bitsPerCharacter(8, true, 2), 12.0);
}

void TestProtocol::readRequest_data()
{
    QTest::addColumn<QString>("address");
    QTest::addColumn<QByteArray>("frame");

    // Address, function 03, first register 0, two registers, then the CRC with its low byte first.
    // Blanks in the hex strings of these tables only group the bytes; fromHex skips them.
    QTest::newRow("1") << "1" << QByteArray::fromHex("010300000002C40B");
    QTest::newRow("2") << "2" << QByteArray::fromHex("020300000002C438");
    QTest::newRow("255") << "255" << QByteArray::fromHex("FF0300000002D1D5");
    // Address 0 is accepted when building, though in Modbus it addresses all devices and none of
    // them answers.
    QTest::newRow("0 broadcast") << "0" << QByteArray::fromHex("000300000002C5DA");
    // A leading $ marks hexadecimal, so this is address 16, byte 10 in the frame.
    QTest::newRow("$10 hex") << "$10" << QByteArray::fromHex("100300000002C74A");
}

void TestProtocol::readRequest()
{
    QFETCH(QString, address);
    QFETCH(QByteArray, frame);
    FrameBuffer buffer {};
    BuildReadRequest(address, buffer);
    // Compared as hex text, so that a failure prints readable bytes.
    QCOMPARE(frameBytes(buffer, ReadRequestLength).toHex(' '), frame.toHex(' '));
}

void TestProtocol::addressBaudRequest_data()
{
    QTest::addColumn<QString>("oldAddress");
    QTest::addColumn<QString>("newAddress");
    QTest::addColumn<QString>("baud");
    QTest::addColumn<QByteArray>("frame");

    // Byte 0 is the old address, byte 7 the new one, byte 8 the baud code (06 for 9600), and bytes
    // 9 and 10 the CRC, low byte first.
    QTest::newRow("1 -> 2 at 9600") << "1"
                                    << "2"
                                    << "9600" << QByteArray::fromHex("0106000000010202 06 A614");
    // Addresses are read as numbers, so 01 is the same as 1; the baud text is not, see 09600 in
    // baudCode_data.
    QTest::newRow("01 -> 5 at 1200") << "01"
                                     << "5"
                                     << "1200" << QByteArray::fromHex("0106000000010205 03 6427");
    QTest::newRow("1 -> 1 at 19200") << "1"
                                     << "1"
                                     << "19200" << QByteArray::fromHex("0106000000010201 07 6724");
    // Both ways to write hexadecimal, one in each address field.
    QTest::newRow("$FF -> 0x10 at 4800")
        << "$FF"
        << "0x10"
        << "4800" << QByteArray::fromHex("FF06000000010210 05") + crcOf("FF0600000001021005");
}

void TestProtocol::addressBaudRequest()
{
    QFETCH(QString, oldAddress);
    QFETCH(QString, newAddress);
    QFETCH(QString, baud);
    QFETCH(QByteArray, frame);

    FrameBuffer buffer {};
    BuildAddressBaudRequest(oldAddress, newAddress, baud, buffer);
    QCOMPARE(frameBytes(buffer, AddressBaudRequestLength).toHex(' '), frame.toHex(' '));
}

void TestProtocol::baudCode_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("code"); // -1: not recognised

    QTest::newRow("1200") << "1200" << 3;
    QTest::newRow("2400") << "2400" << 4;
    QTest::newRow("4800") << "4800" << 5;
    QTest::newRow("9600") << "9600" << 6;
    QTest::newRow("19200") << "19200" << 7;
    // The text is matched exactly, not read as a number: blanks or a leading zero make it unknown,
    // even where the number would be a rate in the list.
    QTest::newRow("trailing blank '9600 '") << "9600 " << -1;
    QTest::newRow("leading blank ' 9600'") << " 9600" << -1;
    QTest::newRow("38400") << "38400" << -1;
    QTest::newRow("09600") << "09600" << -1;
    QTest::newRow("empty") << "" << -1;
}

void TestProtocol::baudCode()
{
    QFETCH(QString, text);
    QFETCH(int, code);
    const std::optional<quint8> result = BaudCode(text);
    // -1 cannot be mistaken for a code, since a code is an unsigned byte.
    QCOMPARE(result ? int(*result) : -1, code);
}

void TestProtocol::badTexts_data()
{
    QTest::addColumn<bool>("configuration"); // else a read request
    // The number of texts must fit the kind of request: badTexts reads index 0 for a read and
    // indexes 0 to 2 for a configuration.
    QTest::addColumn<QStringList>("texts"); // the read address; or old, new address and baud
    QTest::addColumn<QString>("message");

    const QString notInteger = QStringLiteral("'%1' is not a valid integer value");
    const QString notAddress = QStringLiteral("'%1' is not a valid address (0 to 255)");
    const QString notBaud
        = QStringLiteral("'%1' is not a valid baud rate (1200, 2400, 4800, 9600 or 19200)");

    const auto read = [](const char *name, const QString &address, const QString &message) {
        QTest::newRow(name) << false << QStringList {address} << message;
    };
    const auto config = [](const char *name, const QStringList &texts, const QString &message) {
        QTest::newRow(name) << true << texts << message;
    };
    read("read: abc", "abc", notInteger.arg("abc"));
    read("read: empty", "", notInteger.arg(""));
    // 256 is a valid integer, so it passes the first check and fails the second, with its own
    // message; "abc" fails at the first. The same goes for -1.
    read("read: 256", "256", notAddress.arg("256"));
    read("read: 300", "300", notAddress.arg("300"));
    read("read: -1", "-1", notAddress.arg("-1"));
    config("config: old 300", {"300", "2", "9600"}, notAddress.arg("300"));
    config("config: new 256", {"1", "256", "9600"}, notAddress.arg("256"));
    config("config: new x", {"1", "x", "9600"}, notInteger.arg("x"));
    config("config: baud 38400", {"1", "2", "38400"}, notBaud.arg("38400"));
    // The message quotes the text as typed, with its trailing blank.
    config("config: baud '9600 '", {"1", "2", "9600 "}, notBaud.arg("9600 "));
}

void TestProtocol::badTexts()
{
    QFETCH(bool, configuration);
    QFETCH(QStringList, texts);
    QFETCH(QString, message);

    FrameBuffer buffer {};
    const bool raised = expectError<EConvertError>(
        [&] {
            if (configuration)
                BuildAddressBaudRequest(texts[0], texts[1], texts[2], buffer);
            else
                BuildReadRequest(texts[0], buffer);
        },
        message);
    // What follows holds only for a refused frame; one that was built has a CRC in these bytes.
    if (!raised)
        return;
    // A refused frame gets no checksum.
    QCOMPARE(int(buffer[9]) | int(buffer[10]), 0);
    // The CRC of a read request belongs in bytes 6 and 7. In a configuration frame these hold
    // content, which may be written before a later text is refused, so they are checked for reads
    // only.
    if (!configuration)
        QCOMPARE(int(buffer[6]) | int(buffer[7]), 0);
}

// A read request fills 8 bytes and leaves the rest of the buffer alone, so bytes 8 to 10 keep the
// baud code and CRC of the configuration before it. Whoever sends the buffer has to go by
// ReadRequestLength, not by what lies in it.
void TestProtocol::readRequestKeepsTheConfigurationTail()
{
    FrameBuffer buffer {};
    BuildAddressBaudRequest("1", "2", "9600", buffer);
    BuildReadRequest("1", buffer);
    QCOMPARE(frameBytes(buffer, 11).toHex(' '),
             QByteArray::fromHex("010300000002C40B 06 A614").toHex(' '));
}

// A frame is written from left to right, and a text is converted only when its place is reached.
// An error therefore leaves the new bytes up to that place and the old ones after it, a mixture
// that is no frame. The two failures run on the same buffer, so the second starts from what the
// first left.
void TestProtocol::failedBuildKeepsBytesWrittenBefore()
{
    FrameBuffer buffer {};
    BuildReadRequest("1", buffer);

    // A bad new address: bytes 0-6 rewritten, CRC bytes of the read request untouched past 7.
    QVERIFY_THROWS_EXCEPTION(EConvertError, BuildAddressBaudRequest("5", "abc", "9600", buffer));
    // Byte 7 is still 0B, the high CRC byte of the read request to address 1.
    QCOMPARE(frameBytes(buffer, 11).toHex(' '),
             QByteArray::fromHex("05060000000102 0B 00 0000").toHex(' '));

    // A bad baud text: the new address is written, the baud code is not.
    QVERIFY_THROWS_EXCEPTION(EConvertError, BuildAddressBaudRequest("5", "7", "38400", buffer));
    // Now byte 7 is the new address 07, while byte 8, the place of the baud code, is still zero.
    QCOMPARE(frameBytes(buffer, 11).toHex(' '),
             QByteArray::fromHex("05060000000102 07 00 0000").toHex(' '));
}

// Holds only while nothing has written to SendBuffer earlier in the process. The other tests here
// use buffers of their own, so their order does not matter; a new test that builds into SendBuffer
// before this one would break it.
void TestProtocol::programBufferStartsAtZero()
{
    QCOMPARE(frameBytes(SendBuffer, 11), QByteArray(11, '\0'));
    BuildReadRequest("2", SendBuffer);
    QCOMPARE(frameBytes(SendBuffer, 8), QByteArray::fromHex("020300000002C438"));
}

void TestProtocol::judgeReadReply_data()
{
    QTest::addColumn<QByteArray>("burst");
    QTest::addColumn<ReplyCheck>("check");
    QTest::addColumn<QString>("why");

    const QByteArray request = QByteArray::fromHex("010300000002C40B");
    const QByteArray reading = validReply(0x01, QByteArray::fromHex("00FD0271"));
    QByteArray badCrc = reading;
    // Byte 8 is the high byte of the CRC: 87 becomes 86 and the data stays right.
    badCrc[8] = char(badCrc[8] ^ 0x01);
    QByteArray flipped = reading;
    // Here a data byte changes instead, FD to ED, and the CRC is left as it was, so the computed
    // one differs in both bytes.
    flipped[4] = char(flipped[4] ^ 0x10);
    QByteArray damagedOther = validReply(0x07, QByteArray::fromHex("00FD0271"));
    // Both the address and the CRC are wrong now, which shows which of the two is judged first.
    damagedOther[3] = char(0x7F);

    QTest::newRow("valid reading") << reading << ReplyCheck::Valid << "answered";
    // Bytes after a complete reply do not spoil it; they are only counted in the description. A
    // second reading, in the next row, is nine such bytes.
    QTest::newRow("valid with trailing bytes")
        << reading + "\x55\x66" << ReplyCheck::Valid << "answered, and 2 bytes more";
    QTest::newRow("two readings") << reading + reading << ReplyCheck::Valid
                                  << "answered, and 9 bytes more";
    // Leading bytes equal to the whole request are skipped as the echo of the line, and they do
    // not count as surplus.
    QTest::newRow("echo then reading") << request + reading << ReplyCheck::Valid << "answered";
    QTest::newRow("echo alone") << request << ReplyCheck::EchoAlone
                                << "only the request's own echo came back";
    // The length is counted after the echo, so nine bytes received are told as one.
    QTest::newRow("echo and one byte")
        << request + "\x01" << ReplyCheck::TooShort << "a reply too short: 1 byte";
    QTest::newRow("part of the echo")
        << request.left(5) << ReplyCheck::TooShort << "a reply too short: 5 bytes";
    QTest::newRow("another sensor's intact reading")
        << validReply(0x07, QByteArray::fromHex("00FD0271")) << ReplyCheck::WrongAddress
        << "another address answered: 7";
    QTest::newRow("another sensor's damaged reading: damaged first")
        << damagedOther << ReplyCheck::BadCrc << "wrong CRC: received CC 87, computed D5 53";
    QTest::newRow("exception 01 83 02 C0 F1")
        << QByteArray::fromHex("018302C0F1") << ReplyCheck::ExceptionReply
        << "refused: exception 2, illegal data address";
    // A burst is judged as it stands, and neither half of a reply passes. The pieces have to be
    // joined before judging, which is what expectedReplyLength helps a reader to do.
    QTest::newRow("first half of a split reply")
        << reading.left(5) << ReplyCheck::TooShort << "a reply too short: 5 bytes";
    QTest::newRow("second half of a split reply")
        << reading.mid(5) << ReplyCheck::TooShort << "a reply too short: 4 bytes";
    QTest::newRow("empty") << QByteArray() << ReplyCheck::TooShort << "a reply too short: 0 bytes";
    // An intact frame with a right CRC and the right address, so the function is what fails: 06
    // came back where 03 was asked.
    QTest::newRow("configuration echo")
        << QByteArray::fromHex("0106000000010202 06 A614") << ReplyCheck::WrongFunction
        << "not the function asked: function 06";
    // Nine bytes with a right CRC, so neither length nor integrity gives it away; only byte 2,
    // which must be 04 for two registers, does.
    QTest::newRow("byte count 02") << thsensor::withCrc(QByteArray::fromHex("01030200FD0271"))
                                   << ReplyCheck::WrongByteCount << "a wrong byte count";
    QTest::newRow("CRC high byte wrong")
        << badCrc << ReplyCheck::BadCrc << "wrong CRC: received AA 86, computed AA 87";
    QTest::newRow("data bit flipped on the line")
        << flipped << ReplyCheck::BadCrc << "wrong CRC: received AA 87, computed AB 42";
    // Integrity first: what the bytes seem to be counts only once the CRC vouches for them.
    QTest::newRow("01 83 02 with a wrong CRC: bit 7 of byte 1 says nothing")
        << QByteArray::fromHex("0183020000") << ReplyCheck::BadCrc
        << "wrong CRC: received 00 00, computed C0 F1";
    // The address is judged before the exception: address 7 refusing something says nothing about
    // address 1.
    QTest::newRow("another address's intact exception")
        << QByteArray::fromHex("07830220F0") << ReplyCheck::WrongAddress
        << "another address answered: 7";
    QTest::newRow("echo then exception")
        << request + QByteArray::fromHex("018302C0F1") << ReplyCheck::ExceptionReply
        << "refused: exception 2, illegal data address";
    // 86 refuses function 06, not the 03 asked here. In the configuration table the same five
    // bytes are a refusal.
    QTest::newRow("an exception for another function")
        << QByteArray::fromHex("018601 83A0") << ReplyCheck::WrongFunction
        << "not the function asked: function 86";
    // The CRC is taken from bytes 7 and 8, where a nine-byte reading has it; the tenth byte plays
    // no part.
    QTest::newRow("noise") << QByteArray::fromHex("F0 0F 3C C3 55 AA 99 66 12 34")
                           << ReplyCheck::BadCrc << "wrong CRC: received 66 12, computed 29 6B";
}

void TestProtocol::replyLengthAsBytesCome_data()
{
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<QByteArray>("received");
    // The total to wait for, with any echo included, or 0 while the bytes so far do not settle it.
    QTest::addColumn<qsizetype>("length");

    const QByteArray read = QByteArray::fromHex("010300000002C40B");
    const QByteArray reading = validReply(0x01, QByteArray::fromHex("00FD0271"));
    const QByteArray refusal = QByteArray::fromHex("018302C0F1");
    const QByteArray configure = QByteArray::fromHex("01060000000102090300B5");
    QTest::newRow("read: nothing yet") << read << QByteArray() << qsizetype(0);
    QTest::newRow("read: one byte") << read << reading.left(1) << qsizetype(0);
    // 01 03 may begin the answer or an echo of the request: byte 2 tells them apart.
    QTest::newRow("read: two bytes, echo or answer") << read << reading.left(2) << qsizetype(0);
    QTest::newRow("read: three bytes of the answer") << read << reading.left(3) << qsizetype(9);
    QTest::newRow("read: the whole answer") << read << reading << qsizetype(9);
    // Bit 7 of the function byte is set only in a refusal, so two bytes settle it: five in all.
    QTest::newRow("read: a refusal's first two bytes") << read << refusal.left(2) << qsizetype(5);
    QTest::newRow("read: half an echo") << read << read.left(5) << qsizetype(0);
    QTest::newRow("read: the echo alone") << read << read << qsizetype(0);
    QTest::newRow("read: the echo, then the answer's first byte")
        << read << read + reading.left(1) << qsizetype(0);
    // Eight bytes of echo and nine of answer, counted from the start of what was received.
    QTest::newRow("read: the echo, then the answer")
        << read << read + reading.left(3) << qsizetype(8 + 9);
    QTest::newRow("read: the echo, then a refusal") << read << read + refusal << qsizetype(8 + 5);
    // Address 2 cannot begin an echo of a request to address 1, so two bytes are enough here,
    // where 01 03 needs a third.
    QTest::newRow("read: another device's answer")
        << read << QByteArray::fromHex("0203") << qsizetype(9);
    // An echo and the sensor's copy are the same bytes, so there is nothing to tell apart and two
    // bytes give the length.
    QTest::newRow("configure: its copy") << configure << configure.left(2) << qsizetype(11);
    QTest::newRow("configure: a refusal")
        << configure << QByteArray::fromHex("0186") << qsizetype(5);
    QTest::newRow("configure: one byte") << configure << configure.left(1) << qsizetype(0);
    QTest::newRow("no request") << QByteArray() << reading << qsizetype(0);
}

void TestProtocol::replyLengthAsBytesCome()
{
    QFETCH(QByteArray, request);
    QFETCH(QByteArray, received);
    QFETCH(qsizetype, length);
    QCOMPARE(thsensor::expectedReplyLength(received, request), length);
}

void TestProtocol::judgeReadReply()
{
    QFETCH(QByteArray, burst);
    QFETCH(ReplyCheck, check);
    QFETCH(QString, why);
    const ReplyVerdict verdict
        = thsensor::judgeReadReply(burst, QByteArray::fromHex("010300000002C40B"));
    // Compared by name, so that a failure prints words instead of enum numbers.
    QCOMPARE(replyCheckName(verdict.check), replyCheckName(check));
    QCOMPARE(thsensor::describeVerdict(verdict), why);
    // 253 and 625 are 00 FD and 02 71 from the valid rows. Any other verdict has to carry a
    // default Reading, so that bytes from a damaged or foreign reply never show up as values.
    const Reading expected = verdict.isAnswer() ? Reading {{253, 625}} : Reading {};
    QCOMPARE(verdict.reading.temperature(), expected.temperature());
    QCOMPARE(verdict.reading.humidity(), expected.humidity());
}

void TestProtocol::judgeConfigurationReply_data()
{
    QTest::addColumn<QByteArray>("burst");
    QTest::addColumn<ReplyCheck>("check");
    QTest::addColumn<QString>("why");

    // Address 1 to address 2 at 9600.
    const QByteArray request = QByteArray::fromHex("0106000000010202 06 A614");
    // The request with only the address changed and the CRC computed anew: an intact frame that
    // differs from a copy in bytes 0, 9 and 10.
    const QByteArray fromNew = thsensor::withCrc(QByteArray::fromHex("020600000001020206"));
    const QByteArray fromOther = thsensor::withCrc(QByteArray::fromHex("030600000001020206"));
    const QByteArray reading = validReply(0x01, QByteArray::fromHex("00FD0271"));
    QByteArray damaged = request;
    // The baud code changes from 06 to 07 and the CRC does not, so the frame has the right length
    // but is damaged.
    damaged[8] = 0x07;
    // In this table it closes the rows of 1, 3, 5 and 10 bytes; the 11-byte rows say that the
    // bytes are no copy of the request.
    const QString newRate = QStringLiteral(" (a sensor answering at its new rate looks like this)");

    // Anything that comes back confirms, save an intact refusal: a sensor may answer at its
    // new rate already.
    QTest::newRow("the request back from the old address")
        << request << ReplyCheck::Valid << "the sensor sent its copy of the request";
    // The added zero has to be a char: as a string literal it would count as empty and add
    // nothing.
    QTest::newRow("the request back and a stray byte")
        << request + '\x00' << ReplyCheck::Valid
        << "the sensor sent its copy of the request, and 1 byte more";
    // The first copy passes for the echo and the second for the answer, so no 11 surplus bytes are
    // reported.
    QTest::newRow("echo, then the copy")
        << request + request << ReplyCheck::Valid << "the sensor sent its copy of the request";
    QTest::newRow("an answer from the new address")
        << fromNew << ReplyCheck::NotACopy
        << "11 bytes that are not a copy of the request: " + hexBytes(fromNew);
    QTest::newRow("an 8-byte acknowledgement")
        << thsensor::withCrc(QByteArray::fromHex("010600000001")) << ReplyCheck::NotACopy
        << "8 bytes with a right CRC, not a copy of the request: 01 06 00 00 00 01 48 0A";
    // The echo must not be taken for the confirmation when a refusal follows it.
    QTest::newRow("echo, then a refusal")
        << request + QByteArray::fromHex("018603 0261") << ReplyCheck::ExceptionReply
        << "refused: exception 3, illegal data value";
    QTest::newRow("a refusal 01 86 01 83 A0")
        << QByteArray::fromHex("018601 83A0") << ReplyCheck::ExceptionReply
        << "refused: exception 1, illegal function";
    // The last byte should be A0 for the CRC to fit. Without that the bytes are no refusal, just
    // something that came back.
    QTest::newRow("a refusal with a bad CRC")
        << QByteArray::fromHex("018601 83A1") << ReplyCheck::NotACopy
        << "5 bytes: 01 86 01 83 A1" + newRate;
    // Intact, but address 7 was not asked, so it does not count as the sensor's refusal.
    QTest::newRow("a refusal from another address")
        << thsensor::withCrc(QByteArray::fromHex("078601")) << ReplyCheck::NotACopy
        << "5 bytes: 07 86 01 63 A1" + newRate;
    QTest::newRow("from a third address")
        << fromOther << ReplyCheck::NotACopy
        << "11 bytes that are not a copy of the request: " + hexBytes(fromOther);
    QTest::newRow("ten bytes") << request.left(10) << ReplyCheck::NotACopy
                               << "10 bytes: " + hexBytes(request.left(10)) + newRate;
    QTest::newRow("damaged") << damaged << ReplyCheck::NotACopy
                             << "11 bytes that are not a copy of the request: " + hexBytes(damaged);
    QTest::newRow("unreadable bytes at the new rate")
        << QByteArray::fromHex("8000F8") << ReplyCheck::NotACopy << "3 bytes: 80 00 F8" + newRate;
    QTest::newRow("one stray byte")
        << QByteArray(1, '\x00') << ReplyCheck::NotACopy << "1 byte: 00" + newRate;
    QTest::newRow("a reading: answered, but not confirmed")
        << reading << ReplyCheck::NotACopy
        << "a reading came back (01 03 04 00 FD 02 71 AA 87), not an answer to the "
           "configuration: check the sensor at its new address and rate";
    // Silence gets the same check as odd bytes do; in this table only the description tells the
    // two apart.
    QTest::newRow("empty") << QByteArray() << ReplyCheck::NotACopy << "nothing came back";
}

void TestProtocol::judgeConfigurationReply()
{
    QFETCH(QByteArray, burst);
    QFETCH(ReplyCheck, check);
    QFETCH(QString, why);
    // Has to stay the same frame as the request in the data function, since the rows are built
    // from that one.
    const QByteArray request = QByteArray::fromHex("0106000000010202 06 A614");
    const ReplyVerdict verdict = thsensor::judgeConfigurationReply(burst, request);
    QCOMPARE(replyCheckName(verdict.check), replyCheckName(check));
    QCOMPARE(thsensor::describeVerdict(verdict), why);
    // The judgement every reader shares takes a configuration's answers the same way.
    QCOMPARE(replyCheckName(thsensor::judgeReply(burst, request).check), replyCheckName(check));
}

void TestProtocol::expectedReplyLength_data()
{
    // The columns stand as received, then request, the other way round than in
    // replyLengthAsBytesCome_data.
    QTest::addColumn<QByteArray>("received");
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<int>("length");

    const QByteArray read = QByteArray::fromHex("010300000002C40B");
    const QByteArray configure = QByteArray::fromHex("0106000000010202 06 A614");
    const QByteArray reading = validReply(0x01, QByteArray::fromHex("00FD0271"));
    QTest::newRow("nothing yet") << QByteArray() << read << 0;
    QTest::newRow("01 03: the echo or the answer") << read.left(2) << read << 0;
    QTest::newRow("01 03 04: a reading") << reading.left(3) << read << 9;
    QTest::newRow("a whole reading") << reading << read << 9;
    QTest::newRow("01 83: an exception") << QByteArray::fromHex("0183") << read << 5;
    QTest::newRow("the echo alone") << read << read << 0;
    QTest::newRow("the echo and 01") << read + reading.left(1) << read << 0;
    // After a complete echo, 01 03 can only begin the answer, so the third byte is not needed: 8 +
    // 9 = 17. Without the echo the same two bytes give 0, as above.
    QTest::newRow("the echo and 01 03") << read + reading.left(2) << read << 17;
    QTest::newRow("the echo and 01 83") << read + QByteArray::fromHex("0183") << read << 13;
    QTest::newRow("configuration: 01") << configure.left(1) << configure << 0;
    QTest::newRow("configuration: 01 06") << configure.left(2) << configure << 11;
    // A single copy already counts as the whole reply, unlike the echo of a read request, which
    // promises nothing yet.
    QTest::newRow("configuration: the copy") << configure << configure << 11;
    QTest::newRow("configuration: 01 86") << QByteArray::fromHex("0186") << configure << 5;
    // With more bytes after the first copy, that one is the echo and a second is due: 11 + 11 =
    // 22. A refusal instead makes it 11 + 5 = 16.
    QTest::newRow("configuration: echo and 01 06")
        << configure + configure.left(2) << configure << 22;
    QTest::newRow("configuration: echo and 01 86")
        << configure + QByteArray::fromHex("0186") << configure << 16;
    QTest::newRow("no request") << reading << QByteArray() << 0;
}

void TestProtocol::expectedReplyLength()
{
    QFETCH(QByteArray, received);
    QFETCH(QByteArray, request);
    QFETCH(int, length);
    QCOMPARE(int(thsensor::expectedReplyLength(received, request)), length);
}

void TestProtocol::decodeReading_data()
{
    QTest::addColumn<QByteArray>("data"); // bytes 3-6
    QTest::addColumn<QString>("temperature");
    QTest::addColumn<QString>("humidity");

    QTest::newRow("00 FD 02 71") << QByteArray::fromHex("00FD0271") << "25.3"
                                 << "62.5";
    // 00 FA is 250 tenths; a zero after the point is left out.
    QTest::newRow("00 FA: no .0") << QByteArray::fromHex("00FA0000") << "25"
                                  << "0";
    QTest::newRow("FF FF: -0.1") << QByteArray::fromHex("FFFF0005") << "-0.1"
                                 << "0.5";
    // FF 9C is -100 as a signed 16-bit number, and 03 E8 is 1000 tenths.
    QTest::newRow("FF 9C: -10") << QByteArray::fromHex("FF9C03E8") << "-10"
                                << "100";
    // The one value that departs from two's complement: 80 00 is read as 32768, not -32768. The
    // sign starts at 80 01, which is -32767 in the next row.
    QTest::newRow("80 00 stays positive") << QByteArray::fromHex("80000000") << "3276.8"
                                          << "0";
    QTest::newRow("80 01 is negative") << QByteArray::fromHex("80010000") << "-3276.7"
                                       << "0";
    // Humidity is unsigned: FF FF is 65535 tenths here, while as a temperature it is -0.1.
    QTest::newRow("humidity FF FF has no sign") << QByteArray::fromHex("0000FFFF") << "0"
                                                << "6553.5";
}

void TestProtocol::decodeReading()
{
    QFETCH(QByteArray, data);
    QFETCH(QString, temperature);
    QFETCH(QString, humidity);

    const ReplyVerdict verdict
        = thsensor::judgeReadReply(validReply(0x01, data), QByteArray::fromHex("010300000002C40B"));
    QCOMPARE(replyCheckName(verdict.check), "valid");
    // The C locale fixes the decimal point, so the result does not depend on where the suite runs.
    QCOMPARE(FormatTenths(verdict.reading.temperature(), QLocale::c()), temperature);
    QCOMPARE(FormatTenths(verdict.reading.humidity(), QLocale::c()), humidity);
    // Only the value bytes count: the reading decoded from them alone is the same.
    const std::optional<Reading> decoded = DecodeReading(QByteArray(3, '\xEE') + data);
    // Three filler bytes and four of data make seven, the least DecodeReading accepts. It checks
    // neither header nor CRC, so other callers have to judge the burst first.
    QVERIFY(decoded);
    QCOMPARE(decoded->tenths, verdict.reading.tenths);
}

void TestProtocol::judgingNeverReadsPastTheBurst_data()
{
    QTest::addColumn<QByteArray>("burst");
    QTest::addColumn<ReplyCheck>("check");
    QTest::newRow("six bytes") << QByteArray(6, '\0') << ReplyCheck::TooShort;
    // Byte 1 marks an exception, which needs only five bytes, so the CRC is compared here where
    // six zero bytes are simply too short.
    QTest::newRow("six bytes of an exception, CRC 00 00")
        << QByteArray::fromHex("0183020000 00") << ReplyCheck::BadCrc;
    // There is no function byte to look at, so the length has to be checked before byte 1 is read.
    QTest::newRow("one byte") << QByteArray(1, '\x01') << ReplyCheck::TooShort;
    // Sixteen bytes are enough for a reading if the echo is counted in; after it only eight of
    // nine are left.
    QTest::newRow("the echo and eight bytes of a reading")
        << QByteArray::fromHex("010300000002C40B") + validReply(1, QByteArray(4, 0)).left(8)
        << ReplyCheck::TooShort;
}

void TestProtocol::judgingNeverReadsPastTheBurst()
{
    QFETCH(QByteArray, burst);
    QFETCH(ReplyCheck, check);
    // A heap block of exactly the burst's size: a read past it is out of bounds.
    auto exact = std::make_unique<char[]>(std::size_t(burst.size()));
    // A QByteArray keeps a zero byte after its data, which would hide a read one past the end;
    // this block has none. A memory checker such as AddressSanitizer is what reports such a read.
    std::copy(burst.begin(), burst.end(), exact.get());
    const QByteArrayView view(exact.get(), burst.size());
    QCOMPARE(replyCheckName(
                 thsensor::judgeReadReply(view, QByteArray::fromHex("010300000002C40B")).check),
             replyCheckName(check));
    // The verdict does not matter here; the call is made for its reads alone.
    thsensor::judgeConfigurationReply(view, QByteArray::fromHex("0106000000010202 06 A614"));
    // The values lie in bytes 3 to 6, so seven bytes are needed: the rows of one and six give
    // nothing, and the one of sixteen gives a reading.
    QCOMPARE(DecodeReading(view).has_value(), view.size() >= 7);
}

// Runs without an application object, as nothing here needs an event loop; a test that waits for
// signals or timers would need another main.
QTEST_APPLESS_MAIN(TestProtocol)
#include "tst_protocol.moc"
