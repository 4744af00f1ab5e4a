// SPDX-License-Identifier: MIT
// The locks of serial devices, shared with other programs and other users: the formats other
// programs write, two openers racing for one stale lock, another user planting named pipes
// wherever a lock could be named, what a killed program leaves, a temporary folder whose path
// is too long to name a lock after.
#include "VirtualSensor.h"
#include "platform/serial/PortLock.h"
#include "support/OpenProbe.h"
#include "support/PseudoTerminal.h"
#include "support/SharedProgram.h"

#include <QDir>
#include <QProcess>
#include <QScopeGuard>
#include <QStandardPaths>
#include <QSysInfo>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>
#include <cstdint>
#include <sys/stat.h>
#include <unistd.h>

using namespace thsensor;

namespace {

const QString Failed = QStringLiteral("Error opening serial port");
const QStringList AsNobody = {QStringLiteral("setpriv"), QStringLiteral("--reuid=65534"),
                              QStringLiteral("--regid=65534"), QStringLiteral("--clear-groups")};

// The folder the serial component keeps locks in, here.
QString lockFolder()
{
    const QString lock = portLockFile(QStringLiteral("/dev/ttyTH-none"));
    return lock.isEmpty() ? QString() : QFileInfo(lock).path();
}

// The locks named after paths under `folder`, as Qt names them, in the lock folder.
QStringList locksUnder(const QString &folder)
{
    const QString prefix = lockFileName(folder) + u'_';
    return QDir(lockFolder()).entryList({prefix + u'*'}, QDir::System | QDir::Files | QDir::Hidden);
}

QStringList privateFolders(const QString &temporary)
{
    return QDir(temporary).entryList({QStringLiteral("th-sensor-*")},
                                     QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden);
}

QProcessEnvironment withTemporaryFolder(const QString &folder)
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("TMPDIR"), folder);
    return env;
}

// A temporary folder of the test's own, as /tmp is: anyone may write to it and see into it.
class SharedTemporaryFolder
{
public:
    SharedTemporaryFolder()
    {
        m_ok = m_dir.isValid() && ::chmod(QFile::encodeName(m_dir.path()).constData(), 01777) == 0;
    }
    ~SharedTemporaryFolder()
    {
        // What another user planted under its names.
        for (const QString &name : locksUnder(m_dir.path()))
            QFile::remove(QDir(lockFolder()).filePath(name));
    }
    bool isValid() const { return m_ok; }
    QString path() const { return m_dir.path(); }

private:
    QTemporaryDir m_dir;
    bool m_ok = false;
};

struct CliRun
{
    int exitCode = -1;
    qint64 ms = -1;
    QString err;
};

// th-sensor-cli run to its end, the event loop turning meanwhile so that a sensor of this
// process answers.
CliRun runCli(const QStringList &arguments, const QProcessEnvironment &environment)
{
    QProcess cli;
    cli.setProcessEnvironment(environment);
    QSignalSpy finished(&cli, &QProcess::finished);
    QElapsedTimer clock;
    clock.start();
    cli.start(QStringLiteral(TH_SENSOR_CLI), arguments);
    if (!finished.wait(10000)) {
        cli.kill();
        cli.waitForFinished();
        return {};
    }
    return {cli.exitStatus() == QProcess::NormalExit ? cli.exitCode() : -1, clock.elapsed(),
            QString::fromUtf8(cli.readAllStandardError())};
}

VirtualSensor::Options wholeReplies()
{
    VirtualSensor::Options o;
    o.pacing = false; // a reply this process's event loop may hold up goes whole
    return o;
}

bool rootWithSetpriv()
{
    return ::geteuid() == 0 && !QStandardPaths::findExecutable(QStringLiteral("setpriv")).isEmpty();
}

// The PID of a lock that has ended: this host runs no such process.
constexpr qint64 EndedPid = 999999;

QByteArray binaryPid(qint64 pid)
{
    const std::int32_t value = std::int32_t(pid);
    return QByteArray(reinterpret_cast<const char *>(&value), sizeof value);
}

} // namespace

