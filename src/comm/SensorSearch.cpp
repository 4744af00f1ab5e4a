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
{
    qRegisterMetaType<SearchHit>();
    m_timer.setSingleShot(true);
    m_timer.setTimerType(Qt::PreciseTimer);
    connect(&m_timer, &QTimer::timeout, this, &SensorSearch::timerRanOut);
    connect(&m_comm, &TComm::OnBytesArrived, this, &SensorSearch::bytesArrived);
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

std::chrono::nanoseconds SensorSearch::frameGap() const
{
    return m_comm.frameGap();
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
    m_options.serverRate = parseNetworkPortName(m_comm.CommName).kind == NetworkPortName::Kind::Raw;
    m_tries = tryOrder(m_options);
    m_floorLeftUs.assign(m_tries.size() + 1, 0);
    for (std::size_t i = m_tries.size(); i-- > 0;)
        m_floorLeftUs[i]
            = m_floorLeftUs[i + 1] + tryFloor(m_tries[i].baudRate, options.allowance).count();
    m_index = 0;
    m_retried = false;
    m_confirming = false;
    m_finishing = false;
    m_gaveUp = false;
    m_late = 0;
    m_hits.clear();
    m_sent = 0;
    m_lineBaud = 0; // reopened at the first rate, which also drops whatever was pending
    m_lineEndNs = 0;
    m_quietLimitNs = 0;
    m_clock.start();
    if (!m_comm.IsOpen()) {
        m_state = State::Quiet;
        emit started();
        lose(TComm::deviceName(m_comm.CommName), QStringLiteral("it is not open"));
        return;
    }
    // From the event loop, so that whoever started it has seen start() return.
    m_state = State::Quiet;
    m_unasked.clear();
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

void SensorSearch::armAt(qint64 ns)
{
    // Rounded up: a try is never given up early.
    const qint64 delay = std::max<qint64>(0, ns - nowNs());
    m_timer.start(std::chrono::milliseconds((delay + 999'999) / 1'000'000));
}

void SensorSearch::nextTry()
{
    // Ending, the line is drained first: nothing of the last answer is left to whoever
    // takes the port next.
    if (!m_finishing && m_index >= m_tries.size()) {
        finish(false);
        return;
    }
    if (!m_finishing && m_tries[m_index].baudRate != m_lineBaud
        && !switchRate(m_tries[m_index].baudRate))
        return;
    // The silence is the one the devices at this rate need to tell a new frame: after a
    // faster rate, a slower one needs a longer one.
    const qint64 quietAt = m_lineEndNs + frameGap().count();
    const qint64 now = nowNs();
    if (m_quietLimitNs == 0) {
        // Someone still talking holds the next request back, but never past the allowance,
        // so a babbling device cannot hold the search up for good.
        const auto most = std::max<std::chrono::nanoseconds>(m_options.allowance, frameGap());
        m_quietLimitNs = now + most.count();
    }
    if (now < std::min(quietAt, m_quietLimitNs)) {
        m_state = State::Quiet;
        armAt(std::min(quietAt, m_quietLimitNs));
        return;
    }
    if (m_finishing) {
        finish(false);
        return;
    }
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
    m_request = BuildReadRequest(m_tries[m_index].address, m_buffer).toByteArray();
    m_received.clear();
    if (!m_comm.WritePort(m_request.constData(), int(m_request.size()))) {
        lose(TComm::deviceName(m_comm.CommName), QStringLiteral("it closed"));
        return;
    }
    m_sentNs = nowNs();
    m_quietLimitNs = 0;
    m_gaveUp = false;
    ++m_sent;
    m_state = State::Waiting;
    flushUnasked();
    emit frameSent(m_request, m_sentNs);
    const std::chrono::nanoseconds wire = m_comm.wireTime(RequestLength); // at this rate
    m_lineEndNs = m_sentNs + wire.count();
    m_requestEndNs = m_lineEndNs;
    armAt(m_sentNs + (wire + m_options.allowance).count());
}

void SensorSearch::bytesArrived(const QByteArray &bytes, qint64 arrivedNs)
{
    if (m_state == State::Idle)
        return;
    if (m_state == State::Quiet) {
        // An answer to a try already given up belongs to no try: it is let pass, and counted.
        if (m_gaveUp) {
            ++m_late;
            m_gaveUp = false;
        }
        m_lineEndNs = std::max(m_lineEndNs, arrivedNs);
        if (m_unasked.isEmpty())
            m_unaskedNs = arrivedNs;
        m_unasked += bytes;
        if (m_timer.isActive() && m_quietLimitNs != 0)
            armAt(std::min(m_lineEndNs + frameGap().count(), m_quietLimitNs));
        return;
    }
    if (m_received.isEmpty())
        m_firstByteNs = arrivedNs;
    m_received += bytes;
    m_state = State::Receiving;
    m_lineEndNs = std::max(m_lineEndNs, arrivedNs);

    // An adapter's echo of the request comes first; the answer follows it.
    const qsizetype whole = expectedReplyLength(m_received, m_request);
    const bool complete = whole > 0 && m_received.size() >= whole;
    if (complete) {
        m_timer.stop();
        judge();
        return;
    }
    // The rest of an answer that has begun follows at the line's pace; a pause longer than
    // the allowance ends it.
    const auto pause = std::max<std::chrono::nanoseconds>(m_options.allowance, frameGap());
    armAt(arrivedNs + pause.count());
}

void SensorSearch::timerRanOut()
{
    switch (m_state) {
    case State::Idle: return;
    case State::Quiet: nextTry(); return;
    case State::Waiting: // silence: nobody at this address and rate
        if (m_confirming) {
            unconfirmed();
            return;
        }
        m_gaveUp = true; // what comes before the next request is late
        advance();
        return;
    case State::Receiving: judge(); return;
    }
}

void SensorSearch::judge()
{
    const SearchTry t = m_tries[m_index];
    ReplyVerdict verdict = judgeReply(m_received, m_request);
    QByteArray answer = m_received.mid(verdict.echo);
    emit burstTaken(m_received, m_firstByteNs, verdict, roundTrip(m_requestEndNs, m_lineEndNs));
    if (!isRunning())
        return;

    bool isDevice = false;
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
        // Noise: the same try once more, then on.
        if (!m_retried) {
            m_retried = true;
            m_state = State::Quiet;
            nextTry();
        } else {
            advance();
        }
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
        m_state = State::Quiet;
        nextTry();
        return;
    }
    m_confirming = false;
    SearchHit hit = m_candidate;
    hit.after = std::chrono::milliseconds(m_clock.elapsed());
    m_hits << hit;
    m_state = State::Quiet;
    emit found(hit);
    if (!isRunning())
        return; // cancelled from the hit
    if (!m_options.all) {
        m_finishing = true;
        nextTry();
        return;
    }
    advance();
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
    m_state = State::Quiet;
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

void SensorSearch::flushUnasked()
{
    if (!m_unasked.isEmpty())
        emit unaskedBytes(std::exchange(m_unasked, QByteArray()), m_unaskedNs);
}

void SensorSearch::finish(bool cancelled)
{
    flushUnasked();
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
    m_timer.stop();
    m_took = std::chrono::milliseconds(m_clock.elapsed());
    m_state = State::Idle;
    m_comm.ClosePort();
    m_comm.SetBaudRate(m_before.baudRate); // closed, at the rate it had
    emit portLost(device, reason);
    emit finished(false);
}

} // namespace thsensor
