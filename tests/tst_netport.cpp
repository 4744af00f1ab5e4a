// SPDX-License-Identifier: MIT
// The serial component on a serial device server's port: the names it takes, the RFC 2217
// bytes, a scripted server of our own for the faults, and ser2net in front of the virtual
// sensor for the whole way, with pymodbus as the independent reader.
#include "VirtualSensor.h"
#include "comm/RequestCycle.h"
#include "comm/SerialLink.h"
#include "platform/core/TTimer.h"
#include "platform/serial/NetworkLine.h"
#include "platform/serial/Rfc2217.h"
#include "platform/serial/ServerWords.h"
#include "platform/serial/TComm.h"
#include "protocol/Crc.h"
#include "support/Fixtures.h"
#include "support/Ser2net.h"

#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

#include <csignal>

using namespace thsensor;
using namespace std::chrono_literals;

// Tests the serial component on network port names in three layers. Name parsing, the RFC 2217
// coding and the judgement of a server's first bytes are called directly. TComm then runs against
// a scripted server, with Heard collecting its signals, and finally the command-line program runs
// as a child process against scripted servers and ser2net. The scripted server and the virtual
// sensor live on the test's own event loop, so a wait that needs their answer has to keep that
// loop turning; a blocking wait would starve them.
Q_DECLARE_METATYPE(thsensor::NetworkPortName::Kind)
Q_DECLARE_METATYPE(thsensor::FirstBytes::Verdict)
Q_DECLARE_METATYPE(thsensor::rfc2217::Command)
Q_DECLARE_METATYPE(std::vector<thsensor::rfc2217::Command>)

namespace {

// Takes int so that values above 127, such as 0xFF and the telnet codes, can stand in a braced
// list, where a signed char would be a narrowing error.
QByteArray bytes(std::initializer_list<int> values)
{
    QByteArray out;
    for (const int v : values)
        out.append(char(v));
    return out;
}

// A server of the test's own on 127.0.0.1 and a free port: it takes one connection and
// does with it what the test says. Set before the connection: `greeting` goes as soon as it is
// made (and the server hangs up after it when `hangUpAfterGreeting`); `answer` goes for each
// request of `requestLength` bytes, `afterFirstAnswer` once after the first.
class ScriptedPeer : public QObject
{
public:
    // Listening starts in the constructor, so port() is valid before a test builds the port name.
    // The script fields are read only when a connection or data arrives, which needs the event
    // loop, so a test can still set them after construction.
    ScriptedPeer()
    {
        // A second connection replaces m_peer, while received and m_answered run on. The sockets
        // are children of m_server and go with it.
        QObject::connect(&m_server, &QTcpServer::newConnection, this, [this] {
            m_peer = m_server.nextPendingConnection();
            QObject::connect(m_peer, &QTcpSocket::readyRead, this, [this] {
                // TCP may split or merge requests, so they are told apart by length alone, counted
                // from the start of received.
                received += m_peer->readAll();
                // With a length of 8, 17 bytes received bring two answers, at 8 and 16; the third
                // waits for 24. A test that sets an answer must therefore not clear received, or
                // the count would run ahead of the bytes. The first answer and afterFirstAnswer
                // leave in one write.
                for (; !answer.isEmpty() && received.size() >= (m_answered + 1) * requestLength;
                     ++m_answered)
                    send(m_answered == 0 ? answer + afterFirstAnswer : answer);
            });
            if (!greeting.isEmpty())
                send(greeting);
            // disconnectFromHost closes only after pending data is written, so the greeting still
            // arrives whole.
            if (hangUpAfterGreeting)
                hangUp();
        });
        // Port 0 lets the system pick a free one, so that tests do not collide with each other or
        // with other programs.
        m_server.listen(QHostAddress::LocalHost, 0);
    }
    QByteArray greeting;
    bool hangUpAfterGreeting = false;
    QByteArray answer;
    QByteArray afterFirstAnswer;
    // A test whose request has another length must set this, or the answer would go out in the
    // middle of a frame or not at all.
    qsizetype requestLength = 8;
    quint16 port() const { return m_server.serverPort(); }
    bool awaitConnection()
    {
        // Gives up after 5 s with false, so callers wrap it in QVERIFY. It must succeed before
        // send() or hangUp(), which use m_peer unchecked.
        return QTest::qWaitFor([this] { return m_peer != nullptr; }, 5000);
    }
    bool awaitReceived(qsizetype count)
    {
        // Counts what has come since received was last cleared, and returns on at least that many
        // bytes; whether there were more shows in the comparison that follows.
        return QTest::qWaitFor([&] { return received.size() >= count; }, 5000);
    }
    void send(const QByteArray &data)
    {
        m_peer->write(data);
        // Flushing hands the bytes to the system at once, so that the gaps a test leaves between
        // pieces are real ones on the line.
        m_peer->flush();
    }
    void hangUp() { m_peer->disconnectFromHost(); }
    QByteArray received;

private:
    QTcpServer m_server;
    QTcpSocket *m_peer = nullptr;
    qsizetype m_answered = 0;
};

// What TComm raised, in order.
struct Heard
{
    // The lambdas capture this, so a Heard has to stay where it was built and be made before the
    // port opens.
    explicit Heard(TComm &comm)
    {
        QObject::connect(&comm, &TComm::OnReceiveData,
                         [this](QObject *, const std::uint8_t *b, std::uint16_t n) {
                             // Copied, because the pointer is lent for the length of the signal
                             // only as far as a receiver can tell.
                             bursts << QByteArray(reinterpret_cast<const char *>(b), n);
                         });
        // Kept apart from a failed open: this is for a connection that had been made and then
        // ended.
        QObject::connect(&comm, &TComm::OnPortLost,
                         [this](const QString &, const QString &why) { lost << why; });
        QObject::connect(&comm, &TComm::OnOpenFailed,
                         [this](const QString &, int failure, const QString &why) {
                             // The signal carries the failure as a plain int. It is appended
                             // together with its reason, so the two lists match index by index.
                             failures << NetworkFailure(failure);
                             reasons << why;
                         });
    }
    QList<QByteArray> bursts;
    QStringList lost;
    QList<NetworkFailure> failures;
    QStringList reasons;
};

// The server's answer to SET-BAUDRATE.
QByteArray baudAnswer(std::uint32_t rate)
{
    // The rate goes high byte first: 19200 is 0x4B00, sent as 0, 0, 0x4B, 0. The bytes are not
    // escaped here, so it suits rates without a 0xFF byte, such as 9600 and 19200.
    return bytes({rfc2217::Iac, rfc2217::Sb, rfc2217::OptionComPort, 101, int(rate >> 24),
                  int((rate >> 16) & 0xFF), int((rate >> 8) & 0xFF), int(rate & 0xFF),
                  rfc2217::Iac, rfc2217::Se});
}

struct Run
{
    // Stays -1 when the program timed out or crashed, a value that none of the expected exit codes
    // has.
    int exitCode = -1;
    QString out;
    QString err;
};

// A program to its end, the event loop turning so that the in-process sensor answers.
Run run(const QString &program, const QStringList &arguments, int timeoutMs = 30000)
{
    QProcess process;
    process.setProgram(program);
    process.setArguments(arguments);
    // The spy exists before the start, so that even a program that ends at once is noticed.
    QSignalSpy finished(&process, &QProcess::finished);
    process.start();
    // The spy's wait runs the event loop, where QProcess::waitForFinished would block it and leave
    // the sensor silent. A program that cannot start never emits finished, so it also ends here
    // after the timeout.
    if (!finished.wait(timeoutMs)) {
        process.kill();
        process.waitForFinished();
        return {};
    }
    // After a crash, exitCode() has no meaning, so -1 replaces it; the output is kept for the
    // failure message.
    return {process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1,
            QString::fromUtf8(process.readAllStandardOutput()),
            QString::fromUtf8(process.readAllStandardError())};
}

} // namespace

// Qt Test runs the slots in the order declared: pure functions, then the component in this
// process, then the cases with child processes, of which those with ser2net are skipped when it is
// not there.
class TestNetPort : public QObject
{
    Q_OBJECT

private slots:
    void nameRules_data();
    void nameRules();
    void deviceNameKeepsTheName();

    void escaping_data();
    void escaping();
    void decoding_data();
    void decoding();
    void opening();
    void firstBytes_data();
    void firstBytes();

