// SPDX-License-Identifier: MIT
#include "comm/TrafficLog.h"

#include "comm/BusListener.h"
#include "comm/ModbusTcpFraming.h"
#include "comm/RequestCycle.h"
#include "comm/SensorSearch.h"
#include "platform/core/LineTiming.h"
#include "platform/serial/TComm.h"

#include <QPointer>

#include <cmath>

namespace thsensor {

namespace {

// A piece is stamped when the program reads it, which a busy machine delays by a few
// milliseconds: a shorter pause cannot be told from that, whatever the line's speed.
constexpr qint64 StampNoiseNs = 5'000'000;

// What an event weighs against ByteBudget. outcome.burst is left out because attach() and
// searchBurstTaken() make it share the event's own bytes, which would then be counted twice.
qsizetype bytesOf(const TrafficEvent &event)
{
    return event.bytes.size() + event.header.size() + event.outcome.verdict.answer.size();
}

} // namespace

// A burst with an outcome fails only when it was rejected; one without fails when nothing had
// asked for it. A request that was stopped ended without failing.
bool TrafficEvent::failed() const
{
    switch (kind) {
    case Kind::Burst: return isReply() ? outcome.ending == Ending::Rejected : isUnasked();
    case Kind::Ended: return outcome.ending != Ending::Stopped;
    case Kind::PortLost: return true;
    case Kind::Request:
    case Kind::PortOpened:
    case Kind::PortClosed: break;
    }
    return false;
}

// Depends on the outcome as well as the flags, so the answer can change when requestEnded()
// attaches one: a late but good answer stops being noise. Bursts of a search are left out whatever
// they hold.
bool TrafficEvent::isNoise() const
{
    return kind == Kind::Burst && !asked && !bySearch && !(isReply() && outcome.succeeded());
}

int TrafficStatistics::failed() const
{
    int sum = 0;
    for (int n : failedBy)
        sum += n;
    return sum;
}

// The map holds how many answers took each time, so {12: 3, 15: 1} makes 4 round trips, not 2.
int TrafficStatistics::roundTripCount() const
{
    int n = 0;
    for (const auto &[ms, count] : roundTripsMs)
        n += count;
    return n;
}

namespace {

// The k-th smallest round trip, counting from 1.
qint64 nthRoundTrip(const std::map<qint64, int> &counts, int k)
{
    // The keys ascend, so the running count passes k at the k-th smallest. With {10: 2, 14: 3} and
    // k = 3, seen goes 2, then 5, and the result is 14.
    int seen = 0;
    for (const auto &[ms, count] : counts) {
        seen += count;
        if (seen >= k)
            return ms;
    }
    // Reached when k is beyond the count, which gives the longest time, or when there are no round
    // trips at all.
    return counts.empty() ? 0 : counts.rbegin()->first;
}

} // namespace

std::optional<qint64> TrafficStatistics::roundTripPercentile(double percent) const
{
    const int n = roundTripCount();
    if (n == 0)
        return std::nullopt;
    // Nearest rank, so the result is a time that was really measured: 95 percent of 10 round trips
    // is 9.5, rounded up to the 10th. The lower bound of 1 keeps 0 percent on the shortest.
    const int rank = std::max(1, int(std::ceil(percent / 100.0 * n)));
    return nthRoundTrip(roundTripsMs, rank);
}

std::optional<double> TrafficStatistics::roundTripMedian() const
{
    const int n = roundTripCount();
    if (n == 0)
        return std::nullopt;
    // An odd count has a middle one: the 3rd of 5.
    if (n % 2 == 1)
        return double(nthRoundTrip(roundTripsMs, n / 2 + 1));
    // An even count takes the mean of the middle two, the 2nd and 3rd of 4. Dividing by 2.0 keeps
    // the half: 10 and 13 give 11.5.
    return (nthRoundTrip(roundTripsMs, n / 2) + nthRoundTrip(roundTripsMs, n / 2 + 1)) / 2.0;
}

std::optional<qint64> TrafficStatistics::roundTripMin() const
{
    if (roundTripsMs.empty())
        return std::nullopt;
    // The first key is a time still counted, since tally() erases a time whose count falls to
    // zero.
    return roundTripsMs.begin()->first;
}

std::optional<qint64> TrafficStatistics::roundTripMax() const
{
    if (roundTripsMs.empty())
        return std::nullopt;
    return roundTripsMs.rbegin()->first;
}

// Event times are kept relative to this moment. clear() leaves it as it is, so times go on rising
// across a clear.
TrafficLog::TrafficLog(QObject *parent)
    : QObject(parent)
    , m_originNs(nowNs())
{
}

void TrafficLog::watch(TComm &comm, RequestCycle &cycle)
{
    // Kept for headerOf(), which asks the port for its framing each time.
    m_comm = &comm;
    connect(&cycle, &RequestCycle::requestSent, this,
            [this](int sequence, RequestKind kind, const QByteArray &request) {
                requestSent(sequence, kind, request);
            });
    connect(&cycle, &RequestCycle::requestEnded, this,
            [this](const RequestOutcome &outcome) { requestEnded(outcome); });
    connect(&comm, &TComm::OnBytesArrived, this, &TrafficLog::bytesArrived);
    // The time of one character is asked for at each burst, as the port's rate may have changed
    // since the last.
    connect(&comm, &TComm::OnReceiveData, this,
            [this, &comm](QObject *, const std::uint8_t *buffer, std::uint16_t length) {
                burstReceived(QByteArrayView(buffer, length), comm.wireTime(1).count());
            });
    connect(&comm, &TComm::OnOpened, this, [this, &comm] {
        portOpened(TComm::deviceName(comm.CommName), comm.BaudRate());
        // Looked up at each opening, because the framing depends on the port opened. A line
        // without Modbus TCP framing gives null here and has no frames to refuse.
        if (auto *framing = dynamic_cast<ModbusTcpFraming *>(comm.lineFraming())) {
            // This is a plain callback, not a connection Qt would cut when the log is destroyed,
            // so it holds the log by QPointer and checks it before use.
            framing->refused = [log = QPointer<TrafficLog>(this),
                                framing](const MbapFrame &frame, const QByteArray &bytes) {
                if (log)
                    log->frameRefused(bytes, describeRefusal(frame, framing->transaction()));
            };
        }
    });
    connect(&comm, &TComm::OnClosed, this, [this] { portClosed(); });
    connect(&comm, &TComm::OnPortLost, this,
            [this](const QString &device, const QString &reason) { portLost(device, reason); });
}

void TrafficLog::watch(BusListener &listener)
{
    // While listening, bursts come from the listener instead of burstReceived(). The pieces are
    // dropped at both changes, so that none left from before is taken for part of a later burst.
    connect(&listener, &BusListener::listeningChanged, this, [this](bool listening) {
        m_listening = listening;
        m_pieces.clear();
    });
    connect(&listener, &BusListener::heard, this, &TrafficLog::heardExchange);
    connect(&listener, &BusListener::otherFrame, this, &TrafficLog::heardBytes);
    connect(&listener, &BusListener::noise, this,
            [this](const QByteArray &firstBytes, qsizetype, bool, qint64 atNs) {
                heardBytes(firstBytes, atNs);
            });
}

void TrafficLog::heardExchange(const RequestOutcome &outcome, const HeardExchange &exchange)
{
    // Counted as the program's own requests are: the statistics are the bus's while it listens.
    ++m_statistics.sent;
    // Tallied directly rather than through count(): an exchange arrives here complete, with no
    // later outcome to revise it.
    tally(outcome, +1);
    TrafficEvent request;
    request.atNs = exchange.requestEndNs - m_originNs;
    request.kind = TrafficEvent::Kind::Request;
    request.outcome.sequence = outcome.sequence;
    request.outcome.kind = outcome.kind;
    request.bytes = exchange.request;
    request.heard = true;
    append(std::move(request));
    TrafficEvent end;
    end.heard = true;
    if (exchange.replied()) {
        end.atNs = exchange.replyEndNs - m_originNs;
        end.kind = TrafficEvent::Kind::Burst;
        end.bytes = exchange.reply;
        end.asked = true;
        // attach() shares the event's bytes with the outcome, so they must be set before it.
        attach(end, outcome);
    } else {
        // No reply has a time of its own here, so the end is placed where the waiting stopped: the
        // request's end plus the time waited.
        end.atNs = exchange.requestEndNs + std::chrono::nanoseconds(exchange.waited).count()
            - m_originNs;
        end.kind = TrafficEvent::Kind::Ended;
        end.outcome = outcome;
    }
    append(std::move(end));
}

void TrafficLog::heardBytes(const QByteArray &bytes, qint64 atNs)
{
    TrafficEvent event;
    event.atNs = atNs - m_originNs;
    event.kind = TrafficEvent::Kind::Burst;
    event.bytes = bytes;
    event.heard = true;
    append(std::move(event));
}

void TrafficLog::watch(SensorSearch &search, Reader reader)
{
    connect(&search, &SensorSearch::started, this, [this, reader] { searchStarted(reader); });
    connect(&search, &SensorSearch::finished, this, &TrafficLog::searchFinished);
    connect(&search, &SensorSearch::frameSent, this, &TrafficLog::searchRequestSent);
    connect(&search, &SensorSearch::burstTaken, this, &TrafficLog::searchBurstTaken);
    connect(&search, &SensorSearch::unaskedBytes, this, &TrafficLog::searchUnasked);
}

// The MBAP header as it goes with this frame, rebuilt from the transaction under way, or empty
// without Modbus TCP framing. Its last byte, the unit identifier, is cut off because it is the
// address the serial frame already begins with.
QByteArray TrafficLog::headerOf(QByteArrayView serialFrame) const
{
    const auto *framing
        = m_comm ? dynamic_cast<ModbusTcpFraming *>(m_comm->lineFraming()) : nullptr;
    if (!framing)
        return {};
    // A frame handed on is the transaction's under way, as it went or came.
    return mbapFromSerial(serialFrame, framing->transaction()).left(MbapHeaderLength - 1);
}

void TrafficLog::frameRefused(const QByteArray &bytes, const QString &why)
{
    TrafficEvent event;
    event.atNs = nowNs() - m_originNs;
    event.kind = TrafficEvent::Kind::Burst;
    // Split as headerOf() splits, so that the unit identifier opens the bytes as the address does
    // in a serial frame.
    event.header = bytes.left(MbapHeaderLength - 1);
    event.bytes = bytes.mid(MbapHeaderLength - 1);
    // A reason also keeps requestEnded() from taking this burst for the one its outcome judged.
    event.reason = why;
    event.outcome.sequence = m_sequence;
    event.bySearch = m_searching;
    // m_reader keeps its value after a search ends, so it counts only while one is running.
    event.byFollow = m_searching && m_reader == Reader::FollowSensor;
    append(std::move(event));
}

// Sequences run without gaps, so the distance from the first one kept is the index: with 100
// first, 103 is at index 3. An event already dropped, or not yet recorded, gives null. The pointer
// must not be kept past the next append() or clear(), which may remove the event.
const TrafficEvent *TrafficLog::bySequence(qint64 sequence) const
{
    if (sequence < firstSequence() || sequence >= endSequence())
        return nullptr;
    return &m_events[std::size_t(sequence - firstSequence())];
}

// Each new event enters the log here, which keeps m_bytes equal to the sum of bytesOf() over the
// events held. Dropping old events leaves the statistics alone: they cover everything since the
// last clear.
void TrafficLog::append(TrafficEvent event)
{
    if (event.isNoise())
        ++m_statistics.unasked;
    m_bytes += bytesOf(event);
    m_events.push_back(std::move(event));
    const auto over = [this] {
        // The byte budget never removes the only event left, so a single one larger than the
        // budget is still kept.
        return qsizetype(m_events.size()) > Capacity
            || (m_bytes > ByteBudget && m_events.size() > 1);
    };
    while (over()) {
        // Must come before pop_front(), while the event can still be measured.
        m_bytes -= bytesOf(m_events.front());
        m_events.pop_front();
        ++m_dropped;
    }
    emit changed();
}

// Starts the bookkeeping for one request. What was counted or held ahead for the previous one is
// forgotten, so an outcome of that one arriving later no longer changes the statistics.
void TrafficLog::requestSent(int sequence, RequestKind kind, const QByteArray &request, qint64 atNs)
{
    ++m_statistics.sent;
    m_sequence = sequence;
    m_request = request;
    m_counting = true;
    m_waiting = true;
    m_counted.reset();
    m_outcomeAhead.reset();
    TrafficEvent event;
    event.atNs = atNs - m_originNs;
    event.kind = TrafficEvent::Kind::Request;
    event.outcome.sequence = sequence;
    event.outcome.kind = kind;
    event.bytes = request;
    event.header = headerOf(request);
    append(std::move(event));
}

// With step -1 it takes back exactly what +1 added for the same outcome, which is how count()
// revises a request.
void TrafficLog::tally(const RequestOutcome &outcome, int step)
{
    if (outcome.succeeded()) {
        m_statistics.answered += step;
        auto it = m_statistics.roundTripsMs.try_emplace(outcome.roundTrip.count(), 0).first;
        // A time whose count returns to zero is erased; left in, it would still show as the
        // shortest or longest round trip.
        if ((it->second += step) == 0)
            m_statistics.roundTripsMs.erase(it);
        return;
    }
    // A rejected reply is counted here and again by its check below, so the two tables must not be
    // added together.
    m_statistics.failedBy[std::size_t(outcome.ending)] += step;
    if (outcome.ending == Ending::Rejected)
        m_statistics.rejectedBy[std::size_t(outcome.verdict.check)] += step;
}

void TrafficLog::count(const RequestOutcome &outcome)
{
    // A request sent before the last clear is not this count's.
    if (!m_counting || !outcome.isOf(m_sequence))
        return;
    // Any outcome ends the wait, even a stop. A stopped request stays among the sent without being
    // added to the answered or the failed.
    m_waiting = false;
    if (outcome.ending == Ending::Stopped)
        return;
    // A request counts once, as its last outcome said: a late answer takes it off the failed,
    // a bad burst after the answer puts it among them.
    if (m_counted && m_counted->succeeded() && outcome.succeeded())
        return;
    // A request first counted as failed and then answered in 80 ms loses its failure here, then
    // gains one answer and one 80 ms round trip.
    if (m_counted)
        tally(*m_counted, -1);
    tally(outcome, +1);
    m_counted = outcome;
}

// Replaces the whole outcome, the sequence included. For a burst already in the log the caller
// must correct m_bytes, since the verdict's answer counts towards it.
void TrafficLog::attach(TrafficEvent &burst, const RequestOutcome &outcome)
{
    burst.outcome = outcome;
    burst.outcome.burst = burst.bytes; // the same bytes, kept once
}

void TrafficLog::requestEnded(const RequestOutcome &outcome, qint64 atNs)
{
    // Read before count(), which clears m_waiting.
    const bool waiting = m_waiting && outcome.isOf(m_sequence);
    count(outcome);
    if (!outcome.endedByBurst()) {
        TrafficEvent event;
        event.atNs = atNs - m_originNs;
        event.kind = TrafficEvent::Kind::Ended;
        event.outcome = outcome;
        append(std::move(event));
        return;
    }
    // The burst it judged: the last one seen here after its request, or the next to come,
    // whichever way the two signals were connected.
    if (!m_events.empty()) {
        // Only a burst of this same request that has no outcome yet, came through burstReceived()
        // and was not refused can be the one judged.
        TrafficEvent &last = m_events.back();
        if (last.kind == TrafficEvent::Kind::Burst && !last.isReply() && !last.bySearch
            && last.reason.isEmpty() && !last.heard && outcome.isOf(last.outcome.sequence)) {
            const bool wasNoise = last.isNoise();
            m_bytes -= bytesOf(last);
            attach(last, outcome);
            m_bytes += bytesOf(last);
            // A good answer turns a burst that append() counted as noise into a reply: 0 - 1 takes
            // it off the unasked again.
            m_statistics.unasked += int(last.isNoise()) - int(wasNoise);
            emit changed();
            return;
        }
    }
    // The outcome came before its burst, so burstReceived() will pick it up. Whether the request
    // was still waiting is kept with it, as m_waiting is false by then.
    m_outcomeAhead = outcome;
    m_askedAhead = waiting;
}

void TrafficLog::bytesArrived(const QByteArray &bytes, qint64 atNs)
{
    // Pieces are kept only while burstReceived() takes them; during a search or listening they
    // would pile up unused.
    if (!bytes.isEmpty() && !m_searching && !m_listening)
        m_pieces.push_back({bytes.size(), atNs});
}

// Gives the time the burst's first piece was read and the pauses inside the burst, each with the
// offset of the byte it comes before. The pieces used are consumed.
std::pair<qint64, QList<BurstGap>> TrafficLog::takePieces(qsizetype size, qint64 characterNs)
{
    // The pieces make up the bursts in order; the last may reach into the next burst.
    qint64 firstNs = -1;
    qint64 previousNs = 0;
    QList<BurstGap> gaps;
    qsizetype taken = 0;
    while (taken < size && !m_pieces.empty()) {
        Piece &piece = m_pieces.front();
        // A piece of 10 bytes where the burst lacks 6 gives 6 and stays in front with 4, under the
        // same stamp, for the next burst.
        const qsizetype n = std::min(piece.size, size - taken);
        if (firstNs < 0) {
            firstNs = piece.atNs;
        } else {
            // The piece's own bytes took line time to come; what is left is silence.
            const qint64 pauseNs = piece.atNs - previousNs - qint64(piece.size) * characterNs;
            // A pause counts when longer than one and a half characters and than the stamp noise.
            // At 9600 baud a character takes about 1.04 ms, so the 5 ms decide; at 1200 it takes
            // 8.33 ms, so 12.5 ms do. Four bytes read 20 ms after the last piece at 9600 leave a
            // pause of about 15.8 ms.
            if (pauseNs * 2 > characterNs * 3 && pauseNs > StampNoiseNs)
                gaps.append({taken, pauseNs});
        }
        previousNs = piece.atNs;
        taken += n;
        piece.size -= n;
        if (piece.size == 0)
            m_pieces.pop_front();
    }
    // With no piece recorded, the present time stands in.
    return {firstNs < 0 ? nowNs() : firstNs, gaps};
}

void TrafficLog::burstReceived(QByteArrayView burst, qint64 characterNs)
{
    if (m_searching || m_listening)
        return; // the search, or the listener, tells of its bytes itself
    auto [atNs, gaps] = takePieces(burst.size(), characterNs);
    TrafficEvent event;
    event.atNs = atNs - m_originNs;
    event.kind = TrafficEvent::Kind::Burst;
    event.bytes = burst.toByteArray();
    event.header = headerOf(burst);
    event.gaps = std::move(gaps);
    event.outcome.sequence = m_sequence;
    event.asked = m_waiting;
    // count() has already ended the wait for this outcome, so whether the burst was asked for
    // comes from m_askedAhead. The outcome is used once, then dropped.
    if (m_outcomeAhead && m_outcomeAhead->isOf(m_sequence)) {
        event.asked = m_askedAhead;
        attach(event, *m_outcomeAhead);
        m_outcomeAhead.reset();
    } else if (event.asked) {
        // The request's own echo, as the cycle tells it: its wait goes on.
        const ReplyVerdict verdict = judgeReply(burst, m_request);
        // Only an echo gets its verdict here, and m_waiting stays set so that the answer after it
        // still counts as asked for. Any other burst gets its verdict from requestEnded().
        if (verdict.check == ReplyCheck::EchoAlone)
            event.outcome.verdict = verdict;
    }
    append(std::move(event));
}

void TrafficLog::portOpened(const QString &device, std::int32_t baudRate, qint64 atNs)
{
    // Pieces read before this opening belong to no burst that is still to come.
    m_pieces.clear();
    TrafficEvent event;
    event.atNs = atNs - m_originNs;
    event.kind = TrafficEvent::Kind::PortOpened;
    event.device = device;
    event.baudRate = baudRate;
    append(std::move(event));
}

void TrafficLog::portClosed(qint64 atNs)
{
    // A burst under way when the port closes is dropped with it.
    m_pieces.clear();
    TrafficEvent event;
    event.atNs = atNs - m_originNs;
    event.kind = TrafficEvent::Kind::PortClosed;
    append(std::move(event));
}

void TrafficLog::portLost(const QString &device, const QString &reason, qint64 atNs)
{
    m_pieces.clear();
    TrafficEvent event;
    event.atNs = atNs - m_originNs;
    event.kind = TrafficEvent::Kind::PortLost;
    event.device = device;
    event.reason = reason;
    append(std::move(event));
}

void TrafficLog::searchStarted(Reader reader)
{
    // From here bytesArrived() and burstReceived() ignore the line, and the search's own signals
    // supply the events, so that nothing is logged twice.
    m_searching = true;
    m_reader = reader;
    m_pieces.clear();
}

void TrafficLog::searchFinished()
{
    m_searching = false;
    m_pieces.clear();
}

// What the events of a search share. bySearch keeps them out of the unasked count, and no search
// handler calls tally(), so a search leaves the statistics unchanged.
TrafficEvent TrafficLog::searchEvent(TrafficEvent::Kind kind, const QByteArray &bytes,
                                     qint64 atNs) const
{
    TrafficEvent event;
    event.atNs = atNs - m_originNs;
    event.kind = kind;
    event.bytes = bytes;
    event.header = headerOf(bytes);
    event.bySearch = true;
    event.byFollow = m_reader == Reader::FollowSensor;
    return event;
}

void TrafficLog::searchRequestSent(const QByteArray &request, qint64 atNs)
{
    append(searchEvent(TrafficEvent::Kind::Request, request, atNs));
}

void TrafficLog::searchBurstTaken(const QByteArray &bytes, qint64 atNs, const ReplyVerdict &verdict,
                                  std::chrono::milliseconds roundTrip)
{
    TrafficEvent event = searchEvent(TrafficEvent::Kind::Burst, bytes, atNs);
    event.asked = true;
    event.outcome.verdict = verdict;
    // An echo ends nothing: the answer is still to come.
    if (verdict.check != ReplyCheck::EchoAlone) {
        // The ending is derived from the verdict, as the search hands over no RequestOutcome.
        event.outcome.ending = endingOf(verdict);
        event.outcome.roundTrip = roundTrip;
        event.outcome.burst = bytes;
    }
    append(std::move(event));
}

void TrafficLog::searchUnasked(const QByteArray &bytes, qint64 atNs)
{
    append(searchEvent(TrafficEvent::Kind::Burst, bytes, atNs));
}

void TrafficLog::clear()
{
    m_events.clear();
    m_dropped = 0;
    m_bytes = 0;
    ++m_generation;
    m_statistics = TrafficStatistics();
    // A request under way keeps its sequence but is no longer counted: its sending has just been
    // wiped from the statistics, so an outcome alone would leave more ended than sent.
    m_counting = false;
    m_waiting = false;
    m_counted.reset();
    m_outcomeAhead.reset();
    emit changed();
}

} // namespace thsensor
