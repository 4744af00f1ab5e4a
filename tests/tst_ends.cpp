// SPDX-License-Identifier: MIT
// Every end is an end, whatever the peer: th-sensor-cli against a network that fails at once,
// a standard error nobody reads, two signals; and the network line against a server that
// repeats telnet options without end, floods, or reads nothing.
#include "platform/serial/NetworkLine.h"
#include "platform/serial/Rfc2217.h"
#include "support/Fixtures.h"
#include "support/PseudoTerminal.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace thsensor;
using namespace std::chrono_literals;

namespace {

QByteArray bytes(std::initializer_list<int> values)
{
    QByteArray out;
    for (const int v : values)
        out.append(char(v));
    return out;
}

QByteArray repeated(const QByteArray &piece, int times)
{
    QByteArray out;
    out.reserve(piece.size() * times);
    for (int i = 0; i < times; ++i)
        out += piece;
    return out;
}

// The lock file the program holds for `device`, where it could make one.
QString lockFileOf(const QString &device, qint64 pid)
{
    QString name = device.mid(5);
    name.replace(u'/', u'_');
    for (const char *folder :
         {"/var/lock", "/etc/locks", "/var/spool/locks", "/var/spool/uucp", "/tmp", "/run/lock"}) {
        QFile lock(QDir(QLatin1String(folder)).filePath(QStringLiteral("LCK..") + name));
        if (lock.open(QIODevice::ReadOnly) && lock.readLine().trimmed().toLongLong() == pid)
            return lock.fileName();
    }
    return QString();
}

// A server of the test's own on 127.0.0.1 that reads nothing of what it is sent.
class DeafPeer : public QObject
{
public:
    DeafPeer()
    {
        QObject::connect(&m_server, &QTcpServer::newConnection, this, [this] {
            m_peer = m_server.nextPendingConnection();
            m_peer->setReadBufferSize(1); // Qt stops reading: the kernel's buffers fill
        });
        m_server.listen(QHostAddress::LocalHost, 0);
    }
    quint16 port() const { return m_server.serverPort(); }
    bool awaitConnection()
    {
        return QTest::qWaitFor([this] { return m_peer; }, 5000);
    }
    QTcpSocket *socket() const { return m_peer; }

private:
    QTcpServer m_server;
    QTcpSocket *m_peer = nullptr;
};

// A server of the test's own that keeps what it is sent.
class ListeningPeer : public QObject
{
public:
    ListeningPeer()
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
        return QTest::qWaitFor([this] { return m_peer; }, 5000);
    }
    void send(const QByteArray &data)
    {
        m_peer->write(data);
        m_peer->flush();
    }
    QByteArray received;

private:
    QTcpServer m_server;
    QTcpSocket *m_peer = nullptr;
};

NetworkPortName loopbackPort(NetworkPortName::Kind kind, quint16 port)
{
    return parseNetworkPortName((kind == NetworkPortName::Kind::Raw ? QStringLiteral("tcp://")
                                                                    : QStringLiteral("rfc2217://"))
                                + QStringLiteral("127.0.0.1:%1").arg(port));
}

// Whether this test may make a network namespace of its own (root, or a user namespace).
bool namespacesAllowed()
{
    if (QStandardPaths::findExecutable(QStringLiteral("unshare")).isEmpty())
        return false;
    QProcess probe;
    probe.start(QStringLiteral("unshare"), {QStringLiteral("-n"), QStringLiteral("true")});
    return probe.waitForFinished(5000) && probe.exitStatus() == QProcess::NormalExit
        && probe.exitCode() == 0;
}

void prepare(QProcess &process, const QStringList &arguments)
{
    process.setProgram(QStringLiteral(TH_SENSOR_CLI));
    process.setArguments(arguments);
}

} // namespace

class TestEnds : public QObject
{
    Q_OBJECT

private slots:
    void failingNetworkEndsAtOnce_data();
    void failingNetworkEndsAtOnce();
    void lookupNobodyAnswersHoldsNoEnd();
    void secondSignalEndsAtOnce();
    void unreadStandardErrorHoldsNoSignal();
    void optionStormThatNeverReads();

    void optionsAnsweredOncePerChange_data();
    void optionsAnsweredOncePerChange();
    void floodWaitsInTheSocket();
    void peerThatReadsNothingIsLetGo();
};

