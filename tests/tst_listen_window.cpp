// SPDX-License-Identifier: MIT
// The window's "Listen" on the virtual sensor's tap, while th-sensor-cli polls on its port.
#include "VirtualSensor.h"
#include "comm/BusListener.h"
#include "comm/RunRecord.h"
#include "comm/TrafficLog.h"
#include "platform/serial/TComm.h"
#include "support/ErrorBoxes.h"
#include "support/Fixtures.h"
#include "support/WindowFixture.h"
#include "ui/FindSensorPanel.h"
#include "ui/TrafficWindow.h"
#include "ui/Unit1.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QProcess>
#include <QPushButton>
#include <QRegularExpression>
#include <QtTest>

#include <csignal>
#include <memory>

using namespace thsensor;
using namespace std::chrono_literals;

namespace {

VirtualSensor::Options tapped()
{
    VirtualSensor::Options o;
    o.tap = true;
    o.temperature = 200;
    o.humidity = 500;
    o.temperatureStep = 3; // every reading differs from the one before
    // Paced from this event loop, which the window keeps busy, a reply could pause longer
    // than the master allows: each goes whole.
    o.pacing = false;
    return o;
}

// th-sensor-cli polling on its own, as the bus's master.
class Master
{
public:
    explicit Master(const QString &port)
    {
        m_process.start(QStringLiteral(TH_SENSOR_CLI),
                        {"read", "-p", port, "--watch", "-l", "250", "-f", "json"});
    }
    ~Master()
    {
        if (m_process.state() != QProcess::NotRunning) {
            ::kill(pid_t(m_process.processId()), SIGTERM);
            m_process.waitForFinished(5000);
        }
    }
    // Ends it; the temperatures it read, in tenths.
    QList<int> stop()
    {
        ::kill(pid_t(m_process.processId()), SIGTERM);
        m_process.waitForFinished(5000);
        QList<int> read;
        for (const QByteArray &line : m_process.readAllStandardOutput().split('\n')) {
            if (!line.isEmpty())
                read << qRound(
                    QJsonDocument::fromJson(line).object().value("temperature").toDouble() * 10);
        }
        return read;
    }

private:
    QProcess m_process;
};

} // namespace

class TestListenWindow : public QObject
{
    Q_OBJECT

private slots:
    void init()
    {
        QLocale::setDefault(QLocale::c());
        f.setUp();
    }
    void cleanup() { f.tearDown(); }

    void showsWhatAnotherMasterReads();
    void wrongRateIsSaid();
    void stopEndsIt();
    void lostPortEndsIt();

private:
    void listenOn(const QString &device, const char *baud)
    {
        f.form->ComboBox1->setEditText(device);
        f.form->ComboBox2->setEditText(QString::fromLatin1(baud));
        QTest::mouseClick(f.form->ListenButton, Qt::LeftButton);
        QVERIFY(f.form->ListenButton->isChecked());
        QVERIFY(f.form->listener().isListening());
    }

    WindowFixture f;
};

