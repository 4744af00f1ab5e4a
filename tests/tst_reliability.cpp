// What a real line and a real user bring: noise, lost ports, hostile input, and sensors that
// misbehave.
#include "Crc.h"
#include "ErrorBox.h"
#include "RequestCycle.h"
#include "TComm.h"
#include "TTimer.h"
#include "Unit1.h"
#include "VirtualSensor.h"
#include "support/ErrorBoxes.h"
#include "support/Fixtures.h"
#include "support/PseudoTerminal.h"

#include <QComboBox>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRandomGenerator>
#include <QtTest>

#include <atomic>
#include <thread>

using namespace std::chrono_literals;

namespace {

qint64 residentKb()
{
    QFile status("/proc/self/status");
    status.open(QIODevice::ReadOnly);
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').first().toLongLong();
    }
    return -1;
}

int openDescriptors()
{
    return int(QDir("/proc/self/fd").entryList(QDir::NoDotAndDotDot | QDir::AllEntries).size());
}

// What can be written on this machine outside the program: a path to a file, and the folders
// where serial ports keep lock files.
QStringList snapshot(const QStringList &paths)
{
    QStringList state;
    for (const QString &path : paths) {
        const QFileInfo info(path);
        if (info.isDir()) {
            for (const QFileInfo &entry :
                 QDir(path).entryInfoList(QDir::NoDotAndDotDot | QDir::AllEntries | QDir::System)) {
                // The lock of the test's own pseudo-terminal comes and goes with the port.
                if (!entry.fileName().startsWith("LCK..pts"))
                    state << entry.absoluteFilePath() + QString::number(entry.size());
            }
        } else {
            state << path + QString::number(info.size())
                    + info.lastModified().toString(Qt::ISODateWithMs);
        }
    }
    return state;
}

} // namespace

class TestReliability : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void lineNoiseAtFullSpeed();
    void lostPortFiftyTimes();
    void hostileInput_data();
    void hostileInput();
    void misbehavingSensor_data();
    void misbehavingSensor();

private:
    void openPort(const QString &device);
    QByteArray awaitBytes(int count, int timeoutMs);

    std::unique_ptr<PseudoTerminal> m_pty;
    std::unique_ptr<TForm1> m_form;
};

void TestReliability::init()
{
    m_pty = std::make_unique<PseudoTerminal>();
    m_form = std::make_unique<TForm1>();
    m_form->show();
    QVERIFY(QTest::qWaitForWindowExposed(m_form.get()));
}

void TestReliability::cleanup()
{
    dismissErrorBoxes();
    m_form.reset();
    m_pty.reset();
}

void TestReliability::openPort(const QString &device)
{
    m_form->ComboBox1->setEditText(device);
    m_form->ComboBox2->setEditText("9600");
    QTest::mouseClick(m_form->Button10, Qt::LeftButton);
    QVERIFY(m_form->TxComm->IsOpen());
}

QByteArray TestReliability::awaitBytes(int count, int timeoutMs)
{
    return m_pty->awaitBytes(count, std::chrono::milliseconds(timeoutMs));
}

