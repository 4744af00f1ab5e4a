// SPDX-License-Identifier: MIT
// The window on a serial device server's port: the virtual sensor behind ser2net polled,
// configured and reached again at its new rate, and a refusal told in one box while the
// window goes on.
#include "ModbusTcpGateway.h"
#include "VirtualSensor.h"
#include "comm/RequestCycle.h"
#include "comm/TrafficLog.h"
#include "support/ErrorBoxes.h"
#include "support/Fixtures.h"
#include "support/Ser2net.h"
#include "support/WindowFixture.h"
#include "ui/TrafficWindow.h"

#include "platform/serial/TComm.h"
#include "platform/widgets/TComboBox.h"
#include "protocol/Reply.h"

#include <QComboBox>
#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTcpSocket>
#include <QtTest>

using namespace thsensor;
using namespace std::chrono_literals;

namespace {

// Requests the traffic view lists.
int requestsListed(const TrafficLog &log)
{
    // Each comparison adds 0 or 1, so the sum is the number of entries of kind Request; an empty
    // log gives 0.
    int requests = 0;
    for (qsizetype i = 0; i < log.size(); ++i)
        requests += log.at(i).kind == TrafficEvent::Kind::Request;
    return requests;
}

} // namespace

// Qt Test runs the private slots as tests, apart from init, cleanup and the _data slots, which
// fill the rows their namesakes run with; QFETCH reads a row by column name. The tests work the
// window as a user would, by setting field texts and clicking buttons, and then wait for Label1 or
// an error box to tell the outcome.
class TestNetPortWindow : public QObject
{
    Q_OBJECT

private slots:
    // Runs before each data row, not just once per test function, so a port left open or a box
    // left showing by one row has cleanup and a new setUp between it and the next.
    void init() { m_window.setUp(); }
    void cleanup() { m_window.tearDown(); }

    void tooltipNamesWhatOpens_data();
    void tooltipNamesWhatOpens();
    void refusalInOneBoxWhileTheWindowGoesOn();
    void serverHeldByAnotherClientSaysSo_data();
    void serverHeldByAnotherClientSaysSo();
    void nothingSentBeforeTheConnection_data();
    void nothingSentBeforeTheConnection();
    void pollAndConfigureThroughRfc2217();
    void pollAndConfigureThroughAGateway();

private:
    TForm1 &form() { return *m_window.form; }
    // Both fields must hold their texts before the click. It does not wait for the port to open,
    // so a caller that needs an open port must wait for that itself or poll with a long enough
    // limit.
    void configure(const QString &port, const QString &baud)
    {
        form().ComboBox1->setEditText(port);
        form().ComboBox2->setEditText(baud);
        QTest::mouseClick(form().Button10, Qt::LeftButton);
    }
    // Returns true once some result is shown, be it success or failure, so callers must still
    // compare Label1 themselves. False means that nothing was shown within 5 seconds.
    bool pollOnce(const QString &address)
    {
        form().Edit4->setText(address);
        // Cleared before the click, so that text found afterwards belongs to this poll and not to
        // an earlier one.
        form().Label1->clear();
        QTest::mouseClick(form().Button8, Qt::LeftButton);
        const bool ended
            = QTest::qWaitFor([this] { return !form().Label1->text().isEmpty(); }, 5000);
        // Clicked after a timeout too, so that polling does not run on into the caller's next
        // step.
        QTest::mouseClick(form().Button1, Qt::LeftButton);
        return ended;
    }

    WindowFixture m_window;
};

