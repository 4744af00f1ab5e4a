// SPDX-License-Identifier: MIT
// Listening to a bus another master polls: th-sensor-cli listen on the virtual sensor's tap,
// with mbpoll (a master no one here wrote) or th-sensor-cli read polling on its port.
#include "VirtualSensor.h"
#include "comm/BusListener.h"
#include "comm/SerialLink.h"
#include "platform/serial/TComm.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QtTest>

#include <csignal>

using namespace thsensor;
using namespace std::chrono_literals;

namespace {

// A listener started on the tap, once it says it listens.
struct Listener
{
    QProcess process;
    QString err;

    bool start(const QStringList &arguments)
    {
        process.setProgram(QStringLiteral(TH_SENSOR_CLI));
        process.setArguments(QStringList {"listen"} + arguments);
        process.start();
        return QTest::qWaitFor(
            [&] {
                err += QString::fromUtf8(process.readAllStandardError());
                return err.contains(QStringLiteral("sending nothing"));
            },
            10000);
    }
    // What it has printed so far, left to be read.
    bool awaitLines(int count)
    {
        return QTest::qWaitFor([&] { return process.peek(1 << 20).count('\n') >= count; }, 5000);
    }
    // Ctrl+C: the summary, and its status.
    int interrupt()
    {
        ::kill(pid_t(process.processId()), SIGINT);
        if (!process.waitForFinished(5000) || process.exitStatus() != QProcess::NormalExit)
            return -1;
        err += QString::fromUtf8(process.readAllStandardError());
        return process.exitCode();
    }
    QStringList lines()
    {
        return QString::fromUtf8(process.readAllStandardOutput()).split(u'\n', Qt::SkipEmptyParts);
    }
};

// A master that polls the sensor's port to its end, the event loop turning meanwhile so that
// the sensor in this process answers.
QString runMaster(const QString &program, const QStringList &arguments, int timeoutMs = 20000)
{
    QProcess master;
    QSignalSpy finished(&master, &QProcess::finished);
    master.start(program, arguments);
    if (!finished.wait(timeoutMs))
        return QStringLiteral("did not finish");
    return QString::fromUtf8(master.readAllStandardOutput());
}

// One poll of mbpoll: the temperature register as it read it, -1 when it read nothing.
int mbpollOnce(const QString &port, int baud)
{
    const QString out = runMaster("mbpoll",
                                  {"-m", "rtu", "-a", "1", "-b", QString::number(baud), "-P",
                                   "none", "-t", "4", "-r", "1", "-c", "2", "-1", port});
    const QRegularExpressionMatch m = QRegularExpression("\\[1\\]:\\s+(\\d+)").match(out);
    return m.hasMatch() ? m.captured(1).toInt() : -1;
}

VirtualSensor::Options tapped(int baud)
{
    VirtualSensor::Options o;
    o.tap = true;
    o.baudRate = baud;
    o.temperature = 200;
    o.humidity = 500;
    o.temperatureStep = 3; // each poll's reading differs from the one before
    return o;
}

} // namespace

class TestListen : public QObject
{
    Q_OBJECT

private slots:
    void hearsMbpollsReadings();
    void findsTheBusRate();
    void hearsPymodbus();
    void keepsTheAddressesAsked();
    void noiseIsToldAtMostOnceASecond();
    void floodIsToldAsSuch();
    void listenerFindsNoRate();
    void noRateIsExitOne();
};

// One line a poll, with the readings mbpoll got; the sensor hears mbpoll's frames and nothing
// else, and the tap is never written.
void TestListen::hearsMbpollsReadings()
{
    VirtualSensor sensor(tapped(19200));
    QVERIFY(sensor.isValid());
    QSignalSpy received(&sensor, &VirtualSensor::frameReceived);
    Listener listener;
    QVERIFY(listener.start({"--port", sensor.tapPath(), "--baud", "19200", "--format", "json"}));

    QList<int> mbpollTemperatures;
    for (int poll = 0; poll < 3; ++poll)
        mbpollTemperatures << mbpollOnce(sensor.devicePath(), 19200);
    QCOMPARE(mbpollTemperatures, QList<int>({200, 203, 206}));

    QVERIFY(listener.awaitLines(3));
    QCOMPARE(listener.interrupt(), 0);
    const QStringList lines = listener.lines();
    QCOMPARE(lines.size(), 3);
    for (qsizetype i = 0; i < lines.size(); ++i) {
        const QJsonObject line = QJsonDocument::fromJson(lines[i].toUtf8()).object();
        QCOMPARE(line.value("address").toInt(), 1);
        QCOMPARE(line.value("outcome").toString(), QStringLiteral("answered"));
        QCOMPARE(qRound(line.value("temperature").toDouble() * 10), mbpollTemperatures[i]);
        QCOMPARE(line.value("humidity").toDouble(), 50.0);
        QVERIFY(line.value("round_trip_ms").toInt() >= 0);
        QVERIFY(line.value("time").toString().endsWith(u'Z'));
        QVERIFY(!line.contains("registers"));
    }
    QVERIFY2(listener.err.contains("3 exchanges heard, 0 failed; address 1: 3 exchanges"),
             qPrintable(listener.err));
    QCOMPARE(received.size(), 3);
    QCOMPARE(sensor.bytesWrittenToTap(), 0);
}

