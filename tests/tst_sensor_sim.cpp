// SPDX-License-Identifier: MIT
// The virtual sensor, checked against Modbus masters no one here wrote (libmodbus, mbpoll)
// and through its own program.
#include "VirtualSensor.h"
#include "protocol/Crc.h"
#include "support/Fixtures.h"

#include <QtTest>

#include <modbus.h>

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <future>

using namespace thsensor;

using namespace std::chrono_literals;

namespace {

// The program's end of the line, opened raw at a baud rate.
class ProgramEnd
{
public:
    // Raw mode passes each byte through unchanged. With the usual line settings the terminal would
    // echo, translate or hold back bytes that mean something to it, and a frame can hold such
    // values.
    ProgramEnd(const QString &device, speed_t speed)
    {
        // O_NOCTTY keeps the device from becoming this process's controlling terminal. O_NONBLOCK
        // makes read() return at once when nothing waits, which receive() needs to get back to its
        // event loop.
        m_fd = ::open(device.toLocal8Bit().constData(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        termios t {};
        ::tcgetattr(m_fd, &t);
        ::cfmakeraw(&t);
        ::cfsetispeed(&t, speed);
        ::cfsetospeed(&t, speed);
        ::tcsetattr(m_fd, TCSANOW, &t);
    }
    ~ProgramEnd() { ::close(m_fd); }

    // The clock starts once the write has returned, so the arrival times in receive() count from
    // the end of the latest send.
    void send(const QByteArray &bytes)
    {
        [[maybe_unused]] const ssize_t n = ::write(m_fd, bytes.constData(), size_t(bytes.size()));
        m_clock.start();
    }
    // Collects what comes back until `quiet` passes without a byte, running the event loop
    // so the in-process sensor can answer; notes when each chunk arrived.
    QByteArray receive(std::chrono::milliseconds quiet, std::vector<qint64> *arrivals = nullptr)
    {
        QByteArray data;
        QElapsedTimer sinceLast;
        sinceLast.start();
        // The limit is on the gap, not on the whole: each chunk restarts the timer. `quiet` must
        // therefore be longer than the longest pause expected, before the first byte as well as
        // inside a reply.
        while (sinceLast.elapsed() < quiet.count()) {
            // An in-process sensor lives on this same thread and answers only while the event loop
            // runs here.
            QTest::qWait(1);
            char chunk[512];
            const ssize_t n = ::read(m_fd, chunk, sizeof chunk);
            // With nothing waiting, read() gives -1, and the loop goes round until the quiet time
            // is up.
            if (n > 0) {
                data.append(chunk, n);
                // One entry for each chunk read, not for each byte, so the count of entries tells
                // how many lumps were seen.
                if (arrivals)
                    arrivals->push_back(m_clock.elapsed());
                sinceLast.restart();
            }
        }
        return data;
    }
    qint64 sinceSend() const { return m_clock.elapsed(); }

private:
    int m_fd = -1;
    // Started by send(). A ProgramEnd that only listens, as on the tap, has no running clock, so
    // it must not ask receive() for arrivals.
    QElapsedTimer m_clock;
};

// Values are in tenths: 253 is 25.3 degrees and 625 is 62.5 %, the reading in Reply253_625. The
// other options keep their defaults, among them address 1 and 9600 baud, which the tests below
// count on.
VirtualSensor::Options fixedReading()
{
    VirtualSensor::Options o;
    o.temperature = 253;
    o.humidity = 625;
    return o;
}

} // namespace

// Checks at three depths: replyTo() called directly, the in-process sensor over its
// pseudo-terminal, and the built program as a child process. Qt Test runs a slot once for each row
// that the slot of the same name ending in _data supplies.
class TestSensorSim : public QObject
{
    Q_OBJECT

private slots:
    void replies_data();
    void replies();
    void configurationMovesTheSensor_data();
    void configurationMovesTheSensor();
    void ignoredConfigurationIsConfirmed();
    void programSwitchesHowItTakesTheConfiguration();
    void defaultReadingDriftsNearItsCentre();

    void libmodbusReadsTheRegisters();
    void ignoresAnotherLineSpeed();
    void pacesAtTheCharacterTime();
    void tapHearsBothDirections();
    void faults_data();
    void faults();

