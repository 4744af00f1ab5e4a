// SPDX-License-Identifier: MIT
#include "comm/ModbusTcpFraming.h"

#include "platform/serial/NetworkLine.h"
#include "platform/serial/TComm.h"

#include <memory>
#include <utility>

namespace thsensor {

QByteArray ModbusTcpFraming::toLine(QByteArrayView serialFrame)
{
    // Never 0 twice running: a late reply to the last request is not taken for this one's.
    ++m_transaction;
    return mbapFromSerial(serialFrame, m_transaction);
}

QByteArray ModbusTcpFraming::fromLine(QByteArrayView received)
{
    m_received.append(received);
    QByteArray serial;
    while (!m_received.isEmpty()) {
        const MbapFrame frame = takeMbapFrame(m_received, m_transaction);
        switch (frame.check) {
        case MbapCheck::Incomplete: return serial;
        case MbapCheck::Whole:
            serial.append(frame.serial());
            m_received.remove(0, frame.size);
            break;
        case MbapCheck::OtherTransaction: {
            const QByteArray bytes = m_received.left(frame.size);
            m_received.remove(0, frame.size);
            if (refused)
                refused(frame, bytes);
            break;
        }
        case MbapCheck::WrongProtocol:
        case MbapCheck::BadLength: {
            const QByteArray bytes = std::exchange(m_received, QByteArray());
            if (refused)
                refused(frame, bytes);
            break;
        }
        }
    }
    return serial;
}

void ModbusTcpFraming::reset()
{
    m_received.clear();
}

void frameForPort(TComm &comm)
{
    if (parseNetworkPortName(comm.CommName).kind == NetworkPortName::Kind::ModbusTcp) {
        if (!dynamic_cast<ModbusTcpFraming *>(comm.lineFraming()))
            comm.setLineFraming(std::make_unique<ModbusTcpFraming>());
    } else {
        comm.setLineFraming(nullptr);
    }
}

QString describeRefusal(const MbapFrame &frame, std::uint16_t asked)
{
    switch (frame.check) {
    case MbapCheck::OtherTransaction:
        return QStringLiteral("not this request's: a reply to transaction %1, not to %2")
            .arg(frame.transaction)
            .arg(asked);
    case MbapCheck::WrongProtocol:
        return QStringLiteral("no Modbus TCP frame: protocol %1, not 0").arg(frame.protocol);
    case MbapCheck::BadLength:
        return QStringLiteral("no Modbus TCP frame: a length of %1").arg(frame.length);
    case MbapCheck::Whole:
    case MbapCheck::Incomplete: break;
    }
    return QString();
}

} // namespace thsensor
