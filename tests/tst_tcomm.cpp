// SPDX-License-Identifier: MIT
#include "comm/SerialLink.h"
#include "platform/core/Conversions.h"
#include "comm/PortDiagnosis.h"
#include "platform/serial/TComm.h"
#include "support/Expect.h"
#include "support/Fixtures.h"
#include "support/OpenProbe.h"
#include "support/PseudoTerminal.h"
#include "support/SharedProgram.h"
#include "support/SharedNames.h"

#include <QProcess>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QStandardPaths>
#include <QtTest>

#include <cerrno>
#include <fcntl.h>
#include <grp.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <optional>

using namespace thsensor;

using namespace std::chrono_literals;

namespace {

// One delivery of OnReceiveData, with its bytes copied out during the signal, so a test can look
// at them after the port has reused its buffer.
struct Burst
{
    QByteArray bytes;
    char after; // the byte that follows the burst in memory
    qint64 atMs; // when it arrived, on the test's clock
};

// Collects what a TComm delivers.
struct Receiver
{
    // Times count from here, not from the open or the first write. The connected lambda holds
    // `this`, so a Receiver must stay at its address while the port can still deliver.
    explicit Receiver(TComm &comm)
    {
        clock.start();
        QObject::connect(&comm, &TComm::OnReceiveData, &comm,
                         [this](QObject *, const std::uint8_t *buffer, std::uint16_t length) {
                             // buffer[length] lies one past the reported length. Reading it relies
                             // on the port keeping a byte there, and the tests expect that byte to
                             // be zero.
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
    // On Linux a query on the master reports the settings of the pair's line, so this sees what
    // the port set on the slave end. If the query fails, the zeroed struct gives speed 0 and the
    // caller's comparison fails.
    termios t {};
    tcgetattr(pty.masterFd(), &t);
    return cfgetospeed(&t);
}

// Calls the port's own OpenPort(), not openPort(), and catches nothing: a refused open ends the
// test with an ECommsError. The line settings stay as the caller left them.
void openOn(TComm &comm, const PseudoTerminal &pty)
{
    comm.CommName = pty.slavePath();
    comm.OpenPort();
}

// What the person is told when `name` is opened here, and how long the open took.
Told openHere(const QString &name)
{
    TComm comm;
    comm.CommName = name;
    QElapsedTimer clock;
    clock.start();
    try {
        // openPort() is used because its error carries the wording. The error from comm.OpenPort()
        // has an empty Detail(), as openItselfRefuses checks.
        openPort(comm);
    } catch (const ECommsError &error) {
        return {error.Message(), error.Detail(), clock.elapsed()};
    }
    // An empty message stands for an open that succeeded.
    return {QString(), QString(), clock.elapsed()};
}

// A pseudo-terminal whose far end was never unlocked: opening that end fails with an I/O
// error, as a device that is there but broken does.
class LockedPseudoTerminal
{
public:
    LockedPseudoTerminal()
    {
        // O_NOCTTY keeps the new terminal from becoming this process's controlling terminal.
        // unlockpt() is left out on purpose: until it is called, Linux answers an open of the
        // slave end with EIO.
        m_master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        // ptsname() returns a static buffer, so its text is copied at once. If any step fails the
        // path stays empty, which the test checks before it goes on.
        if (m_master >= 0 && ::grantpt(m_master) == 0)
            m_slavePath = QString::fromLocal8Bit(::ptsname(m_master));
    }
    // The slave's entry under /dev/pts exists as long as the master is held, so the object has to
    // outlive the open it is made for.
    ~LockedPseudoTerminal()
    {
        if (m_master >= 0)
            ::close(m_master);
    }
    QString slavePath() const { return m_slavePath; }

private:
    int m_master = -1;
    QString m_slavePath;
};

// Which of `paths` anything opened while it watched, as the kernel tells it.
class OpenWatch
{
public:
    // Watches from construction on. Anything the test itself opens, such as a file it plants, has
    // to be done before this or it is reported too. IN_NONBLOCK lets opened() read until the queue
    // is empty without waiting.
    explicit OpenWatch(const QStringList &paths)
        : m_fd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC))
    {
        for (const QString &path : paths) {
            const QByteArray name = QFile::encodeName(path);
            // IN_DONT_FOLLOW puts the watch on the path itself. For a planted link to /dev/tty,
            // the watch would otherwise sit on the terminal, which unrelated programs may open.
            const int wd = m_fd < 0 ? -1
                                    : ::inotify_add_watch(m_fd, name.constData(),
                                                          IN_OPEN | IN_DONT_FOLLOW);
            if (wd < 0)
                m_failed = true;
            // A watch that failed is stored under -1, which no open event carries. Its path would
            // go unreported, so watching() has to be checked before an empty opened() means
            // anything.
            m_paths.insert(wd, path);
        }
    }
    ~OpenWatch()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    bool watching() const { return m_fd >= 0 && !m_failed; }
    // Drains the queue, so a second call reports what happened since the first. For a watched
    // folder, opening an entry inside it also counts, and the folder's path is what is returned,
    // not the entry's.
    QStringList opened() const
    {
        QStringList paths;
        // The events are read in place through a cast pointer, so the buffer needs the alignment
        // of inotify_event.
        alignas(inotify_event) char buffer[4096];
        ssize_t n = 0;
        // With nothing left to read, the non-blocking descriptor gives -1 and ends the loop. One
        // read can return several events, hence the inner loop.
        while ((n = ::read(m_fd, buffer, sizeof buffer)) > 0) {
            for (ssize_t at = 0; at < n;) {
                const auto *event = reinterpret_cast<const inotify_event *>(buffer + at);
                if (event->mask & IN_OPEN)
                    paths << m_paths.value(event->wd);
                // Events vary in size. One on a watched file itself has len 0 and takes just the
                // header, while one on an entry of a watched folder is followed by the padded
                // name. A fixed step would land in the middle of that name.
                at += ssize_t(sizeof(inotify_event) + event->len);
            }
        }
        // Opening a file whose folder is watched as well gives an event for both, and reopening
        // gives more. The tests ask which paths were opened, not how often.
        paths.removeDuplicates();
        return paths;
    }

private:
    int m_fd;
    bool m_failed = false;
    QHash<int, QString> m_paths;
};

// "/dev/pts/3" -> "LCK..pts_3", as serial programs name their lock files.
QString lockName(const QString &device)
{
    // mid(5) drops "/dev/", so the argument has to be a path under it. "/dev/ttyTH0" gives
    // "LCK..ttyTH0".
    return "LCK.." + device.mid(5).replace('/', '_');
}

// Puts one kind of file an adversary could leave at `path`; false when it cannot.
bool plant(const QString &path, const QString &kind)
{
    const QByteArray p = QFile::encodeName(path);
    // mkfifo() and symlink() fail when the path is taken, as NewOnly makes the open below do. A
    // real lock file is therefore not replaced, and the caller sees false.
    if (kind == u"fifo")
        return ::mkfifo(p.constData(), 0666) == 0;
    if (kind == u"link to /dev/tty")
        return ::symlink("/dev/tty", p.constData()) == 0;
    if (kind == u"link to /proc/self/stat")
        return ::symlink("/proc/self/stat", p.constData()) == 0;
    // A kind that matches none of the names above is itself the content of a plain file. Thus
    // "1\n" plants a lock that names process 1, and an empty kind plants an empty file.
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::NewOnly))
        return false;
    // The write is buffered. Leaving the function closes the file, so its content is in place
    // before the caller opens the port.
    file.write(kind.toLatin1());
    return true;
}

