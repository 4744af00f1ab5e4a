// SPDX-License-Identifier: MIT
#include "comm/SerialLink.h"
#include "platform/Conversions.h"
#include "platform/PortDiagnosis.h"
#include "platform/TComm.h"
#include "support/Expect.h"
#include "support/Fixtures.h"
#include "support/PseudoTerminal.h"

#include <QProcess>
#include <QScopeGuard>
#include <QStandardPaths>
#include <QtTest>

#include <termios.h>
#include <unistd.h>

using namespace thsensor;

using namespace std::chrono_literals;

namespace {

struct Burst
{
    QByteArray bytes;
    char after; // the byte that follows the burst in memory
    qint64 atMs; // when it arrived, on the test's clock
};

// Collects what a TComm delivers.
struct Receiver
{
    explicit Receiver(TComm &comm)
    {
        clock.start();
        QObject::connect(&comm, &TComm::OnReceiveData, &comm,
                         [this](QObject *, const std::uint8_t *buffer, std::uint16_t length) {
                             bursts.push_back(
                                 {QByteArray(reinterpret_cast<const char *>(buffer), length),
                                  char(buffer[length]), clock.elapsed()});
                         });
    }
    QElapsedTimer clock;
    std::vector<Burst> bursts;
};

speed_t lineSpeed(const PseudoTerminal &pty)
{
    termios t {};
    tcgetattr(pty.masterFd(), &t);
    return cfgetospeed(&t);
}

void openOn(TComm &comm, const PseudoTerminal &pty)
{
    comm.CommName = pty.slavePath();
    comm.OpenPort();
}

} // namespace

class TestTComm : public QObject
{
    Q_OBJECT

private slots:
    void initialSettings();
    void deviceName_data();
    void deviceName();

    void burstClosesAfterSilence_data();
    void burstClosesAfterSilence();
    void fullBurstClosesAtOnce();
    void openDiscardsWhatWasPending();

    void writesGoOutWholeAndInOrder();
    void writeSendsNothingWhenClosedOrEmpty();
    void baudRateIsReappliedWhileOpen();

    void openFailures_data();
    void openFailures();
    void heldDevice_data();
    void heldDevice();
    void deviceWithoutPermission();

    void lostPortIsReportedOnceAndClosed();

    void configureTwiceReopens();
    void configureWithBadBaudLeavesPortClosed();
};

void TestTComm::initialSettings()
{
    TComm comm;
    QCOMPARE(comm.CommName, QStringLiteral("COM1"));
    QCOMPARE(comm.BaudRate(), 9600);
    QVERIFY(comm.ByteSize == TComm::TByteSize::_8);
    QVERIFY(comm.Parity == TComm::TParity::None);
    QVERIFY(comm.StopBits == TComm::TStopBits::_1);
    QVERIFY(comm.DtrControl == TComm::TDtrControl::DtrDisable);
    QVERIFY(comm.RtsControl == TComm::TRtsControl::RtsDisable);
    QVERIFY(!comm.Outx_CtsFlow && !comm.Outx_XonXoffFlow && !comm.Inx_XonXoffFlow);
    QCOMPARE(comm.ReadIntervalTimeout, 200ms);
    QVERIFY(!comm.IsOpen());
}

void TestTComm::deviceName_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("device");
    QTest::newRow("COM1") << "COM1"
                          << "/dev/ttyS0";
    QTest::newRow("COM12") << "COM12"
                           << "/dev/ttyS11";
    QTest::newRow("COM256") << "COM256"
                            << "/dev/ttyS255";
    QTest::newRow("com3 any case") << "com3"
                                   << "/dev/ttyS2";
    QTest::newRow("COM257 is a plain name") << "COM257"
                                            << "/dev/COM257";
    QTest::newRow("COM0 is a plain name") << "COM0"
                                          << "/dev/COM0";
    QTest::newRow("absolute path") << "/dev/ttyUSB0"
                                   << "/dev/ttyUSB0";
    QTest::newRow("name under /dev") << "ttyUSB0"
                                     << "/dev/ttyUSB0";
}

