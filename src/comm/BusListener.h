// SPDX-License-Identifier: MIT
#pragma once

#include "comm/RequestOutcome.h"
#include "protocol/BusFramer.h"

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QTimer>

#include <chrono>
#include <cstdint>

namespace thsensor {

class TComm;

// Hears a bus another master polls, on a port opened by its owner, and never writes to it:
// each exchange heard ends in a RequestOutcome as one of the program's own requests would, so
// that whoever shows outcomes shows these the same way.
class BusListener : public QObject
{
    Q_OBJECT

public:
    // A rate at which nothing with a right CRC is heard for this long is not the bus's.
    static constexpr std::chrono::milliseconds RateWindow {3000};

    explicit BusListener(TComm &comm, QObject *parent = nullptr);

    // Listens at the rate the port is open at.
    void start();
    // Listens at each of the sensor's rates in turn, the likeliest first, for `window` each,
    // until two frames with right CRCs are heard (one could be garbage that happens to check):
    // rateFound, or noRateFound after the last.
    void startFindingRate(std::chrono::milliseconds window = RateWindow);
    void stop();
    bool isListening() const { return m_listening; }

    int exchanges() const { return m_exchanges; }
    int failed() const { return m_failed; }
    qint64 noiseBytes() const { return m_framer.noiseBytes(); }

    // The factory's rate first, then the fast one installers pick, then the rest down.
    static QList<std::int32_t> likeliestRates();

signals:
    void listeningChanged(bool listening);
    // `outcome` carries this listener's counts; `exchange` what the framer made of it (the
    // registers asked for, the reading when they held the sensor's).
    void heard(const RequestOutcome &outcome, const HeardExchange &exchange);
    void otherFrame(const QByteArray &frame, qint64 atNs);
    // Bytes that formed no frame: the first of them, how many, and whether they went on with no
    // pause (the line never fell silent).
    void noise(const QByteArray &firstBytes, qsizetype count, bool unbroken, qint64 atNs);
    void rateFound(std::int32_t baudRate);
    void noRateFound();
    // Nothing with a right CRC in a RateWindow at the rate set; `bytesHeard` when anything came.
    void nothingIntact(bool bytesHeard);

private:
    void bytesArrived(const QByteArray &bytes, qint64 arrivedNs);
    void deadlinePassed();
    void take(const std::vector<BusEvent> &events);
    void arm();
    void windowEnded();
    void listenAt(qsizetype rateIndex);

    TComm &m_comm;
    BusFramer m_framer;
    QTimer m_deadline;
    QTimer m_window; // a RateWindow without an intact frame
    bool m_listening = false;
    bool m_findingRate = false;
    qsizetype m_rateIndex = 0;
    qint64 m_intactSeen = 0; // the framer's count at the window's start
    qint64 m_intactAtRate = 0; // and at the start of the rate being tried
    bool m_bytesInWindow = false;
    int m_exchanges = 0;
    int m_failed = 0;
};

} // namespace thsensor