    void programAnswersMbpollThroughItsLink();
    void floodWithoutGapsStaysFlat();
    void programRejectsBadOptions_data();
    void programRejectsBadOptions();
};

void TestSensorSim::replies_data()
{
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<QByteArray>("reply"); // empty: no answer

    QTest::newRow("read at address 1") << ReadRequest1 << Reply253_625;
    QTest::newRow("read for address 2: silence") << readRequest(2) << QByteArray();
    QTest::newRow("read with a bad CRC: silence") << withBadCrc(ReadRequest1) << QByteArray();
    // The frame reads address 1, function 3, first register 5, two registers. withCrc() matters
    // here: with a wrong CRC the answer would be silence, not an exception.
    QTest::newRow("register 5: illegal data address")
        << withCrc(QByteArray::fromHex("010300050002")) << exceptionReply(1, 3, 2);
    // This read starts at register 0, as the good one does, but asks for one register instead of
    // two, and is refused with the same code as a wrong start.
    QTest::newRow("one register: illegal data address")
        << withCrc(QByteArray::fromHex("010300000001")) << exceptionReply(1, 3, 2);
    QTest::newRow("function 4: illegal function")
        << withCrc(QByteArray::fromHex("010400000002")) << exceptionReply(1, 4, 1);
    QTest::newRow("baud code 9: illegal data value")
        << withCrc(QByteArray::fromHex("010600000001020209")) << exceptionReply(1, 6, 3);
    QTest::newRow("configuration: echoed")
        << configurationRequest(1, 2, 9600) << configurationRequest(1, 2, 9600);
}

// Asks for the answer directly, with no line, speed or timing in play. Silence is an empty
// optional, turned into an empty array here to match the rows.
void TestSensorSim::replies()
{
    QFETCH(QByteArray, request);
    QFETCH(QByteArray, reply);
    VirtualSensor sensor(fixedReading());
    const std::optional<QByteArray> answer = sensor.replyTo(request);
    QCOMPARE(answer.value_or(QByteArray()).toHex(' '), reply.toHex(' '));
}

void TestSensorSim::configurationMovesTheSensor_data()
{
    QTest::addColumn<bool>("silent");
    QTest::addColumn<int>("lateMs"); // the confirmation's delay beyond the turnaround

    QTest::newRow("confirmed") << false << 0;
    QTest::newRow("confirmed late, moved at once") << false << 300;
    QTest::newRow("taken silently") << true << 0;
}

// Sends the sensor from address 1 at 9600 to address 5 at 1200, then rules out the old rate and
// the old address one at a time before reading it at its new place.
void TestSensorSim::configurationMovesTheSensor()
{
    QFETCH(bool, silent);
    QFETCH(int, lateMs);
    VirtualSensor::Options o = fixedReading();
    o.silentConfiguration = silent;
    o.configurationLateBy = std::chrono::milliseconds(lateMs);
    VirtualSensor sensor(o);
    ProgramEnd line(sensor.devicePath(), B9600);
    line.send(configurationRequest(1, 5, 1200));
    // Moved as soon as it has the frame, before any confirmation.
    QTRY_COMPARE_WITH_TIMEOUT(sensor.address(), 5, 200);
    QCOMPARE(sensor.baudRate(), 1200);
    // The quiet time has to outlast the delay: 300 ms late gives 450 ms of listening. Bytes that
    // came during the wait above are noted only when read here, so a time can be too late but not
    // too early, and the lower bound below holds.
    std::vector<qint64> arrivals;
    const QByteArray confirmation
        = line.receive(std::chrono::milliseconds(lateMs + 150), &arrivals);
    QCOMPARE(confirmation.toHex(' '),
             silent ? QByteArray() : configurationRequest(1, 5, 1200).toHex(' '));
    // The silent row has no arrivals, and front() on an empty vector is undefined.
    if (!silent)
        QVERIFY2(arrivals.front() >= lateMs, qPrintable(QString::number(arrivals.front())));

    // It no longer hears 9600 baud, nor address 1.
    line.send(readRequest(5));
    // Right address, old rate: the silence is due to the speed alone.
    QCOMPARE(line.receive(100ms), QByteArray());
    // Opening this end also switches the line to 1200. The next request then has the right rate
    // but the old address, so silence there is due to the address alone.
    ProgramEnd slow(sensor.devicePath(), B1200);
    slow.send(ReadRequest1);
    QCOMPARE(slow.receive(200ms), QByteArray());
    slow.send(readRequest(5));
    QCOMPARE(slow.receive(200ms).toHex(' '), readingReply(5, {253, 625}).toHex(' '));
}

void TestSensorSim::ignoredConfigurationIsConfirmed()
{
    // Confirmed as a sensor that takes it confirms it, and still at its old place.
    VirtualSensor::Options o = fixedReading();
    o.ignoreConfiguration = true;
    VirtualSensor sensor(o);
    ProgramEnd line(sensor.devicePath(), B9600);
    line.send(configurationRequest(1, 7, 19200));
    QCOMPARE(line.receive(100ms).toHex(' '), configurationRequest(1, 7, 19200).toHex(' '));
    QCOMPARE(sensor.address(), 1);
    QCOMPARE(sensor.baudRate(), 9600);
    // A read at the old place shows that it still answers there, beyond what address() and
    // baudRate() report.
    line.send(ReadRequest1);
    QCOMPARE(line.receive(100ms).toHex(' '), readingReply(1, {253, 625}).toHex(' '));
}

void TestSensorSim::programSwitchesHowItTakesTheConfiguration()
{
    QProcess sim;
    sim.start(QStringLiteral(TH_SENSOR_SIM), {"--ignore-config", "--commands"});
    QVERIFY(sim.waitForStarted());
    QString output;
    // Reading empties the process's buffer, so the text is gathered in `output`, where a phrase
    // that comes in two parts is still found. Nothing is removed from it: a phrase waited for must
    // not have been said before, or the wait ends at once.
    const auto said = [&sim, &output](const char *text) {
        output += QString::fromLocal8Bit(sim.readAllStandardOutput());
        return output.contains(QLatin1String(text));
    };
    QTRY_VERIFY_WITH_TIMEOUT(said("Port: "), 5000);
    // Takes what follows the first "Port: " up to the end of that line.
    const QString device = output.section("Port: ", 1).section(u'\n', 0, 0).trimmed();
    ProgramEnd line(device, B9600);
    line.send(configurationRequest(1, 7, 19200));
    QCOMPARE(line.receive(100ms).toHex(' '), configurationRequest(1, 7, 19200).toHex(' '));
    QTRY_VERIFY_WITH_TIMEOUT(said("ignored: still address 1, 9600 baud"), 5000);

    sim.write("ignore-config off\n");
    // The command goes by standard input and the frame by the serial line, with no order between
    // the two. Waiting for the program's word makes sure that the switch came first.
    QTRY_VERIFY_WITH_TIMEOUT(said("ignore-config off"), 5000);
    line.send(configurationRequest(1, 7, 19200));
    QCOMPARE(line.receive(100ms).toHex(' '), configurationRequest(1, 7, 19200).toHex(' '));
    QTRY_VERIFY_WITH_TIMEOUT(said("address 1 -> 7, baud 9600 -> 19200"), 5000);

    // Taking the next change silently: nothing comes back, and it moves all the same.
    sim.write("silent-config on\n");
    QTRY_VERIFY_WITH_TIMEOUT(said("silent-config on"), 5000);
    // The sensor is now at address 7 and 19200 baud, so the line has to change speed before it
    // hears anything more.
    ProgramEnd fast(device, B19200);
    fast.send(configurationRequest(7, 9, 19200));
    QCOMPARE(fast.receive(150ms), QByteArray());
    QTRY_VERIFY_WITH_TIMEOUT(said("address 7 -> 9, baud 19200 -> 19200, silently"), 5000);
    sim.terminate();
    QVERIFY(sim.waitForFinished(5000));
}

void TestSensorSim::defaultReadingDriftsNearItsCentre()
{
    // Without a fixed reading the values move, so only a band is checked: 24.8 to 25.8 degrees and
    // 60.5 to 64.5 %.
    VirtualSensor sensor(VirtualSensor::Options {});
    QVERIFY(qAbs(sensor.temperatureTenths() - 253) <= 5);
    QVERIFY(qAbs(sensor.humidityTenths() - 625) <= 20);
}

void TestSensorSim::libmodbusReadsTheRegisters()
{
    VirtualSensor sensor(fixedReading());
    const QByteArray device = sensor.devicePath().toLocal8Bit();

    // libmodbus blocks while it waits, so it runs beside the event loop the sensor needs.
    auto result = std::async(std::launch::async, [device] {
        std::vector<uint16_t> registers(2, 0);
        modbus_t *ctx = modbus_new_rtu(device.constData(), 9600, 'N', 8, 1);
        modbus_set_slave(ctx, 1);
        int rc = modbus_connect(ctx);
        // On success `rc` becomes the number of registers read, 2 here. A failure in either call
        // leaves -1, which the comparison below reports.
        if (rc == 0)
            rc = modbus_read_registers(ctx, 0, 2, registers.data());
        modbus_close(ctx);
        modbus_free(ctx);
        return std::make_pair(rc, registers);
    });
    // Polls with a zero wait so that the event loop keeps turning. Calling get() straight away
    // would block this thread, and the sensor with it.
    QVERIFY(
        QTest::qWaitFor([&] { return result.wait_for(0s) == std::future_status::ready; }, 5000));
    const auto [rc, registers] = result.get();
    QCOMPARE(rc, 2);
    QCOMPARE(registers[0], uint16_t(253));
    QCOMPARE(registers[1], uint16_t(625));
}

void TestSensorSim::ignoresAnotherLineSpeed()
{
    VirtualSensor sensor(fixedReading());
    {
        ProgramEnd line(sensor.devicePath(), B4800);
        line.send(ReadRequest1);
        QCOMPARE(line.receive(150ms), QByteArray());
    }
    // Changed on the running sensor: the same request at the same wrong speed is now answered.
    sensor.options().checkBaud = false;
    ProgramEnd line(sensor.devicePath(), B4800);
    line.send(ReadRequest1);
    // Nine bytes: address, function, byte count, two registers of two bytes, and the CRC.
    QCOMPARE(line.receive(150ms).size(), 9);
}

void TestSensorSim::pacesAtTheCharacterTime()
{
    VirtualSensor::Options o = fixedReading();
    o.baudRate = 1200;
    o.turnaround = 20ms;
    VirtualSensor sensor(o);
    ProgramEnd line(sensor.devicePath(), B1200);
    std::vector<qint64> arrivals;
    line.send(ReadRequest1);
    QCOMPARE(line.receive(100ms, &arrivals).size(), 9);
    // Turnaround plus 9 bytes of 8.33 ms; the frame gap of 3.5 characters comes first.
    const qint64 last = arrivals.back();
    // At 1200 baud a character of 10 bits takes 8.33 ms, so 3.5 of them take 29 ms and nine take
    // 75 ms. The lower bound, 115 ms, counts eight characters; the upper one, 164 ms, counts nine
    // and 40 ms for a busy machine.
    QVERIFY2(last >= 20 + 29 + 66 && last <= 20 + 29 + 75 + 40, qPrintable(QString::number(last)));
    // From the first byte to the last are eight characters, about 67 ms.
    QVERIFY2(arrivals.back() - arrivals.front() >= 60, "reply came in one lump");
}

void TestSensorSim::faults_data()
{
    QTest::addColumn<QString>("fault");
    QTest::addColumn<QByteArray>("received");
    QTest::addColumn<int>("minChunksApart"); // ms between first and last byte, at least

    const QByteArray reply = Reply253_625;
    QTest::newRow("no reply") << "noReply" << QByteArray() << 0;
    QTest::newRow("bad CRC") << "badCrc" << withBadCrc(Reply253_625) << 0;
    QTest::newRow("exception") << "exception" << exceptionReply(1, 3, 2) << 0;
    QTest::newRow("echo then reply") << "echo" << ReadRequest1 + reply << 0;
    QTest::newRow("split by 300 ms") << "split" << reply << 300;
    // Three pieces have two gaps between them, hence 200 ms.
    QTest::newRow("3 pieces 100 ms apart") << "pieces" << reply << 200;
    // The reply is only delayed, not broken up, so its lateness is checked in faults() and not by
    // this column.
    QTest::newRow("late by 400 ms") << "late" << reply << 0;
    QTest::newRow("wrong address") << "wrongAddress" << readingReply(2, {253, 625}) << 0;
}

// Each row's name turns on one fault and leaves the others off, so what comes back can be laid to
// that fault alone.
void TestSensorSim::faults()
{
    QFETCH(QString, fault);
    QFETCH(QByteArray, received);
    QFETCH(int, minChunksApart);

    VirtualSensor::Options o = fixedReading();
    o.noReply = fault == u"noReply";
    o.badCrc = fault == u"badCrc";
    o.exceptionReply = fault == u"exception";
    o.echo = fault == u"echo";
    o.splitGap = fault == u"split" ? 300ms : 0ms;
    o.pieces = fault == u"pieces" ? 3 : 1;
    o.pieceGap = 100ms;
    o.lateBy = fault == u"late" ? 400ms : 0ms;
    o.wrongAddress = fault == u"wrongAddress";
    VirtualSensor sensor(o);
    ProgramEnd line(sensor.devicePath(), B9600);
    std::vector<qint64> arrivals;
    line.send(ReadRequest1);
    // 500 ms of quiet is longer than any pause set above, the longest being 400 ms before a late
    // reply.
    QCOMPARE(line.receive(500ms, &arrivals).toHex(' '), received.toHex(' '));
    // Also keeps the row without a reply away from front() and back() of an empty vector.
    if (minChunksApart > 0)
        QVERIFY(arrivals.back() - arrivals.front() >= minChunksApart);
    // At least three, since a piece may itself be read in several chunks.
    if (fault == u"pieces")
        QVERIFY(arrivals.size() >= 3);
    if (fault == u"late")
        QVERIFY(arrivals.front() >= 400);
}

// A listener on the tap hears the request and the reply at the line's rate, garbage at another,
// and what it writes there reaches nobody but is counted.
void TestSensorSim::tapHearsBothDirections()
{
    VirtualSensor::Options o = fixedReading();
    o.tap = true;
    VirtualSensor sensor(o);
    QVERIFY(sensor.tapPath().startsWith("/dev/pts/"));
    QVERIFY(sensor.tapPath() != sensor.devicePath());
    ProgramEnd line(sensor.devicePath(), B9600);
    const QByteArray &reply = Reply253_625;
    {
        ProgramEnd tap(sensor.tapPath(), B9600);
        line.send(ReadRequest1);
        // The event loop turned by this receive() also lets the sensor feed the tap, whose bytes
        // wait in its terminal until they are read below.
        QCOMPARE(line.receive(100ms), reply);
        QCOMPARE(tap.receive(50ms), ReadRequest1 + reply);
    }
    // The line stays at 9600 while this listener is at 19200: it gets as many bytes as were sent,
    // but not the same ones.
    ProgramEnd tap(sensor.tapPath(), B19200);
    line.send(ReadRequest1);
    QCOMPARE(line.receive(100ms), reply);
    const QByteArray heard = tap.receive(50ms);
    QCOMPARE(heard.size(), ReadRequest1.size() + reply.size());
    QVERIFY(heard != ReadRequest1 + reply);
    QCOMPARE(sensor.bytesWrittenToTap(), 0);
    tap.send("\x01\x02");
    // Retried because the sensor notices the two bytes only when the event loop runs.
    QTRY_COMPARE(sensor.bytesWrittenToTap(), 2);
}

void TestSensorSim::programAnswersMbpollThroughItsLink()
{
    QTemporaryDir dir;
    const QString link = dir.filePath("sensor");
    QProcess sim;
    sim.start(QStringLiteral(TH_SENSOR_SIM),
              {"--temperature", "-0.1", "--humidity", "62.5", "--link", link});
    QVERIFY(sim.waitForStarted());
    // Waits for both signs of readiness, a line of output and the link, since mbpoll is given the
    // link and the test needs the device's name.
    QTRY_VERIFY_WITH_TIMEOUT(sim.canReadLine() && QFileInfo(link).isSymLink(), 5000);
    QString device;
    while (sim.canReadLine()) {
        const QString line = QString::fromLocal8Bit(sim.readLine()).trimmed();
        if (line.startsWith("Port: "))
            device = line.mid(6);
    }
    QVERIFY(device.startsWith("/dev/pts/"));
    QCOMPARE(QFileInfo(link).symLinkTarget(), device);

    QProcess mbpoll;
    // mbpoll counts registers from 1, so its reference 1 is register 0 on the wire. The last
    // option but the device makes it poll once and exit.
    mbpoll.start("mbpoll",
                 {"-m", "rtu", "-a", "1", "-b", "9600", "-P", "none", "-t", "4", "-r", "1", "-c",
                  "2", "-1", link});
    // Blocking here is harmless to the exchange: the sensor is a process of its own and does not
    // need this event loop.
    QVERIFY(mbpoll.waitForFinished(10000));
    const QString out = QString::fromLocal8Bit(mbpoll.readAllStandardOutput());
    QCOMPARE(mbpoll.exitCode(), 0);
    // mbpoll prints registers unsigned: -0.1 degrees is 65535 tenths on the wire.
    QVERIFY2(out.contains(QRegularExpression("\\[1\\]:\\s+65535")), qPrintable(out));
    QVERIFY2(out.contains(QRegularExpression("\\[2\\]:\\s+625")), qPrintable(out));

    sim.terminate();
    QVERIFY(sim.waitForFinished(5000));
    QCOMPARE(sim.exitCode(), 0);
    // exists() follows the link and is false for one that points nowhere, so isSymLink() is asked
    // as well to catch a link left dangling.
    QVERIFY(!QFileInfo::exists(link) && !QFileInfo(link).isSymLink());
}

// The most memory the process has held, in kB, from /proc.
qint64 peakKiB(qint64 pid)
{
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    // The line holds a number and its unit: "VmHWM: 5120 kB" would give 5120. This mark never
    // falls while the program runs, so a short peak during the flood still shows afterwards.
    for (const QByteArray &line : status.readAll().split('\n'))
        if (line.startsWith("VmHWM:"))
            return line.mid(6).trimmed().split(' ').value(0).toLongLong();
    return -1;
}

// 50 MB written to it without a gap: its memory stays as it was, its log lines short.
void TestSensorSim::floodWithoutGapsStaysFlat()
{
    QProcess sim;
    sim.start(QStringLiteral(TH_SENSOR_SIM), {"--verbose"});
    QVERIFY(sim.waitForStarted());
    QString device;
    // The lambda runs again at each retry, reading whatever lines have come, until one of them has
    // named the port.
    QTRY_VERIFY_WITH_TIMEOUT(
        [&] {
            while (sim.canReadLine()) {
                const QString line = QString::fromLocal8Bit(sim.readLine()).trimmed();
                if (line.startsWith("Port: "))
                    device = line.mid(6);
            }
            return !device.isEmpty();
        }(),
        5000);
    const qint64 before = peakKiB(sim.processId());
    QVERIFY(before > 0);
    QProcess flood;
    // The argument after the script becomes $0, so the device name reaches the shell as data and
    // is not spliced into the command. 52428800 is 50 x 1024 x 1024.
    flood.start("/bin/sh", {"-c", "head -c 52428800 /dev/zero > \"$0\"", device});
    QVERIFY(flood.waitForFinished(60000));
    QCOMPARE(flood.exitCode(), 0);
    // Its log tells of the cut once the flood is over.
    QByteArray log;
    // Each retry adds to `log`, so no output is lost and the line lengths can be checked on it
    // below.
    QTRY_VERIFY_WITH_TIMEOUT((log += sim.readAll()).contains("cut "), 10000);
    const qint64 after = peakKiB(sim.processId());
    // The allowed growth is 8 MiB, far less than the 50 MiB written, so a sensor that kept the
    // flood in memory would fail.
    QVERIFY2(after - before < 8 * 1024,
             qPrintable(QStringLiteral("%1 kB, then %2 kB").arg(before).arg(after)));
    for (const QByteArray &line : log.split('\n'))
        QVERIFY2(line.size() < 1000, qPrintable(QString::number(line.size())));
    sim.terminate();
    QVERIFY(sim.waitForFinished(5000));
}

void TestSensorSim::programRejectsBadOptions_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("says");

