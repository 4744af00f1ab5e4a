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
    connect(&m_search, &SensorSearch::finished, this, &SensorFollow::searchFinished);
    connect(&m_search, &SensorSearch::portLost, this,
            [this](const QString &device, const QString &reason) {
                m_lost = true;
                emit portLost(device, reason);
            });
    // The sensor is no longer where the request left it, as far as this port goes.
    connect(&m_comm, &TComm::OnPortLost, this, &SensorFollow::forget);
    connect(&m_comm, &TComm::OnOpenFailed, this, &SensorFollow::forget);
    connect(&m_comm, &TComm::OnOpened, this, [this] {
        if (m_comm.CommName != m_port)
            forget();
    });
}

void SensorFollow::configurationSent(int, RequestKind kind, const QByteArray &request)
{
    if (kind != RequestKind::Configuration)
        return;
    // The latest request counts, whatever became of those before it; one that went nowhere,
    // or gives a rate the sensor does not know, leaves nothing to follow.
    const std::optional<std::int32_t> rate = request.size() > BaudCodeAt
        ? baudOfCode(std::uint8_t(request[BaudCodeAt]))
        : std::nullopt;
    if (!m_comm.IsOpen() || !rate) {
        setReady(false);
        return;
    }
    const auto byte = [&request](qsizetype i) { return std::uint8_t(request[i]); };
    m_request = request;
    m_port = m_comm.CommName;
    // The rate is the port's now: the sensor hears the request at it.
    m_oldPlace = {m_comm.BaudRate(), byte(0)};
    m_newPlace = {*rate, byte(NewAddressAt)};
    setReady(true);
}

void SensorFollow::setReady(bool ready)
{
    if (ready == m_ready)
        return;
    m_ready = ready;
    emit readyChanged(ready);
}

void SensorFollow::forget()
{
    setReady(false);
}

bool SensorFollow::isCopyOfConfiguration(const RequestOutcome &outcome) const
{
    // Past an adapter's echo of the read request, the configuration request's own bytes.
    return m_ready && outcome.kind == RequestKind::Read && outcome.endedByBurst()
        && outcome.burst.mid(outcome.verdict.echo).startsWith(m_request);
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