class TestPortLocks : public QObject
{
    Q_OBJECT

private slots:
    void formats_data();
    void formats();
    void racingForOneStaleLock_data();
    void racingForOneStaleLock();
    void releaseLeavesAnotherLock();
    void plantedPipesNeverHoldAnOpen();
    void leftoversOfAKilledProgram();
    void temporaryFolder_data();
    void temporaryFolder();
};

void TestPortLocks::formats_data()
{
    QTest::addColumn<QString>("content"); // {pid}: a live process's, {host}: this host
    QTest::addColumn<bool>("binary"); // {pid} or EndedPid as four bytes instead
    QTest::addColumn<QString>("told"); // empty: it opened; %1 device, %2 lock file, %3 PID,
                                       // %4 the lock's owner

    const QString inUse = "%1 is in use by process %3 (sleep). Close that program, or choose "
                          "another port.";
    const QString otherHost = "%1 is locked by process %3 of another host, far-away, by the "
                              "lock file %2: whether that process still runs cannot be told "
                              "from here. Close that program there, or remove the file once it "
                              "has ended.";
    const QString ended = QString::number(EndedPid);
    QTest::newRow("ASCII, ended") << "    999999\n" << false << QString();
    QTest::newRow("ASCII, live") << "{pid10}\n" << false << inUse;
    QTest::newRow("ASCII with a program's name, live") << "{pid10} minicom root\n"
                                                       << false << inUse;
    QTest::newRow("binary, ended") << ended << true << QString();
    QTest::newRow("binary, live") << "{pid}" << true << inUse;
    // Its bytes "  1\0" read as text would name process 1, which always runs.
    QTest::newRow("binary that looks like text, ended") << "3219488" << true << QString();
    QTest::newRow("four letters, no PID")
        << "abc\n"
        << false
        << "%1 is locked by a stale lock file, %2, which the user %4 left: it names no "
           "process. An administrator can remove it.";
    QTest::newRow("Qt's, ended") << ended + "\nminicom\n{host}\n" << false << QString();
    QTest::newRow("Qt's, live") << "{pid}\nsleep\n{host}\n" << false << inUse;
    QTest::newRow("Qt's, another host's, its PID not running here") << ended
            + "\nminicom\nfar-away\n" << false << QString(otherHost).replace("%3", ended);
    QTest::newRow("Qt's, another host's, its PID running here") << "{pid}\nsleep\nfar-away\n"
                                                                << false << otherHost;
}

// Stale locks are removed and the port opens; live ones name their holder; another host's are
// left as they are.
void TestPortLocks::formats()
{
    QFETCH(QString, content);
    QFETCH(bool, binary);
    QFETCH(QString, told);
    if (processRunning(EndedPid)
        || (binary && content != u"{pid}" && processRunning(content.toLongLong())))
        QSKIP("a process runs with the PID the test takes for one that has ended");
    PseudoTerminal pty;
    const QString lock = portLockFile(pty.slavePath());
    if (lock.isEmpty() || lock.startsWith(QLatin1String("/tmp/")))
        QSKIP("Qt keeps no lock files here, or keeps them in /tmp");
    QProcess holder;
    holder.start(QStringLiteral("sleep"), {QStringLiteral("60")});
    QVERIFY(holder.waitForStarted());
    const auto cleanUp = qScopeGuard([&] {
        holder.kill();
        holder.waitForFinished();
        QFile::remove(lock);
    });
    const qint64 pid = holder.processId();
    QTRY_VERIFY(QFile::exists(QStringLiteral("/proc/%1/comm").arg(pid)));
    const QByteArray bytes = binary ? binaryPid(content == u"{pid}" ? pid : content.toLongLong())
                                    : QString(content)
                                          .replace("{pid10}", QStringLiteral("%1").arg(pid, 10))
                                          .replace("{pid}", QString::number(pid))
                                          .replace("{host}", QSysInfo::machineHostName())
                                          .toUtf8();
    QFile planted(lock);
    QVERIFY(planted.open(QIODevice::WriteOnly | QIODevice::NewOnly));
    planted.write(bytes);
    planted.close();

    const Told said = openInChild(QStringLiteral(TH_OPEN_PROBE), {pty.slavePath()});
    QVERIFY2(said.ms >= 0 && said.ms < 1000, qPrintable(QString::number(said.ms)));
    if (told.isEmpty()) {
        QCOMPARE(said.message, QString());
        QVERIFY(!QFile::exists(lock)); // the stale one removed, the probe's own released
        return;
    }
    QCOMPARE(said.message, Failed);
    QCOMPARE(said.detail,
             QString(told)
                 .replace("%1", pty.slavePath())
                 .replace("%2", lock)
                 .replace("%3", QString::number(pid))
                 .replace("%4", QFileInfo(lock).owner()));
    QVERIFY(planted.open(QIODevice::ReadOnly));
    QCOMPARE(planted.readAll(), bytes); // left as it was
}