    void refusedInOneFailure();
    void badNameRefusedBeforeAnyLookup();
    void noAnswerWithinTheConnectTimeout();
    void silentServerIsNoError();
    void closedMidReplyIsLostOnce();
    void piecesJoinedByTheBurstRule_data();
    void piecesJoinedByTheBurstRule();
    void floodIsBounded();
    void rfc2217SettingsGoFirstAndBytesAreEscaped();
    void rfc2217Refusals_data();
    void rfc2217Refusals();
    void serverWordsEndTheConnection_data();
    void serverWordsEndTheConnection();
    void textThatIsNoLineIsTheLines_data();
    void textThatIsNoLineIsTheLines();
    void cycleHoldsItsRequestUntilConnected_data();
    void cycleHoldsItsRequestUntilConnected();
    void whenConnectedRunsOnceForItsConnection();

    void cliFailures_data();
    void cliFailures();
    void cliServerWords_data();
    void cliServerWords();
    void cliSendsNothingBeforeTheConnection_data();
    void cliSendsNothingBeforeTheConnection();
    void cliStoppedWhileConnecting();
    void ser2netHeldByAnotherClient_data();
    void ser2netHeldByAnotherClient();
    void throughSer2net_data();
    void throughSer2net();
    void configureThroughRfc2217();
    void findThroughRfc2217();
    void pymodbusThroughSer2net();
};

void TestNetPort::nameRules_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<NetworkPortName::Kind>("kind");
    // The kind is told even for a refused name, since the prefix alone decides it; only the host
    // says whether the rest was accepted.
    QTest::addColumn<QString>("host"); // empty: refused
    QTest::addColumn<int>("port");
    using K = NetworkPortName::Kind;
    QTest::newRow("local name") << "ttyUSB0" << K::None << "" << 0;
    QTest::newRow("local path") << "/dev/ttyUSB0" << K::None << "" << 0;
    QTest::newRow("raw IPv4") << "tcp://127.0.0.1:4001" << K::Raw << "127.0.0.1" << 4001;
    QTest::newRow("rfc2217 name") << "rfc2217://gw1:4001" << K::Rfc2217 << "gw1" << 4001;
    // The prefix is matched without regard to case.
    QTest::newRow("prefix in capitals") << "TCP://gw1.example:1" << K::Raw << "gw1.example" << 1;
    QTest::newRow("highest port") << "tcp://gw1:65535" << K::Raw << "gw1" << 65535;
    QTest::newRow("IPv6 bracketed") << "rfc2217://[::1]:2217" << K::Rfc2217 << "::1" << 2217;
    // A zone stays part of the host, since a link-local address is ambiguous without the interface
    // it belongs to.
    QTest::newRow("IPv6 link-local, its zone")
        << "tcp://[fe80::1%eth0]:4001" << K::Raw << "fe80::1%eth0" << 4001;
    QTest::newRow("IPv6 zone lo") << "rfc2217://[fe80::1%lo]:1" << K::Rfc2217 << "fe80::1%lo" << 1;
    QTest::newRow("IPv6 zone by number") << "tcp://[fe80::1%2]:1" << K::Raw << "fe80::1%2" << 1;
    QTest::newRow("IPv6 zone dotted") << "tcp://[fe80::1%br-lan.10]:1" << K::Raw
                                      << "fe80::1%br-lan.10" << 1;
    QTest::newRow("IPv6 zone empty") << "tcp://[fe80::1%]:1" << K::Raw << "" << 0;
    // Linux interface names have at most 15 characters, and this zone has 16.
    QTest::newRow("IPv6 zone too long") << "tcp://[fe80::1%" + QString(16, u'e') + "]:1"
                                        << K::Raw << "" << 0;
    // An interface name holds no slash; the zone must not be usable as a path.
    QTest::newRow("IPv6 zone a path") << "tcp://[fe80::1%../../x]:1" << K::Raw << "" << 0;
    QTest::newRow("IPv6 zone blank") << "tcp://[fe80::1%eth 0]:1" << K::Raw << "" << 0;
    // An invisible direction mark would make the name look different from what it is.
    QTest::newRow("IPv6 zone bidi") << QString("tcp://[fe80::1%eth\u202E0]:1") << K::Raw << ""
                                    << 0;
    QTest::newRow("IPv6 zone newline") << "tcp://[fe80::1%eth0\n]:1" << K::Raw << "" << 0;
    QTest::newRow("IPv6 zone twice") << "tcp://[fe80::1%eth0%eth1]:1" << K::Raw << "" << 0;
    QTest::newRow("IPv6 zone dash first") << "tcp://[fe80::1%-x]:1" << K::Raw << "" << 0;
    // Without brackets the last colon could belong to the address or start the port.
    QTest::newRow("IPv6 bare") << "tcp://::1:2217" << K::Raw << "" << 0;
    QTest::newRow("IPv6 unclosed") << "tcp://[::1:2217" << K::Raw << "" << 0;
    QTest::newRow("IPv6 no port") << "tcp://[::1]" << K::Raw << "" << 0;
    // Brackets are for IPv6 alone.
    QTest::newRow("bracketed IPv4") << "tcp://[127.0.0.1]:1" << K::Raw << "" << 0;
    // A raw port has no usual number, so leaving it out is refused, unlike with modbus-tcp names.
    QTest::newRow("missing port") << "tcp://gw1" << K::Raw << "" << 0;
    QTest::newRow("empty port") << "tcp://gw1:" << K::Raw << "" << 0;
    QTest::newRow("port 0") << "tcp://gw1:0" << K::Raw << "" << 0;
    // One above the range: kept in 16 bits it would wrap to 0.
    QTest::newRow("port too high") << "tcp://gw1:65536" << K::Raw << "" << 0;
    QTest::newRow("port not a number") << "tcp://gw1:40x1" << K::Raw << "" << 0;
    // Number conversion in Qt takes a leading plus, so digits have to be checked for separately.
    QTest::newRow("port signed") << "tcp://gw1:+401" << K::Raw << "" << 0;
    QTest::newRow("no host") << "tcp://:4001" << K::Raw << "" << 0;
    QTest::newRow("bad IPv4") << "tcp://127.0.0.256:1" << K::Raw << "" << 0;
    // Some resolvers read 127.1 as 127.0.0.1. Here four parts are required, so that a mistyped
    // address does not reach another host.
    QTest::newRow("short IPv4") << "tcp://127.1:1" << K::Raw << "" << 0;
    QTest::newRow("blank in host") << "tcp://gw 1:1" << K::Raw << "" << 0;
    QTest::newRow("newline in host") << "tcp://gw1\n:1" << K::Raw << "" << 0;
    QTest::newRow("newline in port") << "tcp://gw1:1\n" << K::Raw << "" << 0;
    QTest::newRow("bidi in host") << QString("tcp://gw\u202E1:1") << K::Raw << "" << 0;
    QTest::newRow("zero-width in host") << QString("tcp://gw\u200B1:1") << K::Raw << "" << 0;
    // A DNS label has at most 63 characters, and this one has 64.
    QTest::newRow("label too long") << "tcp://" + QString(64, u'a') + ":1" << K::Raw << "" << 0;
    QTest::newRow("user part") << "tcp://u@gw1:1" << K::Raw << "" << 0;
}

void TestNetPort::nameRules()
{
    QFETCH(QString, name);
    QFETCH(NetworkPortName::Kind, kind);
    QFETCH(QString, host);
    QFETCH(int, port);
    const NetworkPortName parsed = parseNetworkPortName(name);
    QCOMPARE(parsed.kind, kind);
    // This asks only whether the prefix is a network one, so it is true for refused names as well.
    // Such a name then fails as a network name, not as a local device that does not exist.
    QCOMPARE(isNetworkPortName(name), kind != NetworkPortName::Kind::None);
    if (kind == NetworkPortName::Kind::None)
        return;
    QCOMPARE(parsed.valid(), !host.isEmpty());
    if (host.isEmpty()) {
        // A refusal has to give a reason, which quotes the name. The loop below makes sure that
        // control and format characters in it were turned into visible text.
        QVERIFY(!parsed.why.isEmpty());
        // What is said of the name shows every character, none of them acting.
        for (const QChar c : parsed.why)
            QVERIFY2(c.category() != QChar::Other_Control && c.category() != QChar::Other_Format,
                     qPrintable(parsed.why));
        return;
    }
    QCOMPARE(parsed.host, host);
    QCOMPARE(int(parsed.port), port);
}

