// SPDX-License-Identifier: MIT
// What the two programs answer on the command line, run as a person runs them, with no
// display to open a window on.
#include "support/Fixtures.h"

#include <QTemporaryDir>
#include <QtTest>

#include <csignal>
#include <fcntl.h>
#include <unistd.h>

namespace {

struct Run
{
    int status = -1;
    QString out;
    QString err;
};

Run run(const QString &program, const QStringList &arguments)
{
    QProcess process;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (const char *name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"})
        env.remove(QString::fromLatin1(name));
    process.setProcessEnvironment(env);
    process.start(program, arguments);
    Run r;
    if (!process.waitForFinished(20000) || process.exitStatus() != QProcess::NormalExit) {
        process.kill();
        process.waitForFinished();
        return r;
    }
    r.status = process.exitCode();
    r.out = QString::fromUtf8(process.readAllStandardOutput());
    r.err = QString::fromUtf8(process.readAllStandardError());
    return r;
}

const QString window = QStringLiteral(TH_SENSOR_TEST);
const QString sensor = QStringLiteral(TH_SENSOR_SIM);
const QString noDisplay = QStringLiteral("no display to open the window on");

} // namespace

class TestCommandLine : public QObject
{
    Q_OBJECT

private slots:
    void answers_data();
    void answers();
    void otherArgumentsOpenTheWindow();
    void signalJustAfterStart_data();
    void signalJustAfterStart();
    void closedOutputIsNoReasonToDie_data();
    void closedOutputIsNoReasonToDie();
};

void TestCommandLine::answers_data()
{
    QTest::addColumn<QString>("program");
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("out"); // a regular expression stdout matches in full
    QTest::addColumn<QString>("errHas"); // what stderr holds; empty: stderr is empty

    const QString help = QStringLiteral("Usage: \\S*th-sensor-test \\[options\\]\\n(.*\\n)*"
                                        "  -h, --help .*\\n  --version .*\\n");
    const QString version = QStringLiteral("th-sensor-test " TH_VERSION "\\n");
    QTest::newRow("--help") << window << QStringList {"--help"} << 0 << help << QString();
    QTest::newRow("-h") << window << QStringList {"-h"} << 0 << help << QString();
    QTest::newRow("--version") << window << QStringList {"--version"} << 0 << version << QString();
    QTest::newRow("--version after Qt's options")
        << window << QStringList {"-platform", "xcb", "-reverse", "--version"} << 0 << version
        << QString();
    // Anything else is left to Qt, as without arguments: here, there is no display.
    QTest::newRow("no argument") << window << QStringList() << 1 << QString() << noDisplay;
    QTest::newRow("an argument of no meaning")
        << window << QStringList {"--frobnicate"} << 1 << QString() << noDisplay;
    QTest::newRow("Qt's -reverse is no -v")
        << window << QStringList {"-reverse"} << 1 << QString() << noDisplay;
    QTest::newRow("--help after --")
        << window << QStringList {"--", "--help"} << 1 << QString() << noDisplay;

    QTest::newRow("sensor --version")
        << sensor << QStringList {"--version"} << 0
        << QStringLiteral("th-sensor-sim " TH_VERSION "\\n") << QString();
    QTest::newRow("sensor --help")
        << sensor << QStringList {"--help"} << 0
        << QStringLiteral("Usage: (.*\\n)*  -v, --version .*\\n(.*\\n)*") << QString();
}

void TestCommandLine::answers()
{
    QFETCH(QString, program);
    QFETCH(QStringList, arguments);
    QFETCH(int, status);
    QFETCH(QString, out);
    QFETCH(QString, errHas);

    const Run r = run(program, arguments);
    QCOMPARE(r.status, status);
    const QRegularExpression expected(QRegularExpression::anchoredPattern(out));
    QVERIFY2(expected.match(r.out).hasMatch(), qPrintable(r.out));
    if (errHas.isEmpty())
        QCOMPARE(r.err, QString());
    else
        QVERIFY2(r.err.contains(errHas), qPrintable(r.err));
}

// With a display, an argument that is not ours opens the window as no argument does.
void TestCommandLine::otherArgumentsOpenTheWindow()
{
#ifdef Q_OS_LINUX
    QProcess process;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    process.setProcessEnvironment(env);
    process.start(window, {QStringLiteral("--frobnicate")});
    QVERIFY(process.waitForStarted());
    // It catches SIGTERM from the start; the window is built some time after.
    QTRY_VERIFY_WITH_TIMEOUT(catchesSignal(process.processId(), SIGTERM), 20000);
    QCOMPARE(process.state(), QProcess::Running);
    process.terminate();
    QVERIFY(process.waitForFinished(20000));
    QCOMPARE(process.exitStatus(), QProcess::NormalExit);
    QCOMPARE(process.exitCode(), 0);
#else
    QSKIP("reads /proc");
#endif
}

void TestCommandLine::signalJustAfterStart_data()
{
    QTest::addColumn<QString>("program");
    QTest::addColumn<int>("delayMs"); // after its main has taken SIGTERM
    for (const QString &name : {QStringLiteral("window"), QStringLiteral("sensor")}) {
        for (const int ms : {0, 5, 20, 100})
            QTest::addRow("%s: SIGTERM %d ms after main took it", qPrintable(name), ms)
                << name << ms;
    }
}

// Never killed by the signal, whenever it comes: status 0, no window, link or lock left.
void TestCommandLine::signalJustAfterStart()
{
#ifdef Q_OS_LINUX
    QFETCH(QString, program);
    QFETCH(int, delayMs);
    QTemporaryDir folder;
    QVERIFY(folder.isValid());
    const QString link = folder.filePath(QStringLiteral("sensor"));
    QProcess process;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    process.setProcessEnvironment(env);
    if (program == u"window")
        process.start(window, {});
    else
        process.start(sensor, {QStringLiteral("--link"), link});
    QVERIFY(process.waitForStarted());
    // Counted from the moment main has taken SIGTERM: until the dynamic loader has mapped Qt's
    // libraries and reached main (13 to 18 ms here for any Qt Widgets program, more under
    // load), the signal's default action holds, whatever the program does.
    QElapsedTimer clock;
    clock.start();
    while (!catchesSignal(process.processId(), SIGTERM) && clock.elapsed() < 20000) { }
    if (delayMs > 0)
        QTest::qWait(delayMs);
    ::kill(pid_t(process.processId()), SIGTERM);
    QVERIFY(process.waitForFinished(20000));
    QCOMPARE(process.exitStatus(), QProcess::NormalExit);
    QCOMPARE(process.exitCode(), 0);
    QVERIFY(!QFileInfo(link).isSymLink());
#else
    QSKIP("reads /proc");
#endif
}

void TestCommandLine::closedOutputIsNoReasonToDie_data()
{
    QTest::addColumn<QString>("program");
    QTest::newRow("th-sensor-test 2>&1 | true") << window;
    QTest::newRow("th-sensor-sim 2>&1 | true") << sensor;
}

// Standard output and error a pipe whose reader has gone: every warning fails with EPIPE,
// and the program goes on until it is asked to end.
void TestCommandLine::closedOutputIsNoReasonToDie()
{
#ifdef Q_OS_LINUX
    QFETCH(QString, program);
    int pipeFds[2];
    QVERIFY(::pipe2(pipeFds, O_CLOEXEC) == 0);
    ::close(pipeFds[0]);
    const int writeEnd = pipeFds[1];
    const auto closePipe = qScopeGuard([writeEnd] { ::close(writeEnd); });
    QProcess process;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    env.insert(QStringLiteral("QT_LOGGING_RULES"), QStringLiteral("*.debug=true")); // chatty
    process.setProcessEnvironment(env);
    process.setChildProcessModifier([writeEnd] {
        ::dup2(writeEnd, 1);
        ::dup2(writeEnd, 2);
    });
    process.start(program, {});
    QVERIFY(process.waitForStarted());
    QTRY_VERIFY_WITH_TIMEOUT(catchesSignal(process.processId(), SIGTERM), 20000);
    // Long enough for its start-up, its lines and Qt's.
    QVERIFY(!process.waitForFinished(1000));
    process.terminate();
    QVERIFY(process.waitForFinished(20000));
    QCOMPARE(process.exitStatus(), QProcess::NormalExit);
    QCOMPARE(process.exitCode(), 0);
#else
    QSKIP("pipes and /proc");
#endif
}

QTEST_GUILESS_MAIN(TestCommandLine)
#include "tst_command_line.moc"
