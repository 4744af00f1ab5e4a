// SPDX-License-Identifier: MIT
#include "comm/SerialLink.h"

#include "comm/PortDiagnosis.h"
#include "platform/core/Conversions.h"
#include "platform/core/Exceptions.h"
#include "platform/serial/NetworkLine.h"
#include "platform/serial/TComm.h"

namespace thsensor {

ECommsError networkOpenFailure(const QString &device, int failure, const QString &reason)
{
    return ECommsError(TComm::OpenFailed, device, failure, reason,
                       explainNetworkFailure(device, failure, reason));
}

void openPort(TComm &comm)
{
    if (isNetworkPortName(comm.CommName)) {
        // No lock files or device nodes there; the name is checked before any lookup.
        try {
            comm.OpenPort();
        } catch (const ECommsError &error) {
            throw networkOpenFailure(error.device(), error.portError(), error.reason());
        }
        return;
    }
    const QString device = TComm::deviceName(comm.CommName);
    // Refused before Qt is handed the name: what it would cut short or hang on, what is no
    // serial line. Only names, file kinds and device numbers are looked at.
    const QString lockFile = serialLockFile(device);
    const OpenRefusal refusal = checkBeforeOpen(device, lockFile);
    if (refusal.refused) {
        throw ECommsError(refusal.notASerialDevice ? TComm::NotACommHandle : TComm::OpenFailed,
                          device, 0, QString(), refusal.why);
    }
    try {
        comm.OpenPort();
    } catch (const ECommsError &error) {
        // The component says what failed; why, and the remedy, are this program's to tell.
        if (error.device().isEmpty() || !error.Detail().isEmpty())
            throw;
        throw ECommsError(error.Message(), error.device(), error.portError(), error.reason(),
                          explainOpenFailure(error.device(),
                                             QSerialPort::SerialPortError(error.portError()),
                                             error.reason(), lockFile));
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

} // namespace thsensor
