// SPDX-License-Identifier: MIT
// What a real line and a real user bring: noise, lost ports, hostile input, and sensors that
// misbehave.
#include "VirtualSensor.h"
#include "comm/RequestCycle.h"
#include "platform/widgets/ErrorBox.h"
#include "platform/core/Exceptions.h"
#include "platform/serial/TComm.h"
#include "platform/core/TTimer.h"
#include "protocol/Crc.h"
#include "support/ErrorBoxes.h"
#include "support/Fixtures.h"
#include "support/KnownMessages.h"
#include "support/PseudoTerminal.h"
#include "support/WindowFixture.h"
#include "ui/Unit1.h"

#include <QComboBox>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QRandomGenerator>
#include <QtTest>

#include <atomic>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace thsensor;

using namespace std::chrono_literals;

namespace {

int openDescriptors()
{
    return int(QDir("/proc/self/fd").entryList(QDir::NoDotAndDotDot | QDir::AllEntries).size());
}

// What the program could touch: a folder's entries (name, size, time) or one file.
QStringList snapshot(const QStringList &paths)
{
    QStringList state;
    for (const QString &path : paths) {
        const QFileInfo info(path);
        if (!info.exists()) {
            state << path + QStringLiteral(" (absent)");
        } else if (info.isDir()) {
            for (const QFileInfo &entry :
                 QDir(path).entryInfoList(QDir::NoDotAndDotDot | QDir::AllEntries | QDir::System))
                state << entry.absoluteFilePath() + u' ' + QString::number(entry.size()) + u' '
                        + entry.lastModified().toString(Qt::ISODateWithMs);
        } else {
            state << path + u' ' + QString::number(info.size()) + u' '
                    + info.lastModified().toString(Qt::ISODateWithMs);
        }
    }
    return state;
}

// The entries that differ between two snapshots, for a failure message.
QString changes(const QStringList &before, const QStringList &after)
{
    QStringList lines;
    for (const QString &e : before) {
        if (!after.contains(e))
            lines << QStringLiteral("- ") + e;
    }
    for (const QString &e : after) {
        if (!before.contains(e))
            lines << QStringLiteral("+ ") + e;
    }
    return lines.join(u'\n');
}

// The lock file Qt SerialPort keeps for a device while it is open, where it keeps one.
QString lockFileOf(const QString &device)
{
    return QStringLiteral("/var/lock/LCK..")
        + QString(device).remove(QStringLiteral("/dev/")).replace(u'/', u'_');
}

// A named pipe that notices being opened: a reader that opens it unblocks the writer thread
// here. Opening one from the GUI thread would block the program for good.
class WatchedFifo
{
public:
    explicit WatchedFifo(const QString &path)
        : m_path(path)
    {
        m_valid = ::mkfifo(QFile::encodeName(path).constData(), 0600) == 0;
        if (m_valid)
            m_writer = std::thread([this] {
                const int fd = ::open(QFile::encodeName(m_path).constData(), O_WRONLY);
                if (!m_released)
                    m_opened = true;
                if (fd >= 0)
                    ::close(fd);
            });
    }
    ~WatchedFifo()
    {
        if (!m_valid)
            return;
        m_released = true;
        // Open it ourselves so that the writer thread can finish.
        const int fd = ::open(QFile::encodeName(m_path).constData(), O_RDONLY | O_NONBLOCK);
        m_writer.join();
        if (fd >= 0)
            ::close(fd);
        QFile::remove(m_path);
    }
    bool isValid() const { return m_valid; }
    bool opened() const { return m_opened; }

private:
    QString m_path;
    bool m_valid = false;
    std::atomic<bool> m_opened {false};
    std::atomic<bool> m_released {false};
    std::thread m_writer;
};

} // namespace

class TestReliability : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void lineNoiseAtFullSpeed();
    void lostPortFiftyTimes();
    void hostileInput_data();
    void hostileInput();
    void misbehavingSensor_data();
    void misbehavingSensor();

