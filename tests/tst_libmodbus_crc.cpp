// SPDX-License-Identifier: MIT
// Our frames against libmodbus, which checks the CRC of every RTU frame it receives and
// drops a frame whose CRC is wrong.
#include "protocol/Frames.h"
#include "protocol/Reply.h"
#include "support/PseudoTerminal.h"

#include <QtTest>

#include <modbus.h>

#include <cerrno>

using namespace thsensor;

using namespace std::chrono_literals;

// Runs a libmodbus RTU server and our frame code against each other over a pseudo-terminal, in a
// single thread. Each test opens the server on the slave side first, writes a request through the
// other side, and then lets modbus_receive pick it up. The bytes wait in the terminal between
// these steps, so no second thread is needed. The good request is answered and the answer judged
// by our own code; the damaged one must be refused.
class TestLibmodbusCrc : public QObject
{
    Q_OBJECT

private slots:
    void libmodbusServerAnswersOurReadRequest_data();
    void libmodbusServerAnswersOurReadRequest();
    void libmodbusServerDropsACorruptedCrc();

private:
    struct Server
    {
        modbus_t *ctx = nullptr;
        modbus_mapping_t *mapping = nullptr;
        // Either member may still be null when startServer gave up halfway, so both are checked.
        // The context is closed before it is freed.
        ~Server()
        {
            if (mapping)
                modbus_mapping_free(mapping);
            if (ctx) {
                modbus_close(ctx);
                modbus_free(ctx);
            }
        }
    };
    static bool startServer(Server &server, const PseudoTerminal &pty, int address);
};

bool TestLibmodbusCrc::startServer(Server &server, const PseudoTerminal &pty, int address)
{
    server.ctx = modbus_new_rtu(pty.slavePath().toLocal8Bit().constData(), 9600, 'N', 8, 1);
    if (!server.ctx || modbus_set_slave(server.ctx, address) != 0
        || modbus_connect(server.ctx) != 0)
        return false;
    // Without this limit modbus_receive would wait forever for a request; with 1 second a lost
    // frame fails the test instead of hanging it.
    modbus_set_indication_timeout(server.ctx, 1, 0);
    server.mapping = modbus_mapping_new(0, 0, 2, 0);
    server.mapping->tab_registers[0] = 253;
    server.mapping->tab_registers[1] = 625;
    return true;
}

void TestLibmodbusCrc::libmodbusServerAnswersOurReadRequest_data()
{
    QTest::addColumn<int>("address");
    QTest::newRow("1") << 1;
    QTest::newRow("2") << 2;
    QTest::newRow("247") << 247;
}

void TestLibmodbusCrc::libmodbusServerAnswersOurReadRequest()
{
    QFETCH(int, address);
    PseudoTerminal pty;
    QVERIFY(pty.isValid());
    Server server;
    QVERIFY2(startServer(server, pty, address), modbus_strerror(errno));

    FrameBuffer frame {};
    BuildReadRequest(QString::number(address), frame);
    pty.write(QByteArray(reinterpret_cast<const char *>(frame.data()), ReadRequestLength));

    uint8_t query[MODBUS_RTU_MAX_ADU_LENGTH];
    const int received = modbus_receive(server.ctx, query);
    QVERIFY2(received == int(ReadRequestLength), modbus_strerror(errno));
    QVERIFY(modbus_reply(server.ctx, query, received, server.mapping) > 0);

    // And libmodbus's answer passes our own reply check.
    const QByteArray reply = pty.read(9, 2s);
    // The 9 bytes are address, function, byte count, two registers of 2 bytes each and the 2 CRC
    // bytes.
    const ReplyVerdict verdict = judgeReadReply(reply, requestBytes(frame, ReadRequestLength));
    QCOMPARE(replyCheckName(verdict.check), "valid");
    QCOMPARE(int(verdict.address), address);
    QCOMPARE(verdict.reading.temperature(), 253);
    QCOMPARE(verdict.reading.humidity(), 625);
}

void TestLibmodbusCrc::libmodbusServerDropsACorruptedCrc()
{
    // Shows the cross-check can fail: the same server refuses a frame one CRC bit off.
    PseudoTerminal pty;
    Server server;
    QVERIFY(startServer(server, pty, 1));
    FrameBuffer frame {};
    BuildReadRequest("1", frame);
    // The request is 8 bytes long, so index 7 is the second CRC byte and the bytes the CRC covers
    // stay intact.
    frame[7] ^= 0x01;
    pty.write(QByteArray(reinterpret_cast<const char *>(frame.data()), ReadRequestLength));

    uint8_t query[MODBUS_RTU_MAX_ADU_LENGTH];
    QCOMPARE(modbus_receive(server.ctx, query), -1);
    QCOMPARE(errno, EMBBADCRC);
}

QTEST_APPLESS_MAIN(TestLibmodbusCrc)
#include "tst_libmodbus_crc.moc"