void TestTComm::deviceName()
{
    QFETCH(QString, name);
    QFETCH(QString, device);
    QCOMPARE(TComm::DeviceName(name), device);
}

void TestTComm::burstClosesAfterSilence_data()
{
    QTest::addColumn<int>("gapMs");
    QTest::addColumn<int>("bursts");
    QTest::newRow("100 ms gap: one burst") << 100 << 1;
    QTest::newRow("300 ms gap: two bursts") << 300 << 2;
}

void TestTComm::burstClosesAfterSilence()
{
    QFETCH(int, gapMs);
    QFETCH(int, bursts);

    PseudoTerminal pty;
    TComm comm;
    openOn(comm, pty);
    Receiver rx(comm);

    qint64 lastWriteMs = 0;
    pty.write(QByteArray::fromHex("01030400"));
    QTimer::singleShot(gapMs, &comm, [&] {
        pty.write(QByteArray::fromHex("FD0271AA87"));
        lastWriteMs = rx.clock.elapsed();
    });
    QTRY_COMPARE_WITH_TIMEOUT(int(rx.bursts.size()), bursts, 2000);
    QTest::qWait(300); // nothing more may follow
    QCOMPARE(int(rx.bursts.size()), bursts);

    QByteArray all;
    for (const Burst &b : rx.bursts) {
        all += b.bytes;
        QCOMPARE(b.after, '\0');
    }
    QCOMPARE(all.toHex(), QByteArray("01030400fd0271aa87"));
    const qint64 closeMs = rx.bursts.back().atMs - lastWriteMs;
    QVERIFY2(closeMs >= 199 && closeMs <= 250, qPrintable(QString::number(closeMs)));
}

void TestTComm::fullBurstClosesAtOnce()
{
    PseudoTerminal pty;
    TComm comm;
    openOn(comm, pty);
    Receiver rx(comm);

    QByteArray flood(5000, Qt::Uninitialized);
    for (int i = 0; i < flood.size(); ++i)
        flood[i] = char(i % 251 + 1); // no zero bytes, so a zero after a burst is the marker
    pty.write(flood);

    QTRY_COMPARE_WITH_TIMEOUT(int(rx.bursts.size()), 3, 2000);
    QCOMPARE(rx.bursts[0].bytes.size(), 2048);
    QCOMPARE(rx.bursts[1].bytes.size(), 2048);
    QCOMPARE(rx.bursts[2].bytes.size(), 904);
    QVERIFY2(rx.bursts[1].atMs < 150, "full bursts must not wait for the silence");
    QVERIFY(rx.bursts[2].atMs >= 199);
    QCOMPARE(rx.bursts[0].bytes + rx.bursts[1].bytes + rx.bursts[2].bytes, flood);
    for (const Burst &b : rx.bursts)
        QCOMPARE(b.after, '\0');
}

void TestTComm::openDiscardsWhatWasPending()
{
    PseudoTerminal pty;
    pty.write("stale bytes from before the open");
    TComm comm;
    openOn(comm, pty);
    Receiver rx(comm);
    pty.write("\x42");
    QTRY_COMPARE_WITH_TIMEOUT(int(rx.bursts.size()), 1, 1000);
    QCOMPARE(rx.bursts[0].bytes, QByteArray("\x42"));
}

void TestTComm::writesGoOutWholeAndInOrder()
{
    PseudoTerminal pty;
    TComm comm;
    openOn(comm, pty);
    const QByteArray read = QByteArray::fromHex("010300000002C40B");
    const QByteArray config = QByteArray::fromHex("0106000000010202 06 A614");
    QVERIFY(comm.WritePort(read.constData(), int(read.size())));
    QVERIFY(comm.WritePort(config.constData(), int(config.size())));
    QVERIFY(comm.WritePort(read.constData(), int(read.size())));

    QCOMPARE(pty.awaitBytes(27, 2s).toHex(' '), (read + config + read).toHex(' '));
}