void TestNetPort::deviceNameKeepsTheName()
{
    // Network names come back character for character, brackets included, so that the text can be
    // parsed again at opening and quoted in messages.
    QCOMPARE(TComm::deviceName(QStringLiteral("rfc2217://gw1:4001")),
             QStringLiteral("rfc2217://gw1:4001"));
    QCOMPARE(TComm::deviceName(QStringLiteral("tcp://[::1]:1")), QStringLiteral("tcp://[::1]:1"));
}

void TestNetPort::escaping_data()
{
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<QByteArray>("wire");
    QTest::newRow("none") << bytes({1, 3, 0}) << bytes({1, 3, 0});
    // 0xFF starts a telnet command, so a data byte of that value is doubled.
    QTest::newRow("one") << bytes({1, 0xFF, 2}) << bytes({1, 0xFF, 0xFF, 2});
    // Each byte is doubled on its own: two become four, not three.
    QTest::newRow("two in a row") << bytes({0xFF, 0xFF}) << bytes({0xFF, 0xFF, 0xFF, 0xFF});
    QTest::newRow("at the end") << bytes({7, 0xFF}) << bytes({7, 0xFF, 0xFF});
    QTest::newRow("empty") << QByteArray() << QByteArray();
}

void TestNetPort::escaping()
{
    QFETCH(QByteArray, data);
    QFETCH(QByteArray, wire);
    QCOMPARE(rfc2217::escaped(data), wire);
    // And back, in any pieces.
    for (qsizetype cut = 0; cut <= wire.size(); ++cut) {
        // A new decoder for each cut, so that no state carries over. For {1, 0xFF, 0xFF, 2} cut
        // after two bytes, the decoder has to hold the first 0xFF until the second tells that it
        // was data.
        rfc2217::Decoder decoder;
        QByteArray back = decoder.feed(wire.left(cut)).data;
        back += decoder.feed(wire.mid(cut)).data;
        QCOMPARE(back, data);
    }
}

void TestNetPort::decoding_data()
{
    using namespace rfc2217;
    QTest::addColumn<QByteArray>("wire");
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<std::vector<Command>>("commands");
    QTest::newRow("data only") << bytes({1, 3, 4}) << bytes({1, 3, 4}) << std::vector<Command> {};
    // The commands leave the data without a gap and are listed in the order they came.
    QTest::newRow("negotiations between data")
        << bytes({1, Iac, Do, OptionComPort, 2, Iac, Will, OptionBinary, 3}) << bytes({1, 2, 3})
        << std::vector<Command> {{Do, OptionComPort, {}}, {Will, OptionBinary, {}}};
    // The value keeps the command byte 101 in front of the four rate bytes; the option stands in a
    // field of its own.
    QTest::newRow("baud answer") << baudAnswer(19200) + bytes({9}) << bytes({9})
                                 << std::vector<Command> {
                                        {Sb, OptionComPort, bytes({101, 0, 0, 0x4B, 0})}};
    // The first two of the three Iac bytes are one escaped 0xFF inside the value; the third, with
    // Se, ends it.
    QTest::newRow("escaped 0xFF in a value")
        << bytes({Iac, Sb, OptionComPort, 101, 0, 0, Iac, Iac, Iac, Se}) << QByteArray()
        << std::vector<Command> {{Sb, OptionComPort, bytes({101, 0, 0, 0xFF})}};
    QTest::newRow("no-operation dropped")
        << bytes({1, Iac, 241, 2}) << bytes({1, 2}) << std::vector<Command> {};
    // Without a limit, a subnegotiation that never ends would swallow all later data. Of the 300
    // letters 255 are dropped, which with the option byte makes 256; the other 45 come out as
    // data. The end mark that follows then closes nothing and yields no command.
    QTest::newRow("overlong subnegotiation ends")
        << bytes({Iac, Sb, OptionComPort}) + QByteArray(300, 'x') + bytes({Iac, Se, 5})
        << QByteArray(300 - 256 + 1, 'x') + bytes({5}) << std::vector<Command> {};
}

void TestNetPort::decoding()
{
    QFETCH(QByteArray, wire);
    QFETCH(QByteArray, data);
    QFETCH(std::vector<rfc2217::Command>, commands);
    // Whole, and byte by byte: a command cut anywhere is kept until its end arrives.
    for (const bool bytewise : {false, true}) {
        rfc2217::Decoder decoder;
        rfc2217::Decoder::Result all;
        // A step of the whole size gives one pass; a step of 1 cuts each command at all its places
        // in turn.
        const qsizetype step = bytewise ? 1 : wire.size();
        for (qsizetype i = 0; i < wire.size(); i += step) {
            // Results are added up over the feeds, so the two ways must agree in total, whichever
            // call a command was completed in.
            const rfc2217::Decoder::Result r = decoder.feed(wire.mid(i, step));
            all.data += r.data;
            all.commands.insert(all.commands.end(), r.commands.begin(), r.commands.end());
        }
        QCOMPARE(all.data, data);
        QVERIFY(all.commands == commands);
    }
}

void TestNetPort::opening()
{
    using namespace rfc2217;
    const QByteArray open = rfc2217::opening(19200);
    // The binary option has to come first; for the settings below only their presence is checked,
    // not their order.
    QVERIFY(open.startsWith(negotiation(Will, OptionBinary)));
    QVERIFY(open.contains(negotiation(Will, OptionComPort)));
    // 0x4B00 is 19200, high byte first.
    QVERIFY(open.contains(bytes({Iac, Sb, OptionComPort, SetBaudRate, 0, 0, 0x4B, 0, Iac, Se})));
    QVERIFY(open.contains(bytes({Iac, Sb, OptionComPort, SetDataSize, 8, Iac, Se})));
    QVERIFY(open.contains(bytes({Iac, Sb, OptionComPort, SetParity, ParityNone, Iac, Se})));
    QVERIFY(open.contains(bytes({Iac, Sb, OptionComPort, SetStopSize, StopSizeOne, Iac, Se})));
    QVERIFY(open.contains(bytes({Iac, Sb, OptionComPort, SetControl, ControlDtrOff, Iac, Se})));
    QVERIFY(open.contains(bytes({Iac, Sb, OptionComPort, SetControl, ControlRtsOff, Iac, Se})));
    // A rate holding 0xFF goes escaped.
    QCOMPARE(setBaudRate(0xFF),
             bytes({Iac, Sb, OptionComPort, SetBaudRate, 0, 0, 0, Iac, Iac, Iac, Se}));
}

// A printable payload whose CRC, low byte first, reads as text ending in a line feed: a frame
// that a server's line could be taken for.
QByteArray textFrameWithRightCrc()
{
    // Tries three-letter payloads from "Aaa" on and returns the first that fits, so the result is
    // the same on each run. The search spares a constant that would have to be worked out by hand.
    for (char a = 'A'; a <= 'Z'; ++a) {
        for (char b = 'a'; b <= 'z'; ++b) {
            for (char c = 'a'; c <= 'z'; ++c) {
                const char payload[] = {a, b, c};
                const QByteArray frame = withCrc(QByteArray(payload, 3));
                // After three payload bytes the CRC's low byte is at index 3 and its high byte at
                // 4. The high byte must be the line feed and the low one printable, or the frame
                // would not look like a line of text.
                const auto low = std::uint8_t(frame.at(3));
                if (frame.endsWith('\n') && low >= 0x20 && low < 0x7F)
                    return frame;
            }
        }
    }
    return {};
}