// A user and a group of the test's own, made for it and removed after it. Root only. Their
// names hold this process's ID and a random part: a run beside this one never meets them,
// not even one in another PID namespace that shares the accounts.
class TestAccount
{
public:
    TestAccount()
        : user(uniqueName(QStringLiteral("th-open")))
        , group(uniqueName(QStringLiteral("th-serial")))
    {
        // Without root or the tools nothing is created and made() stays false, on which the tests
        // skip. setpriv is checked here because open() needs it later.
        if (geteuid() != 0 || QStandardPaths::findExecutable("setpriv").isEmpty()
            || QStandardPaths::findExecutable("useradd").isEmpty())
            return;
        // Each step runs if the one before it succeeded. The user gets nogroup as its primary
        // group and is not put in the test's group: a row that wants membership asks for it with
        // joinInGroupFile().
        m_made = run("groupadd", {group})
            && run("useradd", {"-M", "-N", "-g", "nogroup", "-s", "/usr/sbin/nologin", user})
            && m_probe.isValid();
    }
    // Both removals run whatever the constructor achieved, and their results are ignored. A group
    // whose user could not be made is thus removed as well, and the unique names keep other
    // accounts out of reach.
    ~TestAccount()
    {
        run("userdel", {user});
        run("groupdel", {group});
    }
    bool made() const { return m_made; }
    // -a adds to the user's groups, where -G alone would replace those joined before. This changes
    // the group file; the groups a process runs with are chosen separately in open().
    bool joinInGroupFile(const QString &name) { return run("usermod", {"-aG", name, user}); }
    // Gives gid_t(-1) when the group has no entry. chown() takes that value as "leave the group as
    // it is", so this should be asked after made() has returned true.
    gid_t groupId() const
    {
        const struct group *entry = ::getgrnam(group.toLocal8Bit().constData());
        return entry ? entry->gr_gid : gid_t(-1);
    }
    // th-open-probe as this user, its session holding `sessionGroups` and no others.
    Told open(const QString &device, const QStringList &sessionGroups) const
    {
        // setpriv changes the identity and then executes the probe, so the open happens with the
        // test user's rights and not root's.
        QStringList arguments = {"--reuid=" + user, "--regid=nogroup"};
        // The session's groups come from this argument and not from the group file. That is how a
        // row can have a user who is listed in the group but whose session began before joining.
        // An empty list needs its own option, since setpriv wants the groups settled whenever it
        // changes the group ID.
        arguments << (sessionGroups.isEmpty() ? QStringLiteral("--clear-groups")
                                              : "--groups=" + sessionGroups.join(u','));
        return openInChild("setpriv", arguments << m_probe.path() << device);
    }

    const QString user;
    const QString group;

private:
    // bounded(0x10000) gives 0 to 65535, so the suffix is one to four hexadecimal digits, from "0"
    // to "ffff".
    static QString uniqueName(const QString &stem)
    {
        return thisRunsName(stem) + u'-'
            + QString::number(QRandomGenerator::global()->bounded(0x10000), 16);
    }
    // False covers a program that did not start, took longer than 30 seconds, crashed or ended
    // with a code other than 0.
    static bool run(const QString &program, const QStringList &arguments)
    {
        QProcess p;
        p.start(program, arguments);
        return p.waitForFinished(30000) && p.exitStatus() == QProcess::NormalExit
            && p.exitCode() == 0;
    }

    const SharedProgram m_probe {QStringLiteral(TH_OPEN_PROBE)}; // where that user may run it
    bool m_made = false;
};

} // namespace

// Qt Test runs the private slots in the order declared here. A slot ending in _data is not a test:
// it fills the table for the slot of the same name, which then runs once per row with QFETCH
// reading the columns.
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
    void aPieceIsInItsBurstBeforeItIsTold();
    void reopenStartsWithoutTheBurstUnderWay();

    void writesGoOutWholeAndInOrder();
    void writeSendsNothingWhenClosedOrEmpty();
    void baudRateIsReappliedWhileOpen();

    void openFailures_data();
    void openFailures();
    void refusedBeforeOpen_data();
    void refusedBeforeOpen();
    void openItselfRefuses_data();
    void openItselfRefuses();
    void lockFilesNeverBlockNorMislead_data();
    void lockFilesNeverBlockNorMislead();
    void largeLockFiles_data();
    void largeLockFiles();
    void lockHolder_data();
    void lockHolder();
    void heldDevice_data();
    void heldDevice();
    void anotherUser_data();
    void anotherUser();
    void deviceThisUserMayNotOpen();

    void lostPortIsReportedOnceAndClosed();

    void configureTwiceReopens();
    void configureWithBadBaudLeavesPortClosed();
};

// Other tests build on these defaults: baudRateIsReappliedWhileOpen expects 9600 on the line right
// after an open, and the burst tests get their time limits from the 200 ms interval.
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

// COM numbers count from 1 and ttyS numbers from 0, so COMn becomes ttyS(n-1), for n from 1 to
// 256. Other names get "/dev/" in front unless they already are absolute paths.
void TestTComm::deviceName_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("device");
    QTest::newRow("COM1") << "COM1"
                          << "/dev/ttyS0";
    QTest::newRow("COM12") << "COM12"
                           << "/dev/ttyS11";
    // 256 is the last number that is translated. The next row, 257, falls through to being an
    // ordinary name under /dev.
    QTest::newRow("COM256") << "COM256"
                            << "/dev/ttyS255";
    QTest::newRow("com3 any case") << "com3"
                                   << "/dev/ttyS2";
    QTest::newRow("COM257 is a plain name") << "COM257"
                                            << "/dev/COM257";
    // Counting down from 0 would give ttyS-1, so COM0 too is taken as an ordinary name.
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
    QCOMPARE(TComm::deviceName(name), device);
}

// The gaps lie on either side of the 200 ms read interval, with 100 ms to spare each way for
// scheduling delays.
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

    // OnBytesArrived tells of pieces as they are read and OnReceiveData of finished bursts.
    // Watching both shows that the grouping neither loses nor changes a byte.
    QSignalSpy pieces(&comm, &TComm::OnBytesArrived);
    qint64 lastWriteMs = 0;
    pty.write(Reply253_625.left(4));
    // The timer fires while the wait below runs the event loop. A blocking sleep here would also
    // stop the port from reading, and its silence could not be measured.
    QTimer::singleShot(gapMs, &comm, [&] {
        pty.write(Reply253_625.mid(4));
        // Taken after the write has returned, so the port may already have the bytes by then. The
        // lower limit of 199 ms below leaves room for this and for the rounding to whole
        // milliseconds.
        lastWriteMs = rx.clock.elapsed();
    });
    // With the 100 ms gap the burst is due about 300 ms after the first write. With the 300 ms gap
    // the first burst is due at about 200 ms and the second at about 500 ms, well within the 2
    // seconds.
    QTRY_COMPARE_WITH_TIMEOUT(int(rx.bursts.size()), bursts, 2000);
    // 300 ms is longer than the 200 ms silence, so a burst still being collected would be
    // delivered in this time and change the count.
    QTest::qWait(300); // nothing more may follow
    QCOMPARE(int(rx.bursts.size()), bursts);

    QByteArray all;
    for (const Burst &b : rx.bursts) {
        all += b.bytes;
        QCOMPARE(b.after, '\0');
    }
    QCOMPARE(all, Reply253_625);
    // The pieces come as they arrive, stamped, the pause between them visible.
    QByteArray joined;
    for (const QList<QVariant> &piece : std::as_const(pieces))
        joined += piece.at(0).toByteArray();
    QCOMPARE(joined, all);
    // The stamps are in nanoseconds: 300,000,000 between the first and last piece gives 300. The
    // second half may arrive in several pieces, which can only lengthen this figure, so there is a
    // lower limit and no upper one.
    const qint64 pauseMs
        = (pieces.last().at(1).toLongLong() - pieces.first().at(1).toLongLong()) / 1'000'000;
    QVERIFY2(pauseMs >= gapMs - 5, qPrintable(QString::number(pauseMs)));
    // The silence has to run from the last byte. Were it counted from the first one, the 100 ms
    // row would close its burst about 100 ms after the last write and fail here.
    const qint64 closeMs = rx.bursts.back().atMs - lastWriteMs;
    QVERIFY2(closeMs >= 199 && closeMs <= 250, qPrintable(QString::number(closeMs)));
}