void TestTComm::writeSendsNothingWhenClosedOrEmpty()
{
    PseudoTerminal pty;
    TComm comm;
    comm.CommName = pty.slavePath();
    QVERIFY(!comm.WritePort("\x01", 1));
    comm.OpenPort();
    QVERIFY(!comm.WritePort("\x01", 0));
    comm.ClosePort();
    QVERIFY(!comm.WritePort("\x01", 1));
    QTest::qWait(100); // let anything queued leave
    QCOMPARE(pty.readUntilQuiet(0ms), QByteArray());
}

void TestTComm::baudRateIsReappliedWhileOpen()
{
    PseudoTerminal pty;
    TComm comm;
    openOn(comm, pty);
    QCOMPARE(lineSpeed(pty), speed_t(B9600));
    comm.SetBaudRate(1200);
    QCOMPARE(lineSpeed(pty), speed_t(B1200));
    comm.ClosePort();
    comm.SetBaudRate(19200);
    QCOMPARE(comm.BaudRate(), 19200); // recorded only
    QVERIFY(!comm.IsOpen());
    comm.OpenPort();
    QCOMPARE(lineSpeed(pty), speed_t(B19200));
}

void TestTComm::openFailures_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("message");
    QTest::addColumn<QString>("detail"); // how it starts

    static QTemporaryDir dir;
    QFile file(dir.filePath("plain-file"));
    file.open(QIODevice::WriteOnly);
    file.write("keep me");
    file.close();

    const QString absent = QStringLiteral("%1 does not exist.");
    QTest::newRow("missing device")
        << "/dev/th-sensor-test-no-such-port"
        << "Error opening serial port" << absent.arg("/dev/th-sensor-test-no-such-port");
    QTest::newRow("a name under /dev that no device has")
        << "ttyTH-none"
        << "Error opening serial port" << absent.arg("/dev/ttyTH-none");
    QTest::newRow("very long name")
        << QString(10000, u'a') << "Error opening serial port"
        << absent.arg(QuotedInMessage("/dev/" + QString(10000, u'a')));
    QTest::newRow("/dev/null") << "/dev/null"
                               << "File handle is not a comm handle "
                               << "/dev/null is not a serial device: it takes no line settings.";
    QTest::newRow("/dev/zero") << "/dev/zero"
                               << "File handle is not a comm handle "
                               << "/dev/zero is not a serial device: it takes no line settings.";
    QTest::newRow("regular file") << file.fileName() << "File handle is not a comm handle "
                                  << file.fileName() + " is a plain file, not a serial device.";
    QTest::newRow("directory") << dir.path() << "Error opening serial port"
                               << dir.path() + " is a folder, not a serial device.";
    QTest::newRow("empty name") << ""
                                << "Error opening serial port"
                                << "/dev/ is a folder, not a serial device.";
}

void TestTComm::openFailures()
{
    QFETCH(QString, name);
    QFETCH(QString, message);
    QFETCH(QString, detail);

    const QFileInfo before(TComm::DeviceName(name));
    const QDateTime modified = before.lastModified();
    const qint64 size = before.size();

    TComm comm;
    comm.CommName = name;
    QString told;
    const bool raised = expectError<ECommsError>(
        [&] {
            try {
                comm.OpenPort();
            } catch (const ECommsError &error) {
                told = error.Detail();
                throw;
            }
        },
        message);
    if (!raised)
        return;
    QVERIFY2(told.startsWith(detail), qPrintable(told));
    QVERIFY(!comm.IsOpen());
    // An absent device's detail names the serial devices that are there.
    if (!QFileInfo::exists(TComm::DeviceName(name))) {
        const QStringList present = PresentSerialDevices();
        QCOMPARE(told.mid(detail.size()),
                 present.isEmpty()
                     ? QStringLiteral(" No serial device is present: is the adapter plugged in?")
                     : QStringLiteral(" Serial devices present: %1.").arg(present.join(", ")));
    }

    // Nothing was written to what the name points at.
    const QFileInfo after(TComm::DeviceName(name));
    QCOMPARE(after.size(), size);
    QCOMPARE(after.lastModified(), modified);
}