void TestNetPort::firstBytes_data()
{
    using V = FirstBytes::Verdict;
    QTest::addColumn<QByteArray>("bytes");
    // True means that the server has hung up, so no further byte can complete the line.
    QTest::addColumn<bool>("closed");
    QTest::addColumn<V>("verdict");
    QTest::addColumn<QByteArray>("words");
    QTest::newRow("ser2net's port in use")
        << QByteArray("Port already in use\r\n") << false << V::Words
        << QByteArray("Port already in use");
    QTest::newRow("ser2net's device in use")
        << QByteArray("Port's device already in use\r\n") << false << V::Words
        << QByteArray("Port's device already in use");
    // Only the first line is quoted; the rest is dropped.
    QTest::newRow("first line of several")
        << QByteArray("HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n") << false << V::Words
        << QByteArray("HTTP/1.1 400 Bad Request");
    QTest::newRow("line feed alone") << QByteArray("busy\n") << false << V::Words
                                     << QByteArray("busy");
    // Printable so far, so it may still become a line: nothing is decided and nothing handed on.
    QTest::newRow("no break yet") << QByteArray("Port alre") << false << V::Undecided
                                  << QByteArray();
    // The hang-up takes the place of the missing line break.
    QTest::newRow("closed before a break")
        << QByteArray("Port already in use") << true << V::Words
        << QByteArray("Port already in use");
    // Characters beyond ASCII count as text when they are valid UTF-8. The override is left in the
    // words as it came; it is made visible only where they are printed.
    QTest::newRow("UTF-8 and a bidi override")
        << QByteArray("\xE2\x80\xAE" "21 \xC2\xB0" "C\r\n") << false << V::Words
        << QByteArray("\xE2\x80\xAE" "21 \xC2\xB0" "C");
    QTest::newRow("a reading") << Reply253_625 << false << V::Data << QByteArray();
    // One byte is enough to rule out text, so a reply need not wait for a line end that never
    // comes.
    QTest::newRow("a reading's first byte") << Reply253_625.left(1) << false << V::Data
                                            << QByteArray();
    // Address 0x41 is the letter A, so the first byte could start a line; the function code after
    // it, a control character, settles it.
    QTest::newRow("a reading from a printable address")
        << readingReply(0x41, {253, 625}).left(2) << false << V::Data << QByteArray();
    QTest::newRow("an exception from a printable address")
        << withCrc(QByteArray("\x41\x83\x02")) << false << V::Data << QByteArray();
    // Each byte could be a server's line, so only the valid CRC marks this as a frame.
    QTest::newRow("text frame with a right CRC") << textFrameWithRightCrc() << false << V::Data
                                                 << QByteArray();
    // A bare line break has no words to quote, so it is left to the line.
    QTest::newRow("empty line") << QByteArray("\r\n") << false << V::Data << QByteArray();
    QTest::newRow("control character in the text")
        << QByteArray("Port\x1B[2J in use\r\n") << false << V::Data << QByteArray();
    // One byte past the limit is given up as text at once, while exactly the limit, in the last
    // row, may still get its line break. This bounds how much is held back.
    QTest::newRow("text without end")
        << QByteArray(LongestServerLine + 1, 'a') << false << V::Data << QByteArray();
    QTest::newRow("longest line waited for")
        << QByteArray(LongestServerLine, 'a') << false << V::Undecided << QByteArray();
}

void TestNetPort::firstBytes()
{
    QFETCH(QByteArray, bytes);
    QFETCH(bool, closed);
    QFETCH(FirstBytes::Verdict, verdict);
    QFETCH(QByteArray, words);
    // textFrameWithRightCrc() returns an empty array if its search finds nothing; this keeps that
    // row from testing nothing.
    QVERIFY(!bytes.isEmpty());
    // The CRC test is handed in as a function, so the judgement itself need not know the frame
    // format.
    const FirstBytes first = judgeFirstBytes(bytes, closed, hasValidCrc);
    QCOMPARE(first.verdict, verdict);
    QCOMPARE(first.words, words);
}

void TestNetPort::refusedInOneFailure()
{
    TComm comm;
    Heard heard(comm);
    // A port number on which nothing listens, so that the system refuses the connection straight
    // away.
    comm.CommName = QStringLiteral("tcp://127.0.0.1:%1").arg(freeLocalPort());
    QElapsedTimer took;
    took.start();
    openPort(comm); // returns at once: the connection is made in the event loop
    // A wide bound: it only shows that opening did not wait for the connection.
    QVERIFY(took.elapsed() < 500);
    QTRY_COMPARE_WITH_TIMEOUT(heard.failures.size(), 1, 1000);
    QCOMPARE(heard.failures.first(), NetworkFailure::Refused);
    QVERIFY(!comm.IsOpen());
    // The signal carries a code and a reason; the text for the user is built from these and the
    // port name.
    const ECommsError error
        = networkOpenFailure(comm.CommName, int(heard.failures.first()), heard.reasons.first());
    QVERIFY2(error.Detail().startsWith(QStringLiteral("nothing listens on 127.0.0.1 port ")),
             qPrintable(error.Detail()));
    QVERIFY(error.Detail().endsWith(QStringLiteral(": check the server's port settings")));
    // Time for a second report, if there were one. A refused connection was never made, so it must
    // not count as lost either.
    QTest::qWait(200);
    QCOMPARE(heard.failures.size(), 1);
    QVERIFY(heard.lost.isEmpty());
}

void TestNetPort::badNameRefusedBeforeAnyLookup()
{
    TComm comm;
    Heard heard(comm);
    // The name holds a right-to-left override between "ex" and "ample".
    comm.CommName = QString::fromUtf8("tcp://ex\u202Eample:1");
    try {
        // A bad name is known before any network work, so it is thrown from the call itself
        // instead of being signalled later.
        openPort(comm);
        QFAIL("opened");
    } catch (const ECommsError &error) {
        QCOMPARE(error.Message(), TComm::OpenFailed);
        QVERIFY2(error.Detail().contains(QStringLiteral("ex\\u202Eample is no host name")),
                 qPrintable(error.Detail()));
    }
    QVERIFY(!comm.IsOpen());
    // The exception was the whole report: the event loop turns here to show that no signal follows
    // it.
    QTest::qWait(100);
    QVERIFY(heard.failures.isEmpty());
}

void TestNetPort::noAnswerWithinTheConnectTimeout()
{
    // A connection to this listener stays pending, so only the connect timeout can end the
    // attempt.
    FullListener listener;
    QVERIFY(listener.isReady());
    TComm comm;
    Heard heard(comm);
    comm.CommName = listener.raw();
    comm.ConnectTimeout = 300ms;
    QElapsedTimer took;
    took.start();
    openPort(comm);
    // A port counts as open from the call on, even while connecting, so IsOpen() alone does not
    // tell that bytes can flow.
    QVERIFY(comm.IsOpen());
    QVERIFY(comm.IsConnecting());
    QTRY_COMPARE_WITH_TIMEOUT(heard.failures.size(), 1, 5000);
    // The lower bound leaves 10 ms for a timer that fires slightly early; the upper one shows that
    // the 300 ms set here were used.
    QVERIFY2(took.elapsed() >= 290 && took.elapsed() < 2000,
             qPrintable(QString::number(took.elapsed())));
    QCOMPARE(heard.failures.first(), NetworkFailure::TimedOut);
    QCOMPARE(heard.reasons.first(), QStringLiteral("no answer within 300 ms"));
    QVERIFY(!comm.IsOpen());
    const ECommsError error
        = networkOpenFailure(comm.CommName, int(NetworkFailure::TimedOut), heard.reasons.first());
    QVERIFY2(error.Detail().contains(QStringLiteral("gave no answer within 300 ms")),
             qPrintable(error.Detail()));
}

void TestNetPort::silentServerIsNoError()
{
    // Accepts, never answers the negotiation, never answers a request.
    ScriptedPeer peer;
    TComm comm;
    Heard heard(comm);
    comm.CommName = QStringLiteral("rfc2217://127.0.0.1:%1").arg(peer.port());
    comm.ConnectTimeout = 300ms;
    openPort(comm);
    QVERIFY(peer.awaitConnection());
    // WritePort accepts bytes once the port is open; they follow the opening negotiation.
    QVERIFY(comm.WritePort(ReadRequest1.constData(), int(ReadRequest1.size())));
    // No rate was set, so the opening is the one for 9600.
    QVERIFY(peer.awaitReceived(rfc2217::opening(9600).size() + ReadRequest1.size()));
    QTest::qWait(600); // past the connect timeout: connected is connected
    QVERIFY(comm.IsOpen());
    QVERIFY(heard.failures.isEmpty());
    QVERIFY(heard.lost.isEmpty());
    QVERIFY(heard.bursts.isEmpty());
}

void TestNetPort::closedMidReplyIsLostOnce()
{
    ScriptedPeer peer;
    TComm comm;
    Heard heard(comm);
    comm.CommName = QStringLiteral("tcp://127.0.0.1:%1").arg(peer.port());
    openPort(comm);
    QVERIFY(peer.awaitConnection());
    QVERIFY(comm.WritePort(ReadRequest1.constData(), int(ReadRequest1.size())));
    QVERIFY(peer.awaitReceived(ReadRequest1.size()));
    QCOMPARE(peer.received, ReadRequest1);
    // Four bytes and then the hang-up, well before the 200 ms of silence that would have ended the
    // burst.
    peer.send(Reply253_625.left(4));
    peer.hangUp();
    QTRY_COMPARE_WITH_TIMEOUT(heard.lost.size(), 1, 3000);
    QCOMPARE(heard.lost.first(), QStringLiteral("the server closed the connection"));
    QVERIFY(!comm.IsOpen());
    QVERIFY(heard.failures.isEmpty());
    // Longer than the burst's silence, so a timer left running for the four bytes would have
    // delivered them by now.
    QTest::qWait(300);
    QCOMPARE(heard.lost.size(), 1);
    QVERIFY(heard.bursts.isEmpty()); // what was pending is dropped with the port
}