void TestNetPortWindow::tooltipNamesWhatOpens_data()
{
    QTest::addColumn<QString>("port");
    QTest::addColumn<QString>("tooltip");
    QTest::newRow("rfc2217")
        << "rfc2217://gw1:4001"
        << QString::fromUtf8(
               "rfc2217://gw1:4001 → gw1 port 4001, baud rate set by the server's RFC 2217");
    QTest::newRow("raw") << "tcp://[::1]:4001"
                         << QString::fromUtf8("tcp://[::1]:4001 → ::1 port 4001, baud rate set in "
                                              "the server's own configuration; Port BaudRate "
                                              "changes nothing there");
    // No port is typed here, and 502, the standard Modbus TCP port, is expected in its place.
    QTest::newRow("gateway")
        << "modbus-tcp://gw1"
        << QString::fromUtf8("modbus-tcp://gw1 → gw1 port 502, Modbus TCP: the address is the "
                             "gateway's unit id; Port BaudRate changes nothing there");
    // U+202E reverses the direction of the text after it, so the tooltip must spell it out as a
    // visible escape. The typed text holds the character itself, the expected one a backslash
    // followed by u202E.
    QTest::newRow("bidi in host") << QString::fromUtf8("tcp://gw\u202E1:1")
                                  << QString::fromUtf8(
                                         "tcp://gw\\u202E1:1 → gw\\u202E1 is no host name");
}

void TestNetPortWindow::tooltipNamesWhatOpens()
{
    QFETCH(QString, port);
    QFETCH(QString, tooltip);
    form().ComboBox1->setEditText(port);
    // The tooltip may hold more than the expected words, and may hold them HTML-escaped or as they
    // are. The present rows contain no angle bracket, ampersand or double quote, so for them both
    // forms are the same.
    QVERIFY2(form().ComboBox1->toolTip().contains(tooltip.toHtmlEscaped())
                 || form().ComboBox1->toolTip().contains(tooltip),
             qPrintable(form().ComboBox1->toolTip()));
}

void TestNetPortWindow::refusalInOneBoxWhileTheWindowGoesOn()
{
    const quint16 port = freeLocalPort();
    QElapsedTimer took;
    took.start();
    // "Configure" returns at once; the box comes from the event loop.
    configure(QStringLiteral("tcp://127.0.0.1:%1").arg(port), QStringLiteral("9600"));
    // Holds only if the click does not wait for the outcome of the connection attempt.
    QVERIFY2(took.elapsed() < 200, qPrintable(QString::number(took.elapsed())));
    QTRY_COMPARE_WITH_TIMEOUT(errorBoxes().size(), 1, 1000);
    // The wait above counts from its own start; this clock has run since before the click, so the
    // whole path from click to box must take less than a second.
    QVERIFY(took.elapsed() < 1000);
    const QMessageBox *box = errorBoxes().first();
    QCOMPARE(box->text(), TComm::OpenFailed + u'.');
    QCOMPARE(box->informativeText(),
             QStringLiteral("nothing listens on 127.0.0.1 port %1: check the server's port "
                            "settings")
                 .arg(port));
    QVERIFY(!form().TxComm->IsOpen());
    // Runs the event loop a little longer, so that a second box for the same refusal would have
    // time to appear.
    QTest::qWait(300);
    QCOMPARE(errorBoxes().size(), 1);
}

void TestNetPortWindow::serverHeldByAnotherClientSaysSo_data()
{
    QTest::addColumn<bool>("search");
    QTest::newRow("polling") << false;
    QTest::newRow("searching") << true;
}

