// SPDX-License-Identifier: MIT
#include "comm/SensorSearch.h"

#include "comm/SerialLink.h"
#include "platform/serial/NetworkLine.h"
#include "platform/serial/TComm.h"
#include "protocol/Crc.h"
#include "protocol/FunctionCodes.h"
#include "protocol/Sensor.h"

#include <QDeadlineTimer>

#include <algorithm>

namespace thsensor {

using namespace std::chrono_literals;

namespace {

constexpr qsizetype RequestLength = qsizetype(ReadRequestLength);
constexpr qsizetype ReadingLength = qsizetype(ReadReplyLength);
constexpr qsizetype ExceptionLength = qsizetype(ExceptionReplyLength);
constexpr int BitsPerCharacter = 10; // start, eight data bits, stop

// Above 19200 baud Modbus fixes the frame gap at 1.75 ms instead of 3.5 characters.
constexpr std::chrono::nanoseconds ShortestFrameGap = 1750us;

qint64 nowNs()
{
    return QDeadlineTimer::current(Qt::PreciseTimer).deadlineNSecs();
}

std::uint8_t byteAt(const QByteArray &bytes, qsizetype i)
{
    return static_cast<std::uint8_t>(bytes[i]);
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
    connect(&m_comm, &TComm::OnOpenFailed, this,
            [this](const QString &device, int, const QString &reason) { lose(device, reason); });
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
    if (!rates.contains(FactoryBaudRate))
        rates << FactoryBaudRate;
    for (const BaudRow &row : SensorBaudRates) {
        if (!rates.contains(row.rate))
            rates << row.rate;
    }
    return rates;
}

std::vector<SearchTry> SensorSearch::tryOrder(const SearchOptions &options)
{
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
    for (const std::int32_t rate : rates) {
        for (int address = FirstAddress; address <= last; ++address) {
            if (!first.contains(std::uint8_t(address)))
                tries.push_back({rate, std::uint8_t(address)});
        }
    }
    return tries;
}

std::chrono::microseconds SensorSearch::wireTime(qsizetype bytes, std::int32_t baudRate)
{
    return std::chrono::microseconds(qint64(bytes) * BitsPerCharacter * 1'000'000
                                     / std::max<std::int32_t>(1, baudRate));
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
    return std::max<std::chrono::nanoseconds>(ShortestFrameGap, wireTime(1, m_lineBaud) * 35 / 10);
}

void SensorSearch::start(const SearchOptions &options)
{
    if (isRunning())
        return;
    m_options = options;
    m_options.serverRate
        = parseNetworkPortName(m_comm.CommName).kind == NetworkPortName::Kind::Raw;
    m_tries = tryOrder(m_options);
    m_floorLeftUs.assign(m_tries.size() + 1, 0);
    for (std::size_t i = m_tries.size(); i-- > 0;)
        m_floorLeftUs[i]
            = m_floorLeftUs[i + 1] + tryFloor(m_tries[i].baudRate, options.allowance).count();
    m_index = 0;
    m_retried = false;
    m_hits.clear();
    m_sent = 0;
    m_originalBaud = m_comm.BaudRate();
    m_lineBaud = 0; // reopened at the first rate, which also drops whatever was pending
    m_lineEndNs = 0;
    m_quietLimitNs = 0;
    m_clock.start();
    if (!m_comm.IsOpen()) {
        m_state = State::Quiet;
        lose(TComm::deviceName(m_comm.CommName), QStringLiteral("it is not open"));
        return;
    }
    // From the event loop, so that whoever started it has seen start() return.
    m_state = State::Quiet;
    m_timer.start(0);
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
    if (m_index >= m_tries.size()) {
        finish(false);
        return;
    }
    const SearchTry &t = m_tries[m_index];
    if (t.baudRate != m_lineBaud && !switchRate(t.baudRate))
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
    emit progress(int(m_index), int(m_tries.size()), t.baudRate, t.address,
                  std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::microseconds(m_floorLeftUs[m_index])));
    if (!isRunning())
        return; // cancelled from the progress
    send();
}

bool SensorSearch::switchRate(std::int32_t baudRate)
{
    // A server's port is set in place: a reconnection would find its line still held.
    if (isNetworkPortName(m_comm.CommName) && m_comm.IsOpen()) {
        m_comm.SetBaudRate(baudRate);
        m_lineBaud = baudRate;
        return true;
    }
    // Reopened rather than reset in place: nothing heard at the old rate is carried over.
    m_comm.ClosePort();
    m_comm.SetBaudRate(baudRate);
    try {
        openPort(m_comm);
    } catch (const ECommsError &error) {
        lose(error.device().isEmpty() ? TComm::deviceName(m_comm.CommName) : error.device(),
             error.reason().isEmpty() ? error.Message() : error.reason());
        return false;
    }
    m_lineBaud = baudRate;
    return true;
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
    ++m_sent;
    m_state = State::Waiting;
    const auto wire = std::chrono::nanoseconds(wireTime(RequestLength, m_lineBaud));
    m_lineEndNs = m_sentNs + wire.count();
    armAt(m_sentNs + (wire + m_options.allowance).count());
}

void SensorSearch::bytesArrived(const QByteArray &bytes, qint64 arrivedNs)
{
    if (m_state == State::Idle)
        return;
    if (m_state == State::Quiet) {
        m_lineEndNs = std::max(m_lineEndNs, arrivedNs);
        if (m_timer.isActive() && m_quietLimitNs != 0)
            armAt(std::min(m_lineEndNs + frameGap().count(), m_quietLimitNs));
        return;
    }
    m_received += bytes;
    m_state = State::Receiving;
    m_lineEndNs = std::max(m_lineEndNs, arrivedNs);

    // An adapter's echo of the request comes first; the answer follows it.
    QByteArray answer = m_received;
    if (answer.size() >= RequestLength && answer.startsWith(m_request))
        answer = answer.mid(RequestLength);
    else if (m_request.startsWith(answer))
        answer.clear(); // the echo, or the answer's address and function, so far
    const bool complete = answer.size() >= ReadingLength
        || (answer.size() >= ExceptionLength && (byteAt(answer, 1) & ExceptionFlag));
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
    case State::Waiting: advance(); return; // silence: nobody at this address and rate
    case State::Receiving: judge(); return;
    }
}