void TestEnds::failingNetworkEndsAtOnce_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QList<int>>("signalNumbers");
    // Inside a network namespace with loopback alone: no route, so the connect fails at once
    // and nothing leaves the machine. Documentation addresses, reached nowhere.
    const QStringList ports
        = {"tcp://192.0.2.1:4001", "rfc2217://[2001:db8::1]:4001", "tcp://[fe80::1%lo]:4001"};
    const QList<QPair<QString, QStringList>> commands = {
        {"read", {"read", "--count", "1", "--port"}},
        {"configure",
         {"configure", "--address", "1", "--new-address", "2", "--new-baud", "9600", "--port"}},
        {"find", {"find", "--port"}},
    };
    for (const auto &[name, arguments] : commands) {
        for (const QString &port : ports)
            QTest::addRow("%s %s", qPrintable(name), qPrintable(port))
                << arguments + QStringList {port} << QList<int> {};
        QTest::addRow("%s, SIGTERM", qPrintable(name))
            << arguments + QStringList {ports.first()} << QList<int> {SIGTERM};
        QTest::addRow("%s, SIGTERM and SIGHUP", qPrintable(name))
            << arguments + QStringList {ports.first()} << QList<int> {SIGTERM, SIGHUP};
    }
}

void TestEnds::failingNetworkEndsAtOnce()
{
    QFETCH(QStringList, arguments);
    QFETCH(QList<int>, signalNumbers);
    if (!namespacesAllowed())
        QSKIP("no network namespace of the test's own can be made here (unshare -n)");
    QProcess process;
    // unshare execs the program itself: the process signalled is th-sensor-cli's.
    process.setProgram(QStringLiteral("unshare"));
    process.setArguments(QStringList {"-n", TH_SENSOR_CLI} + arguments);
    QSignalSpy finished(&process, &QProcess::finished);
    QElapsedTimer clock;
    clock.start();
    process.start();
    QVERIFY(process.waitForStarted());
    if (!signalNumbers.isEmpty()) {
        // As soon as it is the program (its handler in place), or it has ended already.
        const qint64 pid = process.processId();
        while (!hasEnded(pid) && !catchesSignal(pid, SIGTERM) && clock.elapsed() < 1000)
            QThread::usleep(200);
        for (const int s : signalNumbers) {
            if (!hasEnded(pid))
                ::kill(pid_t(pid), s);
        }
    }
    QVERIFY(finished.wait(5000) || !finished.isEmpty());
    QVERIFY2(clock.elapsed() < 1000, qPrintable(QString::number(clock.elapsed())));
    QCOMPARE(process.exitStatus(), QProcess::NormalExit);
    const QString err = QString::fromUtf8(process.readAllStandardError());
    if (signalNumbers.isEmpty()) {
        QCOMPARE(process.exitCode(), 3);
        QVERIFY2(err.startsWith(u"th-sensor-cli: ") && err.count(u'\n') == 1, qPrintable(err));
    } else {
        // The port's failure, the signal, or a signal before anything was begun.
        QVERIFY2(QList<int>({0, 3, 5}).contains(process.exitCode()),
                 qPrintable(QString::number(process.exitCode()) + ": " + err));
    }
}