void TestPortLocks::racingForOneStaleLock_data()
{
    // Each opener pauses that long twice: after judging the lock stale, and again once it
    // judged it anew under the lock that guards its removal.
    QTest::addColumn<int>("firstPauseMs");
    QTest::addColumn<int>("secondPauseMs");
    QTest::addColumn<bool>("refusedNamesOpener"); // else it may find the stale lock still there
    QTest::newRow("the second removes it after the first took the device") << 200 << 800 << true;
    QTest::newRow("the first removes it after the second took the device") << 800 << 200 << true;
    QTest::newRow("both remove it at once") << 200 << 200 << false;
}

// Two programs find one stale lock and remove it at the same moment: one of them holds the
// device, the other is told who does, and neither removes the other's lock.
void TestPortLocks::racingForOneStaleLock()
{
    QFETCH(int, firstPauseMs);
    QFETCH(int, secondPauseMs);
    QFETCH(bool, refusedNamesOpener);
    if (processRunning(EndedPid))
        QSKIP("a process runs with the PID the test takes for one that has ended");
    PseudoTerminal pty;
    const QString lock = portLockFile(pty.slavePath());
    if (lock.isEmpty())
        QSKIP("no lock folder here");
    const auto cleanUp = qScopeGuard([&] { QFile::remove(lock); });
    QFile planted(lock);
    QVERIFY(planted.open(QIODevice::WriteOnly | QIODevice::NewOnly));
    planted.write("    999999\n");
    planted.close();

    QProcess openers[2];
    qint64 pids[2] = {};
    const int pauses[2] = {firstPauseMs, secondPauseMs};
    for (int i = 0; i < 2; ++i) {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("TH_SENSOR_STALE_LOCK_PAUSE_MS"), QString::number(pauses[i]));
        openers[i].setProcessEnvironment(env);
        openers[i].start(QStringLiteral(TH_OPEN_PROBE),
                         {QStringLiteral("--hold"), QStringLiteral("2000"), pty.slavePath()});
        QVERIFY(openers[i].waitForStarted());
        pids[i] = openers[i].processId();
    }
    Told told[2];
    for (int i = 0; i < 2; ++i) {
        QVERIFY(openers[i].waitForFinished(15000));
        told[i] = toldBy(openers[i]);
    }
    const int opened = int(told[0].message.isEmpty()) + int(told[1].message.isEmpty());
    QCOMPARE(opened, 1);
    const int refused = told[0].message.isEmpty() ? 1 : 0;
    QCOMPARE(told[refused].message, Failed);
    if (refusedNamesOpener)
        QCOMPARE(told[refused].detail,
                 QStringLiteral("%1 is in use by process %2 (th-open-probe). Close that program, "
                                "or choose another port.")
                     .arg(pty.slavePath())
                     .arg(pids[1 - refused]));
    // The opener's release took its own lock, and the stale one is gone.
    QVERIFY(!QFile::exists(lock));
}

// A lock removed meanwhile by a program that took the name: releasing ours leaves theirs.
void TestPortLocks::releaseLeavesAnotherLock()
{
    PseudoTerminal pty;
    PortLock ours;
    if (ours.take(pty.slavePath()) != PortLock::Outcome::Taken)
        QSKIP("no lock folder here");
    const QString lock = ours.path();
    const auto cleanUp = qScopeGuard([&] { QFile::remove(lock); });
    QVERIFY(QFile::remove(lock));
    QFile theirs(lock);
    QVERIFY(theirs.open(QIODevice::WriteOnly | QIODevice::NewOnly));
    theirs.write("      4242\n");
    theirs.close();
    ours.release();
    QVERIFY(theirs.open(QIODevice::ReadOnly));
    QCOMPARE(theirs.readAll(), QByteArray("      4242\n"));
}