void TestReliability::lineNoiseAtFullSpeed()
{
    const int seconds = qEnvironmentVariableIntValue("TH_NOISE_SECONDS") > 0
        ? qEnvironmentVariableIntValue("TH_NOISE_SECONDS")
        : 30;
    openPort(m_pty->slavePath());
    int largest = 0;
    qint64 bytes = 0;
    connect(m_form->TxComm, &TComm::OnReceiveData, this,
            [&](QObject *, const std::uint8_t *, std::uint16_t length) {
                largest = std::max(largest, int(length));
                bytes += length;
            });
    QTest::mouseClick(m_form->Button8, Qt::LeftButton);
    QCOMPARE(awaitBytes(8, 1500).size(), 8); // polling is on

    // The event loop must keep turning: a 100 ms heartbeat may not fall far behind.
    QElapsedTimer beat;
    qint64 worstGapMs = 0;
    QTimer heartbeat;
    connect(&heartbeat, &QTimer::timeout, this,
            [&] { worstGapMs = std::max(worstGapMs, beat.restart()); });

    const qint64 rssBefore = residentKb();
    std::atomic<bool> stop {false};
    std::thread noise([&] {
        QRandomGenerator random(12345);
        QByteArray chunk(4096, Qt::Uninitialized);
        while (!stop) {
            for (char &c : chunk)
                c = char(random.bounded(256));
            m_pty->write(chunk); // blocks while the program is behind: full speed, no faster
        }
    });
    beat.start();
    heartbeat.start(100);
    QTest::qWait(seconds * 1000);
    heartbeat.stop();
    stop = true;
    // Drain what the program wrote meanwhile, so the writer's last chunk can leave.
    (void)QTest::qWaitFor([&] { return false; }, 300);
    noise.join();
    QVERIFY2(bytes > 1'000'000, qPrintable(QString::number(bytes)));
    QVERIFY2(largest <= TComm::MaxBurstLength, qPrintable(QString::number(largest)));
    QVERIFY2(worstGapMs < 500,
             qPrintable(QStringLiteral("event loop stalled %1 ms").arg(worstGapMs)));

    // The first clean reply after the flood is a success with the right reading.
    m_pty->readUntilQuiet(0ms);
    QTest::qWait(300); // the last noise burst closes
    m_pty->readUntilQuiet(0ms);
    QCOMPARE(awaitBytes(8, 1500).toHex(' '), ReadRequest1.toHex(' '));
    m_pty->write(Reply253_625);
    QTRY_COMPARE(m_form->Label1->text(), Success);
    QCOMPARE(m_form->Edit5->text(), QStringLiteral("25.3"));
    QCOMPARE(m_form->Edit9->text(), QStringLiteral("62.5"));

    // AddressSanitizer keeps freed memory in quarantine, so the resident set says nothing
    // there; LeakSanitizer checks that build instead.
#if !defined(__SANITIZE_ADDRESS__)
    const qint64 growthKb = residentKb() - rssBefore;
    QVERIFY2(growthKb <= 1024, qPrintable(QStringLiteral("resident set grew %1 kB").arg(growthKb)));
#else
    Q_UNUSED(rssBefore);
#endif
}

void TestReliability::lostPortFiftyTimes()
{
    QTest::mouseClick(m_form->Button8, Qt::LeftButton);
    m_pty.reset();
    int descriptors = 0;
    for (int i = 0; i < 50; ++i) {
        if (i == 1)
            descriptors = openDescriptors(); // after the first round has set up what stays
        m_pty = std::make_unique<PseudoTerminal>();
        openPort(m_pty->slavePath());
        QCOMPARE(awaitBytes(8, 1500).toHex(' '), ReadRequest1.toHex(' '));
        m_pty->hangUp();
        QTRY_COMPARE_WITH_TIMEOUT(errorBoxes().size(), 1, 2000);
        const QStringList shown = dismissErrorBoxes();
        QCOMPARE(shown.size(), 1);
        QVERIFY2(shown.first().contains("was lost"), qPrintable(shown.first()));
        QVERIFY(!m_form->TxComm->IsOpen());
        m_pty.reset();
    }
    const double cpuBefore = processCpuMs();
    QTest::qWait(1000);
    const double cpuMs = processCpuMs() - cpuBefore;
    QVERIFY2(cpuMs < 100, qPrintable(QStringLiteral("%1 ms CPU in 1 s").arg(cpuMs)));
    QVERIFY(errorBoxes().isEmpty());
    QCOMPARE_LE(openDescriptors(), descriptors);
}

void TestReliability::hostileInput_data()
{
    QTest::addColumn<QString>("control");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QStringList>("accepted"); // box texts that count as a clear answer

    const QStringList texts = {"",
                               "   ",
                               QString(10000, u'9'),
                               QStringLiteral("温度！"),
                               "-2147483649",
                               "$FFFFFFFFF",
                               "0x",
                               "../../etc/passwd",
                               "/etc/passwd"};
    const QStringList names
        = {"empty",      "blanks", "10000 digits",     "non-ASCII",  "-2147483649",
           "$FFFFFFFFF", "0x",     "../../etc/passwd", "/etc/passwd"};
    for (const char *control :
         {"Edit4", "Edit13", "Edit14", "ComboBox1", "ComboBox2", "ComboBox3"}) {
        for (qsizetype i = 0; i < texts.size(); ++i) {
            const QString &t = texts[i];
            QStringList accepted;
            const QString c = QLatin1String(control);
            if (c == u"ComboBox1")
                accepted = {"Error opening serial port.", "File handle is not a comm handle "};
            else if (c == u"ComboBox3")
                accepted = {QStringLiteral("'%1' is not a valid baud rate (1200, 2400, 4800, "
                                           "9600 or 19200)")
                                .arg(t)};
            else
                accepted = {QStringLiteral("'%1' is not a valid integer value.").arg(t),
                            QStringLiteral("'%1' is not a valid address (0 to 255)").arg(t)};
            QTest::addRow("%s %s", control, qPrintable(names[i])) << c << t << accepted;
        }
    }
}

