// SPDX-License-Identifier: MIT
#include "protocol/Reply.h"

#include "platform/core/Conversions.h"
#include "protocol/Crc.h"
#include "protocol/Frames.h"
#include "protocol/FunctionCodes.h"

namespace thsensor {

namespace {

constexpr qsizetype ReadingLength = qsizetype(ReadReplyLength);
constexpr qsizetype ExceptionLength = qsizetype(ExceptionReplyLength);

std::uint8_t byteAt(QByteArrayView bytes, qsizetype i)
{
    return static_cast<std::uint8_t>(bytes[i]);
}

// The shape every read answer shares: an echo passed over, a refusal, then enough bytes of the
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
    if (functionCode == ReadHoldingRegisters && byteAt(answer, 2) != ReadByteCount) {
        verdict.check = ReplyCheck::WrongByteCount;
        return false;
    }
    verdict.computedCrc = crcBytes(answer.first(frameLength - 2));
    verdict.receivedCrc = {byteAt(answer, frameLength - 2), byteAt(answer, frameLength - 1)};
    if (verdict.receivedCrc != verdict.computedCrc) {
        verdict.check = ReplyCheck::BadCrc;
        return false;
    }
    verdict.address = byteAt(answer, 0);
    verdict.extra = answer.size() - frameLength;
    return true;
}

// A refusal of the function that a CRC vouches for.
bool isIntactRefusal(QByteArrayView bytes, std::uint8_t functionCode)
{
    return bytes.size() >= ExceptionLength && byteAt(bytes, 1) == (functionCode | ExceptionFlag)
        && hasValidCrc(bytes.first(ExceptionLength));
}

std::int32_t decode(std::uint16_t word, Decoding decoding)
{
    switch (decoding) {
    case Decoding::SignedTenths:
        // Strictly greater: 32768 itself reads as a positive 3276.8.
        return word > 32768 ? std::int32_t(word) - 65536 : std::int32_t(word);
    case Decoding::Tenths: break;
    }
    return word;
}

QString plural(qsizetype n, const char *one, const char *many)
{
    return QStringLiteral("%1 %2").arg(n).arg(QLatin1String(n == 1 ? one : many));
}

QString andMore(qsizetype extra)
{
    return extra > 0 ? QStringLiteral(", and %1 more").arg(plural(extra, "byte", "bytes"))
                     : QString();
}

} // namespace

std::optional<Reading> DecodeReading(QByteArrayView answer)
{
    if (answer.size() < 3 + qsizetype(ReadByteCount))
        return std::nullopt;
    Reading reading;
    for (std::size_t i = 0; i < ReadRegisters.size(); ++i) {
        const qsizetype at = 3 + 2 * qsizetype(i);
        const auto word = std::uint16_t(byteAt(answer, at) * 256u + byteAt(answer, at + 1));
        reading.tenths[i] = decode(word, ReadRegisters[i].decoding);
    }
    return reading;
}

ReplyVerdict judgeReadReply(QByteArrayView burst, QByteArrayView request)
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
    verdict.reading = *DecodeReading(answer);
    return verdict;
}

ReplyVerdict judgeConfigurationReply(QByteArrayView burst, QByteArrayView request)
{
    ReplyVerdict verdict;
    QByteArrayView answer = burst;
    // An adapter's echo ahead of the sensor's own copy or refusal.
    if (!request.isEmpty() && answer.size() > request.size() && answer.startsWith(request)) {
        const QByteArrayView rest = answer.sliced(request.size());
        if (rest.startsWith(request) || isIntactRefusal(rest, SetAddressAndBaud))
            answer = rest;
    }
    verdict.length = answer.size();
    if (answer.size() >= 2)
        verdict.functionCode = byteAt(answer, 1);
    if (isIntactRefusal(answer, SetAddressAndBaud)) {
        verdict.check = ReplyCheck::ExceptionReply;
        verdict.exceptionCode = byteAt(answer, 2);
        verdict.address = byteAt(answer, 0);
        return verdict;
    }
    if (!request.isEmpty() && answer.startsWith(request)) {
        verdict.check = ReplyCheck::Valid;
        verdict.address = byteAt(answer, 0);
        verdict.extra = answer.size() - request.size();
        return verdict;
    }
    verdict.check = ReplyCheck::NotACopy;
    verdict.answer = answer.toByteArray();
    return verdict;
}