void TestListen::findsTheBusRate()
{
    VirtualSensor sensor(tapped(19200));
    QVERIFY(sensor.isValid());
    Listener listener;
    QVERIFY(listener.start({"--port", sensor.tapPath(), "--baud", "auto", "--format", "csv"}));
    // 9600 is tried first, for 3 s of garbage; then 19200.
    QElapsedTimer polling;
    polling.start();
    while (!listener.err.contains("frames with right checksums") && polling.elapsed() < 15000) {
        QCOMPARE_GE(mbpollOnce(sensor.devicePath(), 19200), 200);
        listener.err += QString::fromUtf8(listener.process.readAllStandardError());
    }
    for (int poll = 0; poll < 2; ++poll)
        mbpollOnce(sensor.devicePath(), 19200);
    QVERIFY(listener.awaitLines(3)); // the header and two polls at least
    QCOMPARE(listener.interrupt(), 0);
    QVERIFY2(listener.err.contains("frames with right checksums at 19200 baud"),
             qPrintable(listener.err));
    const QStringList lines = listener.lines();
    QVERIFY2(lines.size() >= 3, qPrintable(lines.join(u'\n')));
    QCOMPARE(lines.first(),
             QStringLiteral("time,address,temperature,humidity,outcome,"
                            "round_trip_ms,reason,registers"));
    QVERIFY2(QRegularExpression("^\\S+Z,1,\\d+\\.\\d,50\\.0,answered,\\d+,round trip \\d+ ms,$")
                 .match(lines.last())
                 .hasMatch(),
             qPrintable(lines.last()));
    QCOMPARE(sensor.bytesWrittenToTap(), 0);
}

// pymodbus's client as the other master: the same readings heard as it read.
void TestListen::hearsPymodbus()
{
    VirtualSensor sensor(tapped(9600));
    QVERIFY(sensor.isValid());
    Listener listener;
    QVERIFY(listener.start({"-p", sensor.tapPath(), "-f", "json"}));
    const QString read = runMaster(QStringLiteral("/usr/bin/python3"),
                                   {QStringLiteral(TH_PYMODBUS_READ), sensor.devicePath(), "3"});
    QCOMPARE(read, QStringLiteral("200 500\n203 500\n206 500\n"));
    QVERIFY(listener.awaitLines(3));
    QCOMPARE(listener.interrupt(), 0);
    QList<int> heard;
    for (const QString &line : listener.lines())
        heard << qRound(
            QJsonDocument::fromJson(line.toUtf8()).object().value("temperature").toDouble() * 10);
    QCOMPARE(heard, QList<int>({200, 203, 206}));
    QCOMPARE(sensor.bytesWrittenToTap(), 0);
}

// th-sensor-cli read as the other master, polling a sensor, a neighbour and an address nobody
// has; the listener keeps two of them.
void TestListen::keepsTheAddressesAsked()
{
    VirtualSensor::Options o = tapped(9600);
    o.neighbours.push_back({2, 9600, false, false});
    VirtualSensor sensor(o);
    QVERIFY(sensor.isValid());
    Listener listener;
    QVERIFY(listener.start({"-p", sensor.tapPath(), "-a", "2-3"}));
    runMaster(QStringLiteral(TH_SENSOR_CLI),
              {"read", "-p", sensor.devicePath(), "-a", "1,2,3", "-c", "2", "-l", "700"});
    QVERIFY(listener.awaitLines(4));
    QCOMPARE(listener.interrupt(), 0);
    const QStringList lines = listener.lines();
    QCOMPARE(lines.size(), 4);
    const QString stamp = QStringLiteral("^\\d{4}-\\d\\d-\\d\\dT[\\d:.]+Z ");
    for (int i : {0, 2}) {
        QVERIFY2(QRegularExpression(stamp
                                    + "address 2: \\d+\\.\\d °C · 50\\.0 %RH, round trip "
                                      "\\d+ ms$")
                     .match(lines[i])
                     .hasMatch(),
                 qPrintable(lines[i]));
        QVERIFY2(QRegularExpression(stamp + "address 3: failed, no reply within 500 ms$")
                     .match(lines[i + 1])
                     .hasMatch(),
                 qPrintable(lines[i + 1]));
    }
    QVERIFY2(listener.err.contains("4 exchanges heard, 2 failed; address 2: 2 exchanges, 0 failed; "
                                   "address 3: 2 exchanges, 2 failed"),
             qPrintable(listener.err));
}

