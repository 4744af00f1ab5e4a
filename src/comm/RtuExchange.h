// SPDX-License-Identifier: MIT
#pragma once

#include "comm/RequestOutcome.h"
#include "platform/core/LineTiming.h"

#include <QByteArray>
#include <QMetaType>
#include <QObject>
#include <QTimer>

#include <chrono>

namespace thsensor {

class TComm;

// Bytes that came while no request waited for them, as one burst: closed by a byte allowance
// of silence, by the next request, or a second after its first byte when the line never falls
// silent. Only the first bytes are kept, whatever the line sends.
struct StrayBurst
{
    QByteArray bytes; // the first RtuExchange::LongestFrame of them
    qsizetype count = 0; // all of them
    qint64 firstByteNs = 0;
    qint64 lastByteNs = 0;
    // They came after a request had been given up: its answer, too late.
    bool late = false;
    std::chrono::milliseconds afterEnd {0}; // from the end of the last request to the last byte

    // Counts `total` more bytes, of which `some` are the first: kept while there is room.
    void add(QByteArrayView some, qsizetype total);
};

// One request at a time on the line, its reply framed as a USB adapter hands it over: the
// timeout is the wait for the reply's first byte, counted from the request's last byte on the
// line; the reply is complete at its expected length, ends short of it after a byte allowance
// of silence, or at the longest frame. An adapter's echo of a read request restarts the wait.
// The next request goes only once the line has been silent for the byte allowance after the
// last byte heard, and waits for that at most its timeout: a line that never falls silent
// ends it unsent. Bytes that come while no request waits for them are told as stray bursts,
// late when a request had been given up before them. Each request ends once, in ended().
class RtuExchange : public QObject
{
    Q_OBJECT

public:
    // No Modbus RTU frame is longer; a line that keeps talking past it is not answering.
    static constexpr qsizetype LongestFrame = 256;
    // Three of an FTDI adapter's default latency periods: its pieces come 16 ms apart. The
    // listener's framer allows as much.
    static constexpr std::chrono::milliseconds DefaultByteTimeout = ByteAllowance;

    explicit RtuExchange(TComm &comm, QObject *parent = nullptr);

    void setTimeout(std::chrono::milliseconds timeout) { m_timeout = timeout; }
    std::chrono::milliseconds timeout() const { return m_timeout; }
    void setByteTimeout(std::chrono::milliseconds allowance) { m_byteTimeout = allowance; }
    std::chrono::milliseconds byteTimeout() const { return m_byteTimeout; }

    // Sends once the line is silent; its outcome follows in ended().
    void send(RequestKind kind, QByteArrayView request);
    // Drops the request under way, ending nothing; tells the stray bytes heard so far, and
    // listens no more until the next send().
    void stop();
    bool isBusy() const { return m_state != State::Idle && m_state != State::Deaf; }
    // The port died: a request waiting to go or for its reply ends so.
    void portLost();
    // How long until the line has been silent for the byte allowance; 0 when it has.
    std::chrono::nanoseconds untilQuiet() const;
    // The longest a request waits for that silence: its timeout, or the silence itself when
    // that is longer, so that a line silent when the request is made always lets it go.
    std::chrono::nanoseconds longestQuietWait() const;

    int requestsSent() const { return m_sent; }
    int requestsFailed() const { return m_failed; }
    // The first byte of what ended the last request, on the line's clock.
    qint64 replyFirstByteNs() const { return m_firstByteInNs; }

signals:
    // The request went to the port; its outcome carries the same sequence number.
    void sent(int sequence, const QByteArray &request, qint64 writtenNs);
    void ended(const RequestOutcome &outcome);
    void strayBytes(const StrayBurst &burst);

private:
    enum class State {
        Deaf, // stopped: what comes is nobody's
        Idle, // listening, no request
        Queued, // waiting for the line's silence before the request goes
        Waiting, // sent, no byte of the reply yet
        Receiving, // the reply has begun
    };

    void tryToSend();
    void sendNow();
    void bytesArrived(const QByteArray &bytes, qint64 arrivedNs);
    void takeStray(const QByteArray &bytes, qint64 arrivedNs);
    void timerRanOut();
    void complete();
    void end(Ending ending, const ReplyVerdict &verdict = {});
    void closeStray();
    void armAt(qint64 ns);
    qint64 quietAtNs() const;
    std::chrono::nanoseconds silence() const;

    TComm &m_comm;
    std::chrono::milliseconds m_timeout {500};
    std::chrono::milliseconds m_byteTimeout {DefaultByteTimeout};
    State m_state = State::Idle;
    QTimer m_timer; // the line's silence, the first byte's deadline, or the byte allowance
    RequestKind m_kind = RequestKind::Read;
    QByteArray m_request;
    QByteArray m_received;
    qint64 m_queuedNs = 0;
    qsizetype m_heardWhileQueued = 0;
    qint64 m_lastByteOutNs = 0; // the request's last byte on the line
    qint64 m_waitFromNs = 0; // the first byte's wait runs from here
    qint64 m_firstByteInNs = 0;
    qint64 m_lastByteInNs = 0; // of the reply
    qint64 m_heardNs = 0; // the last byte heard, whoever's
    qint64 m_endedNs = 0; // when the last request ended
    bool m_lastTimedOut = false;
    StrayBurst m_stray;
    QTimer m_strayTimer;
    int m_sent = 0;
    int m_failed = 0;
};

} // namespace thsensor

Q_DECLARE_METATYPE(thsensor::StrayBurst)
