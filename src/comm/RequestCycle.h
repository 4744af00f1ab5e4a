// SPDX-License-Identifier: MIT
#pragma once

#include "comm/RequestOutcome.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QElapsedTimer>
#include <QObject>
#include <QString>

#include <chrono>
#include <cstdint>

namespace thsensor {

class TComm;
class TTimer;

// The working cycle: send a request, remember which kind went out last, wait for the reply
// timer, and end each request in one RequestOutcome.
//
//   state                            LastFunctionCode  reply timer
//   idle                             0                 off
//   waiting for a read reply         3                 on
//   read done                        3                 off
//   waiting for a configuration      6                 on
//   configuration done               6                 off
//
// A poll or a configuration may go to its waiting state from any state; a burst or the reply
// timer ends a wait; stopping ends it with no verdict. While a serial device server's port
// connects, a request is held, not sent and not counted, and goes when it is connected; the
// polls' rhythm starts there. A burst in a done state is taken as a
// reply again. An echo of the read request alone does not end the wait.
//
// The timers are the owner's; whoever shows the cycle binds their ticks to poll() and
// replyTimedOut(), so that an error raised there reaches the person.
class RequestCycle : public QObject
{
    Q_OBJECT

public:
    static constexpr std::chrono::milliseconds ReplyTimeout {500};
    static constexpr std::chrono::milliseconds PollInterval {1000};

    RequestCycle(TComm &comm, TTimer &replyTimer, TTimer &pollTimer, QObject *parent = nullptr);

    // Sends a read request for the address; throws EConvertError for a bad address text,
    // sending nothing.
    void poll(const QString &addressText);
    // Sends the frame that gives the sensor at the old address a new address and baud rate.
    void configureSensor(const QString &oldAddressText, const QString &newAddressText,
                         const QString &baudText);
    // One burst from the line, whose last byte arrived at `lastByteNs` on the monotonic clock
    // (TComm::burstEndNs()); 0 takes it as arrived now.
    void takeBurst(QByteArrayView burst, qint64 lastByteNs = 0);
    void replyTimedOut();
    // The first poll goes out one interval later; starting again keeps the rhythm.
    void startPolling();
    // Ends any wait with no verdict.
    void stopPolling();

    // 3 after a read request went out, 6 after a configuration request, 0 before either.
    std::uint8_t LastFunctionCode() const { return m_lastFunctionCode; }
    bool isWaiting() const;
    int requestsSent() const { return m_sent; }
    int requestsFailed() const { return m_failed; }

signals:
    // A request is on its way; its outcomes carry the same sequence number.
    void requestSent(int sequence, RequestKind kind, const QByteArray &request);
    // A request ended, or a burst came for one that had ended already (a late answer).
    void requestEnded(const RequestOutcome &outcome);

private:
    void send(RequestKind kind, QByteArrayView request);
    void end(Ending ending, QByteArrayView burst = {}, const ReplyVerdict &verdict = {},
             qint64 lastByteNs = 0, qsizetype bytesMeanwhile = 0, bool late = false);
    void portLost();
    void connected();
    void bytesArrived(const QByteArray &bytes, qint64 arrivedNs);

    TComm &m_comm;
    TTimer &m_replyTimer; // one-shot by disabling itself
    TTimer &m_pollTimer;
    std::uint8_t m_lastFunctionCode = 0;
    QByteArray m_request; // the last request sent, to know its echo and its answer
    QElapsedTimer m_sentAt;
    // The request's last byte on the line: its write plus its time on the wire at the line's
    // rate. A round trip runs from here to the reply's last byte.
    qint64 m_onLineNs = 0;
    bool m_wentNowhere = false; // the port was closed when the request was written
    bool m_lostWhileWaiting = false;
    qsizetype m_bytesWhileWaiting = 0; // what came meanwhile, burst or not
    qint64 m_firstByteNs = 0;
    qint64 m_lastByteNs = 0;
    qint64 m_writtenNs = 0;
    int m_sent = 0;
    int m_failed = 0;
    bool m_lastFailed = false; // the last request sent is counted among the failed
    QByteArray m_held; // made while the port connects, to go once it is connected
    RequestKind m_heldKind = RequestKind::Read;
};

} // namespace thsensor