// Another user watches the temporary folder and the lock folder and plants a named pipe
// under every lock name it can see or make out, while th-sensor-cli opens a port 30 times.
void TestPortLocks::plantedPipesNeverHoldAnOpen()
{
    if (!rootWithSetpriv())
        QSKIP("needs root and setpriv to plant as another user");
    if (lockFolder().isEmpty())
        QSKIP("no lock folder here");
    SharedTemporaryFolder temporary;
    QVERIFY(temporary.isValid());
    const SharedProgram planterProgram(QStringLiteral(TH_LOCK_PLANTER));
    QVERIFY(planterProgram.isValid());
    VirtualSensor sensor(wholeReplies());
    QVERIFY2(sensor.isValid(), qPrintable(sensor.errorString()));

    QProcess planter;
    planter.start(AsNobody.first(),
                  AsNobody.mid(1) << planterProgram.path() << temporary.path() << lockFolder());
    const auto stopPlanter = qScopeGuard([&] {
        planter.kill();
        planter.waitForFinished();
    });
    QTRY_VERIFY_WITH_TIMEOUT(planter.canReadLine(), 5000);
    QCOMPARE(planter.readLine(), QByteArray("ready\n"));

    const QProcessEnvironment env = withTemporaryFolder(temporary.path());
    for (int i = 0; i < 30; ++i) {
        const CliRun run
            = runCli({QStringLiteral("read"), QStringLiteral("--port"), sensor.devicePath()}, env);
        QVERIFY2(run.exitCode == 0, qPrintable(QStringLiteral("run %1: %2").arg(i).arg(run.err)));
        QVERIFY2(run.ms >= 0 && run.ms < 1000,
                 qPrintable(QStringLiteral("run %1: %2 ms").arg(i).arg(run.ms)));
    }
    ::kill(pid_t(planter.processId()), SIGTERM);
    QVERIFY(planter.waitForFinished(5000));
    const QByteArray said = planter.readAllStandardOutput().trimmed();
    QVERIFY2(said.startsWith("planted: "), said.constData());
    // At least the name a fixed link would give Qt's lock, every run.
    QVERIFY2(said.mid(9).toInt() >= 30, said.constData());
    QCOMPARE(privateFolders(temporary.path()), QStringList());
}

// SIGKILL leaves a private folder, Qt's lock by its link's name and the device's lock: the
// next start removes them, whichever port it opens, and never those of a program still
// running.
void TestPortLocks::leftoversOfAKilledProgram()
{
    if (lockFolder().isEmpty())
        QSKIP("no lock folder here");
    QTemporaryDir temporary;
    QVERIFY(temporary.isValid());
    const auto cleanUp = qScopeGuard([&] {
        for (const QString &name : locksUnder(temporary.path()))
            QFile::remove(QDir(lockFolder()).filePath(name));
    });
    VirtualSensor killed(wholeReplies());
    VirtualSensor other(wholeReplies());
    QVERIFY(killed.isValid() && other.isValid());
    const QProcessEnvironment env = withTemporaryFolder(temporary.path());

    QProcess watch;
    watch.setProcessEnvironment(env);
    watch.start(QStringLiteral(TH_SENSOR_CLI),
                {QStringLiteral("read"), QStringLiteral("--port"), killed.devicePath(),
                 QStringLiteral("--watch")});
    QTRY_VERIFY_WITH_TIMEOUT(watch.canReadLine(), 5000);
    const QStringList folders = privateFolders(temporary.path());
    const QStringList qtLocks = locksUnder(temporary.path());
    const QString deviceLock = portLockFile(killed.devicePath());
    QCOMPARE(folders.size(), 1);
    QCOMPARE(qtLocks.size(), 1);
    QVERIFY(QFile::exists(deviceLock));

    // Another start, while it runs, leaves its folder and its locks alone.
    QCOMPARE(runCli({QStringLiteral("read"), QStringLiteral("--port"), other.devicePath()}, env)
                 .exitCode,
             0);
    QCOMPARE(privateFolders(temporary.path()), folders);
    QCOMPARE(locksUnder(temporary.path()), qtLocks);
    QVERIFY(QFile::exists(deviceLock));

    watch.kill();
    QVERIFY(watch.waitForFinished(5000));
    QCOMPARE(privateFolders(temporary.path()), folders);
    QCOMPARE(locksUnder(temporary.path()), qtLocks);
    QVERIFY(QFile::exists(deviceLock));

    // The next start, whichever port it opens.
    const CliRun next
        = runCli({QStringLiteral("read"), QStringLiteral("--port"), other.devicePath()}, env);
    QVERIFY2(next.exitCode == 0, qPrintable(next.err));
    QCOMPARE(privateFolders(temporary.path()), QStringList());
    QCOMPARE(locksUnder(temporary.path()), QStringList());
    QVERIFY(!QFile::exists(deviceLock));
    QCOMPARE(runCli({QStringLiteral("read"), QStringLiteral("--port"), killed.devicePath()}, env)
                 .exitCode,
             0);
}