private:
    static QStringList acceptedAnswers(const QString &control, const QString &text);
    void openPort(const QString &device) { f.openPort(device); }
    QByteArray awaitBytes(int count, int timeoutMs)
    {
        return f.awaitBytes(count, std::chrono::milliseconds(timeoutMs));
    }

    WindowFixture f;
};

void TestReliability::initTestCase()
{
    QLocale::setDefault(QLocale::c()); // readings compared as written here, whatever the desktop
}

void TestReliability::init()
{
    f.setUp();
}

void TestReliability::cleanup()
{
    f.tearDown();
}

void TestReliability::lineNoiseAtFullSpeed()
{
    const int seconds = qEnvironmentVariableIntValue("TH_NOISE_SECONDS") > 0
        ? qEnvironmentVariableIntValue("TH_NOISE_SECONDS")
        : 30;
    openPort(f.pty->slavePath());
    int largest = 0;
    qint64 bytes = 0;
    connect(f.form->TxComm, &TComm::OnReceiveData, this,
            [&](QObject *, const std::uint8_t *, std::uint16_t length) {
                largest = std::max(largest, int(length));
                bytes += length;
            });
    QCOMPARE(f.startAndAwaitRequest().size(), 8); // polling is on
    // A success and a failure first, so that the faces and glyphs the window draws (the
    // full-width "！" comes from a large CJK face) are loaded before the resident set is taken.
    f.pty->write(Reply253_625);
    QTRY_COMPARE(f.form->Label1->text(), Success);
    QCOMPARE(awaitBytes(8, 1500).size(), 8);
    f.pty->write(QByteArray(1, '\0'));
    QTRY_COMPARE(f.form->Label1->text(), Failure);
    f.form->Label1->repaint(); // drawn now, not during the flood
    f.form->Edit5->clear();
    f.form->Edit9->clear();

    // The event loop must keep turning: a 100 ms heartbeat may not fall far behind.
    QElapsedTimer beat;
    qint64 worstGapMs = 0;
    QTimer heartbeat;
    connect(&heartbeat, &QTimer::timeout, this,
            [&] { worstGapMs = std::max(worstGapMs, beat.restart()); });

    const qint64 rssBefore = residentKb();
    std::atomic<bool> stop {false};
    std::atomic<bool> stopped {false};
    std::thread noise([&] {
        QRandomGenerator random(12345);
        QByteArray chunk(4096, Qt::Uninitialized);
        while (!stop) {
            for (char &c : chunk)
                c = char(random.bounded(256));
            f.pty->write(chunk); // blocks while the program is behind: full speed, no faster
        }
        stopped = true;
    });
    beat.start();
    heartbeat.start(100);
    QTest::qWait(seconds * 1000);
    heartbeat.stop();
    stop = true;
    // The program keeps reading, so the writer's last chunk can leave.
    QTRY_VERIFY_WITH_TIMEOUT(stopped, 5000);
    noise.join();
    QVERIFY2(bytes > 1'000'000, qPrintable(QString::number(bytes)));
    QVERIFY2(largest <= TComm::MaxBurstLength, qPrintable(QString::number(largest)));
    QVERIFY2(worstGapMs < 500,
             qPrintable(QStringLiteral("event loop stalled %1 ms").arg(worstGapMs)));

    // The first clean reply after the flood is a success with the right reading.
    f.pty->readUntilQuiet(0ms);
    QTest::qWait(300); // the last noise burst closes
    f.pty->readUntilQuiet(0ms);
    QCOMPARE(awaitBytes(8, 1500).toHex(' '), ReadRequest1.toHex(' '));
    f.pty->write(Reply253_625);
    QTRY_COMPARE(f.form->Label1->text(), Success);
    QCOMPARE(f.form->Edit5->text(), QStringLiteral("25.3"));
    QCOMPARE(f.form->Edit9->text(), QStringLiteral("62.5"));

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
    QTest::mouseClick(f.form->Button8, Qt::LeftButton);
    f.pty.reset();
    int descriptors = 0;
    for (int i = 0; i < 50; ++i) {
        if (i == 1)
            descriptors = openDescriptors(); // after the first round has set up what stays
        f.pty = std::make_unique<PseudoTerminal>();
        openPort(f.pty->slavePath());
        QCOMPARE(awaitBytes(8, 1500).toHex(' '), ReadRequest1.toHex(' '));
        f.pty->hangUp();
        QTRY_COMPARE_WITH_TIMEOUT(errorBoxes().size(), 1, 2000);
        const QStringList shown = dismissErrorBoxes();
        QCOMPARE(shown.size(), 1);
        QVERIFY2(shown.first().contains("was lost"), qPrintable(shown.first()));
        QVERIFY(!f.form->TxComm->IsOpen());
        f.pty.reset();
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
    QTest::addColumn<QString>("text"); // "FIFO" stands for the path of a watched named pipe
    QTest::addColumn<QStringList>("accepted"); // box texts that count as a clear answer

    const struct
    {
        const char *name;
        QString text;
    } texts[] = {{"empty", ""},
                 {"blanks", "   "},
                 {"32767 digits", QString(32767, u'9')},
                 {"non-ASCII", QStringLiteral("温度！")},
                 {"-2147483649", "-2147483649"},
                 {"$FFFFFFFFF", "$FFFFFFFFF"},
                 {"0x", "0x"},
                 // A file of the test's own, which other programs leave alone (the system's
                 // own files change while tests add users).
                 {"a file's relative path", "RELATIVE"},
                 {"a file's path", "ABSOLUTE"},
                 // As rich text each would be loaded, blocked on or turned into other text.
                 {"image of /dev/zero", "<img src=/dev/zero>"},
                 {"image of a named pipe", "<img src=FIFO>"},
                 {"bold", "<b>1</b>"},
                 {"entity and break", "&lt;<br>"}};
    for (const char *control :
         {"Edit4", "Edit13", "Edit14", "ComboBox1", "ComboBox2", "ComboBox3"}) {
        for (const auto &t : texts) {
            QTest::addRow("%s %s", control, t.name) << QString::fromLatin1(control) << t.text;
        }
    }
}

QStringList TestReliability::acceptedAnswers(const QString &control, const QString &text)
{
    const QString quoted = quotedInMessage(text);
    if (control == u"ComboBox1")
        return {"Error opening serial port.", "File handle is not a comm handle "};
    if (control == u"ComboBox2")
        return {QStringLiteral("'%1' is not a valid integer value.").arg(quoted),
                QStringLiteral("'%1' is not a valid baud rate.").arg(quoted)};
    if (control == u"ComboBox3")
        return {QStringLiteral("'%1' is not a valid baud rate (1200, 2400, 4800, 9600 or 19200)")
                    .arg(quoted)};
    return {QStringLiteral("'%1' is not a valid integer value.").arg(quoted),
            QStringLiteral("'%1' is not a valid address (0 to 255)").arg(quoted)};
}

void TestReliability::hostileInput()
{
    QFETCH(QString, control);
    QFETCH(QString, text);

    QTemporaryDir cwd;
    const QString oldCwd = QDir::currentPath();
    QDir::setCurrent(cwd.path());
    WatchedFifo fifo(cwd.filePath(QStringLiteral("fifo")));
    QVERIFY(fifo.isValid());
    text.replace(QStringLiteral("FIFO"), cwd.filePath(QStringLiteral("fifo")));
    QTemporaryDir elsewhere;
    const QString victim = elsewhere.filePath(QStringLiteral("passwd"));
    QFile file(victim);
    QVERIFY(file.open(QIODevice::WriteOnly) && file.write("root:x:0:0::/root:/bin/sh\n") > 0);
    file.close();
    text.replace(QStringLiteral("RELATIVE"), QDir(cwd.path()).relativeFilePath(victim));
    text.replace(QStringLiteral("ABSOLUTE"), victim);
    const QStringList accepted = acceptedAnswers(control, text);

    // Only what the program could touch: its working folder, what the texts name, its lock.
    const QString lock = lockFileOf(f.pty->slavePath());
    const QStringList watched = {cwd.path(), elsewhere.path()};
    const QStringList before = snapshot(watched);
    const qint64 rssBefore = residentKb();

    openPort(f.pty->slavePath());
    QWidget *w = f.form->findChild<QWidget *>(control);
    if (auto *e = qobject_cast<QLineEdit *>(w))
        e->setText(text);
    else
        qobject_cast<QComboBox *>(w)->setEditText(text);
    const char *button = control == u"Edit4"                    ? "Button8"
        : control.startsWith("Edit") || control == u"ComboBox3" ? "Button2"
                                                                : "Button10";
    QTest::mouseClick(f.form->findChild<QPushButton *>(button), Qt::LeftButton);
    QTRY_COMPARE_WITH_TIMEOUT(errorBoxes().size(), 1, 2000);
    QMessageBox *box = errorBoxes().first();
    QCOMPARE(box->textFormat(), Qt::PlainText);
    // Narrower than a small screen (800 pixels), whatever was pasted.
    QVERIFY2(box->sizeHint().width() <= 800, qPrintable(QString::number(box->sizeHint().width())));
    QTest::qWait(100); // the box has been laid out and painted
    QTest::mouseClick(f.form->Button1, Qt::LeftButton);
    const QStringList shown = dismissErrorBoxes();
    QVERIFY2(accepted.contains(shown.value(0)), qPrintable(shown.value(0).left(200)));

    // Nothing went out, nothing was opened or written, nothing was loaded.
    QCOMPARE(awaitBytes(1, 200), QByteArray());
    QVERIFY(!fifo.opened());
    const QStringList after = snapshot(watched);
    QVERIFY2(after == before, qPrintable(changes(before, after)));
    QVERIFY2(!QFileInfo::exists(lock) || control != u"ComboBox1", qPrintable(lock));
#if !defined(__SANITIZE_ADDRESS__)
    const qint64 growthKb = residentKb() - rssBefore;
    QVERIFY2(growthKb < 16 * 1024,
             qPrintable(QStringLiteral("resident set grew %1 kB").arg(growthKb)));
#else
    Q_UNUSED(rssBefore);
#endif
    QDir::setCurrent(oldCwd);

    // And the window still works.
    f.form->Edit4->setText("1");
    openPort(f.pty->slavePath());
    QCOMPARE(f.startAndAwaitRequest().toHex(' '), ReadRequest1.toHex(' '));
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
    // The echo closes as a burst of its own before the answer: the wait goes on past it.
    QTest::newRow("RS485 echo, sensor answers after 230 ms")
        << "slowEcho" << QStringList {Success, Success} << "25.3";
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
    o.echo = fault == u"echo" || fault == u"slowEcho";
    if (fault == u"slowEcho")
        o.turnaround = 230ms;
    o.wrongAddress = fault == u"wrongAddress";
    VirtualSensor sensor(o);

    QStringList seen;
    connect(
        &f.form->cycle(), &RequestCycle::requestEnded, this,
        [&](const RequestOutcome &outcome) { seen << (outcome.succeeded() ? Success : Failure); });
    openPort(sensor.devicePath());
    QTest::mouseClick(f.form->Button8, Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(seen.size() >= 2, 4000);
    QCOMPARE(seen.mid(0, 2), statuses);
    QCOMPARE(f.form->Edit5->text(), temperature);
    QCOMPARE(f.form->Edit9->text(), temperature.isEmpty() ? QString() : QStringLiteral("62.5"));
}

TH_WINDOW_TEST_MAIN(TestReliability)
#include "tst_reliability.moc"