void TestNetPort::piecesJoinedByTheBurstRule_data()
{
    QTest::addColumn<int>("gapMs");
    QTest::addColumn<int>("bursts");
    // Both gaps keep at least 120 ms from the 200 ms limit, so a busy machine does not easily
    // change the outcome.
    QTest::newRow("gap under 200 ms") << 80 << 1;
    QTest::newRow("gap over 200 ms") << 400 << 2;
}

void TestNetPort::piecesJoinedByTheBurstRule()
{
    QFETCH(int, gapMs);
    QFETCH(int, bursts);
    ScriptedPeer peer;
    TComm comm;
    Heard heard(comm);
    comm.CommName = QStringLiteral("tcp://127.0.0.1:%1").arg(peer.port());
    openPort(comm);
    QVERIFY(peer.awaitConnection());
    peer.send(Reply253_625.left(3));
    QTest::qWait(gapMs);
    peer.send(Reply253_625.mid(3));
    // Waits for the content first, however it is divided; counting the bursts before all bytes are
    // in could pass too early.
    QTRY_COMPARE_WITH_TIMEOUT(heard.bursts.join(), Reply253_625, 3000);
    QCOMPARE(heard.bursts.size(), bursts);
}

void TestNetPort::floodIsBounded()
{
    ScriptedPeer peer;
    TComm comm;
    Heard heard(comm);
    comm.CommName = QStringLiteral("tcp://127.0.0.1:%1").arg(peer.port());
    openPort(comm);
    QVERIFY(peer.awaitConnection());
    QByteArray flood;
    // Since 7 is odd, the pattern runs through all 256 byte values before it repeats, so that
    // dropped or swapped bytes show. It starts with 0, which cannot be text, so nothing is held
    // back as a server's words.
    for (int i = 0; i < 300'000; ++i)
        flood.append(char(i * 7));
    peer.send(flood);
    // The flood has no pause to end a burst, so bursts must also be cut by length. The content is
    // compared whole only after the size fits, to keep the polling cheap.
    QTRY_COMPARE_WITH_TIMEOUT(heard.bursts.join().size(), flood.size(), 10000);
    QCOMPARE(heard.bursts.join(), flood);
    for (const QByteArray &burst : heard.bursts)
        QVERIFY(burst.size() <= TComm::MaxBurstLength);
}

void TestNetPort::rfc2217SettingsGoFirstAndBytesAreEscaped()
{
    ScriptedPeer peer;
    TComm comm;
    Heard heard(comm);
    comm.CommName = QStringLiteral("rfc2217://127.0.0.1:%1").arg(peer.port());
    // Set before opening, so the rate is part of the opening sequence and not sent separately.
    comm.SetBaudRate(19200);
    openPort(comm);
    // Written before the connection is made: it goes after the line's settings.
    const QByteArray frame = bytes({1, 3, 0xFF, 0, 0xFF, 0xFF});
    // The three 0xFF bytes are doubled, so the 6 bytes take 9 on the wire.
    QVERIFY(comm.WritePort(frame.constData(), int(frame.size())));
    QVERIFY(peer.awaitConnection());
    const QByteArray expected = rfc2217::opening(19200) + rfc2217::escaped(frame);
    QVERIFY(peer.awaitReceived(expected.size()));
    QCOMPARE(peer.received, expected);
    // The server agrees, asks about an option we do not have, and sends data holding 0xFF.
    peer.received.clear();
    // One write holds four things: an agreement to COM-port control, a request for option 24, a
    // matching baud answer and four data bytes. Only the data may come out, with its doubled 0xFF
    // made single.
    peer.send(
        bytes({rfc2217::Iac, rfc2217::Do, rfc2217::OptionComPort, rfc2217::Iac, rfc2217::Do, 24})
        + baudAnswer(19200) + bytes({1, 0xFF, 0xFF, 2}));
    QTRY_COMPARE_WITH_TIMEOUT(heard.bursts.join(), bytes({1, 0xFF, 2}), 3000);
    // Three bytes are the refusal of option 24 and nothing else. The agreement gets no reply,
    // since it already answers an offer of ours; confirming confirmations could go on without end.
    QVERIFY(peer.awaitReceived(3));
    QCOMPARE(peer.received, rfc2217::negotiation(rfc2217::Wont, 24));
    // A new rate while open goes at once.
    peer.received.clear();
    // Only the baud command goes out, not the whole opening again.
    comm.SetBaudRate(4800);
    QVERIFY(peer.awaitReceived(rfc2217::setBaudRate(4800).size()));
    QCOMPARE(peer.received, rfc2217::setBaudRate(4800));
    QVERIFY(heard.failures.isEmpty());
    QVERIFY(comm.IsOpen());
}

void TestNetPort::rfc2217Refusals_data()
{
    QTest::addColumn<QByteArray>("answer");
    QTest::addColumn<QString>("reason");
    // A server that settles on another rate would pass on garbage, so its answer is compared with
    // the rate asked.
    QTest::newRow("another rate") << baudAnswer(9600)
                                  << QStringLiteral("the server set 9600 baud instead of 19200");
    // Without COM-port control the rate cannot be set at all, so this ends with the same failure
    // code and a reason of its own.
    QTest::newRow("no COM-port control")
        << bytes({rfc2217::Iac, rfc2217::Dont, rfc2217::OptionComPort})
        << QStringLiteral("the server will not take RFC 2217 COM-port control");
}

void TestNetPort::rfc2217Refusals()
{
    QFETCH(QByteArray, answer);
    QFETCH(QString, reason);
    ScriptedPeer peer;
    TComm comm;
    Heard heard(comm);
    comm.CommName = QStringLiteral("rfc2217://127.0.0.1:%1").arg(peer.port());
    comm.SetBaudRate(19200);
    openPort(comm);
    QVERIFY(peer.awaitConnection());
    // The answer waits for the whole opening, so that it comes as a reply to it.
    QVERIFY(peer.awaitReceived(rfc2217::opening(19200).size()));
    peer.send(answer);
    QTRY_COMPARE_WITH_TIMEOUT(heard.failures.size(), 1, 3000);
    QCOMPARE(heard.failures.first(), NetworkFailure::BaudRefused);
    QCOMPARE(heard.reasons.first(), reason);
    QVERIFY(!comm.IsOpen());
    // Although TCP had connected, the port was not yet usable, so this is a failed open and not a
    // loss.
    QVERIFY(heard.lost.isEmpty());
    const ECommsError error = networkOpenFailure(comm.CommName, int(NetworkFailure::BaudRefused),
                                                 heard.reasons.first());
    QVERIFY2(error.Detail().contains(QStringLiteral("refuses the baud rate")),
             qPrintable(error.Detail()));
}

void TestNetPort::serverWordsEndTheConnection_data()
{
    // Chooses the prefix of the port name, and with it whether telnet commands are decoded before
    // the bytes are judged.
    QTest::addColumn<bool>("rfc2217");
    QTest::addColumn<QByteArray>("greeting");
    QTest::addColumn<bool>("hangUp");
    QTest::addColumn<QString>("words");
    QTest::newRow("raw, then closed") << false << QByteArray("Port already in use\r\n") << true
                                      << "Port already in use";
    // A complete line is enough: the port closes without waiting for the server to hang up.
    QTest::newRow("raw, left open") << false << QByteArray("Port already in use\r\n") << false
                                    << "Port already in use";
    QTest::newRow("raw, no break before closing")
        << false << QByteArray("Port already in use") << true << "Port already in use";
    // The negotiation starts with 0xFF, which is no text; it has to be taken out before the first
    // bytes are judged, or the words would pass for data.
    QTest::newRow("telnet, after its negotiation")
        << true
        << rfc2217::negotiation(rfc2217::Will, rfc2217::OptionBinary)
            + QByteArray("Port's device already in use\r\n")
        << true << "Port's device already in use";
}

void TestNetPort::serverWordsEndTheConnection()
{
    QFETCH(bool, rfc2217);
    QFETCH(QByteArray, greeting);
    QFETCH(bool, hangUp);
    QFETCH(QString, words);
    ScriptedPeer peer;
    peer.greeting = greeting;
    peer.hangUpAfterGreeting = hangUp;
    TComm comm;
    Heard heard(comm);
    comm.CommName = QStringLiteral("%1://127.0.0.1:%2")
                        .arg(rfc2217 ? QStringLiteral("rfc2217") : QStringLiteral("tcp"))
                        .arg(peer.port());
    openPort(comm);
    // A request is already on its way, as in real use, and the greeting must still not be taken
    // for its answer.
    QVERIFY(comm.WritePort(ReadRequest1.constData(), int(ReadRequest1.size())));
    QTRY_COMPARE_WITH_TIMEOUT(heard.failures.size(), 1, 3000);
    QCOMPARE(heard.failures.first(), NetworkFailure::ServerSpoke);
    QCOMPARE(heard.reasons.first(), words);
    QVERIFY(!comm.IsOpen());
    // In the rows where the server hangs up, that must not be reported as a second event after the
    // words.
    QTest::qWait(300);
    QCOMPARE(heard.failures.size(), 1);
    QVERIFY(heard.lost.isEmpty());
    QVERIFY(heard.bursts.isEmpty()); // never judged as a reply
}

void TestNetPort::textThatIsNoLineIsTheLines_data()
{
    QTest::addColumn<QByteArray>("greeting");
    QTest::addColumn<QByteArray>("answer");
    QTest::addColumn<QByteArray>("afterFirstAnswer");
    // After a sensor has answered, a server's words are line noise like any other.
    QTest::newRow("after an answer")
        << QByteArray() << Reply253_625 << QByteArray("Port already in use\r\n");
    // Text that never ends its line is given to the line once it falls silent.
    QTest::newRow("no break, then silence") << QByteArray("Po") << QByteArray() << QByteArray();
    // "Po" alone is undecided; the reply's control bytes then rule out text, and the held bytes go
    // on in front of it.
    QTest::newRow("no break, then an answer") << QByteArray("Po") << Reply253_625 << QByteArray();
}

void TestNetPort::textThatIsNoLineIsTheLines()
{
    QFETCH(QByteArray, greeting);
    QFETCH(QByteArray, answer);
    QFETCH(QByteArray, afterFirstAnswer);
    ScriptedPeer peer;
    peer.greeting = greeting;
    peer.answer = answer;
    peer.afterFirstAnswer = afterFirstAnswer;
    TComm comm;
    Heard heard(comm);
    comm.CommName = QStringLiteral("tcp://127.0.0.1:%1").arg(peer.port());
    openPort(comm);
    QVERIFY(peer.awaitConnection());
    QVERIFY(comm.WritePort(ReadRequest1.constData(), int(ReadRequest1.size())));
    // Only the order and completeness of the bytes count here, not how they are divided into
    // bursts.
    QTRY_COMPARE_WITH_TIMEOUT(heard.bursts.join(), greeting + answer + afterFirstAnswer, 3000);
    QVERIFY(comm.IsOpen());
    QVERIFY(heard.failures.isEmpty());
}

void TestNetPort::cycleHoldsItsRequestUntilConnected_data()
{
    // Shows that a poll does not push a held configuration aside.
    QTest::addColumn<bool>("configureFirst"); // then two polls
    QTest::addColumn<QByteArray>("request");
    QTest::newRow("polls: one read") << false << ReadRequest1;
    QTest::newRow("a configuration, then polls: the configuration")
        << true << configurationRequest(1, 7, 19200);
}

void TestNetPort::cycleHoldsItsRequestUntilConnected()
{
    QFETCH(bool, configureFirst);
    QFETCH(QByteArray, request);
    ScriptedPeer peer;
    peer.answer = Reply253_625;
    // The peer must answer only when the whole frame has come, whichever of the two kinds the row
    // sends.
    peer.requestLength = request.size();
    TComm comm;
    // The cycle works with timers and a port that it is given, so the test makes the connections
    // itself. The poll timer's signal is left unconnected: polls come only from the calls below.
    TTimer replyTimer(RequestCycle::ReplyTimeout);
    TTimer pollTimer(RequestCycle::PollInterval);
    RequestCycle cycle(comm, replyTimer, pollTimer);
    QObject::connect(&replyTimer, &TTimer::OnTimer, &cycle, &RequestCycle::replyTimedOut);
    QObject::connect(&comm, &TComm::OnReceiveData, &cycle,
                     [&](QObject *, const std::uint8_t *b, std::uint16_t n) {
                         // The burst is passed as a view on the signal's buffer, with the time at
                         // which it ended.
                         cycle.takeBurst(QByteArrayView(b, n), comm.burstEndNs());
                     });
    QSignalSpy sent(&cycle, &RequestCycle::requestSent);
    QSignalSpy ended(&cycle, &RequestCycle::requestEnded);
    QSignalSpy connected(&comm, &TComm::OnConnected);
    comm.CommName = QStringLiteral("tcp://127.0.0.1:%1").arg(peer.port());
    openPort(comm);
    // This must hold before the calls below, or they would send at once and test nothing.
    QVERIFY(comm.IsConnecting()); // until the event loop has turned
    if (configureFirst)
        cycle.configureSensor(QStringLiteral("1"), QStringLiteral("7"), QStringLiteral("19200"));
    cycle.poll(QStringLiteral("1"));
    cycle.poll(QStringLiteral("1")); // one request held, however many polls
    // A held request is not counted and does not start the wait for a reply; otherwise a slow
    // connection would show up as a sensor that does not answer.
    QCOMPARE(sent.size(), 0);
    QVERIFY(!cycle.isWaiting());
    QCOMPARE(cycle.requestsSent(), 0);
    QVERIFY(connected.wait(3000));
    // Already sent when the wait returns, without a further turn of the event loop.
    QCOMPARE(sent.size(), 1); // as the connection was made
    QTRY_COMPARE_WITH_TIMEOUT(ended.size(), 1, 3000);
    // An exact comparison: a second request held from the other poll would make this longer.
    QCOMPARE(peer.received, request);
    QCOMPARE(cycle.requestsSent(), 1);
    QCOMPARE(cycle.requestsFailed(), 0); // a reading answers a configuration too
}

void TestNetPort::whenConnectedRunsOnceForItsConnection()
{
    ScriptedPeer peer;
    FullListener never;
    QVERIFY(never.isReady());
    TComm comm;
    int ran = 0;
    // At once on a port that is not connecting.
    whenConnected(comm, &comm, [&] { ++ran; });
    // Checked without turning the event loop, so the call was made inside whenConnected itself.
    QCOMPARE(ran, 1);
    // Not for a port closed before it connected, even once another connects.
    comm.CommName = never.raw();
    // The connection to this listener stays pending, so the callback is still waiting when the
    // port is closed.
    openPort(comm);
    whenConnected(comm, &comm, [&] { ++ran; });
    comm.ClosePort();
    QSignalSpy connected(&comm, &TComm::OnConnected);
    comm.CommName = QStringLiteral("tcp://127.0.0.1:%1").arg(peer.port());
    openPort(comm);
    whenConnected(comm, &comm, [&] { ++ran; });
    // The second callback waits too: the port is connecting, and the closed attempt has run
    // nothing.
    QCOMPARE(ran, 1);
    QVERIFY(connected.wait(3000));
    // 2 and not 3: the callback of the abandoned connection is gone, although it was registered on
    // the same TComm object.
    QCOMPARE(ran, 2);
    // Once: a later connection runs nothing more.
    comm.ClosePort();
    openPort(comm);
    // The wait needs a new signal, so it returns only for this second connection to the peer.
    QVERIFY(connected.wait(3000));
    QCOMPARE(ran, 2);
}

void TestNetPort::cliFailures_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("said");
    // Found once for the table; nothing listens there, so rows with a valid command line reach the
    // refusal.
    const QString refused = QStringLiteral("tcp://127.0.0.1:%1").arg(freeLocalPort());
    // Exit code 3 stands for a port that cannot be used, while 2 in the row below stands for a bad
    // argument.
    QTest::newRow("refused") << QStringList {"read", "--port", refused} << 3
                             << "th-sensor-cli: nothing listens on 127.0.0.1 port "
            + refused.section(u':', -1) + ": check the server's port settings\n";
    QTest::newRow("no port number") << QStringList {"find", "--port", "rfc2217://gw1"} << 3
                                    << "th-sensor-cli: the port number is missing after the "
                                       "host\\. .*";
    // Refused while the arguments are read, before the port is tried, hence the other exit code.
    QTest::newRow("timeout of 0") << QStringList {"read", "--port", refused, "--connect-timeout",
                                                  "0"}
                                  << 2 << ".*";
    QTest::newRow("timeout given")
        << QStringList {"configure", "--port",     refused, "--connect-timeout",
                        "200",       "--address",  "1",     "--new-address",
                        "2",         "--new-baud", "9600"}
        << 3 << ".*nothing listens on.*";
}

