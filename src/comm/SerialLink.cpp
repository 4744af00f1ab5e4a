// SPDX-License-Identifier: MIT
#include "comm/SerialLink.h"

#include "platform/Conversions.h"
#include "platform/Exceptions.h"
#include "platform/TComm.h"

namespace thsensor {

void reopenPort(TComm &comm, const QString &portText, const QString &baudText)
{
    comm.ClosePort();
    comm.CommName = portText;
    const std::int32_t baudRate = StrToInt(baudText);
    // No line runs at 0 or fewer bits a second; Qt would only say "No error".
    if (baudRate <= 0)
        throw EConvertError(
            QStringLiteral("'%1' is not a valid baud rate").arg(QuotedInMessage(baudText)));
    comm.SetBaudRate(baudRate);
    comm.OpenPort();
}

} // namespace thsensor
