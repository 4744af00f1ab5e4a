// SPDX-License-Identifier: MIT
#include "ModbusTcpGateway.h"

#include "VirtualSensor.h"
#include "protocol/Frames.h"
#include "protocol/FunctionCodes.h"
#include "protocol/ModbusTcp.h"

#include <QPointer>
#include <QTimer>
#include <QtNetwork/QHostAddress>
#include <QtNetwork/QTcpServer>
#include <QtNetwork/QTcpSocket>

namespace thsensor {

namespace {

// Accepts Modbus TCP connections on the loopback address and turns their requests into serial
// frames for the virtual sensor. Received bytes gather per socket in m_received; readFrom cuts
// whole frames off the front, asks the sensor's gatewayReply for the answer and how long it takes,
// and writes the answer when a timer fires. Exceptions for units that give no answer are built
// here. The sensor is held by reference and must outlive the gateway.
constexpr std::uint8_t LastBusAddress = 247;

// No peer may make the gateway hold more than a few frames of its bytes.
constexpr qsizetype MaxReceived = 16 * (MbapHeaderLength + MaxPduLength);

} // namespace

ModbusTcpGateway::ModbusTcpGateway(VirtualSensor &sensor, QObject *parent)
    : QObject(parent)
    , m_sensor(sensor)
    , m_server(new QTcpServer(this))
{
    connect(m_server, &QTcpServer::newConnection, this, &ModbusTcpGateway::accept);
}

bool ModbusTcpGateway::listen(std::uint16_t port)
{
    return m_server->listen(QHostAddress::LocalHost, port);
}

std::uint16_t ModbusTcpGateway::port() const
{
    return m_server->serverPort();
}

QString ModbusTcpGateway::errorString() const
{
    return m_server->errorString();
}

void ModbusTcpGateway::accept()
{
    while (QTcpSocket *socket = m_server->nextPendingConnection()) {
        m_received.insert(socket, QByteArray());
        connect(socket, &QTcpSocket::readyRead, this, [this, socket] { readFrom(socket); });
        // Runs inside the socket's own signal, so the socket is deleted later from the event loop,
        // while its buffer goes at once.
        connect(socket, &QTcpSocket::disconnected, this, [this, socket] {
            m_received.remove(socket);
            socket->deleteLater();
        });
    }
}

void ModbusTcpGateway::readFrom(QTcpSocket *socket)
{
    QByteArray &received = m_received[socket];
    received.append(socket->readAll());
    while (received.size() >= MbapHeaderLength - 1) {
        // Any transaction is a request's own: it is only echoed back.
        const auto transaction
            = std::uint16_t((std::uint8_t(received[0]) << 8) | std::uint8_t(received[1]));
        const MbapFrame frame = takeMbapFrame(received, transaction);
        if (frame.check == MbapCheck::Incomplete)
            break;
        if (frame.check != MbapCheck::Whole) {
            // Cleared first: the disconnection may forget the socket's buffer at once.
            received.clear();
            socket->disconnectFromHost();
            return;
        }
        // Removed before the branches below: a broadcast skips the rest of the loop, and a frame
        // left in place would be taken again without end.
        received.remove(0, frame.size);
        const std::uint8_t function = frame.pdu.isEmpty() ? 0 : std::uint8_t(frame.pdu[0]);
        std::chrono::milliseconds delay {0};
        QByteArray reply;
        if (frame.unit == 0) // a broadcast: nobody answers it
            continue;
        if (frame.unit > LastBusAddress) {
            reply = buildExceptionReply(frame.unit, function, GatewayPathUnavailable);
        } else if (const std::optional<QByteArray> answer
                   = m_sensor.gatewayReply(frame.serial(), delay)) {
            reply = *answer;
        } else {
            reply = buildExceptionReply(frame.unit, function, GatewayTargetFailed);
            // Replaces the turnaround that gatewayReply puts in delay even when nobody answers.
            delay = NoAnswerAfter;
        }
        // Each reply has its own timer, so replies may overtake each other: with the default 5 ms
        // turnaround, a request for unit 250 can be answered before an earlier one for unit 1. The
        // transaction tells the peer which is which.
        QTimer::singleShot(delay, socket,
                           [this, socket = QPointer<QTcpSocket>(socket), reply, transaction] {
                               if (!socket || socket->state() != QAbstractSocket::ConnectedState)
                                   return;
                               // A peer that asks and never reads gets no more than this.
                               if (socket->bytesToWrite() > MaxReceived) {
                                   socket->abort();
                                   return;
                               }
                               socket->write(mbapFromSerial(reply, transaction));
                               m_sensor.logGatewayReply(reply);
                           });
    }
    // Checked once the whole frames are gone, so only an unfinished remainder counts, not a burst
    // of complete requests.
    if (received.size() > MaxReceived) {
        received.clear();
        socket->disconnectFromHost();
    }
}

} // namespace thsensor