void TestNetPort::cliFailures()
{
    QFETCH(QStringList, arguments);
    QFETCH(int, exitCode);
    QFETCH(QString, said);
    const Run cli = run(QStringLiteral(TH_SENSOR_CLI), arguments);
    QCOMPARE(cli.exitCode, exitCode);
    // Errors go to standard error alone, so that a program reading the output never meets them.
    QVERIFY(cli.out.isEmpty());
    // The pattern has to match the whole text, and its dots also match line breaks, so ".*" covers
    // messages of several lines.
    const QRegularExpression pattern(QRegularExpression::anchoredPattern(said),
                                     QRegularExpression::DotMatchesEverythingOption);
    QVERIFY2(pattern.match(cli.err).hasMatch(), qPrintable(cli.err));
}

void TestNetPort::cliServerWords_data()
{
    QTest::addColumn<QByteArray>("greeting");
    QTest::addColumn<QString>("said"); // after "th-sensor-cli: the server at 127.0.0.1 port N"
    // The advice for words that are not known: a server that talks like this is probably not the
    // one in front of the sensor.
    const QString elsewhere = QStringLiteral(
        " (not a sensor's answer: check that this is the server's port for the sensor's line)\n");
    QTest::newRow("HTTP") << QByteArray("HTTP/1.1 400 Bad Request\r\n")
                          << " says: \"HTTP/1.1 400 Bad Request\"" + elsewhere;
    // ser2net's own phrase is recognised and gets advice that fits it.
    QTest::newRow("ser2net, without a break")
        << QByteArray("Port already in use")
        << " says: \"Port already in use\" (another client holds its port: close it, or give "
           "the server `kickolduser`)\n";
    // The words are quoted in a message that has placeholders of its own, so a %1 from the server
    // must come out as it is and not be filled in. The override appears as visible text.
    QTest::newRow("placeholders and a bidi override")
        << QByteArray("\xE2\x80\xAE%1 %2 %L1 %% busy\r\n")
        << " says: \"\\u202E%1 %2 %L1 %% busy\"" + elsewhere;
    // Of 300 letters the first 200 are quoted, with an ellipsis in place of the rest.
    QTest::newRow("a long line, cut") << QByteArray(300, 'x') + "\r\n"
                                      << " says: \"" + QString(200, u'x') + QChar(0x2026) + u'"'
            + elsewhere;
}

