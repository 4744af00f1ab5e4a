// SPDX-License-Identifier: MIT
#pragma once

#include <QByteArray>
#include <QHash>
#include <QObject>
#include <QString>

#include <chrono>
#include <cstdint>

class QTcpServer;
class QTcpSocket;

namespace thsensor {

class VirtualSensor;

// A Modbus TCP gateway in front of the virtual sensor's bus, on 127.0.0.1 only: each request's
// PDU goes to the unit id as its address; an answer goes back under the request's transaction.
// Nobody answering gets exception 11 after the gateway's own wait; a unit id past the bus's
// addresses gets exception 10. A stream that is no Modbus TCP is closed.
class ModbusTcpGateway : public QObject
{
    Q_OBJECT

public:
    static constexpr std::chrono::milliseconds NoAnswerAfter {100};

    ModbusTcpGateway(VirtualSensor &sensor, QObject *parent = nullptr);

    // Port 0: any free one; port() tells which.
    bool listen(std::uint16_t port);
    std::uint16_t port() const;
    QString errorString() const;

private:
    void accept();
    void readFrom(QTcpSocket *socket);

    VirtualSensor &m_sensor;
    QTcpServer *m_server;
    QHash<QTcpSocket *, QByteArray> m_received;
};

} // namespace thsensor
