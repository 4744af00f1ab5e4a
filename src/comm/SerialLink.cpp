// SPDX-License-Identifier: MIT
#include "comm/SerialLink.h"

#include "comm/ModbusTcpFraming.h"
#include "comm/PortDiagnosis.h"
#include "platform/core/Conversions.h"
#include "platform/core/Exceptions.h"
#include "platform/serial/NetworkLine.h"
#include "platform/serial/TComm.h"
#include "protocol/Crc.h"

#include <array>
#include <memory>

namespace thsensor {

ECommsError networkOpenFailure(const QString &device, int failure, const QString &reason)
{
    return ECommsError(TComm::OpenFailed, device, failure, reason,
                       explainNetworkFailure(device, failure, reason));
}

void openPort(TComm &comm)
{
    const bool network = isNetworkPortName(comm.CommName);
    // A server's words are told from a reply by the CRC every reply carries.
    comm.FrameCheck = hasValidCrc;
    frameForPort(comm);
    try {
        comm.OpenPort();
    } catch (const ECommsError &error) {
        // No lock files or device nodes there; the name is checked before any lookup.
        if (network)
            throw networkOpenFailure(error.device(), error.portError(), error.reason());
        // The component says what failed and why; the words, and the remedy, are this
        // program's to tell.
        if (!error.refusal().refused())
            throw;
        throw error.explained(explainOpenFailure(error.refusal()));
    }
}

void reopenPort(TComm &comm, const QString &portText, const QString &baudText)
{
    comm.ClosePort();
    comm.CommName = portText;
    const std::int32_t baudRate = StrToInt(baudText);
    // No line runs at 0 or fewer bits a second; Qt would only say "No error".
    if (baudRate <= 0)
        throw EConvertError(
            QStringLiteral("'%1' is not a valid baud rate").arg(quotedInMessage(baudText)));
    comm.SetBaudRate(baudRate);
    openPort(comm);
}

void whenConnected(TComm &comm, QObject *context, std::function<void()> go)
{
    if (!comm.IsConnecting()) {
        go();
        return;
    }
    auto connections = std::make_shared<std::array<QMetaObject::Connection, 2>>();
    const auto drop = [connections] {
        for (const QMetaObject::Connection &c : *connections)
            QObject::disconnect(c);
    };
    (*connections)[0] = QObject::connect(&comm, &TComm::OnConnected, context, [drop, go] {
        drop();
        go();
    });
    (*connections)[1] = QObject::connect(&comm, &TComm::OnClosed, context, drop);
}

} // namespace thsensor
