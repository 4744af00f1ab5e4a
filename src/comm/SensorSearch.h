// SPDX-License-Identifier: MIT
#pragma once

#include "comm/RtuExchange.h"
#include "protocol/Frames.h"
#include "protocol/Reply.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QList>
#include <QMetaType>
#include <QObject>
#include <QString>
#include <QTimer>

#include <chrono>
#include <cstdint>
#include <vector>

namespace thsensor {

class TComm;

// A device that answered a try: a reading, an intact exception, or a reading whose CRC is
// wrong (it exists, but the line is noisy).
struct SearchHit
{
    std::uint8_t address;
    std::int32_t baudRate;
    ReplyVerdict verdict; // Valid reading, ExceptionReply or BadCrc: each counts as found
    QByteArray reply; // the bytes it sent
    std::chrono::milliseconds after; // since the search started
};

// One read request to one address at one rate.
struct SearchTry
{
    std::int32_t baudRate;
    std::uint8_t address;
    friend bool operator==(const SearchTry &a, const SearchTry &b)
    {
        return a.baudRate == b.baudRate && a.address == b.address;
    }
};

struct SearchOptions
{
    std::chrono::milliseconds allowance {50}; // turnaround allowance per try
    // The silence within an answer that ends it short, and that the next try waits for.
    std::chrono::milliseconds byteTimeout = RtuExchange::DefaultByteTimeout;
    bool all = false; // keep looking: every device on the bus
    std::uint8_t preferredAddress = 1; // "Address:" first
    std::int32_t preferredBaud = 9600; // "Port BaudRate" first (may be a rate outside the list)
    std::uint8_t lastAddress = 247; // the highest address tried, for a bus known to end lower
    std::vector<SearchTry> places; // when given, exactly these tries, in this order
    // The port to search on. When it is not the one open, that one is closed and this one
    // opened for the search; nothing found, the port is put back as it was found, another one
    // open or none. Empty: the one open. Set by start() to the port searched.
    QString port;
    // Found: the port is left open at the rate of the first that answered, rather than at the
    // rate it had.
    bool stayWhereFound = false;
    // The line's rate is the serial device server's own ("tcp://"): addresses only, at
    // preferredBaud's place. Set by start() from the port's name.
    bool serverRate = false;
};

// Walks addresses 1-247 at the sensor's baud rates until a device answers the read request,
// likeliest first (tryOrder). Nothing but the read request is ever sent, each try one
// exchange (RtuExchange) whose timeout is the allowance: the request's time on the wire,
// then the allowance for the first byte of an answer; the answer complete at its length or
// after the byte allowance's silence, and the line silent for as long before the next try.
// A burst that is neither an answer nor silence is tried once more. A place that
// answers is read a second time, and reported only when it answers as it did; an answer
// that comes after its try was given up belongs to no try and is counted as late. Before
// it ends the search lets the line fall silent.
//
// When it ends, by itself or by cancel(), the port is as it was found: open at the rate it had,
// or closed, or another one open (see SearchOptions::port and stayWhereFound); it is the one
// that puts the port back. A lost port ends it with portLost, then finished, the port closed.
class SensorSearch : public QObject
{
    Q_OBJECT

public:
    static constexpr std::uint8_t FirstAddress = 1;
    static constexpr std::uint8_t LastAddress = 247; // 0 is broadcast, 248-255 are reserved
    static constexpr std::uint8_t LastLowAddress = 16; // the low addresses go first
    // The rates people use most, most used first.
    static constexpr std::int32_t LikelyRates[] = {9600, 19200, 4800, 2400, 1200};

    explicit SensorSearch(TComm &comm, QObject *parent = nullptr);
    ~SensorSearch() override;

    // The port must be open, or options.port name one that opens: a failure to open it throws
    // ECommsError, explained as openPort explains it, and nothing starts. It is reopened at
    // each rate.
    void start(const SearchOptions &options);
    void cancel(); // nothing is sent after it; the port put back
    bool isRunning() const;