void SensorSearch::judge()
{
    const SearchTry t = m_tries[m_index];
    ReplyVerdict verdict = judgeReadReply(m_received, m_request);
    QByteArray answer = m_received;
    if (answer.size() > RequestLength && answer.startsWith(m_request))
        answer = answer.mid(RequestLength);
    const bool fromAsked = !answer.isEmpty() && byteAt(answer, 0) == t.address;

    bool isDevice = false;
    switch (verdict.check) {
    case ReplyCheck::Valid: isDevice = true; break;
    case ReplyCheck::ExceptionReply:
        // Only an intact refusal proves a device: a noise burst may have bit 7 in its byte 1.
        isDevice = fromAsked && hasValidCrc(answer.first(ExceptionLength));
        answer.truncate(ExceptionLength);
        break;
    case ReplyCheck::BadCrc: isDevice = fromAsked; break;
    case ReplyCheck::EchoAlone: advance(); return; // an echoing adapter, and nobody behind it
    default: break;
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
    if (verdict.check != ReplyCheck::Valid)
        verdict.address = t.address;
    if (answer.size() > ReadingLength)
        answer.truncate(ReadingLength);
    const SearchHit hit {t.address, t.baudRate, verdict, answer,
                         std::chrono::milliseconds(m_clock.elapsed())};
    m_hits << hit;
    m_state = State::Quiet;
    emit found(hit);
    if (!isRunning())
        return; // cancelled from the hit
    if (!m_options.all) {
        finish(false);
        return;
    }
    advance();
}

void SensorSearch::advance()
{
    ++m_index;
    m_retried = false;
    m_state = State::Quiet;
    nextTry();
}

void SensorSearch::restorePort()
{
    if (isNetworkPortName(m_comm.CommName) && m_comm.IsOpen()) {
        m_comm.SetBaudRate(m_originalBaud);
        return;
    }
    m_comm.ClosePort();
    m_comm.SetBaudRate(m_originalBaud);
    openPort(m_comm);
}

void SensorSearch::finish(bool cancelled)
{
    m_timer.stop();
    m_took = std::chrono::milliseconds(m_clock.elapsed());
    m_state = State::Idle;
    try {
        restorePort();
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
    m_comm.SetBaudRate(m_originalBaud); // closed, at the rate it had
    emit portLost(device, reason);
    emit finished(false);
}

} // namespace thsensor
