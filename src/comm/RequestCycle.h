// SPDX-License-Identifier: MIT
#pragma once

#include "platform/TTimer.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QElapsedTimer>
#include <QObject>
#include <QString>

#include <chrono>
#include <cstdint>

namespace thsensor {

class TComm;

// The working cycle: send a request, remember which kind went out last, wait for the reply
// timer, and report "Success!" or "Failure！" with fresh readings.
//
//   state                            LastFunctionCode  reply timer
//   idle                             0                 off
//   waiting for a read reply         3                 on
//   read done                        3                 off
//   waiting for a configuration      6                 on
//   configuration done               6                 off
//
// A poll or a configuration may go to its waiting state from any state; a burst or the reply
// timer ends a wait ("Success!" only for the sensor's answer to what was sent); stopping ends
// it silently. An echo of the read request alone does not end the wait.
//
// The cycle owns its two timers; whoever shows the cycle binds their ticks to poll() and
// replyTimedOut(), so that an error raised there reaches the person.
class RequestCycle : public QObject
{
    Q_OBJECT

public:
    static constexpr std::chrono::milliseconds ReplyTimeout {500};
    static constexpr std::chrono::milliseconds PollInterval {1000};

    explicit RequestCycle(TComm &comm, std::chrono::milliseconds replyTimeout = ReplyTimeout,
                          std::chrono::milliseconds pollInterval = PollInterval,
                          QObject *parent = nullptr);

    static inline const QString Success = QStringLiteral("Success!");
    static inline const QString Failure = QStringLiteral("Failure！");

    TTimer *ReplyTimer() const { return m_replyTimer; }
    TTimer *PollTimer() const { return m_pollTimer; }

    // Sends a read request for the address; throws EConvertError for a bad address text,
    // sending nothing.
    void poll(const QString &addressText);
    // Sends the frame that gives the sensor at the old address a new address and baud rate.
    void configureSensor(const QString &oldAddressText, const QString &newAddressText,
                         const QString &baudText);
    // One burst from the line.
    void takeBurst(QByteArrayView burst);
    void replyTimedOut();
    // The first poll goes out one interval later; starting again keeps the rhythm.
    void startPolling();
    // Ends any wait silently.
    void stopPolling();

    // 3 after a read request went out, 6 after a configuration request, 0 before either.
    std::uint8_t LastFunctionCode() const { return m_lastFunctionCode; }

    // What happened to the last request, and this run's counts: for a person who wants to
    // know why, beside the status.
    QString StatusExplanation() const;
    int RequestsSent() const { return m_sent; }
    int RequestsFailed() const { return m_failed; }

signals:
    void statusChanged(const QString &status);
    void readingChanged(const QString &temperature, const QString &humidity);

private:
    void sent(std::uint8_t functionCode, QByteArrayView request);
    void finish(bool success, const QString &reason);

    TComm &m_comm;
    TTimer *m_replyTimer; // one-shot by disabling itself
    TTimer *m_pollTimer;
    std::uint8_t m_lastFunctionCode = 0;
    QByteArray m_request; // the last request sent, to know its echo and its answer
    QElapsedTimer m_sentAt;
    bool m_wentNowhere = false; // the port was closed when the request was written
    QString m_status;
    QString m_reason;
    int m_sent = 0;
    int m_failed = 0;
    bool m_lastFailed = false; // the last request sent is counted among the failed
};

} // namespace thsensor