void TestNetPort::cliServerWords()
{
    QFETCH(QByteArray, greeting);
    QFETCH(QString, said);
    ScriptedPeer peer;
    peer.greeting = greeting;
    peer.hangUpAfterGreeting = true;
    // Two readings are asked for, yet the first connection's failure ends the program. The peer
    // runs in this process and can greet only because run() keeps the event loop turning.
    const Run cli = run(QStringLiteral(TH_SENSOR_CLI),
                        {QStringLiteral("read"), QStringLiteral("--port"),
                         QStringLiteral("tcp://127.0.0.1:%1").arg(peer.port()),
                         QStringLiteral("--count"), QStringLiteral("2")});
    QCOMPARE(cli.exitCode, 3);
    QCOMPARE(cli.out, QString());
    // The words and nothing else: no verdict on them as a reply.
    const QString prefix = QStringLiteral("th-sensor-cli: the server at 127.0.0.1 port %1")
                               .arg(peer.port());
    // section() drops the line break, so it is put back to compare with the expected line.
    QCOMPARE(cli.err.section(u'\n', 0, 0) + u'\n', prefix + said);
    QVERIFY2(!cli.err.contains(QStringLiteral("CRC")), qPrintable(cli.err));
}

void TestNetPort::cliSendsNothingBeforeTheConnection_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("said");
    const QString gaveNone = QStringLiteral(
        "th-sensor-cli: 127.0.0.1 port \\d+ gave no answer within 300 ms: check that the "
        "server is on and reachable from here, and that no firewall drops the connection\\.\n");
    // The reply timeout of 100 ms is shorter than the 300 ms for connecting. If it ran during the
    // connection, a "no reply" would appear first.
    QTest::newRow("read, a shorter reply timeout")
        << QStringList {"read", "-c", "3", "--timeout", "100", "--interval", "100"} << gaveNone;
    // Five addresses at 50 ms take 250 ms, so a whole round could pass before the connect timeout.
    QTest::newRow("read, five addresses")
        << QStringList {"read", "-a", "1-5", "--timeout", "50"} << gaveNone;
    QTest::newRow("configure")
        << QStringList {"configure", "--address", "1",   "--new-address", "2",
                        "--new-baud", "9600",      "--timeout", "100"}
        << gaveNone;
    // find reports the same reason as a lost port, so its text differs from that of the other
    // commands.
    QTest::newRow("find") << QStringList {"find"}
                          << "th-sensor-cli: serial port tcp://127.0.0.1:\\d+ was lost \\(no "
                             "answer within 300 ms\\)\n";
}

void TestNetPort::cliSendsNothingBeforeTheConnection()
{
    QFETCH(QStringList, arguments);
    QFETCH(QString, said);
    FullListener listener;
    QVERIFY(listener.isReady());
    QElapsedTimer took;
    took.start();
    const Run cli = run(QStringLiteral(TH_SENSOR_CLI),
                        arguments
                            + QStringList {QStringLiteral("--port"), listener.raw(),
                                           QStringLiteral("--connect-timeout"),
                                           QStringLiteral("300")});
    // Shows that the program waited out the connect timeout and did not give up on a reply
    // timeout.
    QVERIFY2(took.elapsed() >= 290, qPrintable(QString::number(took.elapsed())));
    QCOMPARE(cli.exitCode, 3);
    QCOMPARE(cli.out, QString()); // no reading line, not even "no reply"
    QVERIFY2(QRegularExpression(QRegularExpression::anchoredPattern(said))
                 .match(cli.err)
                 .hasMatch(),
             qPrintable(cli.err));
}

void TestNetPort::cliStoppedWhileConnecting()
{
    FullListener listener;
    QVERIFY(listener.isReady());
    QProcess cli;
    // Started directly and not through run(), because the test has to signal the process while it
    // is running.
    cli.start(QStringLiteral(TH_SENSOR_CLI),
              {QStringLiteral("read"), QStringLiteral("--watch"), QStringLiteral("--port"),
               listener.raw(), QStringLiteral("--connect-timeout"), QStringLiteral("10000")});
    QVERIFY(cli.waitForStarted());
    // The connect timeout of 10 s is far off, so the signal meets the program while it is still
    // connecting.
    QTest::qWait(300); // connecting, past a reply's timeout
    ::kill(pid_t(cli.processId()), SIGINT);
    QVERIFY(cli.waitForFinished(5000));
    // A stop with nothing asked has an exit code of its own, so that a script does not take it for
    // a success.
    QCOMPARE(cli.exitCode(), 5); // not "all answered": nothing was asked
    QCOMPARE(QString::fromUtf8(cli.readAllStandardError()),
             QStringLiteral("th-sensor-cli: stopped while connecting to 127.0.0.1 port %1\n")
                 .arg(listener.port()));
    QCOMPARE(cli.readAllStandardOutput(), QByteArray());
}

void TestNetPort::ser2netHeldByAnotherClient_data()
{
    QTest::addColumn<bool>("rfc2217");
    QTest::addColumn<QString>("words");
    // ser2net offers one line on two ports. Coming in on the same port and on the other one gives
    // different words, and both must be recognised.
    QTest::newRow("its port") << false << "Port already in use";
    QTest::newRow("its device, by the other accepter") << true << "Port's device already in use";
}