void TestReliability::hostileInput()
{
    QFETCH(QString, control);
    QFETCH(QString, text);
    QFETCH(QStringList, accepted);

    QTemporaryDir cwd;
    const QString oldCwd = QDir::currentPath();
    QDir::setCurrent(cwd.path());
    const QStringList watched = {cwd.path(), "/etc/passwd", "/etc", "/run/lock", "/var/lock"};
    const QStringList before = snapshot(watched);

    openPort(m_pty->slavePath());
    QWidget *w = m_form->findChild<QWidget *>(control);
    if (auto *e = qobject_cast<QLineEdit *>(w))
        e->setText(text);
    else
        qobject_cast<QComboBox *>(w)->setEditText(text);
    const char *button = control == u"Edit4"                    ? "Button8"
        : control.startsWith("Edit") || control == u"ComboBox3" ? "Button2"
                                                                : "Button10";
    QTest::mouseClick(m_form->findChild<QPushButton *>(button), Qt::LeftButton);
    QTRY_COMPARE_WITH_TIMEOUT(errorBoxes().size(), 1, 2000);
    QTest::mouseClick(m_form->Button1, Qt::LeftButton);
    const QStringList shown = dismissErrorBoxes();
    QVERIFY2(accepted.contains(shown.value(0)), qPrintable(shown.value(0).left(200)));

    // Nothing went out, nothing was written.
    QCOMPARE(awaitBytes(1, 200), QByteArray());
    QCOMPARE(snapshot(watched), before);
    QDir::setCurrent(oldCwd);

    // And the window still works.
    m_form->Edit4->setText("1");
    openPort(m_pty->slavePath());
    QTest::mouseClick(m_form->Button8, Qt::LeftButton);
    QCOMPARE(awaitBytes(8, 1500).toHex(' '), ReadRequest1.toHex(' '));
}

void TestReliability::misbehavingSensor_data()
{
    QTest::addColumn<QString>("fault");
    QTest::addColumn<QStringList>("statuses"); // the first two outcomes
    QTest::addColumn<QString>("temperature"); // shown afterwards; "" is unchanged

    QTest::newRow("sound sensor") << "" << QStringList {Success, Success} << "25.3";
    QTest::newRow("no reply") << "noReply" << QStringList {Failure, Failure} << "";
    QTest::newRow("late reply, 600 ms") << "late" << QStringList {Failure, Success} << "25.3";
    QTest::newRow("wrong CRC") << "badCrc" << QStringList {Failure, Failure} << "";
    QTest::newRow("exception reply") << "exception" << QStringList {Failure, Failure} << "";
    QTest::newRow("reply split by 300 ms") << "split" << QStringList {Failure, Failure} << "";
    QTest::newRow("RS485 echo before the reply")
        << "echo" << QStringList {Success, Success} << "25.3";
    QTest::newRow("wrong address in the reply")
        << "wrongAddress" << QStringList {Failure, Failure} << "";
}

void TestReliability::misbehavingSensor()
{
    QFETCH(QString, fault);
    QFETCH(QStringList, statuses);
    QFETCH(QString, temperature);

    VirtualSensor::Options o;
    o.temperature = 253;
    o.humidity = 625;
    o.noReply = fault == u"noReply";
    o.lateBy = fault == u"late" ? 600ms : 0ms;
    o.badCrc = fault == u"badCrc";
    o.exceptionReply = fault == u"exception";
    o.splitGap = fault == u"split" ? 300ms : 0ms;
    o.echo = fault == u"echo";
    o.wrongAddress = fault == u"wrongAddress";
    VirtualSensor sensor(o);

    QStringList seen;
    connect(&m_form->Cycle(), &RequestCycle::statusChanged, this, [&](const QString &status) {
        if (!status.isEmpty())
            seen << status;
    });
    openPort(sensor.devicePath());
    QTest::mouseClick(m_form->Button8, Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(seen.size() >= 2, 4000);
    QCOMPARE(seen.mid(0, 2), statuses);
    QCOMPARE(m_form->Edit5->text(), temperature);
    QCOMPARE(m_form->Edit9->text(), temperature.isEmpty() ? QString() : QStringLiteral("62.5"));
}

QTEST_MAIN(TestReliability)
#include "tst_reliability.moc"
