// SPDX-License-Identifier: MIT
#pragma once

#include "comm/RequestOutcome.h"

#include <QByteArray>
#include <QObject>
#include <QTimer>

#include <chrono>

namespace thsensor {

class TComm;

// One request at a time on the line, its reply framed as Modbus RTU frames it: complete at the
// expected length, or after a frame gap of silence once a byte has come. The timeout is the
// wait for the reply's first byte, counted from the request's last byte on the line; the round
// trip runs from there to the reply's last byte. Bytes that come while no request waits for
// them belong to nobody: they are told as stray, and the next request waits for the line's
// silence after them. Each request ends once, in ended().
class Exchange : public QObject
{
    Q_OBJECT

public:
    explicit Exchange(TComm &comm, QObject *parent = nullptr);

    void setTimeout(std::chrono::milliseconds timeout) { m_timeout = timeout; }
    std::chrono::milliseconds timeout() const { return m_timeout; }

    // Sends once the line has been silent for a frame gap; its outcome follows in ended().
    void send(RequestKind kind, QByteArrayView request);
    // Ends nothing and sends nothing more: what is under way is dropped.
    void stop();
    bool isBusy() const { return m_state != State::Idle; }
    // The port died: a request waiting to go or for its reply ends so. The owner tells it, having
    // told the person first.
    void portLost();

    int requestsSent() const { return m_sent; }
    int requestsFailed() const { return m_failed; }

signals:
    // The request went to the port, after the line's silence; its outcome carries the same
    // sequence number.
    void sent(int sequence);
    void ended(const RequestOutcome &outcome);
    // Bytes no request waited for; `late` when they came after a request had been given up.
    void strayBytes(const QByteArray &bytes, bool late, std::chrono::milliseconds afterEnd);

private:
    enum class State {
        Idle,
        Queued, // waiting for the line's silence before the request goes
        Waiting, // sent, no byte of the reply yet
        Receiving, // the reply has begun
    };

    void sendNow();
    void bytesArrived(const QByteArray &bytes, qint64 arrivedNs);
    void timerRanOut();
    void complete();
    void end(Ending ending, const ReplyVerdict &verdict = {});
    void closeStray();
    void armIn(std::chrono::nanoseconds wait);

    TComm &m_comm;
    std::chrono::milliseconds m_timeout {500};
    State m_state = State::Idle;
    QTimer m_timer; // the first byte's deadline, or the frame gap
    RequestKind m_kind = RequestKind::Read;
    QByteArray m_request;
    QByteArray m_received;
    qint64 m_lastByteOutNs = 0; // the request's last byte on the line
    qint64 m_lastByteInNs = 0;
    qint64 m_quietFromNs = 0; // the line's last activity, either way
    qint64 m_endedNs = 0; // when the last request was given up or answered
    bool m_lastTimedOut = false;
    QByteArray m_stray;
    QTimer m_strayGap;
    bool m_lost = false;
    int m_sent = 0;
    int m_failed = 0;
};

} // namespace thsensor
