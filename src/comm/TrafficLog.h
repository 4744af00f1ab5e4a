// SPDX-License-Identifier: MIT
#pragma once

#include "comm/RequestOutcome.h"
#include "platform/core/LineTiming.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QList>
#include <QObject>
#include <QString>

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>

namespace thsensor {

class BusListener;
class RequestCycle;
class SensorSearch;
struct HeardExchange;
class TComm;

// A pause inside a burst: the line fell silent before byte `offset` for `pauseNs`.
struct BurstGap
{
    qsizetype offset = 0;
    qint64 pauseNs = 0;
};

// One thing that happened on the line, as values; whoever shows it makes the words.
struct TrafficEvent
{
    enum class Kind {
        Request, // a frame went out (bytes; the outcome's kind and sequence)
        Burst, // a burst came in (bytes, gaps, and how it was taken)
        Ended, // a request ended without a burst: the reply timer ran out, or polling stopped
        PortOpened, // device, baudRate
        PortClosed,
        PortLost, // device, reason
    };
    qint64 atNs = 0; // since the log started; a burst's is its first byte's
    Kind kind = Kind::Request;
    // A burst taken as a reply and Ended: the outcome as the cycle gave it. A request: its kind
    // and sequence; another burst: the sequence of the last request sent before it came (0
    // before any, and for the search's), and for the request's echo its verdict, EchoAlone.
    RequestOutcome outcome;
    QByteArray bytes;
    // Over a Modbus TCP gateway: the MBAP header the frame went or came behind, the bytes
    // being its serial form (the unit id as the address, a CRC made, not received); for a
    // frame the gateway's line took out (reason says why), the bytes after the header.
    QByteArray header;
    QList<BurstGap> gaps;
    bool asked = false; // a burst that came while a request waited for its reply
    bool bySearch = false; // the search's frames and bursts: outside the statistics
    bool byFollow = false; // of those, Follow sensor's reads
    bool heard = false; // another master's, heard on the bus while listening
    QString device;
    QString reason;
    std::int32_t baudRate = 0;

    // How a burst was taken, as the outcome it carries says: a reply ended its request; an
    // echo left the answer to come; anything else nobody asked for.
    bool isReply() const { return kind == Kind::Burst && outcome.endedByBurst(); }
    bool isEcho() const
    {
        return kind == Kind::Burst && !isReply() && outcome.verdict.check == ReplyCheck::EchoAlone;
    }
    bool isUnasked() const { return kind == Kind::Burst && !isReply() && !isEcho(); }

    bool failed() const;
    // A burst nobody asked for that was not a late answer either.
    bool isNoise() const;
};

// This run's figures since the last clear. Each request counts once, as its last outcome said:
// sent = answered + failed + the one still waiting or stopped.
struct TrafficStatistics
{
    int sent = 0;
    int answered = 0;
    // The failed, by how they ended; those a burst ended, again by what was wrong with it.
    std::array<int, EndingCount> failedBy {};
    std::array<int, ReplyCheckCount> rejectedBy {};
    int unasked = 0; // bursts nobody asked for
    std::map<qint64, int> roundTripsMs; // ms -> how many answers took that long

    int failed() const;
    int roundTripCount() const;
    // Nearest rank: the smallest round trip that at least p percent of answers took no longer
    // than. Nothing before the first answer.
    std::optional<qint64> roundTripPercentile(double percent) const;
    // The middle one, or the mean of the two middle ones.
    std::optional<double> roundTripMedian() const;
    std::optional<qint64> roundTripMin() const;
    std::optional<qint64> roundTripMax() const;
};

// The newest events on the line and this run's statistics, kept for whoever shows them. It
// only appends and counts: nothing is formatted or drawn here, so it costs next to nothing
// while nobody looks.
class TrafficLog : public QObject
{
    Q_OBJECT

public:
    static constexpr qsizetype Capacity = 10'000;
    // Bytes kept over all events: a flood at full line speed closes a burst every 2048 bytes,
    // and ten thousand of those would be 20 MB of noise.
    static constexpr qsizetype ByteBudget = 256 * 1024;

    explicit TrafficLog(QObject *parent = nullptr);

    // Who reads the line with a search of its own.
    enum class Reader { FindSensor, FollowSensor };

