// SPDX-License-Identifier: MIT
#include "protocol/Reply.h"

#include "platform/Conversions.h"
#include "protocol/Crc.h"
#include "protocol/FunctionCodes.h"

namespace thsensor {

namespace {

constexpr qsizetype ReadingLength = 9;
constexpr qsizetype ExceptionLength = 5;
constexpr std::uint8_t TwoRegistersByteCount = 0x04;
constexpr qsizetype ConfigurationLength = 11;

std::uint8_t byteAt(QByteArrayView bytes, qsizetype i)
{
    return static_cast<std::uint8_t>(bytes[i]);
}

// The shape every answer shares: an echo passed over, a refusal, then enough bytes of the
// right function with a right CRC. False with the verdict filled when the frame fails them.
bool checkFrame(QByteArrayView &answer, QByteArrayView request, std::uint8_t functionCode,
                qsizetype frameLength, ReplyVerdict &verdict)
{
    if (answer.size() > request.size() && answer.startsWith(request))
        answer = answer.sliced(request.size());
    verdict.length = answer.size();
    if (answer.size() >= 2)
        verdict.functionCode = byteAt(answer, 1);
    if (answer.size() >= ExceptionLength && byteAt(answer, 1) == (functionCode | ExceptionFlag)) {
        verdict.check = ReplyCheck::ExceptionReply;
        verdict.exceptionCode = byteAt(answer, 2);
        return false;
    }
    if (answer.size() < frameLength) {
        verdict.check = ReplyCheck::TooShort;
        return false;
    }
    if (byteAt(answer, 1) != functionCode) {
        verdict.check = ReplyCheck::WrongFunction;
        return false;
    }
    if (functionCode == ReadHoldingRegisters && byteAt(answer, 2) != TwoRegistersByteCount) {
        verdict.check = ReplyCheck::WrongByteCount;
        return false;
    }
    const std::uint16_t crc = Crc16Modbus(answer.first(frameLength - 2));
    verdict.computedCrc = {std::uint8_t(crc & 0xFF), std::uint8_t(crc >> 8)};
    verdict.receivedCrc = {byteAt(answer, frameLength - 2), byteAt(answer, frameLength - 1)};
    if (verdict.receivedCrc != verdict.computedCrc) {
        verdict.check = ReplyCheck::BadCrc;
        return false;
    }
    verdict.address = byteAt(answer, 0);
    return true;
}

} // namespace

ReplyVerdict JudgeReadReply(QByteArrayView burst, QByteArrayView request, const QLocale &locale)
{
    ReplyVerdict verdict;
    if (!request.isEmpty() && burst == request) {
        verdict.check = ReplyCheck::EchoAlone;
        verdict.length = burst.size();
        return verdict;
    }
    QByteArrayView answer = burst;
    if (!checkFrame(answer, request, ReadHoldingRegisters, ReadingLength, verdict))
        return verdict;
    if (!request.isEmpty() && verdict.address != byteAt(request, 0)) {
        verdict.check = ReplyCheck::WrongAddress;
        return verdict;
    }
    verdict.check = ReplyCheck::Valid;
    // Temperature in signed tenths of a degree, humidity in tenths of a percent. The sign test
    // is strictly greater: 32768 itself reads as a positive 3276.8.
    const unsigned t = byteAt(answer, 3) * 256u + byteAt(answer, 4);
    const unsigned h = byteAt(answer, 5) * 256u + byteAt(answer, 6);
    verdict.reading.temperature
        = t > 32768 ? QLatin1Char('-') + FormatTenths(65536 - t, locale) : FormatTenths(t, locale);
    verdict.reading.humidity = FormatTenths(h, locale);
    return verdict;
}

ReplyVerdict JudgeConfigurationReply(QByteArrayView burst, QByteArrayView request)
{
    ReplyVerdict verdict;
    QByteArrayView answer = burst;
    if (!checkFrame(answer, request, SetAddressAndBaud, ConfigurationLength, verdict))
        return verdict;
    const bool fromOld = request.size() > 0 && verdict.address == byteAt(request, 0);
    const bool fromNew = request.size() > 7 && verdict.address == byteAt(request, 7);
    verdict.check = fromOld || fromNew ? ReplyCheck::Valid : ReplyCheck::WrongAddress;
    return verdict;
}

const char *ReplyCheckName(ReplyCheck check)
{
    switch (check) {
    case ReplyCheck::Valid: return "valid";
    case ReplyCheck::EchoAlone: return "echo alone";
    case ReplyCheck::ExceptionReply: return "exception reply";
    case ReplyCheck::TooShort: return "too short";
    case ReplyCheck::WrongFunction: return "wrong function code";
    case ReplyCheck::WrongByteCount: return "wrong byte count";
    case ReplyCheck::BadCrc: return "bad CRC";
    case ReplyCheck::WrongAddress: return "wrong address";
    }
    return "unknown";
}

QString ExceptionMeaning(std::uint8_t code)
{
    switch (code) {
    case 0x01: return QStringLiteral("illegal function");
    case 0x02: return QStringLiteral("illegal data address");
    case 0x03: return QStringLiteral("illegal data value");
    case 0x04: return QStringLiteral("device failure");
    case 0x05: return QStringLiteral("acknowledge");
    case 0x06: return QStringLiteral("device busy");
    case 0x08: return QStringLiteral("memory parity error");
    case 0x0A: return QStringLiteral("gateway path unavailable");
    case 0x0B: return QStringLiteral("gateway target failed to respond");
    }
    return QStringLiteral("unknown code");
}

QString DescribeVerdict(const ReplyVerdict &verdict)
{
    const auto hex = [](std::uint8_t b) {
        return QStringLiteral("%1").arg(b, 2, 16, QLatin1Char('0')).toUpper();
    };
    switch (verdict.check) {
    case ReplyCheck::Valid: return QStringLiteral("answered");
    case ReplyCheck::EchoAlone: return QStringLiteral("only the request's own echo came back");
    case ReplyCheck::ExceptionReply:
        return QStringLiteral("the sensor refused it: exception %1, %2")
            .arg(verdict.exceptionCode)
            .arg(ExceptionMeaning(verdict.exceptionCode));
    case ReplyCheck::TooShort:
        return QStringLiteral("a reply too short: %1 byte%2")
            .arg(verdict.length)
            .arg(verdict.length == 1 ? "" : "s");
    case ReplyCheck::WrongFunction:
        return QStringLiteral("not the function asked: function %1").arg(hex(verdict.functionCode));
    case ReplyCheck::WrongByteCount: return QStringLiteral("a wrong byte count");
    case ReplyCheck::BadCrc:
        return QStringLiteral("wrong CRC: received %1 %2, computed %3 %4")
            .arg(hex(verdict.receivedCrc[0]), hex(verdict.receivedCrc[1]),
                 hex(verdict.computedCrc[0]), hex(verdict.computedCrc[1]));
    case ReplyCheck::WrongAddress:
        return QStringLiteral("another address answered: %1").arg(verdict.address);
    }
    return QString();
}

QString FormatTenths(unsigned tenths, const QLocale &locale)
{
    return FloatToText(tenths / 10.0, locale);
}

} // namespace thsensor
