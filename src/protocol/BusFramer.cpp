// SPDX-License-Identifier: MIT
#include "protocol/BusFramer.h"

#include "protocol/Crc.h"
#include "protocol/Frames.h"
#include "protocol/FunctionCodes.h"
#include "protocol/Sensor.h"

#include <algorithm>
#include <array>

namespace thsensor {

namespace {

std::uint8_t byteAt(QByteArrayView bytes, qsizetype i)
{
    return static_cast<std::uint8_t>(bytes[i]);
}

using Role = FrameRole;

struct Candidate
{
    qsizetype length = 0;
    Role role = Role::Either;
};

// The lengths a frame may have, by the function's standard layout and any byte count that has
// come. `undecided`: a byte count that would say is still to come.
struct Candidates
{
    std::array<Candidate, 2> rows {};
    int count = 0;
    bool undecided = false;

    void add(qsizetype length, Role role)
    {
        if (length <= BusFramer::MaxFrameLength)
            rows[std::size_t(count++)] = {length, role};
    }
    // A length of `before` bytes, the count at `at`, the counted bytes and the CRC.
    void counted(QByteArrayView bytes, qsizetype at, qsizetype before, Role role)
    {
        if (bytes.size() <= at)
            undecided = true;
        else
            add(before + byteAt(bytes, at) + 2, role);
    }
};

Candidates candidatesOf(QByteArrayView b)
{
    Candidates c;
    if (b.size() < 2) {
        c.undecided = true;
        return c;
    }
    const std::uint8_t function = byteAt(b, 1);
    if (function & ExceptionFlag) {
        c.add(qsizetype(ExceptionReplyLength), Role::Reply);
        return c;
    }
    switch (function) {
    case 0x01:
    case 0x02:
    case 0x03:
    case 0x04: // reads: address, count; data by its byte count
        c.add(8, Role::Request);
        c.counted(b, 2, 3, Role::Reply);
        break;
    case 0x05:
    case 0x08: // the reply is the request's copy
        c.add(8, Role::Either);
        break;
    case 0x06: // a single register, or the sensor's own address-and-baud frame, with its copy
        c.add(8, Role::Either);
        c.add(qsizetype(AddressBaudRequestLength), Role::Either);
        break;
    case 0x07: // exception status
        c.add(4, Role::Request);
        c.add(5, Role::Reply);
        break;
    case 0x0B: // event counter
        c.add(4, Role::Request);
        c.add(8, Role::Reply);
        break;
    case 0x0C:
    case 0x11: // event log, server id
        c.add(4, Role::Request);
        c.counted(b, 2, 3, Role::Reply);
        break;
    case 0x0F:
    case 0x10: // writes of several: the request by its byte count, the reply fixed
        c.counted(b, 6, 7, Role::Request);
        c.add(8, Role::Reply);
        break;
    case 0x14:
    case 0x15: // file records: both by their byte count
        c.counted(b, 2, 3, Role::Either);
        break;
    case 0x16: // mask write: the reply is the request's copy
        c.add(10, Role::Either);
        break;
    case 0x17: // read and write
        c.counted(b, 10, 11, Role::Request);
        c.counted(b, 2, 3, Role::Reply);
        break;
    default: break; // no standard length: never a frame here
    }
    return c;
}

struct FrameAt
{
    enum { Found, NeedMore, None } result = None;
    qsizetype length = 0;
    Role role = Role::Either;
};

// Whether the bytes begin with a whole frame whose CRC is right; a reply is tried first while
// one is awaited, since a read's reply and a request may be the same length.
FrameAt frameAt(QByteArrayView b, bool replyFirst)
{
    const Candidates c = candidatesOf(b);
    std::array<Candidate, 2> order = c.rows;
    if (c.count == 2 && replyFirst == (order[0].role == Role::Request))
        std::swap(order[0], order[1]);
    FrameAt at;
    for (int i = 0; i < c.count; ++i) {
        const Candidate &candidate = order[std::size_t(i)];
        if (b.size() >= candidate.length && hasValidCrc(b.first(candidate.length)))
            return {FrameAt::Found, candidate.length, candidate.role};
        if (b.size() < candidate.length)
            at.result = FrameAt::NeedMore;
    }
    if (c.undecided)
        at.result = FrameAt::NeedMore;
    return at;
}

bool isConfigurationFrame(QByteArrayView frame)
{
    return frame.size() == qsizetype(AddressBaudRequestLength)
        && byteAt(frame, 1) == SetAddressAndBaud
        && frame.sliced(2, qsizetype(ConfigurationLayout.size()))
        == QByteArrayView(ConfigurationLayout.data(), qsizetype(ConfigurationLayout.size()));
}

bool isReadRequest(QByteArrayView frame)
{
    return frame.size() == qsizetype(ReadRequestLength) && byteAt(frame, 1) == ReadHoldingRegisters;
}

// The reply judged as the master that sent the request judges it; a read of other registers
// than the sensor's is answered by as many as it asked for.
ReplyVerdict judgeHeard(const HeardExchange &exchange)
{
    if (exchange.isConfiguration())
        return judgeConfigurationReply(exchange.reply, exchange.request);
    ReplyVerdict verdict = judgeReadReply(exchange.reply, exchange.request);
    const qsizetype byteCount = 2 * qsizetype(exchange.registerCount());
    if (verdict.check == ReplyCheck::WrongByteCount && !exchange.readsTheSensorsRegisters()
        && exchange.reply.size() == 3 + byteCount + 2 && byteAt(exchange.reply, 2) == byteCount)
        verdict.check = ReplyCheck::Valid;
    return verdict;
}

// The sensor's registers, where the read covered them.
std::optional<Reading> readingOf(const HeardExchange &exchange)
{
    if (exchange.isConfiguration() || exchange.verdict.check != ReplyCheck::Valid)
        return std::nullopt;
    const int first = exchange.firstRegister();
    if (FirstRegister < first || FirstRegister + RegisterCount > first + exchange.registerCount())
        return std::nullopt;
    return DecodeReading(QByteArrayView(exchange.reply).sliced(2 * (FirstRegister - first)));
}

} // namespace

bool HeardExchange::isConfiguration() const
{
    return isConfigurationFrame(request);
}

std::uint16_t HeardExchange::firstRegister() const
{
    return std::uint16_t(byteAt(request, 2) * 256u + byteAt(request, 3));
}

std::uint16_t HeardExchange::registerCount() const
{
    return std::uint16_t(byteAt(request, 4) * 256u + byteAt(request, 5));
}

bool HeardExchange::readsTheSensorsRegisters() const
{
    return isReadRequest(request) && firstRegister() == FirstRegister
        && registerCount() == RegisterCount;
}

BusFramer::BusFramer(std::chrono::milliseconds byteAllowance,
                     std::chrono::milliseconds replyTimeout)
    : m_allowance(byteAllowance)
    , m_replyTimeout(replyTimeout)
{
}

std::vector<BusEvent> BusFramer::take(QByteArrayView bytes, qint64 arrivedNs)
{
    std::vector<BusEvent> events;
    // A pause longer than the allowance ends whatever came before it.
    if (!m_buffer.isEmpty() || m_garbageCount > 0)
        events = advance(arrivedNs);
    else if (m_awaiting && arrivedNs >= waitEndNs())
        endUnanswered(events);
    if (bytes.isEmpty())
        return events;
    m_buffer.append(bytes);
    m_times.insert(m_times.end(), std::size_t(bytes.size()), arrivedNs);
    m_lastByteNs = arrivedNs;
    frameBuffered(false, events);
    return events;
}

std::vector<BusEvent> BusFramer::advance(qint64 nowNs)
{
    std::vector<BusEvent> events;
    const bool pending = !m_buffer.isEmpty() || m_garbageCount > 0;
    if (pending && nowNs - m_lastByteNs >= m_allowance.count())
        frameBuffered(true, events);
    if (m_awaiting && m_buffer.isEmpty() && m_garbageCount == 0 && nowNs >= waitEndNs())
        endUnanswered(events);
    return events;
}

std::optional<qint64> BusFramer::deadlineNs() const
{
    if (!m_buffer.isEmpty() || m_garbageCount > 0)
        return m_lastByteNs + m_allowance.count();
    if (m_awaiting)
        return waitEndNs();
    return std::nullopt;
}

qint64 BusFramer::waitEndNs() const
{
    return m_awaiting->requestEndNs + std::chrono::nanoseconds(m_replyTimeout).count();
}

void BusFramer::reset()
{
    m_buffer.clear();
    m_times.clear();
    m_garbage.clear();
    m_garbageCount = 0;
    m_awaiting.reset();
}

void BusFramer::frameBuffered(bool silent, std::vector<BusEvent> &events)
{
    while (!m_buffer.isEmpty()) {
        // Bytes that formed no frame since the request are its reply: what follows them is not.
        const FrameAt at = frameAt(m_buffer, m_awaiting && m_garbageCount == 0);
        if (at.result == FrameAt::Found) {
            giveUpGarbage(events);
            const QByteArray frame = m_buffer.first(at.length);
            const qint64 endNs = m_times[std::size_t(at.length - 1)];
            drop(at.length, false);
            takeFrame(frame, at.role, endNs, events);
            continue;
        }
        if (at.result == FrameAt::NeedMore && !silent) {
            // A whole frame further on says the bytes before it were none; else wait.
            constexpr qsizetype ShortestFrame = 4;
            qsizetype from = 1;
            while (from + ShortestFrame <= m_buffer.size()
                   && frameAt(QByteArrayView(m_buffer).sliced(from), false).result
                       != FrameAt::Found)
                ++from;
            if (from + ShortestFrame > m_buffer.size())
                break;
            drop(from, true);
            continue;
        }
        drop(1, true);
    }
    if (silent) {
        giveUpGarbage(events);
        return;
    }
    if (m_garbageCount == 0)
        return;
    // No pause, no frame: a flood, or a transmitter stuck on. The master waiting for a reply
    // hears none; the rest is told as it goes on, not held until it stops.
    if (m_awaiting && m_garbageEndNs >= waitEndNs()) {
        const qsizetype meanwhile = m_garbageCount;
        endUnanswered(events);
        events.back().exchange.bytesMeanwhile = meanwhile;
    }
    if (!m_awaiting
        && m_garbageEndNs - m_garbageStartNs >= std::chrono::nanoseconds(UnbrokenSpan).count()) {
        giveUpGarbage(events);
        events.back().unbroken = true;
    }
}

void BusFramer::drop(qsizetype count, bool asGarbage)
{
    if (asGarbage) {
        if (m_garbageCount == 0)
            m_garbageStartNs = m_times.front();
        // Enough to judge as a reply or to show; a flood is counted, not kept.
        m_garbage.append(m_buffer.first(std::min(count, MaxFrameLength - m_garbage.size())));
        m_garbageCount += count;
        m_garbageEndNs = m_times[std::size_t(count - 1)];
    }
    m_buffer.remove(0, count);
    m_times.erase(m_times.begin(), m_times.begin() + count);
}

void BusFramer::takeFrame(const QByteArray &frame, Role role, qint64 endNs,
                          std::vector<BusEvent> &events)
{
    ++m_intactFrames;
    if (m_awaiting) {
        // What comes first after a request is its reply, as the master that sent it takes it;
        // another request means the master gave up waiting.
        const bool reply
            = role == Role::Reply || (role == Role::Either && m_awaiting->isConfiguration());
        if (reply) {
            HeardExchange exchange = std::move(*m_awaiting);
            m_awaiting.reset();
            exchange.reply = frame;
            exchange.replyEndNs = endNs;
            exchange.verdict = judgeHeard(exchange);
            exchange.reading = readingOf(exchange);
            events.push_back({BusEvent::Kind::Exchange, std::move(exchange), {}, 0, false, endNs});
            return;
        }
        endUnanswered(events);
    }
    const bool answered = byteAt(frame, 0) != 0; // a broadcast gets no reply
    if (answered && role != Role::Reply && (isReadRequest(frame) || isConfigurationFrame(frame))) {
        HeardExchange exchange;
        exchange.request = frame;
        exchange.requestEndNs = endNs;
        m_awaiting = std::move(exchange);
        return;
    }
    events.push_back({BusEvent::Kind::OtherFrame, {}, frame, 0, false, endNs});
}

void BusFramer::endUnanswered(std::vector<BusEvent> &events)
{
    const qint64 atNs = waitEndNs();
    HeardExchange exchange = std::move(*m_awaiting);
    m_awaiting.reset();
    exchange.waited = m_replyTimeout;
    events.push_back({BusEvent::Kind::Exchange, std::move(exchange), {}, 0, false, atNs});
}

void BusFramer::giveUpGarbage(std::vector<BusEvent> &events)
{
    if (m_garbageCount == 0)
        return;
    const QByteArray bytes = std::exchange(m_garbage, QByteArray());
    const qsizetype count = std::exchange(m_garbageCount, 0);
    if (m_awaiting) {
        // The master that waits takes these for its reply, and finds them wanting.
        HeardExchange exchange = std::move(*m_awaiting);
        m_awaiting.reset();
        exchange.reply = bytes;
        exchange.replyEndNs = m_garbageEndNs;
        exchange.verdict = judgeHeard(exchange);
        exchange.reading = readingOf(exchange);
        events.push_back(
            {BusEvent::Kind::Exchange, std::move(exchange), {}, 0, false, m_garbageEndNs});
        return;
    }
    m_noiseBytes += count;
    events.push_back({BusEvent::Kind::Noise, {}, bytes, count, false, m_garbageEndNs});
}

} // namespace thsensor