    QTest::newRow("--help") << QStringList {"--help"} << 0 << "--turnaround";
    QTest::newRow("unknown option") << QStringList {"--speed"} << 2 << "speed";
    QTest::newRow("address 0") << QStringList {"--address", "0"} << 2 << "--address";
    QTest::newRow("baud 38400") << QStringList {"--baud", "38400"} << 2 << "--baud";
    QTest::newRow("baud text") << QStringList {"--baud", "fast"} << 2 << "--baud";
    QTest::newRow("temperature text")
        << QStringList {"--temperature", "warm"} << 2 << "--temperature";
    QTest::newRow("late configuration, negative")
        << QStringList {"--late-config", "-1"} << 2 << "--late-config";
    // An existing file that is no link must make the program stop with an error.
    QTest::newRow("link over a plain file")
        << QStringList {"--link", "/etc/hostname"} << 2 << "not a symbolic link";
}

void TestSensorSim::programRejectsBadOptions()
{
    QFETCH(QStringList, arguments);
    QFETCH(int, exitCode);
    QFETCH(QString, says);
    QProcess sim;
    sim.start(QStringLiteral(TH_SENSOR_SIM), arguments);
    // A program that accepted a bad option would go on running, and this wait would fail.
    QVERIFY(sim.waitForFinished(5000));
    QCOMPARE(sim.exitCode(), exitCode);
    // Both streams are joined, so the test does not fix which of them carries the message.
    const QString out
        = QString::fromLocal8Bit(sim.readAllStandardOutput() + sim.readAllStandardError());
    QVERIFY2(out.contains(says), qPrintable(out));
}

// Gives the tests an event loop without needing a display. The moc file is included below because
// the class with Q_OBJECT is defined in this source file, not in a header.
QTEST_GUILESS_MAIN(TestSensorSim)
#include "tst_sensor_sim.moc"