// A burst that reaches 2048 bytes is delivered without waiting for silence. 5000 bytes make 2048 +
// 2048 + 904, and the remaining 904 are what has to wait.
void TestTComm::fullBurstClosesAtOnce()
{
    PseudoTerminal pty;
    TComm comm;
    openOn(comm, pty);
    Receiver rx(comm);

    // The values run from 1 to 251 and repeat out of step with the 2048-byte bursts: the second
    // burst starts at index 2048, where 2048 % 251 + 1 is 41, not 1. Swapped or repeated bursts
    // would therefore show in the comparison.
    QByteArray flood(5000, Qt::Uninitialized);
    for (int i = 0; i < flood.size(); ++i)
        flood[i] = char(i % 251 + 1); // no zero bytes, so a zero after a burst is the marker
    pty.write(flood);

    QTRY_COMPARE_WITH_TIMEOUT(int(rx.bursts.size()), 3, 2000);
    QCOMPARE(rx.bursts[0].bytes.size(), 2048);
    QCOMPARE(rx.bursts[1].bytes.size(), 2048);
    QCOMPARE(rx.bursts[2].bytes.size(), 904);
    // 150 ms is below the 200 ms interval, so two full bursts by then cannot have been closed by
    // silence. The third must come at 199 ms or later, which shows that it was.
    QVERIFY2(rx.bursts[1].atMs < 150, "full bursts must not wait for the silence");
    QVERIFY(rx.bursts[2].atMs >= 199);
    QCOMPARE(rx.bursts[0].bytes + rx.bursts[1].bytes + rx.bursts[2].bytes, flood);
    // The zero has to be there after a full burst too, at index 2048, and not just where a short
    // burst leaves room.
    for (const Burst &b : rx.bursts)
        QCOMPARE(b.after, '\0');
}

// These bytes wait in the terminal's input queue before the port exists. If the open did not
// discard them, they would come first in the same burst as the "\x42" written afterwards, because
// no 200 ms silence separates them.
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

void TestTComm::aPieceIsInItsBurstBeforeItIsTold()
{
    // A listener that closes and reopens the port on hearing of a piece drops the piece with
    // the port: the reopened port never delivers it.
    PseudoTerminal pty;
    TComm comm;
    openOn(comm, pty);
    QSignalSpy bursts(&comm, &TComm::OnReceiveData);
    int heard = 0;
    QObject::connect(&comm, &TComm::OnBytesArrived, &comm, [&] {
        // Just the first piece triggers the reopening. Without the count, any later piece would
        // close the port again from inside its own signal.
        if (++heard == 1) {
            comm.ClosePort();
            comm.OpenPort();
        }
    });
    pty.write(Reply253_625);
    QTRY_COMPARE_WITH_TIMEOUT(heard, 1, 1000);
    QVERIFY(!bursts.wait(400)); // longer than the silence that would close it
    // Without this check, a port left closed would also deliver nothing and the test would pass
    // for the wrong reason.
    QVERIFY(comm.IsOpen());
}

// Here the port is closed between signals, with four bytes of a reply already collected, whereas
// the test above closes it from inside the signal.
void TestTComm::reopenStartsWithoutTheBurstUnderWay()
{
    PseudoTerminal pty;
    TComm comm;
    openOn(comm, pty);
    Receiver rx(comm);
    QSignalSpy pieces(&comm, &TComm::OnBytesArrived);
    pty.write(Reply253_625.left(4));
    // The first four bytes have to be read by the port before it closes. If they were still in the
    // terminal's queue, the open would discard them as pending and the collected burst would not
    // be tested.
    QVERIFY(pieces.wait(1000));
    comm.ClosePort();
    comm.OpenPort();
    pty.write(Reply253_625.mid(4));
    QTRY_COMPARE_WITH_TIMEOUT(int(rx.bursts.size()), 1, 1000);
    // Four old bytes kept across the reopening would stand in front of these and make a burst that
    // mixes two replies.
    QCOMPARE(rx.bursts[0].bytes, Reply253_625.mid(4));
}

// The same request is sent before and after a different one, back to back. Two writes changing
// places, or one cutting into another, would alter the 27 bytes seen at the far end.
void TestTComm::writesGoOutWholeAndInOrder()
{
    PseudoTerminal pty;
    TComm comm;
    openOn(comm, pty);
    const QByteArray read = ReadRequest1;
    const QByteArray config = configurationRequest(1, 2, 9600);
    QVERIFY(comm.WritePort(read.constData(), int(read.size())));
    QVERIFY(comm.WritePort(config.constData(), int(config.size())));
    QVERIFY(comm.WritePort(read.constData(), int(read.size())));

    QCOMPARE(pty.awaitBytes(27, 2s).toHex(' '), (read + config + read).toHex(' '));
}

// Covers a port not yet opened, an open port given a length of 0, and a port closed again. The
// false results alone would not prove that no byte left, so the far end is read as well.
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

// Follows one setting through its three paths: the default applied by the open, a change applied
// at once to an open port, and a change on a closed port that waits for the next open.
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

// The expected message depends on how far the open gets. Absent names and folders give "Error
// opening serial port", while things that open but take no line settings give the comm handle
// message, whose trailing space is part of the text.
void TestTComm::openFailures_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("message");
    QTest::addColumn<QString>("detail"); // how it starts

    // Static, because the rows are used after this function has returned: a local folder would be
    // deleted before the first row ran.
    static QTemporaryDir dir;
    QFile file(dir.filePath("plain-file"));
    file.open(QIODevice::WriteOnly);
    // Known content of 7 bytes, so that openFailures can tell from the size and the modification
    // time whether an open wrote to the file or truncated it.
    file.write("keep me");
    file.close();

    const QString absent = QStringLiteral("%1 does not exist.");
    QTest::newRow("missing device")
        << "/dev/th-sensor-test-no-such-port"
        << "Error opening serial port" << absent.arg("/dev/th-sensor-test-no-such-port");
    QTest::newRow("a name under /dev that no device has")
        << "ttyTH-none"
        << "Error opening serial port" << absent.arg("/dev/ttyTH-none");
    // The name in the message passes through quotedInMessage(), so the expected text has to as
    // well. The device is "/dev/" and the 10000 letters, far longer than a file name may be.
    QTest::newRow("very long name") << QString(10000, u'a') << "Error opening serial port"
                                    << absent.arg(quotedInMessage("/dev/" + QString(10000, u'a')));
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
    // An empty name becomes "/dev/" plus nothing, which is the folder itself, and so it is refused
    // as a folder.
    QTest::newRow("empty name") << ""
                                << "Error opening serial port"
                                << "/dev/ is a folder, not a serial device.";
}

