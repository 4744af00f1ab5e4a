// SPDX-License-Identifier: MIT
// A name holding "%1", "%2", "%L1" or "%%" stays as typed in every message that carries it:
// each message is made in one pass, so nothing in a name is taken for a place to fill.
#include "comm/TrafficLog.h"
#include "platform/serial/TComm.h"
#include "support/ErrorBoxes.h"
#include "support/KnownMessages.h"
#include "support/WindowFixture.h"
#include "ui/TrafficWindow.h"
#include "ui/Unit1.h"

#include <QDir>
#include <QFile>
#include <QLabel>
#include <QMessageBox>
#include <QProcess>
#include <QPushButton>
#include <QTemporaryDir>
#include <QtTest>

using namespace thsensor;
using namespace std::chrono_literals;

namespace {

// What a program said on standard error, or nothing when it did not end in time.
QString errorOf(QProcess &process)
{
    // A child that hangs is killed after ten seconds, and the second wait reaps it before its
    // QProcess goes away. The null string returned then fails the caller's check on the message,
    // so a program that never ends shows up as a failed test.
    if (!process.waitForFinished(10000)) {
        process.kill();
        process.waitForFinished();
        return QString();
    }
    return QString::fromUtf8(process.readAllStandardError());
}

} // namespace

class TestTypedNames : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup() { m_window.tearDown(); }

    void inTheWindow_data();
    void inTheWindow();
    void inTheCommandLine_data() { names(); }
    void inTheCommandLine();
    void inTheVirtualSensor_data() { names(); }
    void inTheVirtualSensor();

private:
    static void names();
    // `prefix` + the row's name in the suite's folder.
    QString path(const QString &prefix) const;
    QString linkToThePseudoTerminal() const;
    void configure(const QString &port);

    WindowFixture m_window;
    std::unique_ptr<QTemporaryDir> m_dir;
};

void TestTypedNames::init()
{
    m_window.setUp();
    // The new folder is made before the old one is destroyed, and destroying that one deletes its
    // links and files. Names used by one row are therefore free again in the next.
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
}

void TestTypedNames::names()
{
    QTest::addColumn<QString>("name");
    // Why these names: with chained calls, "%1 at %2 baud" filled with "p%2" becomes "p%2 at %2
    // baud", and filling in 9600 then gives "p9600 at 9600 baud". A single pass leaves "p%2 at
    // 9600 baud".
    for (const char *name : {"p%1", "p%2", "p%L1", "p%%", "p%1%2%3"})
        QTest::newRow(name) << QString::fromLatin1(name);
}

QString TestTypedNames::path(const QString &prefix) const
{
    // QFETCH reads the row now running, so this works only inside a test function whose data came
    // from names(). With the prefix "link-" and the row "p%1" the path ends in "link-p%1".
    QFETCH(QString, name);
    return m_dir->filePath(prefix + name);
}

QString TestTypedNames::linkToThePseudoTerminal() const
{
    const QString link = path(QStringLiteral("link-"));
    // The link gives the pseudo-terminal a name with markers in it, which its real device path
    // lacks. A link that cannot be made yields an empty string, which callers check before going
    // on.
    return QFile::link(m_window.pty->slavePath(), link) ? link : QString();
}

void TestTypedNames::configure(const QString &port)
{
    m_window.form->ComboBox1->setEditText(port);
    m_window.form->ComboBox2->setEditText(QStringLiteral("9600"));
    // The click is handled before mouseClick returns, so callers may look at the port and the
    // tooltip straight away.
    QTest::mouseClick(m_window.form->Button10, Qt::LeftButton);
}

void TestTypedNames::inTheWindow_data()
{
    names();
}