void TestListenWindow::showsWhatAnotherMasterReads()
{
    VirtualSensor sensor(tapped());
    QVERIFY(sensor.isValid());
    QSignalSpy received(&sensor, &VirtualSensor::frameReceived);
    listenOn(sensor.tapPath(), "9600");
    QCOMPARE(f.form->ListenButton->accessibleName(), QStringLiteral("Listen"));
    QVERIFY(f.form->TxComm->IsOpen());
    for (QWidget *w : QList<QWidget *> {f.form->Button8, f.form->Button10, f.form->Button2,
                                        f.form->FindSensorButton, f.form->FollowSensorButton})
        QVERIFY2(!w->isEnabled(), qPrintable(w->objectName()));
    QVERIFY(f.form->Label1->toolTip().contains("sending nothing"));

    Master master(sensor.devicePath());
    QTRY_COMPARE_WITH_TIMEOUT(f.form->Label1->text(), Success, 5000);
    QVERIFY2(QRegularExpression("^heard: another master's read of address 1 answered in \\d+ ms$")
                 .match(f.form->Label1->accessibleDescription())
                 .hasMatch(),
             qPrintable(f.form->Label1->accessibleDescription()));
    // The readings change with the sensor's.
    const QString first = f.form->Edit5->text();
    QTRY_VERIFY_WITH_TIMEOUT(f.form->Edit5->text() != first, 3000);
    const QString shown = f.form->Edit5->text();
    QCOMPARE(f.form->Edit9->text(), QStringLiteral("50"));
    const QList<int> read = master.stop();
    QVERIFY2(read.contains(qRound(shown.toDouble() * 10)), qPrintable(shown));

    // The sensor heard the master's requests, each once, and nothing from the window.
    QVERIFY(received.size() == read.size() || received.size() == read.size() + 1);
    for (const QList<QVariant> &frame : received)
        QCOMPARE(frame.at(0).toByteArray(), ReadRequest1);
    QCOMPARE(sensor.bytesWrittenToTap(), 0);

    // The traffic view and the chart keep what was heard, as heard.
    int heardRequests = 0;
    for (qsizetype i = 0; i < f.form->traffic().size(); ++i) {
        const TrafficEvent &event = f.form->traffic().at(i);
        if (event.kind == TrafficEvent::Kind::Request) {
            QVERIFY(event.heard);
            QCOMPARE(describeTraffic(event, QLocale::c()).what,
                     QStringLiteral("heard: read request"));
            ++heardRequests;
        }
    }
    QVERIFY(heardRequests >= 2);
    QCOMPARE(f.form->traffic().statistics().sent, heardRequests);
    QCOMPARE(f.form->traffic().statistics().answered, heardRequests);
    QVERIFY(f.form->run().size() >= 2);
    QVERIFY(f.form->run().at(f.form->run().size() - 1).heard);

    // Listen again ends it: the controls come back.
    QTest::mouseClick(f.form->ListenButton, Qt::LeftButton);
    QVERIFY(!f.form->ListenButton->isChecked());
    QVERIFY(!f.form->listener().isListening());
    for (QWidget *w : QList<QWidget *> {f.form->Button8, f.form->Button10, f.form->Button2,
                                        f.form->FindSensorButton})
        QVERIFY2(w->isEnabled(), qPrintable(w->objectName()));
}

// Garbage at the rate set: after 3 s without a frame with a right checksum, the status says so.
void TestListenWindow::wrongRateIsSaid()
{
    VirtualSensor sensor(tapped());
    QVERIFY(sensor.isValid());
    listenOn(sensor.tapPath(), "19200");
    Master master(sensor.devicePath());
    QTRY_COMPARE_WITH_TIMEOUT(f.form->Label1->accessibleDescription(),
                              QStringLiteral("bytes heard, but no frame with a right checksum: "
                                             "the bus may run at another rate"),
                              6000);
    QCOMPARE(f.form->Label1->text(), QStringLiteral("......"));
}

void TestListenWindow::stopEndsIt()
{
    VirtualSensor sensor(tapped());
    QVERIFY(sensor.isValid());
    listenOn(sensor.tapPath(), "9600");
    QTest::mouseClick(f.form->Button1, Qt::LeftButton);
    QVERIFY(!f.form->ListenButton->isChecked());
    QVERIFY(!f.form->listener().isListening());
    QVERIFY(f.form->Button8->isEnabled());
}

// The tap gone, as an adapter pulled out: listening ends as polling would, and the loss is told.
void TestListenWindow::lostPortEndsIt()
{
    auto sensor = std::make_unique<VirtualSensor>(tapped());
    QVERIFY(sensor->isValid());
    listenOn(sensor->tapPath(), "9600");
    sensor.reset();
    QTRY_VERIFY_WITH_TIMEOUT(!f.form->listener().isListening(), 5000);
    QVERIFY(!f.form->ListenButton->isChecked());
    QVERIFY(f.form->Button8->isEnabled());
    QTRY_COMPARE(errorBoxes().size(), 1);
    QVERIFY2(dismissErrorBoxes().first().contains("was lost"), "no word of the loss");
}

QTEST_MAIN(TestListenWindow)
#include "tst_listen_window.moc"
