// SPDX-License-Identifier: MIT
// The serial component on a serial device server's port: the names it takes, the RFC 2217
// bytes, a scripted server of our own for the faults, and ser2net in front of the virtual
// sensor for the whole way, with pymodbus as the independent reader.
#include "VirtualSensor.h"
#include "comm/SerialLink.h"
#include "platform/serial/NetworkLine.h"
#include "platform/serial/Rfc2217.h"
#include "platform/serial/TComm.h"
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

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace thsensor;
using namespace std::chrono_literals;

Q_DECLARE_METATYPE(thsensor::NetworkPortName::Kind)
Q_DECLARE_METATYPE(thsensor::rfc2217::Command)
Q_DECLARE_METATYPE(std::vector<thsensor::rfc2217::Command>)

namespace {

QByteArray bytes(std::initializer_list<int> values)
{
    QByteArray out;
    for (const int v : values)
        out.append(char(v));
    return out;
}

// A server of the test's own on 127.0.0.1 and a free port: it takes one connection and
// does with it what the test says.
class ScriptedPeer : public QObject
{
public:
    ScriptedPeer()
    {
        QObject::connect(&m_server, &QTcpServer::newConnection, this, [this] {
            m_peer = m_server.nextPendingConnection();
            QObject::connect(m_peer, &QTcpSocket::readyRead, this,
                             [this] { received += m_peer->readAll(); });
        });
        m_server.listen(QHostAddress::LocalHost, 0);
    }
    quint16 port() const { return m_server.serverPort(); }
    bool awaitConnection()
    {
        return QTest::qWaitFor([this] { return m_peer != nullptr; }, 5000);
    }
    bool awaitReceived(qsizetype count)
    {
        return QTest::qWaitFor([&] { return received.size() >= count; }, 5000);
    }
    void send(const QByteArray &data)
    {
        m_peer->write(data);
        m_peer->flush();
    }
    void hangUp() { m_peer->disconnectFromHost(); }
    QByteArray received;

private:
    QTcpServer m_server;
    QTcpSocket *m_peer = nullptr;
};

// What TComm raised, in order.
struct Heard
{
    explicit Heard(TComm &comm)
    {
        QObject::connect(&comm, &TComm::OnReceiveData,
                         [this](QObject *, const std::uint8_t *b, std::uint16_t n) {
                             bursts << QByteArray(reinterpret_cast<const char *>(b), n);
                         });
        QObject::connect(&comm, &TComm::OnPortLost,
                         [this](const QString &, const QString &why) { lost << why; });
        QObject::connect(&comm, &TComm::OnOpenFailed,
                         [this](const QString &, int failure, const QString &why) {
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
    return bytes({rfc2217::Iac, rfc2217::Sb, rfc2217::OptionComPort, 101, int(rate >> 24),
                  int((rate >> 16) & 0xFF), int((rate >> 8) & 0xFF), int(rate & 0xFF),
                  rfc2217::Iac, rfc2217::Se});
}

struct Run
{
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
    QSignalSpy finished(&process, &QProcess::finished);
    process.start();
    if (!finished.wait(timeoutMs)) {
        process.kill();
        process.waitForFinished();
        return {};
    }
    return {process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1,
            QString::fromUtf8(process.readAllStandardOutput()),
            QString::fromUtf8(process.readAllStandardError())};
}

} // namespace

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

    void cliFailures_data();
    void cliFailures();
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
    QTest::addColumn<QString>("host"); // empty: refused
    QTest::addColumn<int>("port");
    using K = NetworkPortName::Kind;
    QTest::newRow("local name") << "ttyUSB0" << K::None << "" << 0;
    QTest::newRow("local path") << "/dev/ttyUSB0" << K::None << "" << 0;
    QTest::newRow("raw IPv4") << "tcp://127.0.0.1:4001" << K::Raw << "127.0.0.1" << 4001;
    QTest::newRow("rfc2217 name") << "rfc2217://gw1:4001" << K::Rfc2217 << "gw1" << 4001;
    QTest::newRow("prefix in capitals") << "TCP://gw1.example:1" << K::Raw << "gw1.example" << 1;
    QTest::newRow("highest port") << "tcp://gw1:65535" << K::Raw << "gw1" << 65535;
    QTest::newRow("IPv6 bracketed") << "rfc2217://[::1]:2217" << K::Rfc2217 << "::1" << 2217;
    QTest::newRow("IPv6 link-local, its zone")
        << "tcp://[fe80::1%eth0]:4001" << K::Raw << "fe80::1%eth0" << 4001;
    QTest::newRow("IPv6 zone lo") << "rfc2217://[fe80::1%lo]:1" << K::Rfc2217 << "fe80::1%lo" << 1;
    QTest::newRow("IPv6 zone by number") << "tcp://[fe80::1%2]:1" << K::Raw << "fe80::1%2" << 1;
    QTest::newRow("IPv6 zone dotted") << "tcp://[fe80::1%br-lan.10]:1" << K::Raw
                                      << "fe80::1%br-lan.10" << 1;
    QTest::newRow("IPv6 zone empty") << "tcp://[fe80::1%]:1" << K::Raw << "" << 0;
    QTest::newRow("IPv6 zone too long") << "tcp://[fe80::1%" + QString(16, u'e') + "]:1"
                                        << K::Raw << "" << 0;
    QTest::newRow("IPv6 zone a path") << "tcp://[fe80::1%../../x]:1" << K::Raw << "" << 0;
    QTest::newRow("IPv6 zone blank") << "tcp://[fe80::1%eth 0]:1" << K::Raw << "" << 0;
    QTest::newRow("IPv6 zone bidi") << QString("tcp://[fe80::1%eth\u202E0]:1") << K::Raw << ""
                                    << 0;
    QTest::newRow("IPv6 zone newline") << "tcp://[fe80::1%eth0\n]:1" << K::Raw << "" << 0;
    QTest::newRow("IPv6 zone twice") << "tcp://[fe80::1%eth0%eth1]:1" << K::Raw << "" << 0;
    QTest::newRow("IPv6 zone dash first") << "tcp://[fe80::1%-x]:1" << K::Raw << "" << 0;
    QTest::newRow("IPv6 bare") << "tcp://::1:2217" << K::Raw << "" << 0;
    QTest::newRow("IPv6 unclosed") << "tcp://[::1:2217" << K::Raw << "" << 0;
    QTest::newRow("IPv6 no port") << "tcp://[::1]" << K::Raw << "" << 0;
    QTest::newRow("bracketed IPv4") << "tcp://[127.0.0.1]:1" << K::Raw << "" << 0;
    QTest::newRow("missing port") << "tcp://gw1" << K::Raw << "" << 0;
    QTest::newRow("empty port") << "tcp://gw1:" << K::Raw << "" << 0;
    QTest::newRow("port 0") << "tcp://gw1:0" << K::Raw << "" << 0;
    QTest::newRow("port too high") << "tcp://gw1:65536" << K::Raw << "" << 0;
    QTest::newRow("port not a number") << "tcp://gw1:40x1" << K::Raw << "" << 0;
    QTest::newRow("port signed") << "tcp://gw1:+401" << K::Raw << "" << 0;
    QTest::newRow("no host") << "tcp://:4001" << K::Raw << "" << 0;
    QTest::newRow("bad IPv4") << "tcp://127.0.0.256:1" << K::Raw << "" << 0;
    QTest::newRow("short IPv4") << "tcp://127.1:1" << K::Raw << "" << 0;
    QTest::newRow("blank in host") << "tcp://gw 1:1" << K::Raw << "" << 0;
    QTest::newRow("newline in host") << "tcp://gw1\n:1" << K::Raw << "" << 0;
    QTest::newRow("newline in port") << "tcp://gw1:1\n" << K::Raw << "" << 0;
    QTest::newRow("bidi in host") << QString("tcp://gw\u202E1:1") << K::Raw << "" << 0;
    QTest::newRow("zero-width in host") << QString("tcp://gw\u200B1:1") << K::Raw << "" << 0;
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
    QCOMPARE(isNetworkPortName(name), kind != NetworkPortName::Kind::None);
    if (kind == NetworkPortName::Kind::None)
        return;
    QCOMPARE(parsed.valid(), !host.isEmpty());
    if (host.isEmpty()) {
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
    QCOMPARE(TComm::deviceName(QStringLiteral("rfc2217://gw1:4001")),
             QStringLiteral("rfc2217://gw1:4001"));
    QCOMPARE(TComm::deviceName(QStringLiteral("tcp://[::1]:1")), QStringLiteral("tcp://[::1]:1"));
}

void TestNetPort::escaping_data()
{
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<QByteArray>("wire");
    QTest::newRow("none") << bytes({1, 3, 0}) << bytes({1, 3, 0});
    QTest::newRow("one") << bytes({1, 0xFF, 2}) << bytes({1, 0xFF, 0xFF, 2});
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
    QTest::newRow("negotiations between data")
        << bytes({1, Iac, Do, OptionComPort, 2, Iac, Will, OptionBinary, 3}) << bytes({1, 2, 3})
        << std::vector<Command> {{Do, OptionComPort, {}}, {Will, OptionBinary, {}}};
    QTest::newRow("baud answer") << baudAnswer(19200) + bytes({9}) << bytes({9})
                                 << std::vector<Command> {
                                        {Sb, OptionComPort, bytes({101, 0, 0, 0x4B, 0})}};
    QTest::newRow("escaped 0xFF in a value")
        << bytes({Iac, Sb, OptionComPort, 101, 0, 0, Iac, Iac, Iac, Se}) << QByteArray()
        << std::vector<Command> {{Sb, OptionComPort, bytes({101, 0, 0, 0xFF})}};
    QTest::newRow("no-operation dropped")
        << bytes({1, Iac, 241, 2}) << bytes({1, 2}) << std::vector<Command> {};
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
        const qsizetype step = bytewise ? 1 : wire.size();
        for (qsizetype i = 0; i < wire.size(); i += step) {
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
    QVERIFY(open.startsWith(negotiation(Will, OptionBinary)));
    QVERIFY(open.contains(negotiation(Will, OptionComPort)));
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

void TestNetPort::refusedInOneFailure()
{
    TComm comm;
    Heard heard(comm);
    comm.CommName = QStringLiteral("tcp://127.0.0.1:%1").arg(freeLocalPort());
    QElapsedTimer took;
    took.start();
    openPort(comm); // returns at once: the connection is made in the event loop
    QVERIFY(took.elapsed() < 500);
    QTRY_COMPARE_WITH_TIMEOUT(heard.failures.size(), 1, 1000);
    QCOMPARE(heard.failures.first(), NetworkFailure::Refused);
    QVERIFY(!comm.IsOpen());
    const ECommsError error
        = networkOpenFailure(comm.CommName, int(heard.failures.first()), heard.reasons.first());
    QVERIFY2(error.Detail().startsWith(QStringLiteral("nothing listens on 127.0.0.1 port ")),
             qPrintable(error.Detail()));
    QVERIFY(error.Detail().endsWith(QStringLiteral(": check the server's port settings")));
    QTest::qWait(200);
    QCOMPARE(heard.failures.size(), 1);
    QVERIFY(heard.lost.isEmpty());
}

void TestNetPort::badNameRefusedBeforeAnyLookup()
{
    TComm comm;
    Heard heard(comm);
    comm.CommName = QString::fromUtf8("tcp://ex\u202Eample:1");
    try {
        openPort(comm);
        QFAIL("opened");
    } catch (const ECommsError &error) {
        QCOMPARE(error.Message(), TComm::OpenFailed);
        QVERIFY2(error.Detail().contains(QStringLiteral("ex\\u202Eample is no host name")),
                 qPrintable(error.Detail()));
    }
    QVERIFY(!comm.IsOpen());
    QTest::qWait(100);
    QVERIFY(heard.failures.isEmpty());
}

void TestNetPort::noAnswerWithinTheConnectTimeout()
{
    // A listening socket whose backlog is full: the kernel drops further SYNs, so a connection
    // to it neither succeeds nor is refused.
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    const int filler = ::socket(AF_INET, SOCK_STREAM, 0);
    const auto closeBoth = qScopeGuard([&] {
        ::close(filler);
        ::close(listener);
    });
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    QVERIFY(::bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0);
    QVERIFY(::listen(listener, 0) == 0);
    QVERIFY(::getsockname(listener, reinterpret_cast<sockaddr *>(&address), &length) == 0);
    QVERIFY(::connect(filler, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0);

    TComm comm;
    Heard heard(comm);
    comm.CommName = QStringLiteral("tcp://127.0.0.1:%1").arg(ntohs(address.sin_port));
    comm.ConnectTimeout = 300ms;
    QElapsedTimer took;
    took.start();
    openPort(comm);
    QVERIFY(comm.IsOpen()); // connecting
    QTRY_COMPARE_WITH_TIMEOUT(heard.failures.size(), 1, 5000);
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
    QVERIFY(comm.WritePort(ReadRequest1.constData(), int(ReadRequest1.size())));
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
    peer.send(Reply253_625.left(4));
    peer.hangUp();
    QTRY_COMPARE_WITH_TIMEOUT(heard.lost.size(), 1, 3000);
    QCOMPARE(heard.lost.first(), QStringLiteral("the server closed the connection"));
    QVERIFY(!comm.IsOpen());
    QVERIFY(heard.failures.isEmpty());
    QTest::qWait(300);
    QCOMPARE(heard.lost.size(), 1);
    QVERIFY(heard.bursts.isEmpty()); // what was pending is dropped with the port
}

void TestNetPort::piecesJoinedByTheBurstRule_data()
{
    QTest::addColumn<int>("gapMs");
    QTest::addColumn<int>("bursts");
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
    for (int i = 0; i < 300'000; ++i)
        flood.append(char(i * 7));
    peer.send(flood);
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
    comm.SetBaudRate(19200);
    openPort(comm);
    // Written before the connection is made: it goes after the line's settings.
    const QByteArray frame = bytes({1, 3, 0xFF, 0, 0xFF, 0xFF});
    QVERIFY(comm.WritePort(frame.constData(), int(frame.size())));
    QVERIFY(peer.awaitConnection());
    const QByteArray expected = rfc2217::opening(19200) + rfc2217::escaped(frame);
    QVERIFY(peer.awaitReceived(expected.size()));
    QCOMPARE(peer.received, expected);
    // The server agrees, asks about an option we do not have, and sends data holding 0xFF.
    peer.received.clear();
    peer.send(
        bytes({rfc2217::Iac, rfc2217::Do, rfc2217::OptionComPort, rfc2217::Iac, rfc2217::Do, 24})
        + baudAnswer(19200) + bytes({1, 0xFF, 0xFF, 2}));
    QTRY_COMPARE_WITH_TIMEOUT(heard.bursts.join(), bytes({1, 0xFF, 2}), 3000);
    QVERIFY(peer.awaitReceived(3));
    QCOMPARE(peer.received, rfc2217::negotiation(rfc2217::Wont, 24));
    // A new rate while open goes at once.
    peer.received.clear();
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
    QTest::newRow("another rate") << baudAnswer(9600)
                                  << QStringLiteral("the server set 9600 baud instead of 19200");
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
    QVERIFY(peer.awaitReceived(rfc2217::opening(19200).size()));
    peer.send(answer);
    QTRY_COMPARE_WITH_TIMEOUT(heard.failures.size(), 1, 3000);
    QCOMPARE(heard.failures.first(), NetworkFailure::BaudRefused);
    QCOMPARE(heard.reasons.first(), reason);
    QVERIFY(!comm.IsOpen());
    QVERIFY(heard.lost.isEmpty());
    const ECommsError error = networkOpenFailure(comm.CommName, int(NetworkFailure::BaudRefused),
                                                 heard.reasons.first());
    QVERIFY2(error.Detail().contains(QStringLiteral("refuses the baud rate")),
             qPrintable(error.Detail()));
}

void TestNetPort::cliFailures_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("said");
    const QString refused = QStringLiteral("tcp://127.0.0.1:%1").arg(freeLocalPort());
    QTest::newRow("refused") << QStringList {"read", "--port", refused} << 3
                             << "th-sensor-cli: nothing listens on 127.0.0.1 port "
            + refused.section(u':', -1) + ": check the server's port settings\n";
    QTest::newRow("no port number") << QStringList {"find", "--port", "rfc2217://gw1"} << 3
                                    << "th-sensor-cli: the port number is missing after the "
                                       "host\\. .*";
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
    QVERIFY(cli.out.isEmpty());
    const QRegularExpression pattern(QRegularExpression::anchoredPattern(said),
                                     QRegularExpression::DotMatchesEverythingOption);
    QVERIFY2(pattern.match(cli.err).hasMatch(), qPrintable(cli.err));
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
    const Run read = run(QStringLiteral(TH_SENSOR_CLI),
                         {QStringLiteral("read"), QStringLiteral("--port"),
                          rfc2217 ? server.rfc2217() : server.raw(), QStringLiteral("--format"),
                          QStringLiteral("json"), QStringLiteral("--count"), QStringLiteral("2")});
    QCOMPARE(read.exitCode, 0);
    const QStringList lines = read.out.split(u'\n', Qt::SkipEmptyParts);
    QCOMPARE(lines.size(), 2);
    for (const QString &line : lines) {
        const QJsonObject reading = QJsonDocument::fromJson(line.toUtf8()).object();
        QCOMPARE(reading.value(QStringLiteral("temperature")).toDouble(), 25.3);
        QCOMPARE(reading.value(QStringLiteral("humidity")).toDouble(), 62.5);
        QCOMPARE(reading.value(QStringLiteral("outcome")).toString(), QStringLiteral("answered"));
    }
}

void TestNetPort::configureThroughRfc2217()
{
    VirtualSensor sensor(VirtualSensor::Options {});
    QVERIFY2(sensor.isValid(), qPrintable(sensor.errorString()));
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
    QVERIFY2(configure.exitCode == 0, qPrintable(configure.out + configure.err));
    QCOMPARE(sensor.address(), 7);
    QCOMPARE(sensor.baudRate(), 19200);
    QVERIFY(configure.out.contains(QStringLiteral("verified at 19200 baud")));
    // Over a raw port the rate is the server's own (9600): the sensor does not hear it. A
    // server of its own: ser2net turns a connection away while the line is still held.
    server.reset();
    Ser2net rawServer(sensor.devicePath());
    QVERIFY(rawServer.isReady());
    const Run raw = run(QStringLiteral(TH_SENSOR_CLI),
                        {QStringLiteral("read"), QStringLiteral("--port"), rawServer.raw(),
                         QStringLiteral("--baud"), QStringLiteral("19200"),
                         QStringLiteral("--address"), QStringLiteral("7")});
    QCOMPARE(raw.exitCode, 1);
}

void TestNetPort::findThroughRfc2217()
{
    VirtualSensor::Options o;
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
    QVERIFY(raw.out.startsWith(QStringLiteral("address 9 at 9600 baud: ")));
}

void TestNetPort::pymodbusThroughSer2net()
{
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
    const Run check = run(QStringLiteral("/usr/bin/python3"),
                          {QStringLiteral(TH_PYMODBUS_READ), QString::number(server.rawPort)});
    QVERIFY2(check.exitCode == 0, qPrintable(check.out + check.err));
    QCOMPARE(check.out.trimmed(), QStringLiteral("253 625"));
}

QTEST_GUILESS_MAIN(TestNetPort)
#include "tst_netport.moc"