    // The rates in the order they are tried: the preferred one, then the likely ones.
    static QList<std::int32_t> ratesInOrder(std::int32_t preferredBaud);
    // The preferred address and address 1 at every rate, then addresses 2-16 at every rate,
    // then the others ascending, rate by rate; or the options' own places.
    static std::vector<SearchTry> tryOrder(const SearchOptions &options);
    // Ten bits a character: start, eight data bits, stop.
    static std::chrono::microseconds wireTime(qsizetype bytes, std::int32_t baudRate);
    // What a silent try costs at least: the request on the wire, then the allowance.
    static std::chrono::microseconds tryFloor(std::int32_t baudRate,
                                              std::chrono::milliseconds allowance);
    // The least a run of tries can take: the sum of their floors.
    static std::chrono::microseconds floorOf(const std::vector<SearchTry> &tries,
                                             std::chrono::milliseconds allowance);

    const SearchOptions &options() const { return m_options; }
    const QList<SearchHit> &hits() const { return m_hits; }
    int requestsSent() const { return m_sent; }
    // Answers that came for no try: after their try was given up, or not repeated when the
    // place was read again.
    int lateAnswers() const { return m_late; }
    // How long the search took, once ended; so far, while it runs.
    std::chrono::milliseconds took() const;

signals:
    void started();
    // What went on the line, for whoever logs it: each request as it is written, and what came
    // back for it (the verdict the search took it by) or for no try (late, unasked).
    void frameSent(const QByteArray &request, qint64 atNs);
    void burstTaken(const QByteArray &bytes, qint64 firstByteNs, const ReplyVerdict &verdict,
                    std::chrono::milliseconds roundTrip);
    void unaskedBytes(const QByteArray &bytes, qint64 firstByteNs);
    void progress(int done, int total, std::int32_t baudRate, std::uint8_t address,
                  std::chrono::milliseconds left);
    void found(const SearchHit &hit);
    void finished(bool cancelled); // after the first hit (or all, with `all`), none, or a cancel
    void portLost(const QString &device, const QString &reason);

private:
    enum class State {
        Idle,
        Trying, // a try is waiting for the line, or for its answer
        Draining, // found: the line falls silent before the end
    };

    void nextTry();
    void send();
    void tryEnded(const RequestOutcome &outcome);
    void strayCame(const StrayBurst &burst);
    void timerRanOut();
    void judge(ReplyVerdict verdict, const QByteArray &burst);
    void noise();
    void unconfirmed();
    void advance();
    void finish(bool cancelled);
    void lose(const QString &device, const QString &reason);
    bool switchRate(std::int32_t baudRate);
    void setLineRate(std::int32_t baudRate);
    void putPortBack();

    TComm &m_comm;
    RtuExchange m_exchange;
    SearchOptions m_options;
    std::vector<SearchTry> m_tries;
    std::vector<qint64> m_floorLeftUs; // the floor of the tries from each index on
    std::size_t m_index = 0;
    bool m_retried = false; // the current try was tried again after noise
    bool m_confirming = false; // the current try is the second read of a place that answered
    SearchHit m_candidate {}; // what it answered the first time
    int m_late = 0;
    State m_state = State::Idle;
    QTimer m_timer;
    QElapsedTimer m_clock;
    FrameBuffer m_buffer {}; // our own: the window's SendBuffer is left as it was
    qint64 m_quietLimitNs = 0; // the end waits for silence no later than this
    struct PortState
    {
        bool open = false;
        QString name;
        std::int32_t baudRate = 0;
    } m_before; // as start() found the port
    std::int32_t m_lineBaud = 0; // the rate the port is at now
    QList<SearchHit> m_hits;
    int m_sent = 0;
    std::chrono::milliseconds m_took {0};
};

} // namespace thsensor

Q_DECLARE_METATYPE(thsensor::SearchHit)