void TestTComm::openFailures()
{
    QFETCH(QString, name);
    QFETCH(QString, message);
    QFETCH(QString, detail);

    // "/dev/null" and the absent names are every run's: another run opening one at once
    // would hold its lock.
    const SharedDeviceLock shared;
    // Taken before the open to compare with afterwards. For an absent device both snapshots hold
    // the same empty values, so the comparison passes as long as the open did not create a file.
    const QFileInfo before(TComm::deviceName(name));
    const QDateTime modified = before.lastModified();
    const qint64 size = before.size();

    TComm comm;
    comm.CommName = name;
    QString told;
    // expectError checks the type and the message. The inner catch copies the detail on the way
    // through and rethrows, or expectError would see no exception.
    const bool raised = expectError<ECommsError>(
        [&] {
            try {
                openPort(comm);
            } catch (const ECommsError &error) {
                told = error.Detail();
                throw;
            }
        },
        message);
    if (!raised)
        return;
    // Just the start is compared, since an absent device's detail goes on with a list that differs
    // between machines. That remainder is checked in full below.
    QVERIFY2(told.startsWith(detail), qPrintable(told));
    QVERIFY(!comm.IsOpen());
    // An absent device's detail names the serial devices that are there.
    if (!QFileInfo::exists(TComm::deviceName(name))) {
        // The devices are listed again after the open, so the expected tail fits the machine the
        // test runs on. Plugging in or removing an adapter in between would make the two differ.
        const QStringList present = presentSerialDevices();
        QCOMPARE(told.mid(detail.size()),
                 present.isEmpty()
                     ? QStringLiteral(" No serial device is present: is the adapter plugged in?")
                     : QStringLiteral(" Serial devices present: %1.").arg(present.join(", ")));
    }

    // Nothing was written to what the name points at.
    const QFileInfo after(TComm::deviceName(name));
    // A second QFileInfo is needed, since one that has been read keeps its cached values and would
    // compare equal to itself.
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
    // This program's own ID fits the row where `first` holds the device. The foreign row replaces
    // it with the ID of the started process.
    qint64 pid = QCoreApplication::applicationPid();
    if (foreign) {
        // As Qt SerialPort leaves it for its program: PID, program name, host.
        holder.start("sleep", {"60"});
        QVERIFY(holder.waitForStarted());
        pid = holder.processId();
        // Built by hand so that the later comparison with portLockFile() checks that function
        // against an independent result. "/dev/pts/3" gives "/var/lock/LCK..pts_3".
        lockPath = "/var/lock/LCK.." + pty.slavePath().mid(5).replace('/', '_');
        QFile lock(lockPath);
        if (!lock.open(QIODevice::WriteOnly | QIODevice::NewOnly))
            QSKIP("cannot write a lock file in /var/lock");
        // The process has to be alive and on this host for the lock to count as held, hence a real
        // `sleep` and the machine's own name. The file is closed at the end of this block, before
        // the second open reads it.
        lock.write(QByteArray::number(pid) + "\nsleep\n" + QSysInfo::machineHostName().toUtf8()
                   + '\n');
    } else {
        openOn(first, pty);
    }
    // A failing QCOMPARE returns from the function at once, so the clean-up sits in a guard. It is
    // created after the skip above, so a lock file that was already there is not removed.
    const auto cleanUp = qScopeGuard([&] {
        if (!lockPath.isEmpty())
            QFile::remove(lockPath);
        holder.kill();
        holder.waitForFinished();
    });

    TComm second;
    second.CommName = pty.slavePath();
    QString told;
    LockHolder facts;
    expectError<ECommsError>(
        [&] {
            try {
                openPort(second);
            } catch (const ECommsError &error) {
                told = error.Detail();
                // The facts are copied out inside the handler, because the exception object does
                // not outlast expectError.
                facts = error.refusal().holder;
                throw;
            }
        },
        "Error opening serial port");
    // The facts the words were made of, as the lock file gives them.
    QCOMPARE(int(facts.state),
             int(foreign ? LockHolder::State::Running : LockHolder::State::ThisProgram));
    QCOMPARE(facts.pid, pid);
    // For a device held by this program the name stays empty, although the PID and host are filled
    // in. The wording then says "already open in this program" and needs no name.
    QCOMPARE(facts.program, foreign ? QStringLiteral("sleep") : QString());
    QCOMPARE(facts.host, QSysInfo::machineHostName());
    QCOMPARE(facts.lockFile, portLockFile(pty.slavePath()));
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
    // The port that was refused is itself reused, which shows that the failed open left nothing in
    // it that stands in the way of a later one.
    second.OpenPort();
    QVERIFY(second.IsOpen());
}

// Each row sets the device's mode and group, the user's groups on file and in the session, and
// expects the advice that fits just that combination.
void TestTComm::anotherUser_data()
{
    QTest::addColumn<int>("mode");
    QTest::addColumn<bool>("rootsGroup"); // else the test's own group
    QTest::addColumn<QStringList>("groupFile"); // the groups the user is in by the group file
    QTest::addColumn<QStringList>("session"); // ... and in the session the program runs in
    QTest::addColumn<bool>("staleLock"); // root's lock of a process that has ended
    QTest::addColumn<QString>("detail"); // %1 device, %2 group, %3 user, %4 lock file

    const QStringList none;
    // "own" stands in for the test's group, whose unique name is not known until the account is
    // made. anotherUser() replaces it.
    const QStringList own = {"own"};
    const QString notInIt = "You may not open %1: it belongs to the group %2, and you are not in "
                            "it. ";
    const QString onlyOwner = "You may not open %1: only its owner, root, may.";
    // %5 is the mode and is filled in by the rows below. The other numbers are left for
    // anotherUser(), where the device, the names and the lock file are known.
    const QString shutOut = "You may not open %1: you are in its group %2, but its mode, %5, "
                            "lets only its owner, root, read and write it. Ask an administrator "
                            "to let the group %2 read and write it.";
    QTest::newRow("not in the group, no sudo") << 0660 << false << none << none << false
                                               << notInIt
            + "Ask an administrator to add you with\n    usermod -aG %2 %3\nthen log out "
              "and in again.";
    // Differs from the row above just in belonging to the group sudo, which turns "ask an
    // administrator" into a command the user can run.
    QTest::newRow("not in the group, may use sudo")
        << 0660 << false << QStringList {"sudo"} << QStringList {"sudo"} << false
        << notInIt
            + "Add yourself with\n    sudo usermod -aG %2 \"$USER\"\nthen log out and in "
              "again.";
    QTest::newRow("in the group file, not in this session")
        << 0660 << false << own << none << false
        << "You may not open %1 yet: you are in its group %2, but this session began before you "
           "joined it. Log out and in again, or start the program from a shell after\n"
           "    newgrp %2";
    QTest::newRow("in the group, mode 0600")
        << 0600 << false << own << own << false << QString(shutOut).replace("%5", "0600");
    // Opening a port takes both reading and writing. 0640 lets the group read but not write, so a
    // member is refused as with 0600.
    QTest::newRow("in the group, mode 0640")
        << 0640 << false << own << own << false << QString(shutOut).replace("%5", "0640");
    QTest::newRow("not in the group, mode 0600")
        << 0600 << false << none << none << false << onlyOwner;
    // The mode would let the group in, but that group is root's. Joining it is not offered as a
    // way out, so the words are those for an owner-only device.
    QTest::newRow("the group is root's") << 0660 << true << none << none << false << onlyOwner;
    // Mode 0666 takes the device's permissions out of the question and leaves the lock as the
    // reason. PID 2147483647 is above the highest that Linux hands out, so it cannot belong to a
    // running process.
    QTest::newRow("a stale lock that another user left")
        << 0666 << false << none << none << true
        << "%1 is locked by a stale lock file, %4, which the user root left: its process, "
           "2147483647, has ended. An administrator can remove it.";
}

