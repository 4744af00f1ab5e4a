// SPDX-License-Identifier: MIT
// The same poll as th-sensor-test's, written the way Qt's own Modbus client would have it: a
// window with the three controls that change at every poll (status, temperature, humidity) at
// the program's positions, polling address 1 once a second with QModbusRtuSerialClient. The
// benchmark measures its CPU beside the program's.
//
//   th-bench-serialbus --device PATH [--baud N]
//
// Prints "ok" or "fail" for each poll, so that the benchmark can count its successes.
#include "protocol/Sensor.h"

#include <QApplication>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QModbusDataUnit>
#include <QModbusReply>
#include <QModbusRtuSerialClient>
#include <QSerialPort>
#include <QTimer>
#include <QVariant>

#include <cstdio>

namespace {

// Polls two registers of address 1 once a second through Qt's Modbus RTU client and shows them in
// a plain window. The command line gives the port and rate, the client is connected before the
// timer exists, and each timer tick sends one read request. The reply's finished handler then
// decodes the registers, fills the two boxes and prints the result. The widgets, client and timer
// live on main's stack, which the handlers can refer to for as long as the event loop runs.
QString tenths(int value)
{
    // A whole number of degrees or percent is written without its decimal: 230 gives "23", 235
    // gives "23.5".
    return QString::number(value / 10.0, 'f', value % 10 == 0 ? 0 : 1);
}

} // namespace

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    QString device;
    int baud = 9600;
    const QStringList args = QCoreApplication::arguments();
    for (qsizetype i = 1; i + 1 < args.size(); i += 2) {
        if (args[i] == QLatin1String("--device"))
            device = args[i + 1];
        else if (args[i] == QLatin1String("--baud"))
            baud = args[i + 1].toInt();
    }
    // toInt() gives 0 for text that is no number, so the rate check refuses "--baud abc" as well
    // as zero and negative rates.
    if (device.isEmpty() || baud <= 0) {
        std::fputs("usage: th-bench-serialbus --device PATH [--baud N]\n", stderr);
        return 2;
    }

    QWidget window;
    window.setWindowTitle(QStringLiteral("th-bench-serialbus"));
    window.resize(669, 672);
    QGroupBox state(QStringLiteral("Communication State"), &window);
    state.setGeometry(248, 64, 193, 65);
    QLabel status(QStringLiteral("......"), &state);
    status.setGeometry(8, 24, 161, 22);
    QGroupBox monitoring(QStringLiteral("Data monitoring "), &window);
    monitoring.setGeometry(48, 360, 393, 233);
    QLineEdit temperature(&monitoring);
    temperature.setGeometry(144, 104, 57, 22);
    QLineEdit humidity(&monitoring);
    humidity.setGeometry(144, 136, 57, 22);

    QModbusRtuSerialClient client;
    client.setConnectionParameter(QModbusDevice::SerialPortNameParameter, device);
    client.setConnectionParameter(QModbusDevice::SerialBaudRateParameter, baud);
    client.setConnectionParameter(QModbusDevice::SerialDataBitsParameter, QSerialPort::Data8);
    client.setConnectionParameter(QModbusDevice::SerialParityParameter, QSerialPort::NoParity);
    client.setConnectionParameter(QModbusDevice::SerialStopBitsParameter, QSerialPort::OneStop);
    client.setTimeout(500);
    // One request per poll: a retry would put more on the line than the one result printed for it.
    // With the 500 ms timeout, a silent sensor's request is given up before the next tick at 1000
    // ms.
    client.setNumberOfRetries(0);
    if (!client.connectDevice()) {
        std::fprintf(stderr, "th-bench-serialbus: %s\n", qPrintable(client.errorString()));
        return 1;
    }

    QTimer poll;
    // Qt's default coarse timer may stray by 5 percent, which is 50 ms on this interval.
    poll.setTimerType(Qt::PreciseTimer);
    poll.setInterval(1000);
    QObject::connect(&poll, &QTimer::timeout, &window, [&] {
        // Emptied first, so that the label changes on every poll even when the outcome is the same
        // as last time.
        status.setText(QString());
        QModbusReply *reply = client.sendReadRequest(
            QModbusDataUnit(QModbusDataUnit::HoldingRegisters, thsensor::FirstRegister,
                            thsensor::RegisterCount),
            1);
        // A null reply means the request was not sent. No finished signal will follow, so the
        // failure has to be told here.
        if (!reply) {
            status.setText(QStringLiteral("Failure！"));
            std::puts("fail");
            return;
        }
        // The pointer is captured by value because the local variable is gone by the time the
        // reply finishes.
        QObject::connect(reply, &QModbusReply::finished, &window, [&, reply] {
            // The reply belongs to the caller. It is still emitting its signal here, so it may
            // only be deleted later, and doing this before the error check covers both ways out.
            reply->deleteLater();
            if (reply->error() != QModbusDevice::NoError) {
                status.setText(QStringLiteral("Failure！"));
                std::puts("fail");
                std::fflush(stdout);
                return;
            }
            const QModbusDataUnit unit = reply->result();
            status.setText(QStringLiteral("Success!"));
            QLineEdit *const boxes[] = {&temperature, &humidity};
            static_assert(sizeof(boxes) / sizeof(boxes[0]) == thsensor::RegisterCount,
                          "a box for every register read");
            for (std::size_t i = 0; i < thsensor::RegisterCount; ++i) {
                // Registers arrive unsigned. A signed one is reinterpreted as 16-bit two's
                // complement: 65481 becomes -55 and is shown as "-5.5".
                const int v
                    = thsensor::ReadRegisters[i].decoding == thsensor::Decoding::SignedTenths
                    ? qint16(unit.value(int(i)))
                    : unit.value(int(i));
                boxes[i]->setText(v < 0 ? QLatin1Char('-') + tenths(-v) : tenths(v));
            }
            std::puts("ok");
            // Output to a pipe is buffered in blocks, so without the flush a reader would get the
            // results late.
            std::fflush(stdout);
        });
    });
    window.show();
    poll.start();
    return app.exec();
}