void TestEnds::lookupNobodyAnswersHoldsNoEnd()
{
    // In namespaces of the test's own: loopback alone, and a name server on it that takes
    // every question and answers none.
    const QString python = QStandardPaths::findExecutable(QStringLiteral("python3"));
    if (!namespacesAllowed() || python.isEmpty()
        || QStandardPaths::findExecutable(QStringLiteral("ip")).isEmpty())
        QSKIP("no network namespace of the test's own can be made here (unshare -n -m, ip)");
    QTemporaryDir folder;
    QVERIFY(folder.isValid());
    QFile resolver(folder.filePath(QStringLiteral("resolv.conf")));
    QVERIFY(resolver.open(QIODevice::WriteOnly));
    resolver.write("nameserver 127.0.0.1\noptions timeout:5 attempts:2\n");
    resolver.close();
    // The program's own time is measured in there, from after the name server is up.
    const QString script
        = QStringLiteral("ip link set lo up && mount --bind \"$1\" /etc/resolv.conf || exit 99\n"
                         "\"$2\" -c 'import socket, time\n"
                         "s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
                         "s.bind((\"127.0.0.1\", 53)); time.sleep(30)' &\n"
                         "until grep -q ' 0100007F:0035 ' /proc/net/udp; do sleep 0.05; done\n"
                         "shift 2; start=$(date +%s%N); \"$@\" >/dev/null; status=$?\n"
                         "echo $(( ($(date +%s%N) - start) / 1000000 )); kill $!; exit $status\n");
    QProcess process;
    process.setProgram(QStringLiteral("unshare"));
    process.setArguments({"-n", "-m", "sh", "-c", script, "sh", resolver.fileName(), python,
                          TH_SENSOR_CLI, "read", "--count", "1", "--timeout", "1000",
                          "--connect-timeout", "300", "--port", "tcp://sensor.example:4001"});
    QSignalSpy finished(&process, &QProcess::finished);
    process.start();
    QVERIFY(finished.wait(30000));
    if (process.exitCode() == 99)
        QSKIP("the namespace's name server could not be set up");
    // Its verdict at 300 ms, and then the end: not the resolver's 10 s later. No server was
    // asked, and none is blamed.
    const QString err = QString::fromUtf8(process.readAllStandardError());
    QCOMPARE(process.exitCode(), 3);
    QCOMPARE(err,
             QStringLiteral("th-sensor-cli: No server was contacted: the name lookup gave no "
                            "answer within 300 ms for sensor.example. Check the network's name "
                            "server, or give the server's IP address.\n"));
    bool ok = false;
    const int tookMs = QString::fromUtf8(process.readAllStandardOutput()).trimmed().toInt(&ok);
    QVERIFY(ok);
    QVERIFY2(tookMs < 1300, qPrintable(QString::number(tookMs) + " ms: " + err));
}

void TestEnds::secondSignalEndsAtOnce()
{
    PseudoTerminal pty; // nobody answers
    QVERIFY(pty.isValid());
    QProcess process;
    prepare(process, {"read", "--port", pty.slavePath(), "--watch", "--timeout", "60000"});
    QSignalSpy finished(&process, &QProcess::finished);
    process.start();
    QVERIFY(pty.awaitBytes(int(ReadRequest1.size()), 5s) == ReadRequest1);
    const pid_t pid = pid_t(process.processId());
    const QString lock = lockFileOf(pty.slavePath(), pid);
    // Both taken before the program runs again: the second comes before any way out.
    ::kill(pid, SIGSTOP);
    ::kill(pid, SIGTERM);
    ::kill(pid, SIGHUP);
    QElapsedTimer clock;
    clock.start();
    ::kill(pid, SIGCONT);
    QVERIFY(finished.wait(5000));
    QVERIFY2(clock.elapsed() < 1000, qPrintable(QString::number(clock.elapsed())));
    QCOMPARE(process.exitStatus(), QProcess::NormalExit);
    QCOMPARE(process.exitCode(), 5);
    // Ended at once, not by the way out the first signal takes.
    QVERIFY(!process.readAllStandardError().contains("stopped while waiting"));
    if (!lock.isEmpty())
        QVERIFY2(!QFile::exists(lock), qPrintable(lock));
}

