// SPDX-License-Identifier: MIT
#include "comm/BusListener.h"

#include "platform/core/LineTiming.h"
#include "platform/serial/TComm.h"
#include "protocol/Sensor.h"

#include <algorithm>
#include <utility>

namespace thsensor {

// Turns the bytes arriving on a port into bus events through a framer and emits them as signals.
// Two timers work beside the bytes: a one-shot deadline lets the framer end what silence ends, and
// a repeating window tells when no intact frame came. While a rate is sought, that window moves on
// to the next candidate instead. Bytes and deadlines both meet in take(), which arms the deadline
// anew after each batch.
BusListener::BusListener(TComm &comm, QObject *parent)
    : QObject(parent)
    , m_comm(comm)
{
    m_deadline.setSingleShot(true);
    m_deadline.setTimerType(Qt::PreciseTimer);
    connect(&m_deadline, &QTimer::timeout, this, &BusListener::deadlinePassed);
    m_window.setTimerType(Qt::PreciseTimer);
    connect(&m_window, &QTimer::timeout, this, &BusListener::windowEnded);
    connect(&m_comm, &TComm::OnBytesArrived, this, &BusListener::bytesArrived);
}

QList<std::int32_t> BusListener::likeliestRates()
{
    QList<std::int32_t> rates {FactoryBaudRate, 19200};
    for (auto row = SensorBaudRates.rbegin(); row != SensorBaudRates.rend(); ++row) {
        // A rate already put in front is skipped, so a search tries no rate twice.
        if (!rates.contains(row->rate))
            rates << row->rate;
    }
    return rates;
}

void BusListener::start()
{
    const bool was = std::exchange(m_listening, true);
    m_findingRate = false;
    m_framer.reset();
    // Read after the reset, so that the comparison in take() holds whether or not reset() clears
    // the count.
    m_intactSeen = m_framer.intactFrames();
    m_bytesInWindow = false;
    // Sets the interval as well, replacing any that a search left behind.
    m_window.start(RateWindow);
    if (!was)
        emit listeningChanged(true);
}

void BusListener::startFindingRate(std::chrono::milliseconds window)
{
    const bool was = std::exchange(m_listening, true);
    m_findingRate = true;
    m_window.setInterval(window);
    // Starts the window too; until here only its interval is set.
    listenAt(0);
    if (!was)
        emit listeningChanged(true);
}

void BusListener::listenAt(qsizetype rateIndex)
{
    m_rateIndex = rateIndex;
    m_comm.SetBaudRate(likeliestRates().at(rateIndex));
    m_framer.reset();
    // The pending deadline belongs to bytes the reset has just dropped.
    m_deadline.stop();
    m_intactSeen = m_intactAtRate = m_framer.intactFrames();
    m_bytesInWindow = false;
    m_window.start();
}

void BusListener::stop()
{
    const bool was = std::exchange(m_listening, false);
    m_findingRate = false;
    m_deadline.stop();
    m_window.stop();
    m_framer.reset();
    if (was)
        emit listeningChanged(false);
}

void BusListener::bytesArrived(const QByteArray &bytes, qint64 arrivedNs)
{
    if (!m_listening)
        return;
    m_bytesInWindow = true;
    take(m_framer.take(bytes, arrivedNs));
}

void BusListener::deadlinePassed()
{
    // On a line gone quiet no more bytes come to end the last frame, so the clock does it.
    if (m_listening)
        take(m_framer.advance(nowNs()));
}

void BusListener::take(const std::vector<BusEvent> &events)
{
    if (m_framer.intactFrames() > m_intactSeen) {
        m_intactSeen = m_framer.intactFrames();
        m_bytesInWindow = false;
        // With 7 frames at the start of this rate, the 8th only restarts the window, giving the
        // next a full one; the 9th settles the rate.
        if (m_findingRate && m_intactSeen - m_intactAtRate >= 2) {
            m_findingRate = false;
            m_window.setInterval(RateWindow);
            emit rateFound(m_comm.BaudRate());
        }
        m_window.start(); // the quiet is counted afresh
    }
    for (const BusEvent &event : events) {
        if (!m_listening)
            return; // a listener stopped on hearing of one hears no more
        switch (event.kind) {
        case BusEvent::Kind::Noise:
            emit noise(event.bytes, event.count, event.unbroken, event.atNs);
            break;
        case BusEvent::Kind::OtherFrame: emit otherFrame(event.bytes, event.atNs); break;
        case BusEvent::Kind::Exchange: {
            const HeardExchange &x = event.exchange;
            RequestOutcome outcome;
            outcome.sequence = ++m_exchanges;
            outcome.kind = x.isConfiguration() ? RequestKind::Configuration : RequestKind::Read;
            outcome.request = x.request;
            outcome.burst = x.reply;
            outcome.ending = x.replied() ? endingOf(x.verdict) : Ending::NoReply;
            outcome.verdict = x.verdict;
            if (x.reading)
                outcome.verdict.reading = *x.reading;
            outcome.roundTrip = x.replied() ? roundTrip(x.requestEndNs, x.replyEndNs) : x.waited;
            outcome.replyTimeout = m_framer.replyTimeout();
            outcome.bytesMeanwhile = x.bytesMeanwhile;
            // Counted once ending and verdict are set, and before the totals are copied, so the
            // outcome includes itself.
            if (outcome.failedNow())
                ++m_failed;
            outcome.sent = m_exchanges;
            outcome.failed = m_failed;
            emit heard(outcome, x);
            break;
        }
        }
    }
    arm();
}

void BusListener::arm()
{
    if (!m_listening)
        return;
    const std::optional<qint64> deadline = m_framer.deadlineNs();
    if (!deadline) {
        m_deadline.stop();
        return;
    }
    // Rounded up: early, the framer would have nothing to end yet.
    const qint64 waitNs = std::max<qint64>(0, *deadline - nowNs());
    // 1,200,000 ns gives 2 ms; a deadline already past gives 0, which fires on the next turn of
    // the event loop.
    m_deadline.start(std::chrono::milliseconds((waitNs + 999'999) / 1'000'000));
}

void BusListener::windowEnded()
{
    if (!m_listening)
        return;
    if (m_findingRate) {
        if (m_rateIndex + 1 < likeliestRates().size()) {
            listenAt(m_rateIndex + 1);
            return;
        }
        // Stopped first, so that whoever hears noRateFound finds isListening() false and may start
        // again.
        stop();
        emit noRateFound();
        return;
    }
    // The flag is cleared as it is read: the timer repeats, and each window tells only of its own
    // bytes.
    emit nothingIntact(std::exchange(m_bytesInWindow, false));
}

} // namespace thsensor