void TestNetPortWindow::serverHeldByAnotherClientSaysSo()
{
    QFETCH(bool, search);
    VirtualSensor sensor(VirtualSensor::Options {});
    QVERIFY2(sensor.isValid(), qPrintable(sensor.errorString()));
    // Declared after the sensor and so destroyed before it: the server is gone before the device
    // it was given goes away.
    Ser2net server(sensor.devicePath());
    if (!server.isReady())
        QSKIP("ser2net is not installed or did not start");
    QTcpSocket first; // a colleague's session, holding the port
    first.connectToHost(QHostAddress::LocalHost, server.rawPort);
    QVERIFY(first.waitForConnected(3000));
    // Its reading answered: ser2net has given it the line.
    first.write(ReadRequest1);
    // Waits by running the event loop, which the socket needs to take in data. Only the number of
    // bytes is checked, since any full-length answer shows that the first client has the line.
    QVERIFY(QTest::qWaitFor([&] { return first.bytesAvailable() >= Reply253_625.size(); }, 5000));
    // The button is clicked without waiting for the port, so the refusal meets a poll or search
    // already asked for. Even then just one box may come.
    configure(server.raw(), QStringLiteral("9600"));
    QTest::mouseClick(search ? form().FindSensorButton : form().Button8, Qt::LeftButton);
    QTRY_COMPARE_WITH_TIMEOUT(errorBoxes().size(), 1, 3000);
    // Both rows expect the same sentence. Polling shows it alone as the detail under the message,
    // while the search has it within its main text, hence the two checks below.
    const QString said = QStringLiteral("the server at 127.0.0.1 port %1 says: \"Port already in "
                                        "use\" (another client holds its port: close it, or give "
                                        "the server `kickolduser`)")
                             .arg(server.rawPort);
    const QMessageBox *box = errorBoxes().first();
    if (search) // the search tells of its port itself
        QVERIFY2(box->text().contains(said), qPrintable(box->text()));
    else
        QCOMPARE(box->informativeText(), said);
    QVERIFY(!form().TxComm->IsOpen());
    QCOMPARE(form().Label1->toolTip(), server.raw() + QStringLiteral(" closed"));
    // The words were never taken for a reply.
    const TrafficLog &log = form().traffic();
    // A Burst entry is how received bytes are logged, so the server's words must not appear as
    // one, whether judged a reply or not.
    for (qsizetype i = 0; i < log.size(); ++i)
        QVERIFY(log.at(i).kind != TrafficEvent::Kind::Burst);
    QTest::qWait(300);
    QCOMPARE(errorBoxes().size(), 1);
}

void TestNetPortWindow::nothingSentBeforeTheConnection_data()
{
    QTest::addColumn<bool>("search");
    QTest::addColumn<QString>("said"); // how the box begins, N the port
    // N stands for the listener's port, known only when the test runs. It is the only capital N in
    // either text, so replacing that letter touches nothing else.
    QTest::newRow("polling") << false << "127.0.0.1 port N gave no answer within 1600 ms";
    QTest::newRow("searching")
        << true << "Serial port tcp://127.0.0.1:N was lost (no answer within 1600 ms)";
}

void TestNetPortWindow::nothingSentBeforeTheConnection()
{
    QFETCH(bool, search);
    QFETCH(QString, said);
    FullListener listener; // the connection is never made
    QVERIFY(listener.isReady());
    const QString port = QString::number(listener.port());

    // Longer than a poll interval and a reply timeout, so that both would have run out.
    form().TxComm->ConnectTimeout = 1600ms;
    // Comes after ConnectTimeout is set, so that this connection attempt runs under the 1600 ms
    // the expected texts name.
    configure(listener.raw(), QStringLiteral("9600"));
    // Checked with no wait in between: the tooltip must tell of the attempt by the time the click
    // returns.
    QCOMPARE(form().Label1->toolTip(), QStringLiteral("connecting to 127.0.0.1 port ") + port);
    QTest::mouseClick(search ? form().FindSensorButton : form().Button8, Qt::LeftButton);
    QTRY_COMPARE_WITH_TIMEOUT(errorBoxes().size(), 1, 5000);
    const QMessageBox *box = errorBoxes().first();
    const QString text = search ? box->text() : box->informativeText();
    QVERIFY2(text.startsWith(said.replace(u'N', port)), qPrintable(text));
    // Checked in two places: the log must list no request, and the request cycle must not have
    // counted one either.
    QCOMPARE(requestsListed(form().traffic()), 0);
    QCOMPARE(form().cycle().requestsSent(), 0);
    QCOMPARE(form().Label1->text(), QStringLiteral("......")); // nothing failed
    QVERIFY(!form().TxComm->IsOpen());
}