void TestTComm::heldDevice_data()
{
    QTest::addColumn<bool>("foreign"); // held by another program, else by this one
    QTest::newRow("held by another port of this program") << false;
    QTest::newRow("held by another Qt program, by its lock file") << true;
}

void TestTComm::heldDevice()
{
    QFETCH(bool, foreign);
    PseudoTerminal pty;
    TComm first;
    QProcess holder;
    QString lockPath;
    qint64 pid = QCoreApplication::applicationPid();
    if (foreign) {
        // As Qt SerialPort leaves it for its program: PID, program name, host.
        holder.start("sleep", {"60"});
        QVERIFY(holder.waitForStarted());
        pid = holder.processId();
        lockPath = "/var/lock/LCK.." + pty.slavePath().mid(5).replace('/', '_');
        QFile lock(lockPath);
        if (!lock.open(QIODevice::WriteOnly | QIODevice::NewOnly))
            QSKIP("cannot write a lock file in /var/lock");
        lock.write(QByteArray::number(pid) + "\nsleep\n" + QSysInfo::machineHostName().toUtf8()
                   + '\n');
    } else {
        openOn(first, pty);
    }
    const auto cleanUp = qScopeGuard([&] {
        if (!lockPath.isEmpty())
            QFile::remove(lockPath);
        holder.kill();
        holder.waitForFinished();
    });

    TComm second;
    second.CommName = pty.slavePath();
    QString told;
    expectError<ECommsError>(
        [&] {
            try {
                second.OpenPort();
            } catch (const ECommsError &error) {
                told = error.Detail();
                throw;
            }
        },
        "Error opening serial port");
    QCOMPARE(told,
             foreign ? QStringLiteral("%1 is in use by process %2 (sleep). Close that program, "
                                      "or choose another port.")
                           .arg(pty.slavePath())
                           .arg(pid)
                     : QStringLiteral("%1 is already open in this program.").arg(pty.slavePath()));
    QVERIFY(!second.IsOpen());

    // Released: the port opens.
    first.ClosePort();
    if (foreign)
        QFile::remove(lockPath);
    second.OpenPort();
    QVERIFY(second.IsOpen());
}