void TestTComm::anotherUser()
{
    QFETCH(int, mode);
    QFETCH(bool, rootsGroup);
    QFETCH(QStringList, groupFile);
    QFETCH(QStringList, session);
    QFETCH(bool, staleLock);
    QFETCH(QString, detail);

    // Root may open anything: the open runs as a user made for the test, with no rights of
    // its own, in a child.
    TestAccount account;
    if (!account.made())
        QSKIP("not root, or no useradd and setpriv: no user of the test's own");
    if (groupFile.contains("sudo") && QStandardPaths::findExecutable("sudo").isEmpty())
        QSKIP("sudo is not installed");
    // The pattern is anchored, so just the whole word "own" is replaced and a name such as "sudo"
    // passes through unchanged.
    const auto named = [&](QStringList groups) {
        groups.replaceInStrings(QRegularExpression("^own$"), account.group);
        return groups;
    };
    // Membership on file has to be in place before the probe runs, since the advice depends on
    // comparing it with the session's groups.
    for (const QString &g : named(groupFile))
        QVERIFY(account.joinInGroupFile(g));

    PseudoTerminal pty;
    const QString device = pty.slavePath();
    const QByteArray path = QFile::encodeName(device);
    // The owner is set to root explicitly because the expected words name root as the owner.
    QCOMPARE(::chown(path.constData(), 0, rootsGroup ? 0 : account.groupId()), 0);
    QCOMPARE(::chmod(path.constData(), mode_t(mode)), 0);

    const QString lock = thsensor::portLockFile(device);
    const auto cleanUp = qScopeGuard([&] {
        if (staleLock)
            QFile::remove(lock);
    });
    if (staleLock) {
        if (lock.isEmpty())
            QSKIP("no lock folder here");
        QVERIFY(plant(lock, "2147483647\nminicom\n" + QSysInfo::machineHostName() + "\n"));
        // This is mode 0644. A strict umask could leave root's file unreadable to the test's user,
        // who could then not learn that its process has ended.
        QVERIFY(QFile::setPermissions(
            lock, QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup | QFile::ReadOther));
    }

    // The session's groups are passed on their own and may differ from those joined above, as in
    // the row "in the group file, not in this session".
    const Told told = account.open(device, named(session));
    QCOMPARE(told.message, QStringLiteral("Error opening serial port"));
    QCOMPARE(told.detail,
             QString(detail)
                 .replace("%1", device)
                 .replace("%2", rootsGroup ? "root" : account.group)
                 .replace("%3", account.user)
                 .replace("%4", lock));
    QVERIFY2(told.ms >= 0 && told.ms < 1000, qPrintable(QString::number(told.ms)));
}

void TestTComm::deviceThisUserMayNotOpen()
{
    // Not root: a serial device of the system's that this user may not open, if there is one.
    if (geteuid() == 0)
        QSKIP("root may open every device: the rows above open as a user of the test's own");
    QString device;
    const QStringList candidates = presentSerialDevices() << "/dev/ttyS0";
    // Takes the first device that exists but that this user cannot both read and write. /dev/ttyS0
    // is tried by name too, whether or not the list holds it.
    for (const QString &candidate : candidates) {
        const QFileInfo info(candidate);
        if (info.exists() && !(info.isReadable() && info.isWritable())) {
            device = candidate;
            break;
        }
    }
    if (device.isEmpty())
        QSKIP("every serial device here may be opened by this user");
    const Told told = openInChild(TH_OPEN_PROBE, {device});
    QCOMPARE(told.message, QStringLiteral("Error opening serial port"));
    // Why the open is refused depends on the device's group and mode on this machine, so just the
    // start of the sentence is fixed.
    QVERIFY2(told.detail.startsWith(QStringLiteral("You may not open %1").arg(device)),
             qPrintable(told.detail));
    QVERIFY2(told.ms >= 0 && told.ms < 1000, qPrintable(QString::number(told.ms)));
}

void TestTComm::refusedBeforeOpen_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("message");
    QTest::addColumn<QString>("detail");

    // Static for the same reason as in openFailures_data: the planted files have to exist when the
    // rows run.
    static QTemporaryDir dir;
    const QString fifo = dir.filePath("fifo");
    const QString link = dir.filePath("link-to-tty");
    const QString loop = dir.filePath("loop");
    QVERIFY(plant(fifo, "fifo"));
    QVERIFY(plant(link, "link to /dev/tty"));
    // A link that points at itself can never be resolved, so following it ends in the system's
    // limit on links and not at a device.
    QCOMPARE(::symlink(QFile::encodeName(loop).constData(), QFile::encodeName(loop).constData()),
             0);

    const QString failed = "Error opening serial port";
    const QString notComm = "File handle is not a comm handle ";
    // Cut at the NUL, this name would leave /var/lock/LCK.._tmp_th-sensor-test-N behind.
    const QString nulName = QStringLiteral("/tmp/th-sensor-test-%1").arg(getpid());
    // A QString can hold a NUL, but a C string ends there, so the system would see the name
    // without "\0y". The message has to show the NUL as \0 and keep the "y" after it.
    QTest::newRow("NUL") << nulName + QChar(0) + "y" << failed
                         << nulName
            + "\\0y is not a port name: it holds the control character "
              "\\0.";
    QTest::newRow("tab") << "ttyS\t0" << failed
                         << "/dev/ttyS\\t0 is not a port name: it holds the control character "
                            "\\t.";
    // The escape character has to be spelled out in the message. Printed raw, "\x1B[2J" would
    // clear the terminal that shows it.
    QTest::newRow("escape sequence") << "ttyS0\x1B[2J" << failed
                                     << "/dev/ttyS0\\x1B[2J is not a port name: it holds the "
                                        "control character \\x1B.";
    QTest::newRow("C1 control") << "ttyS0" + QString(QChar(0x85)) << failed
                                << "/dev/ttyS0\\u0085 is not a port name: it holds the control "
                                   "character \\u0085.";
    const QString tty = "%1 is the terminal this program was started from, not a serial line.";
    QTest::newRow("the controlling terminal") << "/dev/tty" << notComm << tty.arg("/dev/tty");
    // The refusal depends on where the link leads, but the message names the link, since that is
    // what the person typed.
    QTest::newRow("a link to it") << link << notComm << tty.arg(link);
    QTest::newRow("the console") << "/dev/console" << notComm
                                 << "/dev/console is the system console, not a serial line.";
    // Containers often have no virtual consoles, so a row is added just for those that exist. An
    // absent one would be refused for not existing and give other words.
    for (const char *console : {"tty0", "tty1"}) {
        if (QFileInfo::exists(QStringLiteral("/dev/") + console))
            QTest::addRow("virtual console %s", console)
                << console << notComm
                << QStringLiteral("/dev/%1 is a virtual console, not a serial line.").arg(console);
    }
    QTest::newRow("the pseudo-terminal multiplexer")
        << "/dev/ptmx" << notComm
        << "/dev/ptmx is the pseudo-terminal multiplexer, not a serial line. Each open of it "
           "makes a new pseudo-terminal: type that pseudo-terminal's own device (/dev/pts/N) "
           "instead.";
    QTest::newRow("a named pipe") << fifo << notComm
                                  << fifo
            + " is a named pipe, not a serial "
              "device.";
    QTest::newRow("a loop of links")
        << loop << failed
        << loop + " is a loop of symbolic links: following them never reaches a device.";
}

void TestTComm::refusedBeforeOpen()
{
    QFETCH(QString, name);
    QFETCH(QString, message);
    QFETCH(QString, detail);

    // The lock file Qt would take, as the file system would cut its name.
    QString cut = TComm::deviceName(name);
    // Cuts at the first NUL as the file system would: "/dev/a", NUL, "y" becomes "/dev/a".
    // indexOf() gives -1 when there is none, and the name then keeps its full length.
    cut.truncate(cut.indexOf(QChar(0)) < 0 ? cut.size() : cut.indexOf(QChar(0)));
    const QString lock = thsensor::portLockFile(cut);
    const bool lockedBefore = QFileInfo::exists(lock);
    // Twice: the second open once crashed on what the first left behind.
    for (int i = 0; i < 2; ++i) {
        const Told told = openHere(name);
        QCOMPARE(told.message, message);
        QCOMPARE(told.detail, detail);
        QVERIFY2(told.ms < 1000, qPrintable(QString::number(told.ms)));
    }
    // Compared with the state before and not simply with "absent", because another program may
    // hold a lock on the same device during the test.
    QCOMPARE(QFileInfo::exists(lock), lockedBefore);
}