void TestEnds::unreadStandardErrorHoldsNoSignal()
{
    PseudoTerminal pty;
    QVERIFY(pty.isValid());
    QTemporaryDir folder;
    QVERIFY(folder.isValid());
    const QByteArray fifo = QFile::encodeName(folder.filePath(QStringLiteral("err")));
    QVERIFY(::mkfifo(fifo.constData(), 0600) == 0);
    // A reader that never reads, and a pipe full already: the program's first word blocks.
    const int reader = ::open(fifo.constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    QVERIFY(reader >= 0);
    const auto closeReader = qScopeGuard([reader] { ::close(reader); });
    const int filler = ::open(fifo.constData(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    QVERIFY(filler >= 0);
    const QByteArray block(4096, 'x');
    while (::write(filler, block.constData(), size_t(block.size())) > 0) { }
    QCOMPARE(errno, EAGAIN);
    ::close(filler);

    QProcess process;
    prepare(process, {"read", "--port", pty.slavePath(), "--count", "1", "--timeout", "60000"});
    process.setChildProcessModifier([fifo] {
        const int fd = ::open(fifo.constData(), O_WRONLY); // its reader is there: no wait
        ::dup2(fd, 2);
    });
    QSignalSpy finished(&process, &QProcess::finished);
    process.start();
    QVERIFY(pty.awaitBytes(int(ReadRequest1.size()), 5s) == ReadRequest1);
    const qint64 pid = process.processId();
    QTRY_VERIFY_WITH_TIMEOUT(catchesSignal(pid, SIGTERM), 5000);
    const QString lock = lockFileOf(pty.slavePath(), pid);
    QTest::qWait(100);
    QElapsedTimer clock;
    clock.start();
    ::kill(pid_t(pid), SIGTERM);
    QVERIFY(finished.wait(5000));
    QVERIFY2(clock.elapsed() < 1000, qPrintable(QString::number(clock.elapsed())));
    QCOMPARE(process.exitStatus(), QProcess::NormalExit);
    QCOMPARE(process.exitCode(), 5);
    if (!lock.isEmpty())
        QVERIFY2(!QFile::exists(lock), qPrintable(lock));
}

void TestEnds::optionStormThatNeverReads()
{
    DeafPeer peer;
    QProcess process;
    prepare(process,
            {"read", "--port", QStringLiteral("rfc2217://127.0.0.1:%1").arg(peer.port()), "--watch",
             "--interval", "100"});
    QSignalSpy finished(&process, &QProcess::finished);
    process.start();
    QVERIFY(peer.awaitConnection());
    const qint64 pid = process.processId();
    QTRY_VERIFY_WITH_TIMEOUT(catchesSignal(pid, SIGTERM), 5000);
    QTest::qWait(300);
    const qint64 idleKb = residentKb(pid);
    QVERIFY(idleKb > 0);

    // IAC DO 5, IAC WILL 7, without end, as fast as the program takes them.
    const QByteArray storm
        = repeated(bytes({rfc2217::Iac, rfc2217::Do, 5, rfc2217::Iac, rfc2217::Will, 7}), 10000);
    qint64 sent = 0;
    qint64 worstKb = idleKb;
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < 3000 && finished.isEmpty()) {
        if (peer.socket()->bytesToWrite() < 4 * storm.size()) {
            peer.socket()->write(storm);
            sent += storm.size();
        }
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        worstKb = std::max(worstKb, residentKb(pid));
    }
    QVERIFY2(finished.isEmpty(), process.readAllStandardError().constData());
    QVERIFY2(sent > 10'000'000, qPrintable(QString::number(sent))); // a storm, not a breeze
    qInfo("%lld bytes of options in 3 s: %lld KB idle, %lld KB at worst", sent, idleKb, worstKb);
    QVERIFY2(worstKb - idleKb < 16 * 1024,
             qPrintable(QStringLiteral("%1 KB idle, %2 KB at worst").arg(idleKb).arg(worstKb)));

    clock.restart();
    ::kill(pid_t(pid), SIGTERM);
    QVERIFY(finished.wait(5000));
    QVERIFY2(clock.elapsed() < 1000, qPrintable(QString::number(clock.elapsed())));
    QCOMPARE(process.exitStatus(), QProcess::NormalExit);
}

void TestEnds::optionsAnsweredOncePerChange_data()
{
    QTest::addColumn<QByteArray>("server");
    QTest::addColumn<QByteArray>("answers"); // after the opening
    using namespace rfc2217;
    const auto n
        = [](std::uint8_t command, std::uint8_t option) { return negotiation(command, option); };
    QTest::newRow("DO 5 a thousand times") << repeated(n(Do, 5), 1000) << n(Wont, 5);
    QTest::newRow("WILL 7 a thousand times") << repeated(n(Will, 7), 1000) << n(Dont, 7);
    QTest::newRow("WILL suppress-go-ahead again and again")
        << repeated(n(Will, OptionSuppressGoAhead), 1000) << n(Do, OptionSuppressGoAhead);
    QTest::newRow("DO 5 and WILL 7 in turn")
        << repeated(n(Do, 5) + n(Will, 7), 1000) << n(Wont, 5) + n(Dont, 7);
    QTest::newRow("what was offered, asked for")
        << repeated(n(Do, OptionComPort) + n(Do, OptionBinary) + n(Will, OptionBinary), 100)
        << QByteArray();
    QTest::newRow("DO 5, DONT 5, DO 5: a change of mind")
        << n(Do, 5) + n(Do, 5) + n(Dont, 5) + n(Do, 5) + n(Do, 5) << n(Wont, 5) + n(Wont, 5);
    QTest::newRow("WILL 7, WONT 7, WILL 7")
        << n(Will, 7) + n(Wont, 7) + n(Will, 7) << n(Dont, 7) + n(Dont, 7);
}

void TestEnds::optionsAnsweredOncePerChange()
{
    QFETCH(QByteArray, server);
    QFETCH(QByteArray, answers);
    ListeningPeer peer;
    TNetworkLine line;
    QSignalSpy lost(&line, &TNetworkLine::lost);
    line.open(loopbackPort(NetworkPortName::Kind::Rfc2217, peer.port()), 3s, 9600);
    QVERIFY(peer.awaitConnection());
    const QByteArray opening = rfc2217::opening(9600);
    QTRY_COMPARE_WITH_TIMEOUT(peer.received.size(), opening.size(), 3000);
    peer.send(server);
    // A line byte behind the storm: once it is here, the line has taken the whole storm.
    peer.send(QByteArray(1, 'z'));
    QByteArray data;
    QTRY_VERIFY_WITH_TIMEOUT((data += line.takeData()).size() > 0, 3000);
    QCOMPARE(data, QByteArrayLiteral("z"));
    QTest::qWait(50); // any answer would be on its way by now
    QCOMPARE(peer.received.mid(opening.size()), answers);
    QVERIFY(lost.isEmpty());
}

void TestEnds::floodWaitsInTheSocket()
{
    ListeningPeer peer;
    TNetworkLine line;
    QSignalSpy arrived(&line, &TNetworkLine::dataArrived);
    line.open(loopbackPort(NetworkPortName::Kind::Raw, peer.port()), 3s, 9600);
    QVERIFY(peer.awaitConnection());
    // 8 MB that nobody takes: what the line holds stays bounded, the rest waits in the
    // socket, and none of it is lost.
    const QByteArray flood = repeated(QByteArrayLiteral("0123456789abcdef"), 512 * 1024);
    peer.send(flood);
    QVERIFY(arrived.wait(3000));
    QTest::qWait(200);
    QByteArray taken = line.takeData();
    QVERIFY2(taken.size() <= 64 * 1024, qPrintable(QString::number(taken.size())));
    QVERIFY(!taken.isEmpty());
    QVERIFY(QTest::qWaitFor(
        [&] {
            const QByteArray more = line.takeData();
            if (more.size() > 64 * 1024)
                return true; // fails below
            taken += more;
            return taken.size() >= flood.size();
        },
        10000));
    QCOMPARE(taken.size(), flood.size());
    QVERIFY(taken == flood);
}

void TestEnds::peerThatReadsNothingIsLetGo()
{
    DeafPeer peer;
    TNetworkLine line;
    QSignalSpy lost(&line, &TNetworkLine::lost);
    line.open(loopbackPort(NetworkPortName::Kind::Raw, peer.port()), 3s, 9600);
    QVERIFY(peer.awaitConnection());
    QTRY_VERIFY_WITH_TIMEOUT(line.write("x", 1), 3000);
    QTest::qWait(100); // connected on this side too
    const QByteArray chunk(64 * 1024, 'r');
    qint64 written = 0;
    // The kernel's buffers take some megabytes first; past them only a bounded queue.
    while (lost.isEmpty() && written < 512LL * 1024 * 1024) {
        if (!line.write(chunk.constData(), int(chunk.size())))
            break;
        written += chunk.size();
        QCoreApplication::processEvents();
    }
    QCOMPARE(lost.size(), 1);
    QVERIFY2(written < 64LL * 1024 * 1024, qPrintable(QString::number(written)));
    QCOMPARE(lost.first().at(1).toString(),
             QStringLiteral("the server read nothing of the last 64 KB sent, and was "
                            "disconnected"));
    QVERIFY(!line.isOpen());
}

QTEST_GUILESS_MAIN(TestEnds)
#include "tst_ends.moc"
