// SPDX-License-Identifier: MIT
#pragma once

#include "platform/core/LineTiming.h"
#include "protocol/Reply.h"

#include <QByteArray>
#include <QByteArrayView>

#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

namespace thsensor {

// One request another master sent and what followed it, as heard on the bus.
struct HeardExchange
{
    QByteArray request;
    qint64 requestEndNs = 0; // when its last byte was heard
    // What came first after it: a frame, or bytes that formed none; empty when nothing came
    // within the wait.
    QByteArray reply;
    qint64 replyEndNs = 0;
    ReplyVerdict verdict; // the reply judged against the request, as a master judges it
    // The sensor's registers, when the request covered them and the answer held them.
    std::optional<Reading> reading;
    std::chrono::milliseconds waited {0}; // no reply: the wait that ran out
    // No reply: bytes that formed no frame and came all through the wait, with no pause to end
    // them (a flood, a stuck transmitter); 0 when the line was quiet.
    qsizetype bytesMeanwhile = 0;

    std::uint8_t address() const { return std::uint8_t(request.at(0)); }
    bool replied() const { return !reply.isEmpty(); }
    bool isConfiguration() const;
    // A read: the registers it asks for.
    std::uint16_t firstRegister() const;
    std::uint16_t registerCount() const;
    // A read of exactly the sensor's registers, as this program sends it.
    bool readsTheSensorsRegisters() const;
};

// What the framer made of the bytes: an exchange, a frame with a right CRC that is no part of
// one (another function, or a reply whose request came before we listened), or bytes that form
// no frame.
struct BusEvent
{
    enum class Kind { Exchange, OtherFrame, Noise };
    Kind kind = Kind::Noise;
    HeardExchange exchange; // Exchange
    QByteArray bytes; // OtherFrame: the frame; Noise: the first of the bytes, as many as a frame
    qsizetype count = 0; // Noise: the bytes in all
    // Noise: they have come for UnbrokenSpan without a pause, and go on.
    bool unbroken = false;
    qint64 atNs = 0; // the last byte's time, or when the wait ran out
};

// Which side of an exchange a frame of its length is; some functions' requests and replies have
// the same length (a write's reply is its request's copy).
enum class FrameRole { Request, Reply, Either };

// Frames a bus it only hears, by the lengths Modbus RTU gives each function and by the CRC:
// frames back to back with no more than a frame gap between them are told apart, and a frame
// that comes in a USB adapter's pieces is joined up while its pieces come within the byte
// allowance. Each read or configuration request is paired with the reply that follows it.
// Time is handed in: bytes with the time they arrived, and `advance` when time passes with
// none, at deadlineNs() or later.
class BusFramer
{
public:
    static constexpr std::chrono::milliseconds DefaultReplyTimeout {500};
    // No Modbus RTU frame is longer.
    static constexpr qsizetype MaxFrameLength = 256;
    // Bytes that form no frame and do not pause are told this often, however long they go on.
    static constexpr std::chrono::milliseconds UnbrokenSpan {1000};

    explicit BusFramer(std::chrono::milliseconds byteAllowance = ByteAllowance,
                       std::chrono::milliseconds replyTimeout = DefaultReplyTimeout);

    std::vector<BusEvent> take(QByteArrayView bytes, qint64 arrivedNs);
    std::vector<BusEvent> advance(qint64 nowNs);
    // When advance has something to end: a partial frame, or a request's wait. None when idle.
    std::optional<qint64> deadlineNs() const;
    // Forgets everything pending, as after a change of rate.
    void reset();

    qint64 intactFrames() const { return m_intactFrames; } // frames with a right CRC
    qint64 noiseBytes() const { return m_noiseBytes; }
    std::chrono::milliseconds replyTimeout() const { return m_replyTimeout; }

private:
    void frameBuffered(bool silent, std::vector<BusEvent> &events);
    void takeFrame(const QByteArray &frame, FrameRole role, qint64 endNs,
                   std::vector<BusEvent> &events);
    qint64 waitEndNs() const;
    void endUnanswered(std::vector<BusEvent> &events);
    void giveUpGarbage(std::vector<BusEvent> &events);
    void drop(qsizetype count, bool asGarbage);

    std::chrono::nanoseconds m_allowance;
    std::chrono::milliseconds m_replyTimeout;
    QByteArray m_buffer; // bytes not framed yet
    std::vector<qint64> m_times; // when each of them arrived
    QByteArray m_garbage; // bytes that formed no frame since the last one, the first of them
    qsizetype m_garbageCount = 0; // and how many in all
    qint64 m_garbageStartNs = 0;
    qint64 m_garbageEndNs = 0;
    qint64 m_lastByteNs = 0;
    std::optional<HeardExchange> m_awaiting; // a request whose reply has not come yet
    qint64 m_intactFrames = 0;
    qint64 m_noiseBytes = 0;
};

} // namespace thsensor