qsizetype expectedReplyLength(QByteArrayView received, QByteArrayView request)
{
    if (request.size() < 2)
        return 0;
    const std::uint8_t function = byteAt(request, 1);
    qsizetype echo = 0;
    if (function == ReadHoldingRegisters) {
        // A read answer parts from its request at byte 2 (the byte count): until then the
        // bytes may still be an echo of the request.
        if (received.size() < request.size() && request.startsWith(received))
            return 0;
        if (received.startsWith(request))
            echo = request.size();
    }
    // The configuration's answer is its copy: an echo and the copy look alike, and the first
    // whole copy is taken as the answer.
    const QByteArrayView answer = received.sliced(echo);
    if (answer.size() < 2)
        return 0;
    if (byteAt(answer, 1) == (function | ExceptionFlag))
        return echo + ExceptionLength;
    if (function == ReadHoldingRegisters)
        return echo + ReadingLength;
    return echo + request.size();
}

const char *replyCheckName(ReplyCheck check)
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
    case ReplyCheck::NotACopy: return "not a copy";
    }
    return "unknown";
}

QString exceptionMeaning(std::uint8_t code)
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

QString hexBytes(QByteArrayView bytes)
{
    static constexpr char Digits[] = "0123456789ABCDEF";
    QString text;
    text.reserve(bytes.size() * 3);
    for (qsizetype i = 0; i < bytes.size(); ++i) {
        if (i > 0)
            text += QLatin1Char(' ');
        text += QLatin1Char(Digits[byteAt(bytes, i) >> 4]);
        text += QLatin1Char(Digits[byteAt(bytes, i) & 0x0F]);
    }
    return text;
}

QString describeVerdict(const ReplyVerdict &verdict)
{
    const auto hex = [](std::uint8_t b) { return hexBytes(QByteArrayView(&b, 1)); };
    switch (verdict.check) {
    case ReplyCheck::Valid:
        if (verdict.functionCode == SetAddressAndBaud)
            return QStringLiteral("the sensor sent its copy of the request")
                + andMore(verdict.extra);
        return QStringLiteral("answered") + andMore(verdict.extra);
    case ReplyCheck::EchoAlone: return QStringLiteral("only the request's own echo came back");
    case ReplyCheck::ExceptionReply:
        return QStringLiteral("refused: exception %1, %2")
            .arg(verdict.exceptionCode)
            .arg(exceptionMeaning(verdict.exceptionCode));
    case ReplyCheck::TooShort:
        return QStringLiteral("a reply too short: %1").arg(plural(verdict.length, "byte", "bytes"));
    case ReplyCheck::WrongFunction:
        return QStringLiteral("not the function asked: function %1").arg(hex(verdict.functionCode));
    case ReplyCheck::WrongByteCount: return QStringLiteral("a wrong byte count");
    case ReplyCheck::BadCrc:
        return QStringLiteral("wrong CRC: received %1, computed %2")
            .arg(hexBytes(QByteArrayView(verdict.receivedCrc.data(), 2)),
                 hexBytes(QByteArrayView(verdict.computedCrc.data(), 2)));
    case ReplyCheck::WrongAddress:
        return QStringLiteral("another address answered: %1").arg(verdict.address);
    case ReplyCheck::NotACopy: {
        // Enough of the bytes to recognise them; a flood would not fit a tooltip.
        constexpr qsizetype Shown = 24;
        const QByteArray &bytes = verdict.answer;
        const QString shown = hexBytes(QByteArrayView(bytes).first(std::min(bytes.size(), Shown)))
            + (bytes.size() > Shown ? QStringLiteral(" …") : QString());
        if (bytes.isEmpty())
            return QStringLiteral("nothing came back");
        if (bytes.size() == qsizetype(AddressBaudRequestLength))
            return QStringLiteral("11 bytes that are not a copy of the request: %1").arg(shown);
        if (hasValidCrc(bytes) && byteAt(bytes, 1) == SetAddressAndBaud)
            return QStringLiteral("%1 with a right CRC, not a copy of the request: %2")
                .arg(plural(bytes.size(), "byte", "bytes"), shown);
        return QStringLiteral("%1: %2 (a sensor answering at its new rate looks like this)")
            .arg(plural(bytes.size(), "byte", "bytes"), shown);
    }
    }
    return QString();
}

QString FormatTenths(std::int32_t tenths, const QLocale &locale)
{
    if (tenths < 0)
        return QLatin1Char('-') + FloatToText(-double(tenths) / 10.0, locale);
    return FloatToText(tenths / 10.0, locale);
}

} // namespace thsensor