// The columns give the name to open, what is planted first and where, and the expected refusal. A
// folder and a bad name count as failed opens, while a pipe, a plain file and the terminal count
// as not being serial devices, which selects the other message.
void TestTComm::openItselfRefuses_data()
{
    QTest::addColumn<QString>("name"); // %1: a pseudo-terminal's device
    QTest::addColumn<QString>("planted"); // a file put at `at` first
    QTest::addColumn<QString>("at"); // %1 the device's lock file, %2 the test's folder
    QTest::addColumn<int>("why"); // a PortRefusal::Why
    QTest::addColumn<bool>("notASerialDevice");

    using Why = PortRefusal::Why;
    const QString none;
    QTest::newRow("a named pipe") << "%2/fifo"
                                  << "fifo"
                                  << "%2/fifo" << int(Why::NamedPipe) << true;
    QTest::newRow("a plain file") << "%2/file"
                                  << "plain"
                                  << "%2/file" << int(Why::PlainFile) << true;
    QTest::newRow("a folder") << "%2" << none << none << int(Why::Folder) << false;
    QTest::newRow("a link to the controlling terminal")
        << "%2/tty"
        << "link to /dev/tty"
        << "%2/tty" << int(Why::ControllingTerminal) << true;
    // Cut at the NUL, the name would open the plain file planted there.
    QTest::newRow("NUL in the name, a file where it is cut")
        << QStringLiteral("%2/file") + QChar(0) + "y"
        << "plain"
        << "%2/file" << int(Why::ControlCharacter) << false;
    QTest::newRow("an escape sequence in the name")
        << "%1\x1B[2J" << none << none << int(Why::ControlCharacter) << false;
    // The device itself is in order here. The refusal comes from the pipe standing where its lock
    // file belongs, so the name and the planted place both use %1 but mean different paths.
    QTest::newRow("a named pipe in the lock file's place")
        << "%1"
        << "fifo"
        << "%1" << int(Why::NotALockFile) << false;
}

// The serial component's own open refuses what it must not hand Qt: neither the device nor
// the file in the lock's place is opened, no lock is left, nothing waits, and what it says is
// facts, the words being its callers'.
void TestTComm::openItselfRefuses()
{
    QFETCH(QString, name);
    QFETCH(QString, planted);
    QFETCH(QString, at);
    QFETCH(int, why);
    QFETCH(bool, notASerialDevice);

    PseudoTerminal pty;
    QTemporaryDir folder;
    const QString lock = portLockFile(pty.slavePath());
    // Matters just for the row that plants something in the lock's place: it needs a lock folder,
    // and one other than /tmp.
    if (at == u"%1" && (lock.isEmpty() || lock.startsWith("/tmp/")))
        QSKIP("Qt keeps no lock files here, or keeps them in /tmp");
    const auto named = [&](QString path) {
        return path.replace("%2", folder.path()).replace("%1", pty.slavePath());
    };
    name = named(name);
    // "%1" in this column means the device's lock file, whereas named() would turn it into the
    // device path itself.
    const QString plantedAt = at == u"%1" ? lock : named(at);
    const auto cleanUp = qScopeGuard([&] {
        if (at == u"%1")
            QFile::remove(lock);
    });
    if (!planted.isEmpty())
        QVERIFY(plant(plantedAt, planted));
    const QString device = TComm::deviceName(name);
    QString cut = device;
    cut.truncate(cut.indexOf(QChar(0)) < 0 ? cut.size() : cut.indexOf(QChar(0)));
    const QString cutLock = portLockFile(cut);
    const bool lockedBefore = QFileInfo::exists(cutLock);
    const bool ownLockBefore = QFileInfo::exists(lock);

    // The folder is watched as well as the planted file, so opening anything else inside it is
    // noticed too.
    QStringList watched = {pty.slavePath(), folder.path()};
    if (!planted.isEmpty())
        watched << plantedAt;
    // Created after planting, because plant() opens plain files to write them and that would be
    // recorded as an open by the port.
    const OpenWatch watch(watched);
    QVERIFY(watch.watching());

    TComm comm;
    comm.CommName = name;
    QSignalSpy opened(&comm, &TComm::OnOpened);
    QElapsedTimer clock;
    clock.start();
    // Keeps a copy of the error past the handler, so that the watch, the locks and the time can be
    // checked first. It stays empty if nothing was thrown, which is a failure below.
    std::optional<ECommsError> error;
    try {
        comm.OpenPort();
    } catch (const ECommsError &raised) {
        error = raised;
    }
    const qint64 ms = clock.elapsed();

    QCOMPARE(watch.opened(), QStringList());
    // For a name with a NUL, the first of these checks looks at the lock of the cut name. In the
    // row with a planted pipe, the second checks that the pipe is still there.
    QCOMPARE(QFileInfo::exists(cutLock), lockedBefore);
    QCOMPARE(QFileInfo::exists(lock), ownLockBefore);
    QVERIFY2(ms < 1000, qPrintable(QString::number(ms)));
    QVERIFY(!comm.IsOpen());
    QCOMPARE(opened.size(), 0);
    QVERIFY(error.has_value());
    QCOMPARE(error->Message(), notASerialDevice ? TComm::NotACommHandle : TComm::OpenFailed);
    QCOMPARE(error->device(), device);
    QCOMPARE(error->portError(), 0); // Qt never had a say
    // The reason and detail are empty by design. The facts are in refusal(), and openPort() is
    // where they become sentences.
    QCOMPARE(error->reason(), QString());
    QCOMPARE(error->Detail(), QString());
    const PortRefusal &refusal = error->refusal();
    QCOMPARE(int(refusal.why), why);
    QCOMPARE(refusal.device, device);
    QCOMPARE(refusal.notASerialDevice(), notASerialDevice);
    // Here the culprit is not the device but the file in the lock's place, so the refusal has to
    // name that file.
    if (refusal.why == PortRefusal::Why::NotALockFile)
        QCOMPARE(refusal.file, lock);
    if (refusal.why == PortRefusal::Why::ControlCharacter)
        QVERIFY(refusal.control.category() == QChar::Other_Control);
}

void TestTComm::lockFilesNeverBlockNorMislead_data()
{
    QTest::addColumn<bool>("broken"); // the device fails with an I/O error, else it is held
    QTest::addColumn<bool>("inTmp"); // planted in /tmp, else in the lock folder Qt uses
    QTest::addColumn<QString>("planted");
    QTest::addColumn<QString>("message");
    QTest::addColumn<QString>("detail"); // %1 device, %2 the planted file, %3 as below

    const QString failed = "Error opening serial port";
    const QString notALock = "%2 is not a lock file: ask an administrator to remove it.";
    const QString ioError = "%1 could not be opened: %3."; // %3: the system's words for EIO
    // Each kind is tried in two places. In the lock folder it has to be reported as no lock file.
    // In /tmp, which is not where Qt's lock is kept, it has to be passed over, so that the
    // device's own error is told.
    for (const char *kind : {"fifo", "link to /dev/tty", "link to /proc/self/stat"}) {
        QTest::addRow("%s in the lock folder", kind)
            << false << false << kind << failed << notALock;
        QTest::addRow("%s in /tmp, broken device", kind)
            << true << true << kind << failed << ioError;
    }
    // Besides the lock, a second file named after it with ".rmlock" is part of clearing a stale
    // lock. A pipe there must neither hold up the open nor go unnamed, so the message points at it
    // and not at the lock.
    QTest::newRow("a stale lock with a fifo to remove it by")
        << false << false << "stale, fifo rmlock" << failed
        << "%2.rmlock is not a lock file: ask an administrator to remove it.";
    // Process 1 is always running, so believing this file would report the device as in use by it
    // and hide the I/O error.
    QTest::newRow("pid 1 in /tmp, broken device") << true << true << "1\n" << failed << ioError;
}