void TestListen::noiseIsToldAtMostOnceASecond()
{
    VirtualSensor::Options o = tapped(19200);
    o.noiseAfter = 5;
    VirtualSensor sensor(o);
    QVERIFY(sensor.isValid());
    Listener listener;
    QVERIFY(listener.start({"-p", sensor.tapPath(), "-b", "19200"}));
    QElapsedTimer polling;
    polling.start();
    runMaster(QStringLiteral(TH_SENSOR_CLI),
              {"read", "-p", sensor.devicePath(), "-b", "19200", "-c", "20", "-l", "100"});
    QVERIFY(listener.awaitLines(20));
    QCOMPARE(listener.interrupt(), 0);
    const int notes
        = int(listener.err.count(QRegularExpression("bytes? heard that form no frame")));
    QVERIFY2(notes >= 1 && notes <= polling.elapsed() / 1000 + 2, qPrintable(listener.err));
    // Five bytes after each reply; the last five may still wait for the silence that ends them.
    QRegularExpressionMatch total;
    for (const QRegularExpressionMatch &m :
         QRegularExpression("\\((\\d+) in all\\)").globalMatch(listener.err))
        total = m;
    QVERIFY2(total.captured(1) == u"100" || total.captured(1) == u"95", qPrintable(listener.err));
    QCOMPARE(listener.lines().size(), 20);
}

// Random bytes at line speed without a pause: told as they go on, not when they stop.
void TestListen::floodIsToldAsSuch()
{
    VirtualSensor::Options o = tapped(9600);
    o.flood = true;
    VirtualSensor sensor(o);
    QVERIFY(sensor.isValid());
    Listener listener;
    QVERIFY(listener.start({"-p", sensor.tapPath()}));
    QVERIFY(QTest::qWaitFor(
        [&] {
            listener.err += QString::fromUtf8(listener.process.readAllStandardError());
            return listener.err.contains("the line never fell silent: ");
        },
        5000));
    QCOMPARE(listener.interrupt(), 0);
    QVERIFY2(QRegularExpression("the line never fell silent: \\d+ bytes heard that form no frame "
                                "\\(\\d+ in all\\)")
                 .match(listener.err)
                 .hasMatch(),
             qPrintable(listener.err));
}

// Silence at every rate: each is tried, the likeliest first, and the search gives up.
void TestListen::listenerFindsNoRate()
{
    QCOMPARE(BusListener::likeliestRates(), QList<std::int32_t>({9600, 19200, 4800, 2400, 1200}));
    VirtualSensor sensor(tapped(9600));
    QVERIFY(sensor.isValid());
    TComm comm;
    reopenPort(comm, sensor.tapPath(), QStringLiteral("9600"));
    BusListener listener(comm);
    QSignalSpy found(&listener, &BusListener::rateFound);
    QSignalSpy none(&listener, &BusListener::noRateFound);
    QList<std::int32_t> tried;
    QTimer watch;
    connect(&watch, &QTimer::timeout, this, [&] {
        if (tried.isEmpty() || tried.last() != comm.BaudRate())
            tried << comm.BaudRate();
    });
    watch.start(5);
    listener.startFindingRate(100ms);
    QVERIFY(none.wait(5000));
    QCOMPARE(tried, BusListener::likeliestRates());
    QCOMPARE(found.size(), 0);
    QVERIFY(!listener.isListening());
}

// Nobody polls: every rate is tried for its 3 s, and the words say what was tried.
void TestListen::noRateIsExitOne()
{
    VirtualSensor sensor(tapped(9600));
    QVERIFY(sensor.isValid());
    Listener listener;
    QVERIFY(listener.start({"-p", sensor.tapPath(), "-b", "auto"}));
    QVERIFY(listener.process.waitForFinished(25000));
    QCOMPARE(listener.process.exitStatus(), QProcess::NormalExit);
    QCOMPARE(listener.process.exitCode(), 1);
    listener.err += QString::fromUtf8(listener.process.readAllStandardError());
    QVERIFY2(listener.err.endsWith(
                 "th-sensor-cli: no frame with a right checksum heard at any rate (9600, 19200, "
                 "4800, 2400, 1200 baud, 3 s each): no master polled while listening, or the line "
                 "is not a Modbus RTU bus at 8 data bits, no parity, 1 stop bit\n"),
             qPrintable(listener.err));
    QVERIFY(listener.lines().isEmpty());
}

QTEST_GUILESS_MAIN(TestListen)
#include "tst_listen.moc"