void TestTComm::deviceWithoutPermission()
{
    // Root may open anything: the open runs in a child with no rights of its own.
    PseudoTerminal pty;
    QTemporaryDir shared;
    QProcess probe;
    QString device = pty.slavePath();
    QString group;
    if (geteuid() == 0) {
        if (QStandardPaths::findExecutable("setpriv").isEmpty())
            QSKIP("running as root without setpriv: no unprivileged user to open as");
        // Made a serial device as Debian has them: root's, read-write for the group dialout.
        group = QStringLiteral("dialout");
        QVERIFY(QProcess::execute("chgrp", {group, device}) == 0);
        QVERIFY(QFile::setPermissions(device, QFile::ReadOwner | QFile::WriteOwner
                                              | QFile::ReadGroup | QFile::WriteGroup));
        // From a folder that user may enter, wherever the build is.
        const QString copy = shared.filePath("th-open-probe");
        QVERIFY(QFile::copy(TH_OPEN_PROBE, copy));
        const auto everyone = QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner
            | QFile::ReadGroup | QFile::ExeGroup | QFile::ReadOther | QFile::ExeOther;
        QVERIFY(QFile::setPermissions(shared.path(), everyone));
        QVERIFY(QFile::setPermissions(copy, everyone));
        probe.start("setpriv", {"--reuid=65534", "--regid=65534", "--clear-groups", copy, device});
    } else {
        // As ourselves: a device of the system's that we may not open, if there is one.
        device.clear();
        const QStringList candidates = PresentSerialDevices() << "/dev/ttyS0";
        for (const QString &candidate : candidates) {
            const QFileInfo info(candidate);
            if (info.exists() && !(info.isReadable() && info.isWritable())) {
                device = candidate;
                group = info.group();
                break;
            }
        }
        if (device.isEmpty())
            QSKIP("not root, and every serial device here may be opened by this user");
        probe.start(TH_OPEN_PROBE, {device});
    }
    QVERIFY(probe.waitForFinished(10000));
    const QStringList told = QString::fromLocal8Bit(probe.readAllStandardOutput()).split('\n');
    QCOMPARE(told.value(0), QStringLiteral("Error opening serial port"));
    // Joining root's group is no advice to give: then only the owner is named.
    const QString expected = group == u"root"
        ? QStringLiteral("You may not open %1: only its owner, root, may.").arg(device)
        : QStringLiteral("You may not open %1: it belongs to the group %2, and you are not in "
                         "it. Add yourself with\n    sudo usermod -aG %2 \"$USER\"\nthen log "
                         "out and in again.")
              .arg(device, group);
    QCOMPARE(told.mid(1).join('\n').trimmed(), expected);
}

void TestTComm::lostPortIsReportedOnceAndClosed()
{
    auto pty = std::make_unique<PseudoTerminal>();
    TComm comm;
    openOn(comm, *pty);
    QSignalSpy lost(&comm, &TComm::OnPortLost);

    pty->hangUp();
    QVERIFY(lost.wait(2000));
    QVERIFY(!comm.IsOpen());
    QVERIFY2(lost.at(0).at(0).toString().contains(pty->slavePath()),
             qPrintable(lost.at(0).at(0).toString()));

    // No busy loop, no further reports.
    const double cpuBefore = processCpuMs();
    QTest::qWait(1000);
    const double cpuMs = processCpuMs() - cpuBefore;
    QCOMPARE(lost.size(), 1);
    QVERIFY2(cpuMs < 100, qPrintable(QStringLiteral("%1 ms CPU in 1 s").arg(cpuMs)));
    QVERIFY(!comm.WritePort("\x01", 1));

    pty = std::make_unique<PseudoTerminal>();
    openOn(comm, *pty);
    QVERIFY(comm.WritePort("\x07", 1));
    QCOMPARE(pty->awaitBytes(1, 2s), QByteArray("\x07"));
}

void TestTComm::configureTwiceReopens()
{
    PseudoTerminal pty;
    TComm comm;
    Receiver rx(comm);
    reopenPort(comm, pty.slavePath(), "9600");
    QVERIFY(comm.IsOpen());
    reopenPort(comm, pty.slavePath(), "1200");
    QVERIFY(comm.IsOpen());
    QCOMPARE(lineSpeed(pty), speed_t(B1200));
    QVERIFY(comm.WritePort("\x05", 1));
    QCOMPARE(pty.awaitBytes(1, 2s), QByteArray("\x05"));
}

void TestTComm::configureWithBadBaudLeavesPortClosed()
{
    PseudoTerminal pty;
    TComm comm;
    reopenPort(comm, pty.slavePath(), "9600");
    if (!expectError<EConvertError>([&] { reopenPort(comm, "COM7", "96OO"); },
                                    "'96OO' is not a valid integer value"))
        return;
    QVERIFY(!comm.IsOpen());
    QCOMPARE(comm.CommName, QStringLiteral("COM7"));
    QCOMPARE(comm.BaudRate(), 9600);
}

QTEST_GUILESS_MAIN(TestTComm)
#include "tst_tcomm.moc"