void TestTComm::lockFilesNeverBlockNorMislead()
{
    QFETCH(bool, broken);
    QFETCH(bool, inTmp);
    QFETCH(QString, planted);
    QFETCH(QString, message);
    QFETCH(QString, detail);

    PseudoTerminal pty;
    LockedPseudoTerminal locked;
    const QString device = broken ? locked.slavePath() : pty.slavePath();
    QVERIFY(!device.isEmpty());
    const QString qtLock = thsensor::portLockFile(device);
    // The rows depend on /tmp and the lock folder being two different places, so where they are
    // one the test has nothing to compare.
    if (qtLock.isEmpty() || qtLock.startsWith("/tmp/"))
        QSKIP("Qt keeps no lock files here, or keeps them in /tmp");
    const QString path = inTmp ? "/tmp/" + lockName(device) : qtLock;
    // QFile::remove() deletes a link and not what it points to, so /dev/tty and /proc/self/stat
    // are untouched. Removing a path that was not planted does nothing.
    const auto cleanUp = qScopeGuard([&] {
        QFile::remove(path);
        QFile::remove(path + ".rmlock");
    });
    if (planted == u"stale, fifo rmlock") {
        QVERIFY(plant(path, "2147483647\nminicom\n" + QSysInfo::machineHostName() + "\n"));
        QVERIFY(plant(path + ".rmlock", "fifo"));
    } else {
        QVERIFY(plant(path, planted));
    }

    const Told told = openInChild(TH_OPEN_PROBE, {device});
    QCOMPARE(told.message, message);
    // The system's words for EIO are looked up at run time, since they vary with the language
    // setting.
    QCOMPARE(told.detail,
             QString(detail)
                 .replace("%1", device)
                 .replace("%2", path)
                 .replace("%3", qt_error_string(EIO)));
    QVERIFY2(told.ms >= 0 && told.ms < 1000, qPrintable(QString::number(told.ms)));
    // What was planted stays for an administrator to see.
    QVERIFY(QFileInfo(path).isSymLink() || QFileInfo::exists(path));
}

void TestTComm::largeLockFiles_data()
{
    QTest::addColumn<qint64>("size");
    QTest::addColumn<bool>("growing"); // a process appends to it while the port is opened
    QTest::newRow("1 MB") << qint64(1) * 1024 * 1024 << false;
    // Sparse files take up almost no disk space but read as that many zero bytes. Code that loaded
    // the whole file would need 1 or 10 GB of memory for it.
    QTest::newRow("1 GB, sparse") << qint64(1) * 1024 * 1024 * 1024 << false;
    QTest::newRow("10 GB, sparse") << qint64(10) * 1024 * 1024 * 1024 << false;
    QTest::newRow("growing while it is read") << qint64(0) << true;
}

// Planted by root, opened by a user of the test's own: answered at once, in little memory.
void TestTComm::largeLockFiles()
{
    QFETCH(qint64, size);
    QFETCH(bool, growing);
    TestAccount account;
    if (!account.made())
        QSKIP("not root, or no useradd and setpriv: no user of the test's own");
    PseudoTerminal pty;
    // Mode 0666 lets the account open the device, so a refusal can be put down to the lock file.
    QVERIFY(QFile::setPermissions(pty.slavePath(),
                                  QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup
                                      | QFile::WriteGroup | QFile::ReadOther | QFile::WriteOther));
    const QString lock = thsensor::portLockFile(pty.slavePath());
    if (lock.isEmpty() || lock.startsWith("/tmp/"))
        QSKIP("Qt keeps no lock files here, or keeps them in /tmp");
    QProcess grower;
    // The order counts: if the file were removed while the shell still had it open, the shell
    // would go on filling the disk through a name that is gone.
    const auto cleanUp = qScopeGuard([&] {
        grower.kill();
        grower.waitForFinished();
        QFile::remove(lock);
    });
    // What the probe holds for an open with nothing planted: the bound is a little above it,
    // whatever a sanitizer adds.
    const Told plain = account.open(pty.slavePath(), {});
    // The figure with nothing planted has to be real, since the limit below is built on it. A
    // failed run would give a meaningless bound.
    QVERIFY2(plain.kB > 0, qPrintable(plain.message + plain.detail));
    QFile planted(lock);
    QVERIFY(planted.open(QIODevice::WriteOnly | QIODevice::NewOnly));
    if (growing) {
        // A lock of a live process at first, then ever more bytes with no line's end.
        planted.write(QByteArray::number(QCoreApplication::applicationPid()) + "\n");
        planted.close();
        // The path is passed as $0 and not pasted into the script, so it needs no quoting there.
        // The redirection belongs to the whole loop, so the file is opened once, for appending.
        grower.start("/bin/sh",
                     {"-c", "while :; do printf 0123456789abcdef; done >> \"$0\"", lock});
        QVERIFY(grower.waitForStarted());
        // Larger than whoever reads it all may read within the bound.
        QTRY_VERIFY_WITH_TIMEOUT(QFileInfo(lock).size() > 2 * 1024 * 1024, 20000);
    } else {
        // Sets the length without writing data, which is what makes the file sparse.
        QVERIFY(planted.resize(size));
        planted.close();
    }

    const Told told = account.open(pty.slavePath(), {});
    QCOMPARE(told.message, QStringLiteral("Error opening serial port"));
    // While the file grows, the test asks just that something is said. A file of fixed size has to
    // give the exact sentence.
    if (!growing)
        QCOMPARE(told.detail,
                 lock + QStringLiteral(" is not a lock file: ask an administrator to remove it."));
    else
        QVERIFY2(!told.detail.isEmpty(), qPrintable(told.detail));
    QVERIFY2(told.ms >= 0 && told.ms < 1000, qPrintable(QString::number(told.ms)));
    // The allowance is 8 MB over the plain run, 8 * 1024 in kB. Holding the 1 GB file in memory
    // would add about 1,048,576 kB and break it at once.
    QVERIFY2(told.kB > 0 && told.kB < plain.kB + 8 * 1024,
             qPrintable(QStringLiteral("%1 kB, %2 kB with nothing planted")
                            .arg(told.kB)
                            .arg(plain.kB)));
    // Libraries, /proc and the lock's first bytes: far from a megabyte.
    QVERIFY2(told.bytesRead >= 0 && told.bytesRead < 1024 * 1024,
             qPrintable(QString::number(told.bytesRead)));
    QVERIFY(QFileInfo::exists(lock)); // left for an administrator to see
}