    // Takes its events from the serial component and the request cycle.
    void watch(TComm &comm, RequestCycle &cycle);
    // And from a search, "Find sensor"'s or Follow sensor's reads: while it runs, its own view
    // of the line (each request, and what came back for it as it judged it) stands for the
    // component's bursts.
    void watch(SensorSearch &search, Reader reader = Reader::FindSensor);
    // And from a listener: while it listens, what it heard (each exchange, other frames, noise)
    // stands for the component's bursts.
    void watch(BusListener &listener);

    // Events, oldest first; sequence numbers count every event since the last clear.
    qsizetype size() const { return qsizetype(m_events.size()); }
    const TrafficEvent &at(qsizetype i) const { return m_events[std::size_t(i)]; }
    qint64 firstSequence() const { return m_dropped; }
    qint64 endSequence() const { return m_dropped + size(); }
    const TrafficEvent *bySequence(qint64 sequence) const;
    qint64 dropped() const { return m_dropped; } // older events no longer kept
    qsizetype bytesKept() const { return m_bytes; }
    int generation() const { return m_generation; } // changes at every clear
    const TrafficStatistics &statistics() const { return m_statistics; }

    // The log's clock: nanoseconds on the monotonic clock at its start.
    qint64 originNs() const { return m_originNs; }

    // Events, as they happen. Times are on the monotonic clock, in nanoseconds.
    void requestSent(int sequence, RequestKind kind, const QByteArray &request,
                     qint64 atNs = nowNs());
    void requestEnded(const RequestOutcome &outcome, qint64 atNs = nowNs());
    void bytesArrived(const QByteArray &bytes, qint64 atNs);
    // One burst; `characterNs` is one character's time on the line, for telling its pauses.
    void burstReceived(QByteArrayView burst, qint64 characterNs);
    void portOpened(const QString &device, std::int32_t baudRate, qint64 atNs = nowNs());
    void portClosed(qint64 atNs = nowNs());
    void portLost(const QString &device, const QString &reason, qint64 atNs = nowNs());
    void searchStarted(Reader reader = Reader::FindSensor);
    void searchFinished();
    void searchRequestSent(const QByteArray &request, qint64 atNs);
    void searchBurstTaken(const QByteArray &bytes, qint64 atNs, const ReplyVerdict &verdict,
                          std::chrono::milliseconds roundTrip);
    void searchUnasked(const QByteArray &bytes, qint64 atNs);
    // A frame or burst of the search's, at its time on the log's clock.
    TrafficEvent searchEvent(TrafficEvent::Kind kind, const QByteArray &bytes, qint64 atNs) const;

    void heardExchange(const RequestOutcome &outcome, const HeardExchange &exchange);
    void heardBytes(const QByteArray &bytes, qint64 atNs);

    // Starts the lines and the statistics afresh.
    void clear();

signals:
    // Something was added or cleared. Raised for every event: whoever shows the log gathers
    // them up before drawing.
    void changed();

private:
    struct Piece
    {
        qsizetype size;
        qint64 atNs;
    };

    void append(TrafficEvent event);
    void count(const RequestOutcome &outcome);
    void tally(const RequestOutcome &outcome, int step);
    void attach(TrafficEvent &burst, const RequestOutcome &outcome);
    std::pair<qint64, QList<BurstGap>> takePieces(qsizetype size, qint64 characterNs);

    // The header of a frame over a gateway's line; nothing over any other.
    QByteArray headerOf(QByteArrayView serialFrame) const;
    void frameRefused(const QByteArray &bytes, const QString &why);

    TComm *m_comm = nullptr;
    std::deque<TrafficEvent> m_events;
    qint64 m_dropped = 0;
    qsizetype m_bytes = 0; // of the events kept
    int m_generation = 0;
    TrafficStatistics m_statistics;
    qint64 m_originNs;

    std::deque<Piece> m_pieces; // arrived, not yet part of a burst
    bool m_searching = false;
    bool m_listening = false;
    Reader m_reader = Reader::FindSensor; // the search under way
    // The cycle's last request: the statistics follow it when it was sent since the last
    // clear, as its last outcome counts it.
    int m_sequence = 0;
    QByteArray m_request;
    bool m_counting = false;
    bool m_waiting = false; // no outcome of it yet
    std::optional<RequestOutcome> m_counted;
    std::optional<RequestOutcome> m_outcomeAhead; // judged before its burst was seen here
    bool m_askedAhead = false;
};

} // namespace thsensor
