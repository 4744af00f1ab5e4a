// SPDX-License-Identifier: MIT
#include "protocol/Frames.h"

#include "platform/core/Conversions.h"
#include "platform/core/Exceptions.h"
#include "protocol/Crc.h"
#include "protocol/FunctionCodes.h"
#include "protocol/Words.h"

#include <algorithm>

namespace thsensor {

// Builds frames for the line: the two requests in a fixed buffer the caller supplies, and the
// sensor's replies as byte arrays of their own. A request is filled field by field and its CRC is
// added last, since it covers the bytes before it. The view a request builder returns points into
// that buffer, so it shows whatever a later request writes there.
FrameBuffer SendBuffer {};

namespace {

// Only 0-255 reaches the frame: a silently truncated address would talk to, or reconfigure,
// a sensor nobody chose.
std::uint8_t toAddress(const QString &text)
{
    // The range is tested while the value is still 32 bits wide; after narrowing, 257 would pass
    // as address 1.
    const std::int32_t value = StrToInt(text);
    if (value < 0 || value > 255)
        throw EConvertError(
            QStringLiteral("'%1' is not a valid address (0 to 255)").arg(quotedInMessage(text)));
    return static_cast<std::uint8_t>(value);
}

// The checksum always goes through the hex text, the form CRC_Check reads.
void appendCrc(FrameBuffer &buffer, std::size_t payloadLength)
{
    // For 01 03 00 00 00 02 the CRC is 0x0BC4, so C4 goes to byte 6 and 0B to byte 7.
    const std::uint16_t crc = CRC_Check(BytesToHexText(buffer.data(), payloadLength));
    buffer[payloadLength] = static_cast<std::uint8_t>(crc & 0xFF);
    buffer[payloadLength + 1] = static_cast<std::uint8_t>(crc >> 8);
}

} // namespace

QString BytesToHexText(const std::uint8_t *bytes, std::size_t count)
{
    // Each byte followed by its blank, as the checksum's text reader takes it.
    return count == 0 ? QString() : hexBytes(QByteArrayView(bytes, qsizetype(count))) + u' ';
}

QByteArrayView BuildReadRequest(const QString &addressText, FrameBuffer &buffer)
{
    // The text is converted before the other overload writes anything, so a bad address leaves the
    // buffer as it was.
    return BuildReadRequest(toAddress(addressText), buffer);
}

QByteArrayView BuildReadRequest(std::uint8_t address, FrameBuffer &buffer)
{
    buffer[0] = address;
    buffer[1] = ReadHoldingRegisters;
    buffer[2] = std::uint8_t(FirstRegister >> 8);
    buffer[3] = std::uint8_t(FirstRegister & 0xFF);
    buffer[4] = std::uint8_t(RegisterCount >> 8);
    buffer[5] = std::uint8_t(RegisterCount & 0xFF);
    appendCrc(buffer, 6);
    return requestBytes(buffer, ReadRequestLength);
}

QByteArray buildReadingReply(std::uint8_t address,
                             const std::array<std::int32_t, RegisterCount> &values)
{
    QByteArray reply;
    reply.append(char(address)).append(char(ReadHoldingRegisters)).append(char(ReadByteCount));
    for (const std::int32_t value : values) {
        // -1 becomes 65535 and goes out as FF FF, which decode() turns back into -1.
        const auto word = std::uint16_t(value); // a negative value as its 16-bit complement
        reply.append(char(word >> 8)).append(char(word & 0xFF));
    }
    return withCrc(reply);
}

QByteArray buildExceptionReply(std::uint8_t address, std::uint8_t functionCode,
                               std::uint8_t exceptionCode)
{
    QByteArray reply;
    reply.append(char(address))
        .append(char(functionCode | ExceptionFlag))
        .append(char(exceptionCode));
    return withCrc(reply);
}

// The texts are checked while the frame is being filled: a bad baud text throws after bytes 0 to 7
// have been overwritten.
QByteArrayView BuildAddressBaudRequest(const QString &oldAddressText, const QString &newAddressText,
                                       const QString &baudText, FrameBuffer &buffer)
{
    buffer[0] = toAddress(oldAddressText);
    buffer[1] = SetAddressAndBaud;
    // The five layout bytes fill positions 2 to 6, right up to the new address at 7.
    std::copy(ConfigurationLayout.begin(), ConfigurationLayout.end(), buffer.begin() + 2);
    buffer[7] = toAddress(newAddressText);
    const std::optional<std::uint8_t> code = BaudCode(baudText);
    if (!code) {
        throw EConvertError(
            QStringLiteral("'%1' is not a valid baud rate (1200, 2400, 4800, 9600 or 19200)")
                .arg(quotedInMessage(baudText)));
    }
    buffer[8] = *code;
    // Nine payload bytes put the CRC at 9 and 10, the last two places in the buffer.
    appendCrc(buffer, 9);
    return requestBytes(buffer, AddressBaudRequestLength);
}

} // namespace thsensor
