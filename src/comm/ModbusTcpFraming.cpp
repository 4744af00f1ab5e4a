// SPDX-License-Identifier: MIT
#include "comm/ModbusTcpFraming.h"

#include "platform/serial/NetworkLine.h"
#include "platform/serial/TComm.h"

#include <memory>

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
    // Frames are taken from the front by an offset: a flood of them costs no copying.
    qsizetype taken = 0;
    while (taken < m_received.size()) {
        const QByteArrayView rest = QByteArrayView(m_received).sliced(taken);
        const MbapFrame frame = takeMbapFrame(rest, m_transaction);
        if (frame.check == MbapCheck::Incomplete)
            break;
        if (frame.check == MbapCheck::Whole) {
            serial.append(frame.serial());
            taken += frame.size;
            continue;
        }
        // Another transaction's frame goes alone; what is no frame takes the rest with it.
        const qsizetype size
            = frame.check == MbapCheck::OtherTransaction ? frame.size : rest.size();
        const QByteArray bytes = rest.first(size).toByteArray();
        taken += size;
        if (refused) {
            m_received.remove(0, taken);
            taken = 0;
            // Whoever hears of it may close the line, which resets what is kept.
            refused(frame, bytes);
        }
    }
    m_received.remove(0, taken);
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
