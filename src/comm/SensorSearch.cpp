// SPDX-License-Identifier: MIT
#include "comm/SensorSearch.h"

#include "comm/PortDiagnosis.h"
#include "comm/SerialLink.h"
#include "platform/serial/NetworkLine.h"
#include "platform/core/LineTiming.h"
#include "platform/serial/TComm.h"
#include "protocol/FunctionCodes.h"
#include "protocol/Sensor.h"

#include <algorithm>
#include <utility>

namespace thsensor {

using namespace std::chrono_literals;

namespace {

constexpr qsizetype RequestLength = qsizetype(ReadRequestLength);
constexpr qsizetype ReadingLength = qsizetype(ReadReplyLength);
constexpr qsizetype ExceptionLength = qsizetype(ExceptionReplyLength);

std::uint8_t byteAt(const QByteArray &bytes, qsizetype i)
{
    return static_cast<std::uint8_t>(bytes[i]);
}

// A confirmation answers as the first answer did; a reading is a reading whatever its CRC.
bool sameKind(ReplyCheck a, ReplyCheck b)
{
    const auto reading
        = [](ReplyCheck c) { return c == ReplyCheck::Valid || c == ReplyCheck::BadCrc; };
    return a == b || (reading(a) && reading(b));
}

} // namespace

SensorSearch::SensorSearch(TComm &comm, QObject *parent)
    : QObject(parent)
    , m_comm(comm)
    , m_exchange(comm)
{
    qRegisterMetaType<SearchHit>();
    m_exchange.stop(); // deaf until the first try
    m_timer.setSingleShot(true);
    m_timer.setTimerType(Qt::PreciseTimer);
    connect(&m_timer, &QTimer::timeout, this, &SensorSearch::timerRanOut);
    connect(&m_exchange, &RtuExchange::sent, this,
            [this](int, const QByteArray &request, qint64 writtenNs) {
                ++m_sent;
                emit frameSent(request, writtenNs);
            });
    connect(&m_exchange, &RtuExchange::ended, this, &SensorSearch::tryEnded);
    connect(&m_exchange, &RtuExchange::strayBytes, this, &SensorSearch::strayCame);
    connect(&m_comm, &TComm::OnPortLost, this, &SensorSearch::lose);
    // A server's words are told as the server's, made visible.
    connect(&m_comm, &TComm::OnOpenFailed, this,
            [this](const QString &device, int failure, const QString &reason) {
                lose(device,
                     NetworkFailure(failure) == NetworkFailure::ServerSpoke
                         ? explainNetworkFailure(device, failure, reason)
                         : reason);
            });
}

SensorSearch::~SensorSearch() = default;

bool SensorSearch::isRunning() const
{
    return m_state != State::Idle;
}

std::chrono::milliseconds SensorSearch::took() const
{
    return isRunning() ? std::chrono::milliseconds(m_clock.elapsed()) : m_took;
}

QList<std::int32_t> SensorSearch::ratesInOrder(std::int32_t preferredBaud)
{
    QList<std::int32_t> rates;
    if (preferredBaud > 0)
        rates << preferredBaud;
    for (const std::int32_t rate : LikelyRates) {
        if (!rates.contains(rate))
            rates << rate;
    }
    // A rate the sensor knows that the likely ones leave out still gets its turn.
    for (const BaudRow &row : SensorBaudRates) {
        if (!rates.contains(row.rate))
            rates << row.rate;
    }
    return rates;
}

std::vector<SearchTry> SensorSearch::tryOrder(const SearchOptions &options)
{
    if (!options.places.empty())
        return options.places;
    const QList<std::int32_t> rates = options.serverRate
        ? QList<std::int32_t> {options.preferredBaud}
        : ratesInOrder(options.preferredBaud);
    const int last = std::clamp<int>(options.lastAddress, FirstAddress, LastAddress);
    // A sensor whose rate alone was forgotten answers within the first ten tries.
    QList<std::uint8_t> first;
    if (options.preferredAddress >= FirstAddress && options.preferredAddress <= last)
        first << options.preferredAddress;
    if (!first.contains(FactoryAddress))
        first << FactoryAddress;

    std::vector<SearchTry> tries;
    tries.reserve(std::size_t(rates.size()) * LastAddress);
    for (const std::int32_t rate : rates) {
        for (const std::uint8_t address : first)
            tries.push_back({rate, address});
    }
    // Benches number their sensors from 1: the low addresses at every rate before the rest.
    const auto ascending = [&](int from, int to) {
        for (const std::int32_t rate : rates) {
            for (int address = from; address <= std::min(to, last); ++address) {
                if (!first.contains(std::uint8_t(address)))
                    tries.push_back({rate, std::uint8_t(address)});
            }
        }
    };
    ascending(FirstAddress, LastLowAddress);
    ascending(LastLowAddress + 1, last);
    return tries;
}

std::chrono::microseconds SensorSearch::wireTime(qsizetype bytes, std::int32_t baudRate)
{
    // At the sensor's framing, before the port is set to the rate.
    return std::chrono::duration_cast<std::chrono::microseconds>(
        thsensor::wireTime(bytes, baudRate));
}

std::chrono::microseconds SensorSearch::tryFloor(std::int32_t baudRate,
                                                 std::chrono::milliseconds allowance)
{
    return wireTime(RequestLength, baudRate) + allowance;
}

std::chrono::microseconds SensorSearch::floorOf(const std::vector<SearchTry> &tries,
                                                std::chrono::milliseconds allowance)
{
    std::chrono::microseconds sum {0};
    for (const SearchTry &t : tries)
        sum += tryFloor(t.baudRate, allowance);
    return sum;
}

void SensorSearch::start(const SearchOptions &options)
{
    if (isRunning())
        return;
    m_before = {m_comm.IsOpen(), m_comm.CommName, m_comm.BaudRate()};
    if (!options.port.isEmpty() && !(m_comm.IsOpen() && m_comm.CommName == options.port)) {
        // Opened as any port is: a failure says why, and nothing starts.
        m_comm.ClosePort();
        m_comm.CommName = options.port;
        openPort(m_comm);
    }
    m_options = options;
    m_options.port = m_comm.CommName;
    m_options.serverRate = parseNetworkPortName(m_comm.CommName).serverRate();
    m_tries = tryOrder(m_options);
    m_floorLeftUs.assign(m_tries.size() + 1, 0);
    for (std::size_t i = m_tries.size(); i-- > 0;)
        m_floorLeftUs[i]
            = m_floorLeftUs[i + 1] + tryFloor(m_tries[i].baudRate, options.allowance).count();
    m_index = 0;
    m_retried = false;
    m_confirming = false;
    m_late = 0;
    m_hits.clear();
    m_sent = 0;
    m_lineBaud = 0; // reopened at the first rate, which also drops whatever was pending
    m_quietLimitNs = 0;
    m_exchange.setTimeout(options.allowance);
    m_exchange.setByteTimeout(options.byteTimeout);
    m_clock.start();
    m_state = State::Trying;
    if (!m_comm.IsOpen()) {
        emit started();
        lose(TComm::deviceName(m_comm.CommName), QStringLiteral("it is not open"));
        return;
    }
    // From the event loop, so that whoever started it has seen start() return.
    emit started();
    // A serial device server's port is tried once it is connected.
    whenConnected(m_comm, this, [this] {
        if (isRunning())
            m_timer.start(0);
    });
}

void SensorSearch::cancel()
{
    if (isRunning())
        finish(true);
}

void SensorSearch::nextTry()
{
    if (m_state == State::Draining) {
        // Ending, the line is drained first: nothing of the last answer is left to whoever
        // takes the port next. A babbling device holds the end up no longer than a request.
        const qint64 now = nowNs();
        if (m_quietLimitNs == 0)
            m_quietLimitNs = now + m_exchange.longestQuietWait().count();
        const qint64 quietAt = now + m_exchange.untilQuiet().count();
        if (quietAt > now && now < m_quietLimitNs) {
            const qint64 delay = std::min(quietAt, m_quietLimitNs) - now;
            m_timer.start(std::chrono::milliseconds((delay + 999'999) / 1'000'000));
            return;
        }
        finish(false);
        return;
    }
    if (m_index >= m_tries.size()) {
        finish(false);
        return;
    }
    if (m_tries[m_index].baudRate != m_lineBaud && !switchRate(m_tries[m_index].baudRate))
        return;
    if (!m_confirming) {
        const SearchTry &t = m_tries[m_index];
        emit progress(int(m_index), int(m_tries.size()), t.baudRate, t.address,
                      std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::microseconds(m_floorLeftUs[m_index])));
        if (!isRunning())
            return; // cancelled from the progress
    }
    send();
}

bool SensorSearch::switchRate(std::int32_t baudRate)
{
    try {
        setLineRate(baudRate);
    } catch (const ECommsError &error) {
        lose(error.device().isEmpty() ? TComm::deviceName(m_comm.CommName) : error.device(),
             error.reason().isEmpty() ? error.Message() : error.reason());
        return false;
    }
    m_lineBaud = baudRate;
    return true;
}

void SensorSearch::setLineRate(std::int32_t baudRate)
{
    // A server's port is set in place: a reconnection would find its line still held.
    if (isNetworkPortName(m_comm.CommName) && m_comm.IsOpen()) {
        m_comm.SetBaudRate(baudRate);
        return;
    }
    // Reopened rather than reset in place: nothing heard at the old rate is carried over.
    m_comm.ClosePort();
    m_comm.SetBaudRate(baudRate);
    openPort(m_comm);
}

void SensorSearch::send()
{
    // The exchange leaves the line its silence first: after a faster rate, a slower one
    // needs a longer one.
    m_exchange.send(RequestKind::Read, BuildReadRequest(m_tries[m_index].address, m_buffer));
}

void SensorSearch::tryEnded(const RequestOutcome &outcome)
{
    if (m_state != State::Trying)
        return;
    switch (outcome.ending) {
    case Ending::Answered:
    case Ending::Rejected:
        emit burstTaken(outcome.burst, m_exchange.replyFirstByteNs(), outcome.verdict,
                        outcome.roundTrip);
        if (isRunning())
            judge(outcome.verdict, outcome.burst);
        return;
    case Ending::NoReply:
        if (outcome.heldBack) { // someone else's bytes all along: as noise
            noise();
            return;
        }
        // Silence: nobody at this address and rate.
        if (m_confirming)
            unconfirmed();
        else
            advance();
        return;
    case Ending::WentNowhere:
        lose(TComm::deviceName(m_comm.CommName), QStringLiteral("it closed"));
        return;
    case Ending::PortLost:
    case Ending::Stopped: return; // the loss is told by the port
    }
}

void SensorSearch::strayCame(const StrayBurst &burst)
{
    if (!isRunning())
        return;
    // An answer to a try already given up belongs to no try: it is let pass, and counted.
    if (burst.late)
        ++m_late;
    emit unaskedBytes(burst.bytes, burst.firstByteNs);
}

void SensorSearch::timerRanOut()
{
    if (isRunning())
        nextTry();
}

void SensorSearch::judge(ReplyVerdict verdict, const QByteArray &burst)
{
    const SearchTry t = m_tries[m_index];
    QByteArray answer = burst.mid(verdict.echo);
    bool isDevice = false;
    // A gateway that reached nobody at the address: as silence on a serial line.
    if (verdict.fromGateway()) {
        if (m_confirming)
            unconfirmed();
        else
            advance();
        return;
    }
    switch (verdict.check) {
    case ReplyCheck::Valid: isDevice = true; break;
    case ReplyCheck::ExceptionReply: // intact, from the address asked
        isDevice = true;
        answer.truncate(ExceptionLength);
        break;
    case ReplyCheck::BadCrc:
        // A reading's shape from the address asked: a device on a noisy line.
        isDevice = answer.size() >= ReadingLength && byteAt(answer, 0) == t.address
            && byteAt(answer, 1) == ReadHoldingRegisters && byteAt(answer, 2) == ReadByteCount;
        break;
    case ReplyCheck::EchoAlone: // an echoing adapter, and nobody behind it
        if (m_confirming)
            unconfirmed();
        else
            advance();
        return;
    default: break;
    }
    if (m_confirming && !(isDevice && sameKind(verdict.check, m_candidate.verdict.check))) {
        unconfirmed();
        return;
    }
    if (!isDevice) {
        noise();
        return;
    }
    if (!m_confirming) {
        // A second read at the same place, once the line is quiet, before it counts: what
        // answered may have been late for an earlier try.
        if (verdict.check == ReplyCheck::BadCrc)
            verdict.address = t.address;
        if (answer.size() > ReadingLength)
            answer.truncate(ReadingLength);
        m_candidate = {t.address, t.baudRate, verdict, answer, {}};
        m_confirming = true;
        nextTry();
        return;
    }
    m_confirming = false;
    SearchHit hit = m_candidate;
    hit.after = std::chrono::milliseconds(m_clock.elapsed());
    m_hits << hit;
    emit found(hit);
    if (!isRunning())
        return; // cancelled from the hit
    if (!m_options.all) {
        m_state = State::Draining;
        m_quietLimitNs = 0;
        nextTry();
        return;
    }
    advance();
}

void SensorSearch::noise()
{
    // Noise: the same try once more, then on.
    if (m_retried) {
        advance();
        return;
    }
    m_retried = true;
    nextTry();
}

void SensorSearch::unconfirmed()
{
    // The first answer was not this place's: late for an earlier try, or noise.
    m_confirming = false;
    ++m_late;
    advance();
}

void SensorSearch::advance()
{
    ++m_index;
    m_retried = false;
    nextTry();
}

void SensorSearch::putPortBack()
{
    if (m_options.stayWhereFound && !m_hits.isEmpty()) {
        // Where it answered, for whoever reads it next. Reopened, a server's port too, so
        // that nothing of the search's is left pending for them.
        m_comm.ClosePort();
        m_comm.SetBaudRate(m_hits.first().baudRate);
        openPort(m_comm);
        return;
    }
    if (m_before.open && m_comm.CommName == m_before.name) {
        setLineRate(m_before.baudRate);
        return;
    }
    // Opened for the search: closed again, and the port that was open before reopened.
    m_comm.ClosePort();
    m_comm.CommName = m_before.name;
    m_comm.SetBaudRate(m_before.baudRate);
    if (m_before.open)
        openPort(m_comm);
}

void SensorSearch::finish(bool cancelled)
{
    m_exchange.stop(); // what it heard last is told first
    m_timer.stop();
    m_took = std::chrono::milliseconds(m_clock.elapsed());
    m_state = State::Idle;
    try {
        putPortBack();
    } catch (const ECommsError &error) {
        emit portLost(error.device().isEmpty() ? TComm::deviceName(m_comm.CommName)
                                               : error.device(),
                      error.reason().isEmpty() ? error.Message() : error.reason());
    }
    emit finished(cancelled);
}

void SensorSearch::lose(const QString &device, const QString &reason)
{
    if (!isRunning())
        return;
    m_exchange.stop();
    m_timer.stop();
    m_took = std::chrono::milliseconds(m_clock.elapsed());
    m_state = State::Idle;
    m_comm.ClosePort();
    m_comm.SetBaudRate(m_before.baudRate); // closed, at the rate it had
    emit portLost(device, reason);
    emit finished(false);
}

} // namespace thsensor