void TestTypedNames::inTheWindow()
{
    TForm1 &form = *m_window.form;
    const QString link = linkToThePseudoTerminal();
    QVERIFY(!link.isEmpty());

    // The status's tooltip and the traffic view's line for the port.
    configure(link);
    QVERIFY(form.TxComm->IsOpen());
    // The expected text is joined with +, so the markers in the name are not interpreted on the
    // test's side either.
    QCOMPARE(form.Label1->toolTip(), link + QStringLiteral(" open at 9600 baud"));
    const TrafficLog &log = form.traffic();
    QVERIFY(log.size() > 0);
    const TrafficEvent &opened = log.at(log.size() - 1);
    QCOMPARE(opened.kind, TrafficEvent::Kind::PortOpened);
    QCOMPARE(describeTraffic(opened).verdict, link + QStringLiteral(" at 9600 baud"));

    // Listening says where it listens.
    QTest::mouseClick(form.ListenButton, Qt::LeftButton);
    QCOMPARE(form.Label1->toolTip(),
             QStringLiteral("listening on ") + link
                 + QStringLiteral(" at 9600 baud, sending nothing"));
    QTest::mouseClick(form.ListenButton, Qt::LeftButton);
    QVERIFY(!form.ListenButton->isChecked());

    // The search says where it looks.
    QTest::mouseClick(form.FindSensorButton, Qt::LeftButton);
    QCOMPARE(form.Label1->toolTip(), QStringLiteral("Searching for the sensor on ") + link);
    QTest::keyClick(&form, Qt::Key_Escape);
    // Both buttons enabled again is the sign that the search has ended. Without this wait the next
    // click on Button10 could meet a disabled button and do nothing.
    QTRY_VERIFY(form.FindSensorButton->isEnabled() && form.Button10->isEnabled());

    // A port lost: its box.
    configure(link);
    QVERIFY(form.TxComm->IsOpen());
    m_window.pty->hangUp();
    QTRY_COMPARE_WITH_TIMEOUT(errorBoxes().size(), 1, 3000);
    QVERIFY2(errorBoxes().first()->text().startsWith(
                 QStringLiteral("Serial port %1 was lost (").arg(link)),
             qPrintable(errorBoxes().first()->text()));
    // The box has to go before the next step, which again expects exactly one.
    dismissErrorBoxes();

    // A port that does not exist: its box and the tooltip.
    const QString absent = path(QStringLiteral("absent-"));
    configure(absent);
    QTRY_COMPARE(errorBoxes().size(), 1);
    QVERIFY2(errorBoxes().first()->informativeText().startsWith(
                 absent + QStringLiteral(" does not exist.")),
             qPrintable(errorBoxes().first()->informativeText()));
    QCOMPARE(form.Label1->toolTip(), absent + QStringLiteral(" closed"));
}

void TestTypedNames::inTheCommandLine()
{
    const QString absent = path(QStringLiteral("absent-"));
    QProcess refused;
    refused.start(QStringLiteral(TH_SENSOR_CLI),
                  {QStringLiteral("read"), QStringLiteral("--port"), absent});
    QVERIFY2(errorOf(refused).startsWith(QStringLiteral("th-sensor-cli: ") + absent
                                         + QStringLiteral(" does not exist.")),
             qPrintable(absent));
    // The exit code means something only once the process has ended, which errorOf() has waited
    // for.
    QCOMPARE(refused.exitCode(), 3);

    // Listening, where.
    const QString link = linkToThePseudoTerminal();
    QVERIFY(!link.isEmpty());
    QProcess listening;
    listening.start(QStringLiteral(TH_SENSOR_CLI),
                    {QStringLiteral("listen"), QStringLiteral("--port"), link});
    // canReadLine() and readLine() follow the current read channel, which is standard output
    // unless changed; the announcement comes on standard error.
    listening.setReadChannel(QProcess::StandardError);
    QVERIFY(QTest::qWaitFor([&] { return listening.canReadLine(); }, 5000));
    QCOMPARE(
        QString::fromUtf8(listening.readLine()),
        QStringLiteral("th-sensor-cli: listening on %1 at 9600 baud, sending nothing\n").arg(link));
    listening.terminate();
    // The listener must be gone before the next program opens the same link.
    QVERIFY(listening.waitForFinished(5000));

    // Lost while a reply is awaited.
    QProcess lost;
    lost.start(QStringLiteral(TH_SENSOR_CLI),
               {QStringLiteral("read"), QStringLiteral("--port"), link, QStringLiteral("--timeout"),
                QStringLiteral("5000")});
    // The eight bytes of the read request prove that the program has opened the port and now
    // awaits a reply, so the hang-up falls within its five-second timeout.
    QCOMPARE(m_window.pty->awaitBytes(8, 5000ms).size(), 8);
    m_window.pty->hangUp();
    const QString said = errorOf(lost);
    QVERIFY2(said.startsWith(QStringLiteral("th-sensor-cli: serial port %1 was lost (").arg(link)),
             qPrintable(said));
    QCOMPARE(lost.exitCode(), 3);
}

void TestTypedNames::inTheVirtualSensor()
{
    // A plain file where its link should go: refused, by its name.
    const QString taken = path(QStringLiteral("taken-"));
    QFile file(taken);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.close();
    QProcess sensor;
    sensor.start(QStringLiteral(TH_SENSOR_SIM), {QStringLiteral("--link"), taken});
    // Had the program accepted the plain file and kept running, errorOf() would return nothing and
    // the check below would fail.
    const QString said = errorOf(sensor);
    QVERIFY2(
        said.contains(QStringLiteral("--link: %1 exists and is not a symbolic link").arg(taken)),
        qPrintable(said));
}

TH_WINDOW_TEST_MAIN(TestTypedNames)
#include "tst_typed_names.moc"
