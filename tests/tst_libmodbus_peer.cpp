// SPDX-License-Identifier: MIT
// End to end against a sensor no one here wrote: a libmodbus RTU server on one end of a socat
// pseudo-terminal pair, the program's window on the other.
#include "platform/widgets/ErrorBox.h"
#include "platform/serial/TComm.h"
#include "support/KnownMessages.h"
#include "ui/Unit1.h"

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QtTest>

#include <modbus.h>

#include <atomic>
#include <thread>

using namespace thsensor;

// Polls a libmodbus server from the real window and checks what the window shows while the server
// answers and after it stops. The server blocks in a thread of its own, because the test thread
// has to run the window's event loop; the two share an atomic stop flag and an atomic count of
// answers. Socat must have made both terminal links before either side opens its end.
class LibmodbusServer
{
public:
    explicit LibmodbusServer(const QString &device)
        : m_thread([this, path = device.toLocal8Bit()] { serve(path); })
    {
    }
    // Destroying a std::thread that is still joinable ends the program, so the thread is joined
    // here too. After an earlier stop() this has nothing left to do.
    ~LibmodbusServer() { stop(); }

    void stop()
    {
        m_stop = true;
        if (m_thread.joinable())
            m_thread.join();
    }
    int answered() const { return m_answered; }

private:
    void serve(const QByteArray &path)
    {
        modbus_t *ctx = modbus_new_rtu(path.constData(), 9600, 'N', 8, 1);
        modbus_set_slave(ctx, 1);
        modbus_mapping_t *mapping = modbus_mapping_new(0, 0, 2, 0);
        mapping->tab_registers[0] = 253;
        mapping->tab_registers[1] = 625;
        if (modbus_connect(ctx) == 0) {
            // modbus_receive gives up after 100 ms without a request, so the loop soon looks at
            // m_stop again and stop() does not hang in join.
            modbus_set_indication_timeout(ctx, 0, 100'000);
            uint8_t query[MODBUS_RTU_MAX_ADU_LENGTH];
            while (!m_stop) {
                const int rc = modbus_receive(ctx, query);
                if (rc > 0 && modbus_reply(ctx, query, rc, mapping) > 0)
                    ++m_answered;
            }
            modbus_close(ctx);
        }
        modbus_mapping_free(mapping);
        modbus_free(ctx);
    }

    // Both atomics stand before m_thread because members are initialised in declaration order and
    // serve() uses them as soon as the thread starts.
    std::atomic<bool> m_stop {false};
    std::atomic<int> m_answered {0};
    std::thread m_thread;
};

class TestLibmodbusPeer : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { QLocale::setDefault(QLocale::c()); } // readings as compared here
    void windowPollsALibmodbusServer();
};

void TestLibmodbusPeer::windowPollsALibmodbusServer()
{
    QTemporaryDir dir;
    const QString programEnd = dir.filePath("program");
    const QString serverEnd = dir.filePath("server");
    QProcess socat;
    socat.start("socat", {"pty,raw,echo=0,link=" + programEnd, "pty,raw,echo=0,link=" + serverEnd});
    QVERIFY2(socat.waitForStarted(), "socat is missing");
    QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(programEnd) && QFileInfo::exists(serverEnd), 5000);

    auto server = std::make_unique<LibmodbusServer>(serverEnd);
    TForm1 form;
    form.show();
    form.ComboBox1->setEditText(programEnd);
    QTest::mouseClick(form.Button10, Qt::LeftButton);
    QVERIFY(form.TxComm->IsOpen());
    QTest::mouseClick(form.Button8, Qt::LeftButton);

    QTRY_COMPARE_WITH_TIMEOUT(form.Label1->text(), QStringLiteral("Success!"), 3000);
    QCOMPARE(form.Edit5->text(), QStringLiteral("25.3"));
    QCOMPARE(form.Edit9->text(), QStringLiteral("62.5"));
    QVERIFY(server->answered() >= 1);

    // With the server gone the next polls go unanswered: the label changes, but the last
    // temperature, 25.3 from register value 253, stays in its field.
    server->stop();
    QTRY_COMPARE_WITH_TIMEOUT(form.Label1->text(), QStringLiteral("Failure！"), 2500);
    QCOMPARE(form.Edit5->text(), QStringLiteral("25.3"));

    QTest::mouseClick(form.Button3, Qt::LeftButton);
    socat.terminate();
    QVERIFY(socat.waitForFinished(3000));
}

TH_WINDOW_TEST_MAIN(TestLibmodbusPeer)
#include "tst_libmodbus_peer.moc"