// Each row is the content of a lock file and the sentence it should lead to. A live process means
// "in use", a dead or unnamed one "stale", and something that is no plain file "not a lock file".
void TestTComm::lockHolder_data()
{
    QTest::addColumn<QString>("planted"); // {pid}: the holder's PID, {self}: ours
    QTest::addColumn<QString>("holder"); // a program started to hold it, if any
    QTest::addColumn<bool>("foreignOwner"); // the lock file belongs to another user
    QTest::addColumn<QString>("told"); // %1 device, %2 lock file, %3 PID, %4 lock's owner

    const QString inUse = "%1 is in use by process %3 (%5). Close that program, or choose "
                          "another port.";
    const QString stale = "%1 is locked by a stale lock file, %2, which the user %4 left: %5. "
                          "An administrator can remove it.";
    const QString notALock = "%2 is not a lock file: ask an administrator to remove it.";
    QTest::newRow("Qt's format, a live process")
        << "{pid}\nsleep\n{host}\n"
        << "sleep" << false << QString(inUse).replace("%5", "sleep");
    // This format pads the PID with spaces in front and has no name or host, so the program's name
    // has to come from the running process.
    QTest::newRow("UUCP format, a live process")
        << "      {pid}\n"
        << "sleep" << false << QString(inUse).replace("%5", "sleep");
    QTest::newRow("a process that names itself backwards")
        << "{pid}\n"
        << QString(QChar(0x202E)) + "peels" << false
        << QString(inUse).replace("%5", "\\u202Epeels");
    // A name made of placeholders would be filled in with the device and lock file if the sentence
    // were built by replacing one number after another. It has to come out as it is.
    QTest::newRow("a process whose name holds %1")
        << "{pid}\n"
        << "%1%2" << false << inUse; // %5: the holder's name, put in last
    QTest::newRow("a process that has ended")
        << "2147483647\nminicom\n{host}\n"
        << "" << false << QString(stale).replace("%5", "its process, 2147483647, has ended");
    QTest::newRow("no process named")
        << "hello\n"
        << "" << false << QString(stale).replace("%5", "it names no process");
    QTest::newRow("empty") << ""
                           << "" << false << QString(stale).replace("%5", "it names no process");
    QTest::newRow("this program's own") << "{self}\ntst_tcomm\n"
                                        << "" << false << "%1 is already open in this program.";
    // The PID is this program's, but the file's owner is someone else. The PID alone must not be
    // enough to claim that the device is already open here.
    QTest::newRow("naming this program, left by another user")
        << "{self}\ntst_tcomm\n"
        << "" << true
        << QString(stale).replace("%5", "it names this program, which did not write it");
    QTest::newRow("a named pipe") << "fifo"
                                  << "" << false << notALock;
    QTest::newRow("a link to /proc/self/stat") << "link to /proc/self/stat"
                                               << "" << false << notALock;
    QTest::newRow("a link to /dev/tty") << "link to /dev/tty"
                                        << "" << false << notALock;
}

void TestTComm::lockHolder()
{
    QFETCH(QString, planted);
    QFETCH(QString, holder);
    QFETCH(bool, foreignOwner);
    QFETCH(QString, told);

    // A lock folder of the test's own, with the lock of a device that is not there.
    QTemporaryDir folder;
    // The device need not exist, because lockHolder() is given the lock's path directly and
    // heldBy() uses the device just for its sentence.
    const QString device = "/dev/ttyTH0";
    const QString lock = folder.filePath(lockName(device));

    QTemporaryDir programs;
    QProcess process;
    const auto cleanUp = qScopeGuard([&] {
        process.kill();
        process.waitForFinished();
    });
    if (!holder.isEmpty()) {
        // A copy of sleep, under the name the row gives it.
        const QString program = programs.filePath(holder);
        // Linux takes a process's name from the file it runs, so copying sleep under another name
        // gives the process that name. Names are cut at 15 bytes: U+202E takes 3 in UTF-8 and
        // "peels" 5, so these 8 fit.
        QVERIFY(QFile::copy(QStandardPaths::findExecutable("sleep"), program));
        QVERIFY(QFile::setPermissions(program, QFile::ReadOwner | QFile::ExeOwner));
        process.start(program, {"60"});
        QVERIFY(process.waitForStarted());
        QTRY_COMPARE(QFile(QStringLiteral("/proc/%1/comm").arg(process.processId())).exists(),
                     true);
    }
    // Rows without a holder give 0 here, which does no harm because their content and expected
    // text do not use it.
    const QString pid = QString::number(process.processId());
    const QString self = QString::number(QCoreApplication::applicationPid());
    QVERIFY(plant(lock,
                  QString(planted)
                      .replace("{pid}", pid)
                      .replace("{self}", self)
                      .replace("{host}", QSysInfo::machineHostName())));
    QString owner = QFileInfo(lock).owner();
    if (foreignOwner) {
        if (geteuid() != 0)
            QSKIP("only root can give a file to another user");
        // lchown() changes the file itself and would not follow a link. The owner is then read
        // again through a new QFileInfo, as the earlier one belongs to the time before the change.
        QCOMPARE(::lchown(QFile::encodeName(lock).constData(), 65534, 65534), 0);
        owner = QFileInfo(lock).owner();
    }

    QElapsedTimer clock;
    clock.start();
    const QString said = heldBy(device, thsensor::lockHolder(lock));
    QVERIFY(clock.elapsed() < 1000);
    // %5 is replaced last because a holder's name may contain "%1%2". Put in earlier, it would be
    // filled in by the later replacements.
    QCOMPARE(said,
             QString(told)
                 .replace("%1", device)
                 .replace("%2", lock)
                 .replace("%3", pid)
                 .replace("%4", owner)
                 .replace("%5", holder));
    // With no lock file there is no holder to speak of, and the sentence is empty.
    QCOMPARE(heldBy(device, thsensor::lockHolder(folder.filePath("LCK..none"))), QString());
}

void TestTComm::lostPortIsReportedOnceAndClosed()
{
    // Held by pointer so that a second terminal can take its place below while the same TComm
    // lives on.
    auto pty = std::make_unique<PseudoTerminal>();
    TComm comm;
    openOn(comm, *pty);
    QSignalSpy lost(&comm, &TComm::OnPortLost);

    pty->hangUp();
    QVERIFY(lost.wait(2000));
    QVERIFY(!comm.IsOpen());
    QCOMPARE(lost.at(0).at(0).toString(), pty->slavePath());
    // The line's far end gone reads as either, as the kernel has it.
    const QString reason = lost.at(0).at(1).toString();
    QVERIFY2(reason == u"the device is gone" || reason == u"reading from it failed",
             qPrintable(reason));

    // No busy loop, no further reports.
    const double cpuBefore = processCpuMs();
    // A line whose far end is gone stays ready to read. A port that went on listening to it would
    // run without pause and show up in the processor time below, or report the loss again.
    QTest::qWait(1000);
    const double cpuMs = processCpuMs() - cpuBefore;
    QCOMPARE(lost.size(), 1);
    QVERIFY2(cpuMs < 100, qPrintable(QStringLiteral("%1 ms CPU in 1 s").arg(cpuMs)));
    QVERIFY(!comm.WritePort("\x01", 1));

    // A lost port has to be usable again: the same object opens another device, and a byte sent
    // through it has to arrive.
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
    QSignalSpy opened(&comm, &TComm::OnOpened);
    QSignalSpy closed(&comm, &TComm::OnClosed);
    reopenPort(comm, pty.slavePath(), "9600");
    QVERIFY(comm.IsOpen());
    // The port is still open from the first call, so this one has to close it before opening it
    // with the new speed. The open and close counts below follow from that.
    reopenPort(comm, pty.slavePath(), "1200");
    QVERIFY(comm.IsOpen());
    QCOMPARE(opened.size(), 2);
    QCOMPARE(closed.size(), 1); // the first close found the port closed: nothing to say
    QCOMPARE(lineSpeed(pty), speed_t(B1200));
    QVERIFY(comm.WritePort("\x05", 1));
    QCOMPARE(pty.awaitBytes(1, 2s), QByteArray("\x05"));
}

void TestTComm::configureWithBadBaudLeavesPortClosed()
{
    PseudoTerminal pty;
    TComm comm;
    reopenPort(comm, pty.slavePath(), "9600");
    // "96OO" is written with two letters O. The checks below fix the order of steps: the port is
    // closed and the new name stored before the speed is converted, and the failure then keeps
    // both the old speed and the closed state.
    if (!expectError<EConvertError>([&] { reopenPort(comm, "COM7", "96OO"); },
                                    "'96OO' is not a valid integer value"))
        return;
    QVERIFY(!comm.IsOpen());
    QCOMPARE(comm.CommName, QStringLiteral("COM7"));
    QCOMPARE(comm.BaudRate(), 9600);
}

// Sets up a QCoreApplication without a display, which gives the tests the event loop that signals,
// timers and the waiting macros need.
QTEST_GUILESS_MAIN(TestTComm)
#include "tst_tcomm.moc"