void TestPortLocks::temporaryFolder_data()
{
    QTest::addColumn<int>("length"); // of TMPDIR; 0: a folder that is not there
    QTest::addColumn<bool>("readOnlyTmp"); // /tmp read-only for the opener
    QTest::addColumn<QString>("told"); // empty: it opened

    QTest::newRow("252 characters") << 252 << false << QString();
    QTest::newRow("not there") << 0 << false << QString();
    QTest::newRow("252 characters, /tmp read-only")
        << 252 << true
        << "%1 could not be opened: the program could make no folder of its own in /tmp to open "
           "it from ("
            + qt_error_string(EROFS)
            + "). Set TMPDIR to a folder you may write to, with a short path.";
}

// A temporary folder too long to name a lock after, or not there: /tmp serves instead, or
// the person is told why nothing could.
void TestPortLocks::temporaryFolder()
{
    QFETCH(int, length);
    QFETCH(bool, readOnlyTmp);
    QFETCH(QString, told);
    QTemporaryDir base;
    QVERIFY(base.isValid());
    QString folder = base.path();
    if (length == 0) {
        folder += QStringLiteral("/not-there");
    } else {
        // In parts, each a name the file system takes.
        while (folder.size() < length)
            folder += u'/' + QString(std::min<qsizetype>(length - folder.size() - 1, 200), u'd');
        QCOMPARE(folder.size(), length);
        QVERIFY(QDir().mkpath(folder));
    }
    if (readOnlyTmp
        && (::geteuid() != 0
            || QStandardPaths::findExecutable(QStringLiteral("unshare")).isEmpty()))
        QSKIP("needs root and unshare to make /tmp read-only for the opener alone");
    PseudoTerminal pty;
    const QString lock = portLockFile(pty.slavePath());
    if (lock.isEmpty() || lock.startsWith(QLatin1String("/tmp/")))
        QSKIP("Qt keeps no lock files here, or keeps them in /tmp");

    QStringList command = {QStringLiteral(TH_OPEN_PROBE), pty.slavePath()};
    if (readOnlyTmp)
        command = QStringList {QStringLiteral("unshare"), QStringLiteral("-m"),
                               QStringLiteral("/bin/sh"), QStringLiteral("-c"),
                               QStringLiteral("mount --bind /tmp /tmp && mount -o remount,bind,ro "
                                              "/tmp && exec \"$0\" \"$@\"")}
            + command;
    const Told said = openInChild(command.first(), command.mid(1), withTemporaryFolder(folder));
    if (readOnlyTmp && said.ms < 0)
        QSKIP("/tmp cannot be made read-only here");
    QVERIFY2(said.ms >= 0 && said.ms < 1000, qPrintable(said.message));
    QCOMPARE(said.message, told.isEmpty() ? QString() : Failed);
    QCOMPARE(said.detail, QString(told).replace("%1", pty.slavePath()));
    QVERIFY(!QFile::exists(lock));
    QCOMPARE(privateFolders(folder), QStringList());
}

QTEST_GUILESS_MAIN(TestPortLocks)
#include "tst_port_locks.moc"