void TestNetPortWindow::pollAndConfigureThroughRfc2217()
{
    // The same readings that Reply253_625 carries, so the log can be compared with that constant
    // byte for byte.
    VirtualSensor::Options o;
    o.temperature = 253;
    o.humidity = 625;
    VirtualSensor sensor(o);
    QVERIFY2(sensor.isValid(), qPrintable(sensor.errorString()));
    Ser2net server(sensor.devicePath());
    if (!server.isReady())
        QSKIP("ser2net is not installed or did not start");

    configure(server.rfc2217(), QStringLiteral("9600"));
    // Label1's tooltip tells the port's state. Waiting for it here means that the poll below
    // starts on an open port.
    QTRY_COMPARE_WITH_TIMEOUT(form().Label1->toolTip(),
                              server.rfc2217() + QStringLiteral(" open at 9600 baud"), 3000);
    QVERIFY(pollOnce(QStringLiteral("1")));
    QCOMPARE(form().Label1->text(), Success);
    // In the region the suite runs in.
    QCOMPARE(form().Edit5->text(), FormatTenths(253));
    QCOMPARE(form().Edit9->text(), FormatTenths(625));
    // The traffic view's log: the port by its name, the request out, the reply in as it came.
    const TrafficLog &log = form().traffic();
    // The three events are separate log entries, so each flag is kept with |= once its entry is
    // found. Their order is not checked.
    bool opened = false, sent = false, answered = false;
    for (qsizetype i = 0; i < log.size(); ++i) {
        const TrafficEvent &e = log.at(i);
        opened |= e.kind == TrafficEvent::Kind::PortOpened && e.device == server.rfc2217();
        sent |= e.kind == TrafficEvent::Kind::Request && e.bytes == ReadRequest1;
        answered |= e.kind == TrafficEvent::Kind::Burst && e.bytes == Reply253_625 && e.isReply();
    }
    QVERIFY(opened);
    QVERIFY(sent);
    QVERIFY(answered);

    // Address 7 at 19200, then the port at 19200: RFC 2217 sets the line, the sensor hears it.
    form().Edit13->setText(QStringLiteral("1"));
    // Edit13 names the address the sensor answers to now, 1, and Edit14 the one it is to take, 7.
    form().Edit14->setText(QStringLiteral("7"));
    form().ComboBox3->setEditText(QStringLiteral("19200"));
    form().Label1->clear();
    QTest::mouseClick(form().Button2, Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(!form().Label1->text().isEmpty(), 5000); // its reply, or none
    // The sensor is asked directly, because Label1 may show either outcome after a change of rate.
    QCOMPARE(sensor.baudRate(), 19200);
    QCOMPARE(sensor.address(), 7);
    // The port is still at 9600 here while the sensor is at 19200; without this step the poll of
    // address 7 would go out at the old rate.
    configure(server.rfc2217(), QStringLiteral("19200"));
    QVERIFY(pollOnce(QStringLiteral("7")));
    QCOMPARE(form().Label1->text(), Success);
    QVERIFY(errorBoxes().isEmpty());
}

void TestNetPortWindow::pollAndConfigureThroughAGateway()
{
    VirtualSensor::Options o;
    o.temperature = 253;
    o.humidity = 625;
    VirtualSensor sensor(o);
    QVERIFY2(sensor.isValid(), qPrintable(sensor.errorString()));
    ModbusTcpGateway gateway(sensor);
    // Port 0 lets the system pick a free one, so port() can be read only after listen has
    // succeeded.
    QVERIFY2(gateway.listen(0), qPrintable(gateway.errorString()));
    const QString port = QStringLiteral("modbus-tcp://127.0.0.1:%1").arg(gateway.port());

    // The opening is not waited for, so the 5 seconds in pollOnce cover the connection as well as
    // the first answer.
    configure(port, QStringLiteral("9600"));
    QVERIFY(pollOnce(QStringLiteral("1")));
    QCOMPARE(form().Label1->text(), Success);
    QCOMPARE(form().Edit5->text(), FormatTenths(253));
    QCOMPARE(form().Edit9->text(), FormatTenths(625));
    // The traffic log judges the serial form, as on a serial line; the view shows the frames
    // as they went and came, the MBAP header apart and no CRC.
    const TrafficLog &log = form().traffic();
    // Both stay empty if no entry matches, and the comparisons below then fail.
    QString sentLine, answerLine;
    for (qsizetype i = 0; i < log.size(); ++i) {
        const TrafficEvent &e = log.at(i);
        if (e.kind == TrafficEvent::Kind::Request && e.bytes == ReadRequest1)
            sentLine = describeTraffic(e).bytes;
        if (e.kind == TrafficEvent::Kind::Burst && e.bytes == Reply253_625 && e.isReply())
            answerLine = describeTraffic(e).bytes;
    }
    // The brackets hold transaction 1, protocol 0 and length 6. The length counts the bytes after
    // it, from the unit id on: 01 03 00 00 00 02.
    QCOMPARE(sentLine, QStringLiteral("[00 01 00 00 00 06] 01 03 00 00 00 02"));
    // The same transaction number as the request, and length 7 for the seven bytes that follow.
    // The readings are 00 FD, which is 253, and 02 71, which is 2 * 256 + 113 = 625.
    QCOMPARE(answerLine, QStringLiteral("[00 01 00 00 00 07] 01 03 04 00 FD 02 71"));

    // The configuration goes as its PDU; the sensor on its pseudo-terminal has moved too.
    form().Edit13->setText(QStringLiteral("1"));
    form().Edit14->setText(QStringLiteral("7"));
    form().ComboBox3->setEditText(QStringLiteral("9600"));
    form().Label1->clear();
    QTest::mouseClick(form().Button2, Qt::LeftButton);
    // Success is required here, unlike in the RFC 2217 test, where the rate changes along with the
    // address and any result is accepted.
    QTRY_COMPARE_WITH_TIMEOUT(form().Label1->text(), Success, 5000);
    QCOMPARE(sensor.address(), 7);
    QVERIFY(pollOnce(QStringLiteral("7")));
    QCOMPARE(form().Label1->text(), Success);

    // A sensor that keeps silent: the gateway says so for it.
    sensor.options().noReply = true;
    // True although the sensor is silent, since the failure shown in Label1 also ends the wait.
    QVERIFY(pollOnce(QStringLiteral("7")));
    QCOMPARE(form().Label1->text(), Failure);
    QVERIFY2(form().Label1->accessibleDescription().contains(
                 QStringLiteral("the gateway got no answer from address 7")),
             qPrintable(form().Label1->accessibleDescription()));
    // Modbus TCP frames carry no CRC, so a failure told here must not speak of one.
    QVERIFY(!form().Label1->accessibleDescription().contains(QStringLiteral("CRC")));

    // Answers later than the next request: each is told as another request's, and none is
    // taken for the request under way.
    sensor.options().noReply = false;
    sensor.options().lateBy = std::chrono::milliseconds(1300);
    form().Label1->clear();
    QTest::mouseClick(form().Button8, Qt::LeftButton);
    // Gives the verdict on the first log entry that has a reason, or an empty string while there
    // is none. It reads the live log at each call, so it can be polled. A reason logged by an
    // earlier step would be found first and fail the pattern below.
    const auto refusal = [&log]() -> QString {
        for (qsizetype i = 0; i < log.size(); ++i)
            if (!log.at(i).reason.isEmpty())
                return describeTraffic(log.at(i)).verdict;
        return {};
    };
    QTRY_VERIFY_WITH_TIMEOUT(!refusal().isEmpty(), 8000);
    // The request under way gets no answer of its own in time.
    QTRY_COMPARE_WITH_TIMEOUT(form().Label1->text(), Failure, 5000);
    // Polling was started by hand here, not through pollOnce, so it has to be stopped by hand too.
    QTest::mouseClick(form().Button1, Qt::LeftButton);
    // The transaction numbers depend on how many requests went out before, so the pattern accepts
    // any two.
    const QRegularExpression told(
        QStringLiteral("not this request's: a reply to transaction \\d+, not to \\d+"));
    QVERIFY2(told.match(refusal()).hasMatch(), qPrintable(refusal()));
    // Silence and late answers are told in Label1 and the traffic log, and neither may open a box.
    QVERIFY(errorBoxes().isEmpty());
}

// The Q_OBJECT class is defined in this source file, so its moc output has to be included after
// it; otherwise the class's meta-object would be undefined at link time.
QTEST_MAIN(TestNetPortWindow)
#include "tst_netport_window.moc"
