// SPDX-License-Identifier: MIT
#include "comm/SensorFollow.h"

#include "comm/RequestCycle.h"
#include "platform/serial/TComm.h"
#include "protocol/Frames.h"
#include "protocol/Sensor.h"

namespace thsensor {

namespace {

// Where the configuration frame's bytes sit (Frames.h): the old address first, then the
// function, the fixed layout, the new address and the rate's code.
constexpr qsizetype NewAddressAt = 2 + qsizetype(ConfigurationLayout.size());
// This is the highest index read from a request, so checking the size against it covers the other
// reads too.
constexpr qsizetype BaudCodeAt = NewAddressAt + 1;

} // namespace

SensorFollow::SensorFollow(TComm &comm, const RequestCycle &cycle, QObject *parent)
    : QObject(parent)
    , m_comm(comm)
    , m_search(comm)
{
    qRegisterMetaType<FollowOutcome>();
    connect(&cycle, &RequestCycle::requestSent, this, &SensorFollow::configurationSent);
    connect(&cycle, &RequestCycle::requestEnded, this, &SensorFollow::configurationEnded);
    connect(&m_search, &SensorSearch::finished, this, &SensorFollow::searchFinished);
    connect(&m_search, &SensorSearch::portLost, this,
            [this](const QString &device, const QString &reason) {
                m_lost = true;
                emit portLost(device, reason);
            });
}

// Both places are held apart until the request's outcome is known; a request still in flight
// leaves newPlace() and oldPlace() as they were.
void SensorFollow::configurationSent(int sequence, RequestKind kind, const QByteArray &request)
{
    if (kind != RequestKind::Configuration || request.size() <= BaudCodeAt)
        return;
    m_sentSequence = sequence;
    const auto byte = [&request](qsizetype i) { return std::uint8_t(request[i]); };
    // The rate is the port's now: the sensor hears the request at it.
    m_sentFrom = {m_comm.BaudRate(), byte(0)};
    // A code with no known rate becomes 0, which configurationEnded() takes as no place to follow
    // to.
    m_sentTo = {baudOfCode(byte(BaudCodeAt)).value_or(0), byte(NewAddressAt)};
}

void SensorFollow::configurationEnded(const RequestOutcome &outcome)
{
    if (outcome.kind != RequestKind::Configuration || !outcome.isOf(m_sentSequence))
        return;
    const bool ready = outcome.succeeded() && m_sentTo.baudRate > 0;
    // The places change before readyChanged goes out, so a slot reading them sees the new pair. A
    // second success in a row replaces them without a signal.
    if (ready) {
        m_newPlace = m_sentTo;
        m_oldPlace = m_sentFrom;
    }
    if (ready != m_ready) {
        m_ready = ready;
        emit readyChanged(ready);
    }
}

void SensorFollow::start(std::chrono::milliseconds allowance)
{
    if (!m_ready || isRunning())
        return;
    SearchOptions options;
    options.allowance = allowance;
    options.places = {m_newPlace};
    // A request that changed neither rate nor address gives one try, not the same place twice.
    if (!(m_oldPlace == m_newPlace))
        options.places.push_back(m_oldPlace);
    // Cleared before the search starts, because a port that is not open is reported lost from
    // within start().
    m_lost = false;
    m_search.start(options);
}

void SensorFollow::cancel()
{
    m_search.cancel();
}

void SensorFollow::searchFinished(bool cancelled)
{
    if (cancelled)
        return;
    FollowOutcome outcome;
    outcome.newPlace = m_newPlace;
    outcome.oldPlace = m_oldPlace;
    // Loss outranks a hit: putting the port back can fail after the sensor has answered.
    if (m_lost) {
        outcome.where = FollowOutcome::Where::PortLost;
    } else if (!m_search.hits().isEmpty()) {
        const SearchHit &hit = m_search.hits().first();
        outcome.hit = hit;
        // With 19200/5 new and 9600/5 old, a hit at 9600/5 gives OldPlace; equal places give
        // NewPlace.
        outcome.where = SearchTry {hit.baudRate, hit.address} == m_newPlace
            ? FollowOutcome::Where::NewPlace
            : FollowOutcome::Where::OldPlace;
    }
    emit finished(outcome);
}

} // namespace thsensor