void TestNetPort::ser2netHeldByAnotherClient()
{
    QFETCH(bool, rfc2217);
    QFETCH(QString, words);
    VirtualSensor sensor(VirtualSensor::Options {});
    QVERIFY2(sensor.isValid(), qPrintable(sensor.errorString()));
    Ser2net server(sensor.devicePath());
    if (!server.isReady())
        QSKIP("ser2net is not installed or did not start");
    // A colleague's session on the raw port, holding the line.
    QTcpSocket first;
    first.connectToHost(QHostAddress::LocalHost, server.rawPort);
    // Connecting is not yet proof of holding the line, since the system accepts the connection
    // before ser2net has dealt with it.
    QVERIFY(first.waitForConnected(3000));
    // Its reading answered: ser2net has given it the line.
    first.write(ReadRequest1);
    // The wait turns the event loop, on which the virtual sensor answers this request.
    QVERIFY(QTest::qWaitFor([&] { return first.bytesAvailable() >= Reply253_625.size(); }, 5000));
    // Three readings are asked for, but the first line of words has to end the run.
    const Run cli
        = run(QStringLiteral(TH_SENSOR_CLI),
              {QStringLiteral("read"), QStringLiteral("--port"),
               rfc2217 ? server.rfc2217() : server.raw(), QStringLiteral("--count"),
               QStringLiteral("3"), QStringLiteral("--interval"), QStringLiteral("100")});
    QCOMPARE(cli.exitCode, 3);
    QCOMPARE(cli.out, QString());
    const quint16 port = rfc2217 ? server.rfc2217Port : server.rawPort;
    // Number and words are filled in by one call, so the words are not searched for placeholders
    // again.
    QCOMPARE(cli.err.section(u'\n', 0, 0),
             QStringLiteral("th-sensor-cli: the server at 127.0.0.1 port %1 says: \"%2\" "
                            "(another client holds its port: close it, or give the server "
                            "`kickolduser`)")
                 .arg(QString::number(port), words));
    QVERIFY2(!cli.err.contains(QStringLiteral("CRC")), qPrintable(cli.err));
}

void TestNetPort::throughSer2net_data()
{
    QTest::addColumn<bool>("rfc2217");
    QTest::newRow("raw") << false;
    QTest::newRow("rfc2217") << true;
}

void TestNetPort::throughSer2net()
{
    QFETCH(bool, rfc2217);
    VirtualSensor::Options o;
    o.temperature = 253;
    o.humidity = 625;
    VirtualSensor sensor(o);
    QVERIFY2(sensor.isValid(), qPrintable(sensor.errorString()));
    Ser2net server(sensor.devicePath());
    if (!server.isReady())
        QSKIP("ser2net is not installed or did not start");
    // The JSON format prints one object per line, so two readings give two lines to parse.
    const Run read = run(QStringLiteral(TH_SENSOR_CLI),
                         {QStringLiteral("read"), QStringLiteral("--port"),
                          rfc2217 ? server.rfc2217() : server.raw(), QStringLiteral("--format"),
                          QStringLiteral("json"), QStringLiteral("--count"), QStringLiteral("2")});
    QCOMPARE(read.exitCode, 0);
    const QStringList lines = read.out.split(u'\n', Qt::SkipEmptyParts);
    QCOMPARE(lines.size(), 2);
    for (const QString &line : lines) {
        const QJsonObject reading = QJsonDocument::fromJson(line.toUtf8()).object();
        // The sensor's 253 tenths appear as 25.3, and 625 as 62.5.
        QCOMPARE(reading.value(QStringLiteral("temperature")).toDouble(), 25.3);
        QCOMPARE(reading.value(QStringLiteral("humidity")).toDouble(), 62.5);
        QCOMPARE(reading.value(QStringLiteral("outcome")).toString(), QStringLiteral("answered"));
    }
}

void TestNetPort::configureThroughRfc2217()
{
    VirtualSensor sensor(VirtualSensor::Options {});
    QVERIFY2(sensor.isValid(), qPrintable(sensor.errorString()));
    // Held by pointer, so that this server can be ended in the middle of the test.
    auto server = std::make_unique<Ser2net>(sensor.devicePath());
    if (!server->isReady())
        QSKIP("ser2net is not installed or did not start");
    // The sensor takes 7 and 19200; RFC 2217 then sets the line's rate, which it hears.
    const Run configure
        = run(QStringLiteral(TH_SENSOR_CLI),
              {QStringLiteral("configure"), QStringLiteral("--port"), server->rfc2217(),
               QStringLiteral("--address"), QStringLiteral("1"), QStringLiteral("--new-address"),
               QStringLiteral("7"), QStringLiteral("--new-baud"), QStringLiteral("19200"),
               QStringLiteral("--verify")});
    // --verify reads back at the new address and rate, which works only if the command for the new
    // rate reached the line behind the server.
    QVERIFY2(configure.exitCode == 0, qPrintable(configure.out + configure.err));
    // Asked of the sensor itself, so the result does not rest on what the program printed.
    QCOMPARE(sensor.address(), 7);
    QCOMPARE(sensor.baudRate(), 19200);
    QVERIFY(configure.out.contains(QStringLiteral("verified at 19200 baud")));
    // Over a raw port the rate is the server's own (9600): the sensor does not hear it. A
    // server of its own: ser2net turns a connection away while the line is still held.
    server.reset();
    Ser2net rawServer(sensor.devicePath());
    // ser2net has already run once in this test, so failing to start now is an error and no reason
    // to skip.
    QVERIFY(rawServer.isReady());
    const Run raw = run(QStringLiteral(TH_SENSOR_CLI),
                        {QStringLiteral("read"), QStringLiteral("--port"), rawServer.raw(),
                         QStringLiteral("--baud"), QStringLiteral("19200"),
                         QStringLiteral("--address"), QStringLiteral("7")});
    // Exit code 1, not 3: the port worked and the request went out, but no answer came.
    QCOMPARE(raw.exitCode, 1);
}

void TestNetPort::findThroughRfc2217()
{
    VirtualSensor::Options o;
    // Not the usual address 1, so that the search has to get past addresses that stay silent.
    o.address = 9;
    VirtualSensor sensor(o);
    QVERIFY2(sensor.isValid(), qPrintable(sensor.errorString()));
    Ser2net server(sensor.devicePath());
    if (!server.isReady())
        QSKIP("ser2net is not installed or did not start");
    const Run find = run(QStringLiteral(TH_SENSOR_CLI),
                         {QStringLiteral("find"), QStringLiteral("--port"), server.rfc2217()});
    QVERIFY2(find.exitCode == 0, qPrintable(find.out + find.err));
    QVERIFY2(find.out.startsWith(QStringLiteral("address 9 at 9600 baud: ")),
             qPrintable(find.out));
    // Over the raw port: addresses only, at the server's rate. A server of its own: ser2net
    // turns a connection away while the line is still held by the one before.
    VirtualSensor again(o);
    Ser2net rawServer(again.devicePath());
    QVERIFY(rawServer.isReady());
    const Run raw = run(QStringLiteral(TH_SENSOR_CLI),
                        {QStringLiteral("find"), QStringLiteral("--port"), rawServer.raw()});
    QVERIFY2(raw.exitCode == 0, qPrintable(raw.out + raw.err));
    // --baud was not given and cannot be set from here; the rate named is the one the server
    // itself runs at.
    QVERIFY(raw.out.startsWith(QStringLiteral("address 9 at 9600 baud: ")));
}

void TestNetPort::pymodbusThroughSer2net()
{
    // execute() blocks the event loop, which does no harm as no sensor exists yet. Its result is
    // also not 0 when Python itself cannot be started, so that case is skipped too.
    if (QProcess::execute(QStringLiteral("/usr/bin/python3"),
                          {QStringLiteral("-c"), QStringLiteral("import pymodbus")})
        != 0)
        QSKIP("pymodbus is not installed");
    VirtualSensor::Options o;
    o.temperature = 253;
    o.humidity = 625;
    VirtualSensor sensor(o);
    QVERIFY2(sensor.isValid(), qPrintable(sensor.errorString()));
    Ser2net server(sensor.devicePath());
    if (!server.isReady())
        QSKIP("ser2net is not installed or did not start");
    // Through run(), because the sensor in this process has to answer while the script waits.
    const Run check = run(QStringLiteral("/usr/bin/python3"),
                          {QStringLiteral(TH_PYMODBUS_READ), QString::number(server.rawPort)});
    QVERIFY2(check.exitCode == 0, qPrintable(check.out + check.err));
    // The script prints the register values as they are, in tenths, so no conversion hides a
    // difference.
    QCOMPARE(check.out.trimmed(), QStringLiteral("253 625"));
}

// An application object without a display: sockets, timers and processes need its event loop.
QTEST_GUILESS_MAIN(TestNetPort)
#include "tst_netport.moc"
