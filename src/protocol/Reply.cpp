// SPDX-License-Identifier: MIT
#include "protocol/Reply.h"

#include "platform/core/Conversions.h"
#include "protocol/Crc.h"
#include "protocol/Frames.h"
#include "protocol/FunctionCodes.h"
#include "protocol/Words.h"

namespace thsensor {

namespace {

// Signed copies of the table's lengths, to compare with size(): a reading is 3 + 4 + 2 = 9 bytes,
// a refusal 5.
constexpr qsizetype ReadingLength = qsizetype(ReadReplyLength);
constexpr qsizetype ExceptionLength = qsizetype(ExceptionReplyLength);

// A plain char may be signed, and 0x83 would then compare as a negative number. The index is not
// checked here; callers test the size first.
std::uint8_t byteAt(QByteArrayView bytes, qsizetype i)
{
    return static_cast<std::uint8_t>(bytes[i]);
}

// An adapter's echo of the request ahead of what follows it.
qsizetype echoAhead(QByteArrayView received, QByteArrayView request)
{
    // Strictly longer: a burst equal to the request gives 0, so callers deal with the bare echo
    // themselves.
    return !request.isEmpty() && received.size() > request.size() && received.startsWith(request)
        ? request.size()
        : 0;
}

// How long the answer's frame is, from the request and the answer's function byte.
qsizetype frameLengthFor(QByteArrayView answer, QByteArrayView request)
{
    if (answer.size() < 2)
        return 0;
    // Tested before the request's function, so that a refused configuration is measured as 5 bytes
    // and not as an 11-byte copy.
    if (byteAt(answer, 1) & ExceptionFlag)
        return ExceptionLength;
    if (request.size() >= 2 && byteAt(request, 1) == SetAddressAndBaud)
        return request.size();
    // Also the guess for a function nobody asked for; checkIntegrity then tries the whole answer
    // as a frame of its own length.
    return ReadingLength;
}

// Integrity: the frame of the expected length with its CRC right, or else the whole answer an
// intact frame of another length. False with the verdict filled when neither holds.
bool checkIntegrity(QByteArrayView answer, qsizetype frameLength, ReplyVerdict &verdict,
                    qsizetype &intactLength)
{
    constexpr qsizetype ShortestFrame = 4; // address, function, CRC
    // Bytes after the frame do no harm here, since the CRC is taken over the expected length
    // alone.
    if (frameLength > 0 && answer.size() >= frameLength && hasValidCrc(answer.first(frameLength))) {
        intactLength = frameLength;
        return true;
    }
    // Lets an intact frame of another length through to a more telling verdict: a one-register
    // reading of 7 bytes ends as WrongByteCount, not as TooShort.
    if (answer.size() >= ShortestFrame && hasValidCrc(answer)) {
        intactLength = answer.size();
        return true;
    }
    if (frameLength == 0 || answer.size() < frameLength) {
        verdict.check = ReplyCheck::TooShort;
        return false;
    }
    // The answer holds at least frameLength bytes by now, so both CRC bytes can be read.
    verdict.check = ReplyCheck::BadCrc;
    verdict.computedCrc = crcBytes(answer.first(frameLength - 2));
    verdict.receivedCrc = {byteAt(answer, frameLength - 2), byteAt(answer, frameLength - 1)};
    return false;
}

// An intact refusal of the function, from the address asked.
bool isIntactRefusal(QByteArrayView bytes, QByteArrayView request)
{
    // Byte 1 must be the request's own function with the flag set: 06 is refused by 86, and 83
    // does not count. Bytes after the first five are ignored.
    return bytes.size() >= ExceptionLength && request.size() >= 2
        && byteAt(bytes, 0) == byteAt(request, 0)
        && byteAt(bytes, 1) == (byteAt(request, 1) | ExceptionFlag)
        && hasValidCrc(bytes.first(ExceptionLength));
}

std::int32_t decode(std::uint16_t word, Decoding decoding)
{
    switch (decoding) {
    // FF 9C is 65436, less 65536 is -100: -10.0 degrees.
    case Decoding::SignedTenths:
        // Strictly greater: 32768 itself reads as a positive 3276.8.
        return word > 32768 ? std::int32_t(word) - 65536 : std::int32_t(word);
    case Decoding::Tenths: break;
    }
    return word;
}

} // namespace

std::optional<Reading> DecodeReading(QByteArrayView answer)
{
    // Seven bytes are enough, as the CRC is neither needed nor checked: integrity is for the
    // caller to establish first.
    if (answer.size() < 3 + qsizetype(ReadByteCount))
        return std::nullopt;
    Reading reading;
    for (std::size_t i = 0; i < ReadRegisters.size(); ++i) {
        // Three bytes of address, function and byte count come first, so register 0 is at byte 3
        // and register 1 at byte 5.
        const qsizetype at = 3 + 2 * qsizetype(i);
        // High byte first: 00 FD is 253, which is 25.3.
        const auto word = std::uint16_t(byteAt(answer, at) * 256u + byteAt(answer, at + 1));
        reading.tenths[i] = decode(word, ReadRegisters[i].decoding);
    }
    return reading;
}

qsizetype expectedReplyLength(QByteArrayView received, QByteArrayView request)
{
    // Without the request's function byte there is no telling which answer to expect.
    if (request.size() < 2)
        return 0;
    const qsizetype echo = echoAhead(received, request);
    const QByteArrayView answer = received.sliced(echo);
    // The start of the request may be its echo or the answer's own first bytes: a read
    // answer differs from its request at the byte count, a configuration's copy not at all.
    if (echo == 0 && answer.size() < request.size() && request.startsWith(answer)
        && byteAt(request, 1) != SetAddressAndBaud)
        return 0;
    if (echo == 0 && answer == request && byteAt(request, 1) != SetAddressAndBaud)
        return 0; // the echo alone, so far
    const qsizetype frame = frameLengthFor(answer, request);
    // An 8-byte echo and a reading make 17. For a configuration, exactly 11 bytes equal to the
    // request give 11; when more follow, the first copy counts as an echo and the total becomes
    // 22, or 16 with a refusal.
    return frame == 0 ? 0 : echo + frame;
}

ReplyVerdict judgeReply(QByteArrayView burst, QByteArrayView request)
{
    // The request's function byte decides, not the burst's, which may be damaged. A request
    // shorter than two bytes is judged as a read.
    if (request.size() >= 2 && byteAt(request, 1) == SetAddressAndBaud)
        return judgeConfigurationReply(burst, request);
    return judgeReadReply(burst, request);
}

ReplyVerdict judgeReadReply(QByteArrayView burst, QByteArrayView request)
{
    ReplyVerdict verdict;
    // Must come before the other checks: echoAhead gives 0 for an exact match, and the request,
    // having a right CRC of its own, would be taken for an answer of the wrong length.
    if (!request.isEmpty() && burst == request) {
        verdict.check = ReplyCheck::EchoAlone;
        verdict.length = burst.size();
        return verdict;
    }
    verdict.echo = echoAhead(burst, request);
    const QByteArrayView answer = burst.sliced(verdict.echo);
    // Filled in before any check can return, because the text for TooShort quotes it.
    verdict.length = answer.size();
    if (answer.size() >= 2)
        verdict.functionCode = byteAt(answer, 1);
    qsizetype intact = 0;
    // Past this point the answer is an intact frame of at least four bytes, so bytes 0 to 2 can be
    // read without further tests.
    if (!checkIntegrity(answer, frameLengthFor(answer, request), verdict, intact))
        return verdict;
    verdict.address = byteAt(answer, 0);
    // With an empty request there is nobody to compare with, and any address is accepted.
    if (!request.isEmpty() && verdict.address != byteAt(request, 0)) {
        verdict.check = ReplyCheck::WrongAddress;
        return verdict;
    }
    // Only 83 is a refusal here; an intact 86 goes on to WrongFunction.
    if (verdict.functionCode == (ReadHoldingRegisters | ExceptionFlag)) {
        verdict.check = ReplyCheck::ExceptionReply;
        verdict.exceptionCode = byteAt(answer, 2);
        return verdict;
    }
    if (verdict.functionCode != ReadHoldingRegisters) {
        verdict.check = ReplyCheck::WrongFunction;
        return verdict;
    }
    // Both are needed: an intact frame can have nine bytes and still give another byte count, or
    // give the right count at another length.
    if (intact != ReadingLength || byteAt(answer, 2) != ReadByteCount) {
        verdict.check = ReplyCheck::WrongByteCount;
        return verdict;
    }
    verdict.extra = answer.size() - ReadingLength;
    verdict.check = ReplyCheck::Valid;
    // The optional cannot be empty: the length was just found to be nine, and decoding needs
    // seven.
    verdict.reading = *DecodeReading(answer);
    return verdict;
}

ReplyVerdict judgeConfigurationReply(QByteArrayView burst, QByteArrayView request)
{
    ReplyVerdict verdict;
    QByteArrayView answer = burst;
    // An adapter's echo ahead of the sensor's own copy or refusal.
    if (const qsizetype echo = echoAhead(burst, request); echo > 0) {
        const QByteArrayView rest = burst.sliced(echo);
        // The leading match is an echo only if a copy or a refusal follows it. Otherwise it is
        // itself the copy: the request and 3 stray bytes give Valid with extra 3, not an echo with
        // a bad answer.
        if (rest.startsWith(request) || isIntactRefusal(rest, request)) {
            answer = rest;
            verdict.echo = echo;
        }
    }
    verdict.length = answer.size();
    if (answer.size() >= 2)
        verdict.functionCode = byteAt(answer, 1);
    // Refusals are picked out first, as everything that falls through to the end counts as an
    // answer.
    if (isIntactRefusal(answer, request)) {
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
    // No CRC is asked for here, and an empty burst ends here too. The bytes are copied because
    // burst is only a view of the caller's data.
    verdict.check = ReplyCheck::NotACopy;
    verdict.answer = answer.toByteArray();
    return verdict;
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
    // Reached only by a value that is none of the enumerators.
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
    // Codes without a row above, 7 for instance, end here.
    return QStringLiteral("unknown code");
}

QString describeVerdict(const ReplyVerdict &verdict)
{
    const auto hex = [](std::uint8_t b) { return hexBytes(QByteArrayView(&b, 1)); };
    switch (verdict.check) {
    case ReplyCheck::Valid:
        // Both judges give Valid; the function code tells a configuration's copy from a reading.
        if (verdict.functionCode == SetAddressAndBaud)
            return QStringLiteral("the sensor sent its copy of the request")
                + andMoreBytes(verdict.extra);
        return QStringLiteral("answered") + andMoreBytes(verdict.extra);
    case ReplyCheck::EchoAlone: return QStringLiteral("only the request's own echo came back");
    case ReplyCheck::ExceptionReply:
        // A gateway answers for a device it could not reach: nobody refused.
        if (verdict.exceptionCode == GatewayPathUnavailable)
            return QStringLiteral("exception %1, the gateway has no path to address %2")
                .arg(verdict.exceptionCode)
                .arg(verdict.address);
        if (verdict.exceptionCode == GatewayTargetFailed)
            return QStringLiteral("exception %1, the gateway got no answer from address %2")
                .arg(verdict.exceptionCode)
                .arg(verdict.address);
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
        // first() must not be asked for more bytes than there are, hence the minimum; the ellipsis
        // appears from the 25th byte on.
        const QString shown = hexBytes(QByteArrayView(bytes).first(std::min(bytes.size(), Shown)))
            + (bytes.size() > Shown ? QStringLiteral(" …") : QString());
        // The tests below run from the particular to the general, and the first that fits gives
        // the text. Emptiness comes first, before any byte is looked at.
        if (bytes.isEmpty())
            return QStringLiteral("nothing came back");
        if (bytes.size() == qsizetype(AddressBaudRequestLength))
            return QStringLiteral("11 bytes that are not a copy of the request: %1").arg(shown);
        // The size test guards the byte reads after it. Bytes following the reading do not matter,
        // as only its nine are checked.
        if (bytes.size() >= ReadingLength && byteAt(bytes, 1) == ReadHoldingRegisters
            && byteAt(bytes, 2) == ReadByteCount && hasValidCrc(bytes.first(ReadingLength)))
            return QStringLiteral("a reading came back (%1), not an answer to the configuration: "
                                  "check the sensor at its new address and rate")
                .arg(shown);
        // hasValidCrc turns down fewer than three bytes, so byte 1 exists when it is read; keep
        // this order.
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
    // The sign is written apart and only the magnitude formatted: -1 becomes a minus and the text
    // of 0.1. Converting to double before negating keeps the smallest 32-bit value from
    // overflowing.
    if (tenths < 0)
        return QLatin1Char('-') + FloatToText(-double(tenths) / 10.0, locale);
    return FloatToText(tenths / 10.0, locale);
}

} // namespace thsensor
