// SPDX-License-Identifier: MIT
// The traffic log on its own: events in, order, the cap, the statistics and a clear.
#include "comm/TrafficLog.h"
#include "protocol/Crc.h"
#include "support/Fixtures.h"
#include "support/Outcomes.h"

#include <QtTest>

using namespace thsensor;
using namespace std::chrono_literals;

namespace {

using Kind = TrafficEvent::Kind;

// Times go into the log in nanoseconds, so a test writes 5 * Ms for five milliseconds.
constexpr qint64 Ms = 1'000'000;
// Ten bit times a character at 9600 baud, in nanoseconds. The integer division cuts it to 1041666,
// a little under the true length, which is why the measured pauses are rounded before they are
// compared.
constexpr qint64 Character9600 = 10 * 1'000'000'000LL / 9600;

// Builds the outcome of a request that ended without a burst. The verdict and the round trip keep
// their defaults, so it suits endings such as NoReply or Stopped; outcomes judged from a burst
// come from readOutcome instead.
RequestOutcome endedAs(Ending ending, int sequence = 1)
{
    RequestOutcome o;
    o.sequence = sequence;
    o.request = ReadRequest1;
    o.ending = ending;
    o.replyTimeout = 500ms;
    return o;
}

// A burst as the serial component hands it over: its piece, then the burst; the cycle's
// verdict on it after, as the window's wiring orders them.
void receive(TrafficLog &log, const QByteArray &burst, const RequestOutcome *outcome = nullptr)
{
    // The piece has to go in before the burst: the burst's time is that of the piece which brought
    // its first byte.
    log.bytesArrived(burst, nowNs());
    log.burstReceived(burst, Character9600);
    // Without an outcome the burst gets no verdict from the cycle, which is how the tests feed in
    // noise and echoes.
    if (outcome)
        log.requestEnded(*outcome);
}

// Each failed request once, by how it ended, or for a rejected burst by what was wrong with
// it, sorted: {"bad CRC", "no reply"}.
QStringList failures(const TrafficStatistics &s)
{
    // Counts are spelled out as repeated words, so two bad CRCs give "bad CRC" twice and one list
    // comparison checks kinds and numbers together.
    QStringList words;
    int rejected = 0;
    for (int i = 0; i < ReplyCheckCount; ++i) {
        rejected += s.rejectedBy[std::size_t(i)];
        for (int n = 0; n < s.rejectedBy[std::size_t(i)]; ++n)
            words << QString::fromLatin1(replyCheckName(ReplyCheck(i)));
    }
    // Rejected requests were already named by their burst's fault, so here their number is only
    // checked against the sum of those faults. Should 2 be rejected with 1 fault counted, the list
    // gains "2 rejected, 1 by their burst", which no expected list contains, and the comparison
    // fails.
    for (int i = 0; i < EndingCount; ++i) {
        const auto ending = Ending(i);
        const int n = s.failedBy[std::size_t(i)];
        if (ending == Ending::Rejected) {
            if (n != rejected)
                words << QStringLiteral("%1 rejected, %2 by their burst").arg(n).arg(rejected);
            continue;
        }
        // The last word catches a count under an ending that is no failure, such as Answered or
        // Stopped. It too is in no expected list, so such a count makes the test fail.
        const char *word = ending == Ending::NoReply ? "no reply"
            : ending == Ending::WentNowhere          ? "went nowhere"
            : ending == Ending::PortLost             ? "port lost"
                                                     : "counted as failed, but ended well";
        for (int k = 0; k < n; ++k)
            words << QString::fromLatin1(word);
    }
    // Sorting makes the result independent of the enums' order; the expected lists must be written
    // in sorted order as well.
    words.sort();
    return words;
}

// The log's events reduced to their kinds, oldest first, so that one comparison checks both how
// many events there are and their order.
QList<Kind> kinds(const TrafficLog &log)
{
    QList<Kind> list;
    for (qsizetype i = 0; i < log.size(); ++i)
        list << log.at(i).kind;
    return list;
}

} // namespace

// Each test builds its own TrafficLog and the class has no fields, so no test depends on what
// another left behind. A slot ending in _data fills the table for the slot of the same name, which
// then runs once a row.
class TestTraffic : public QObject
{
    Q_OBJECT

private slots:
    void eventsInOrder();
    void verdictWhicheverComesFirst_data();
    void verdictWhicheverComesFirst();
    void capKeepsTheNewest();
    void floodKeepsToTheByteBudget();
    void statistics_data();
    void statistics();
    void unaskedBursts();
    void searchShowsItsOwnView();
    void pausesInsideABurst_data();
    void pausesInsideABurst();
    void clearStartsAfresh();
};

// Eight calls must leave six events: the arriving piece adds none of its own, and the verdict on
// the answer joins its burst. Times are given as offsets from the log's origin, so the events'
// times can be compared exactly.
void TestTraffic::eventsInOrder()
{
    TrafficLog log;
    const qint64 t0 = log.originNs();
    log.portOpened("/dev/pts/9", 9600, t0 + 5 * Ms);
    log.requestSent(1, RequestKind::Read, ReadRequest1, t0 + 1000 * Ms);
    log.bytesArrived(Reply253_625, t0 + 1010 * Ms);
    log.burstReceived(Reply253_625, Character9600);
    log.requestEnded(readOutcome(Reply253_625, 210));
    log.requestSent(2, RequestKind::Read, ReadRequest1, t0 + 2000 * Ms);
    // No burst came that could carry this ending, so it becomes an event of its own, stamped with
    // the time passed here.
    log.requestEnded(endedAs(Ending::NoReply, 2), t0 + 2500 * Ms);
    log.portClosed(t0 + 3000 * Ms);

    QCOMPARE(kinds(log),
             (QList<Kind> {Kind::PortOpened, Kind::Request, Kind::Burst, Kind::Request, Kind::Ended,
                           Kind::PortClosed}));
    QCOMPARE(log.at(0).device, QStringLiteral("/dev/pts/9"));
    // Event times count from originNs, so t0 has dropped out of the expected value.
    QCOMPARE(log.at(1).atNs, 1000 * Ms);
    QCOMPARE(log.at(1).bytes, ReadRequest1);
    // The burst is stamped with its first byte's arrival and carries the cycle's verdict.
    const TrafficEvent &burst = log.at(2);
    QCOMPARE(burst.atNs, 1010 * Ms);
    QCOMPARE(burst.bytes, Reply253_625);
    QVERIFY(burst.isReply());
    QCOMPARE(burst.outcome.ending, Ending::Answered);
    QCOMPARE(burst.outcome.verdict.reading.temperature(), 253);
    QCOMPARE(burst.outcome.roundTrip, 210ms);
    QVERIFY(!burst.failed());
    QCOMPARE(log.at(4).outcome.ending, Ending::NoReply);
    QCOMPARE(log.at(4).atNs, 2500 * Ms);
    QVERIFY(log.at(4).failed());
    // The end sequence is one past the newest event: six events are numbered 0 to 5.
    QCOMPARE(log.endSequence(), 6);
    QCOMPARE(log.dropped(), 0);
}

void TestTraffic::verdictWhicheverComesFirst_data()
{
    QTest::addColumn<bool>("outcomeFirst");
    QTest::newRow("burst, then its verdict") << false;
    QTest::newRow("verdict, then its burst") << true;
}

// The verdict may reach the log before or after the burst it judges. Both orders must leave the
// same two events and one counted failure.
void TestTraffic::verdictWhicheverComesFirst()
{
    QFETCH(bool, outcomeFirst);
    TrafficLog log;
    const QByteArray bad = withBadCrc(Reply253_625);
    log.requestSent(1, RequestKind::Read, ReadRequest1);
    log.bytesArrived(bad, nowNs());
    // In this order the request has already ended when its burst is logged. The log has to hold
    // the verdict for that burst instead of adding an Ended event or taking the burst for one
    // nobody asked for.
    if (outcomeFirst)
        log.requestEnded(readOutcome(bad, 212));
    log.burstReceived(bad, Character9600);
    if (!outcomeFirst)
        log.requestEnded(readOutcome(bad, 212));

    QCOMPARE(kinds(log), (QList<Kind> {Kind::Request, Kind::Burst}));
    QVERIFY(log.at(1).isReply());
    QCOMPARE(log.at(1).outcome.verdict.check, ReplyCheck::BadCrc);
    QVERIFY(log.at(1).asked);
    QVERIFY(log.at(1).failed());
    QCOMPARE(failures(log.statistics()), QStringList {"bad CRC"});
    QCOMPARE(log.statistics().unasked, 0);
}

void TestTraffic::capKeepsTheNewest()
{
    TrafficLog log;
    int changes = 0;
    connect(&log, &TrafficLog::changed, this, [&] { ++changes; });
    constexpr int Extra = 5;
    // Neighbouring requests differ in address, so the bytes show which one is the oldest kept. The
    // modulo keeps addresses within 1 to 247.
    for (int i = 0; i < TrafficLog::Capacity + Extra; ++i)
        log.requestSent(i + 1, RequestKind::Read, readRequest(std::uint8_t(1 + i % 247)));

    QCOMPARE(log.size(), TrafficLog::Capacity);
    QCOMPARE(log.dropped(), Extra);
    QCOMPARE(log.firstSequence(), Extra);
    QCOMPARE(log.endSequence(), TrafficLog::Capacity + Extra);
    // Requests 0 to 4 are gone, so the oldest has i = 5 and address 6.
    QCOMPARE(log.at(0).bytes, readRequest(1 + Extra));
    // Dropping events moves positions but not sequence numbers: number 5 now sits at position 0.
    // Numbers below the first kept one, or at the end and beyond, give null.
    QCOMPARE(log.bySequence(Extra)->bytes, readRequest(1 + Extra));
    QVERIFY(!log.bySequence(Extra - 1));
    QVERIFY(!log.bySequence(log.endSequence()));
    // One signal for each request, including those that also push out an old event.
    QCOMPARE(changes, TrafficLog::Capacity + Extra);
    // What was dropped is still counted.
    QCOMPARE(log.statistics().sent, TrafficLog::Capacity + Extra);
}

void TestTraffic::floodKeepsToTheByteBudget()
{
    TrafficLog log;
    constexpr qsizetype Burst = 2048; // a flood closes a burst at this size
    const qsizetype fit = TrafficLog::ByteBudget / Burst;
    // The fill byte is the burst's index modulo 256, so the contents tell which burst is the
    // oldest left. Ten more than fit go in, so that is the one filled with 10.
    for (int i = 0; i < fit + 10; ++i)
        receive(log, QByteArray(Burst, char(i)));
    QCOMPARE(log.size(), fit);
    QCOMPARE(log.dropped(), 10);
    QVERIFY(log.bytesKept() <= TrafficLog::ByteBudget);
    QCOMPARE(log.at(0).bytes, QByteArray(Burst, char(10)));
    // Bursts count when they arrive, so the ten dropped ones are still in the total.
    QCOMPARE(log.statistics().unasked, fit + 10);
    // A small event after them pushes out one big one, no more.
    log.requestSent(1, RequestKind::Read, ReadRequest1);
    // One burst out and one request in leaves the size unchanged. This relies on the kept bursts
    // filling the budget so far that the request no longer fits beside them.
    QCOMPARE(log.size(), fit);
    QCOMPARE(log.dropped(), 11);
}

// One request a step: "ok 218" (answered in 218 ms), "crc", "exception", "short", "other"
// (another address), "function" (another function code), "count" (a wrong byte count), "none"
// (no reply), "nowhere", "lost", "late 600" (no reply, then the answer), "ok 200 crc"
// (answered, then a bad burst), "stop".
void TestTraffic::statistics_data()
{
    // The names must match those fetched in statistics(). An empty round trip list means that no
    // round trip may be known at all, not that the check is skipped.
    QTest::addColumn<QStringList>("steps");
    QTest::addColumn<int>("answered");
    QTest::addColumn<QStringList>("failures"); // sorted
    QTest::addColumn<QList<double>>("roundTrips"); // min, median, 95th percentile, max

    const QStringList none;
    // The 95th percentile is the value at the rank 0.95 * n rounded up: for 5 answers 4.75 becomes
    // 5, giving 500, and for the 4 in the next row 3.8 becomes 4, giving 40.
    QTest::newRow("five answers: median the middle, 95th the last")
        << QStringList {"ok 300", "ok 100", "ok 500", "ok 200", "ok 400"} << 5 << none
        << QList<double> {100, 300, 500, 500};
    QTest::newRow("four answers: median between the middle two")
        << QStringList {"ok 10", "ok 40", "ok 20", "ok 30"} << 4 << none
        << QList<double> {10, 25, 40, 40};
    // The times arrive from longest to shortest, so a result that relied on arrival order would be
    // wrong. The median lies between 10 and 11, and rank 0.95 * 20 is exactly 19.
    QStringList twenty;
    for (int ms = 20; ms >= 1; --ms)
        twenty << QStringLiteral("ok %1").arg(ms);
    QTest::newRow("twenty answers: the 95th percentile is the 19th")
        << twenty << 20 << none << QList<double> {1, 10.5, 19, 20};
    QTest::newRow("equal round trips") << QStringList {"ok 218", "ok 218", "ok 218"} << 3 << none
                                       << QList<double> {218, 218, 218, 218};
    // The expected words are in alphabetical order, not in the order of the steps.
    QTest::newRow("each way of failing once")
        << QStringList {"none",     "crc",   "exception", "short", "other",
                        "function", "count", "nowhere",   "lost"}
        << 0 << QStringList {"bad CRC",       "exception reply",  "no reply",
                             "port lost",     "too short",        "went nowhere",
                             "wrong address", "wrong byte count", "wrong function code"}
        << QList<double> {};
    QTest::newRow("failures among answers")
        << QStringList {"ok 210", "crc", "ok 230", "none", "crc"} << 2
        << QStringList {"bad CRC", "bad CRC", "no reply"} << QList<double> {210, 220, 230, 230};
    QTest::newRow("a late answer counts as answered, not as no reply")
        << QStringList {"late 600"} << 1 << none << QList<double> {600, 600, 600, 600};
    // The bad burst takes the answer back: the answered count returns to 0 and the 200 ms leave
    // the round trips.
    QTest::newRow("a bad burst after the answer makes it a failure")
        << QStringList {"ok 200 crc"} << 0 << QStringList {"bad CRC"} << QList<double> {};
    QTest::newRow("stopped: neither answered nor failed")
        << QStringList {"ok 200", "stop"} << 1 << none << QList<double> {200, 200, 200, 200};
}

void TestTraffic::statistics()
{
    QFETCH(QStringList, steps);
    QFETCH(int, answered);
    QFETCH(QStringList, failures);
    QFETCH(QList<double>, roundTrips);

    const QByteArray good = Reply253_625;
    TrafficLog log;
    int sequence = 0;
    for (const QString &step : steps) {
        // The first word picks the case, the second is the round trip in milliseconds, and a third
        // asks for a bad burst after the answer.
        const QStringList w = step.split(u' ');
        log.requestSent(++sequence, RequestKind::Read, ReadRequest1);
        if (w[0] == u"ok") {
            const RequestOutcome o = readOutcome(good, w[1].toInt(), sequence);
            receive(log, good, &o);
            if (w.size() > 2) {
                // The second outcome bears the same sequence number, so it revises the request
                // already answered instead of ending another one. For "ok 200 crc" it comes at 300
                // ms.
                const RequestOutcome bad
                    = readOutcome(withBadCrc(good), w[1].toInt() + 100, sequence);
                receive(log, withBadCrc(good), &bad);
            }
        } else if (w[0] == u"late") {
            // The request first ends without a reply, then an answer with the same number arrives.
            // The log must move it from failed to answered, not count it under both.
            log.requestEnded(endedAs(Ending::NoReply, sequence));
            const RequestOutcome o = readOutcome(good, w[1].toInt(), sequence);
            receive(log, good, &o);
        } else if (w[0] == u"stop") {
            log.requestEnded(endedAs(Ending::Stopped, sequence));
        } else if (w[0] == u"none" || w[0] == u"nowhere" || w[0] == u"lost") {
            log.requestEnded(endedAs(w[0] == u"none"          ? Ending::NoReply
                                         : w[0] == u"nowhere" ? Ending::WentNowhere
                                                              : Ending::PortLost,
                                     sequence));
        } else {
            // The wrong function code (04 for 03) and the wrong byte count (02 before four data
            // bytes) get a valid CRC, so the CRC is not what is found wrong with them. The last
            // case answers from address 2 while the request went to 1.
            const QByteArray burst = w[0] == u"crc" ? withBadCrc(good)
                : w[0] == u"exception"              ? exceptionReply(1, 3, 2)
                : w[0] == u"short"                  ? good.left(3)
                : w[0] == u"function"               ? withCrc(QByteArray::fromHex("01040400FD0271"))
                : w[0] == u"count"                  ? withCrc(QByteArray::fromHex("01030200FD0271"))
                                                    : readingReply(2, {253, 625});
            // These 50 ms must not show up in the round trips: the row "failures among answers"
            // still expects a minimum of 210.
            const RequestOutcome o = readOutcome(burst, 50, sequence);
            receive(log, burst, &o);
        }
    }

    const TrafficStatistics &s = log.statistics();
    QCOMPARE(s.sent, steps.size());
    QCOMPARE(s.answered, answered);
    // The leading :: is needed because the fetched column hides the function of the same name.
    QCOMPARE(::failures(s), failures);
    // Each request ends up answered, failed or stopped, so the three add up to those sent. count()
    // takes whole steps, while filter() below matches part of one: " crc" with its space finds "ok
    // 200 crc" but not a plain "crc".
    const int stopped = steps.count(QStringLiteral("stop"));
    QCOMPARE(s.answered + s.failed() + stopped, s.sent);
    // A bad burst after the answer came when nobody waited for one.
    QCOMPARE(s.unasked, int(steps.filter(QStringLiteral(" crc")).size()));
    // The values are optionals that stay empty without an answer, so this case has to return
    // before they are dereferenced below.
    if (roundTrips.isEmpty()) {
        QVERIFY(!s.roundTripMin());
        QVERIFY(!s.roundTripMedian());
        QVERIFY(!s.roundTripPercentile(95));
        QVERIFY(!s.roundTripMax());
        return;
    }
    QCOMPARE(double(*s.roundTripMin()), roundTrips[0]);
    // The median may fall between two round trips, as 10.5 does, so it is compared without a cast.
    QCOMPARE(*s.roundTripMedian(), roundTrips[1]);
    QCOMPARE(double(*s.roundTripPercentile(95)), roundTrips[2]);
    QCOMPARE(double(*s.roundTripMax()), roundTrips[3]);
}

// The positions checked follow from the calls: 0 noise, 1 request, 2 echo, 3 answer, 4 junk, 5
// request, 6 its ending without reply, 7 the late answer.
void TestTraffic::unaskedBursts()
{
    TrafficLog log;
    // Before any request: noise.
    receive(log, QByteArray::fromHex("FF00FF"));
    QVERIFY(log.at(0).isUnasked());
    QVERIFY(log.at(0).failed());
    // The request's echo while its answer is awaited: neither noise nor failure.
    log.requestSent(1, RequestKind::Read, ReadRequest1);
    receive(log, ReadRequest1);
    QVERIFY(log.at(2).isEcho());
    QVERIFY(!log.at(2).failed());
    const RequestOutcome answer = readOutcome(Reply253_625, 220);
    receive(log, Reply253_625, &answer);
    // After the answer, a burst the cycle takes as a reply again is still one nobody asked.
    const RequestOutcome junk = readOutcome(QByteArray::fromHex("0102"), 700);
    receive(log, QByteArray::fromHex("0102"), &junk);
    QVERIFY(!log.at(4).asked);
    QVERIFY(log.at(4).failed());
    // A late answer is no noise.
    log.requestSent(2, RequestKind::Read, ReadRequest1);
    log.requestEnded(endedAs(Ending::NoReply, 2));
    const RequestOutcome late = readOutcome(Reply253_625, 640, 2);
    receive(log, Reply253_625, &late);
    QVERIFY(!log.at(7).asked);
    QVERIFY(!log.at(7).failed());

    // The two unasked bursts are the noise and the junk. The junk also turned request 1 from
    // answered into "too short", so the one answer left is the late one to request 2. The noise
    // belongs to no request and so is missing from the failures.
    QCOMPARE(log.statistics().unasked, 2);
    QCOMPARE(log.statistics().sent, 2);
    QCOMPARE(log.statistics().answered, 1);
    QCOMPARE(failures(log.statistics()), QStringList {"too short"});
}

void TestTraffic::searchShowsItsOwnView()
{
    TrafficLog log;
    // Until searchFinished() the log takes its events from the search's own calls. The receive()
    // below must add nothing, or the reply would appear twice.
    log.searchStarted();
    log.searchRequestSent(ReadRequest1, nowNs());
    // The component's pieces and bursts of the same bytes are the search's to tell.
    receive(log, Reply253_625);
    log.searchBurstTaken(Reply253_625, nowNs(), judgeReply(Reply253_625, ReadRequest1), 12ms);
    log.searchUnasked(QByteArray::fromHex("01"), nowNs());
    log.searchFinished();
    QCOMPARE(kinds(log), (QList<Kind> {Kind::Request, Kind::Burst, Kind::Burst}));
    QVERIFY(log.at(0).bySearch);
    QVERIFY(log.at(1).isReply());
    QCOMPARE(log.at(1).outcome.ending, Ending::Answered);
    QCOMPARE(log.at(1).outcome.roundTrip, 12ms);
    QCOMPARE(log.at(1).outcome.verdict.reading.temperature(), 253);
    QVERIFY(log.at(2).isUnasked());
    QVERIFY(log.at(2).failed());
    // None of it is the cycle's: the statistics stay as they were.
    QCOMPARE(log.statistics().sent, 0);
    QCOMPARE(log.statistics().answered, 0);
    QCOMPARE(log.statistics().unasked, 0);
    // After the search the component's bursts count again.
    receive(log, QByteArray::fromHex("FF"));
    // Three events from the search and this one make four.
    QCOMPARE(log.size(), 4);
    QCOMPARE(log.statistics().unasked, 1);
}

void TestTraffic::pausesInsideABurst_data()
{
    QTest::addColumn<QList<int>>("pieceSizes");
    QTest::addColumn<QList<double>>("pieceAtMs"); // arrival of each piece
    QTest::addColumn<QList<int>>("bursts"); // sizes, as the component closes them
    QTest::addColumn<QList<int>>("gapOffsets"); // of every burst's gaps, in order
    QTest::addColumn<QList<double>>("gapMs");

    // One character in milliseconds, about 1.04. A piece's arrival time includes the sending of
    // its own characters, so a row writes a pause of 48 ms before 5 bytes as 48 + 5 * c.
    const double c = Character9600 / 1e6;
    QTest::newRow("a byte a character: no pause")
        << QList<int> {1, 1, 1, 1} << QList<double> {0, c, 2 * c, 3 * c} << QList<int> {4}
        << QList<int> {} << QList<double> {};
    QTest::newRow("late by one character: within 1.5")
        << QList<int> {4, 1} << QList<double> {0, 2 * c} << QList<int> {5} << QList<int> {}
        << QList<double> {};
    QTest::newRow("4 ms: no more than a late read")
        << QList<int> {8, 1} << QList<double> {0, 4 + c} << QList<int> {9} << QList<int> {}
        << QList<double> {};
    QTest::newRow("split reply: 4 bytes, 48 ms, 5 bytes")
        << QList<int> {4, 5} << QList<double> {0, 48 + 5 * c} << QList<int> {9} << QList<int> {4}
        << QList<double> {48};
    // The second pause is what remains between the arrivals: (40 + 7c) - (10 + 3c) is 30 + 4c,
    // less 4c for the piece's four bytes. The offsets count bytes from the start of the burst: 2,
    // then 2 + 3 = 5.
    QTest::newRow("two pauses") << QList<int> {2, 3, 4} << QList<double> {0, 10 + 3 * c, 40 + 7 * c}
                                << QList<int> {9} << QList<int> {2, 5} << QList<double> {10, 30};
    // The first burst takes 2000 bytes and 48 of the second piece; the other 12 open the next
    // burst. The half millisecond between the pieces is too short to be a pause.
    QTest::newRow("a piece across two bursts")
        << QList<int> {2000, 60} << QList<double> {0, 0.5 + 60 * c} << QList<int> {2048, 12}
        << QList<int> {} << QList<double> {};
}

void TestTraffic::pausesInsideABurst()
{
    QFETCH(QList<int>, pieceSizes);
    QFETCH(QList<double>, pieceAtMs);
    QFETCH(QList<int>, bursts);
    QFETCH(QList<int>, gapOffsets);
    QFETCH(QList<double>, gapMs);

    TrafficLog log;
    const qint64 t0 = log.originNs();
    // All pieces go in before any burst is closed, so the log has to share them out by length. In
    // each row the burst sizes must add up to the piece sizes.
    for (int i = 0; i < pieceSizes.size(); ++i)
        log.bytesArrived(QByteArray(pieceSizes[i], 'x'), t0 + qint64(pieceAtMs[i] * Ms));
    for (int size : bursts)
        log.burstReceived(QByteArray(size, 'x'), Character9600);

    QList<int> offsets;
    QList<double> pauses;
    for (qsizetype i = 0; i < log.size(); ++i) {
        for (const BurstGap &gap : log.at(i).gaps) {
            offsets << int(gap.offset);
            // The character time was cut to whole nanoseconds, so a pause can be off by a few of
            // them; rounding lets it equal the table's value.
            pauses << std::round(gap.pauseNs / 1e5) / 10; // to a tenth of a millisecond
        }
    }
    QCOMPARE(offsets, gapOffsets);
    QCOMPARE(pauses, gapMs);
    // Each burst is stamped with the piece of its first byte.
    QCOMPARE(log.at(0).atNs, 0);
    // Holds because in the one row with two bursts the second begins inside the last piece. A row
    // whose second burst starts in an earlier piece would need another expected time.
    if (bursts.size() > 1)
        QCOMPARE(log.at(1).atNs, qint64(pieceAtMs.last() * Ms));
}

void TestTraffic::clearStartsAfresh()
{
    TrafficLog log;
    // Going three past the cap makes the dropped count and the first sequence number nonzero, so
    // the zeros after the clear prove something.
    for (int i = 0; i < TrafficLog::Capacity + 3; ++i)
        log.requestSent(i + 1, RequestKind::Read, ReadRequest1);
    const RequestOutcome o = readOutcome(Reply253_625, 200, TrafficLog::Capacity + 3);
    receive(log, Reply253_625, &o);
    const int generation = log.generation();
    // This request is still unanswered when the log is cleared; its answer comes at the end of the
    // test.
    log.requestSent(TrafficLog::Capacity + 4, RequestKind::Read, ReadRequest1);

    log.clear();
    QCOMPARE(log.size(), 0);
    QCOMPARE(log.dropped(), 0);
    QCOMPARE(log.endSequence(), 0);
    // Sequence numbers start again at 0, so only the changed generation tells that a number noted
    // earlier no longer means the same event.
    QVERIFY(log.generation() != generation);
    QCOMPARE(log.statistics().sent, 0);
    QCOMPARE(log.statistics().answered, 0);
    QVERIFY(!log.statistics().roundTripMax());
    // The answer to a request sent before the clear is shown, but not counted.
    const RequestOutcome late = readOutcome(Reply253_625, 300, TrafficLog::Capacity + 4);
    receive(log, Reply253_625, &late);
    QCOMPARE(log.size(), 1);
    QCOMPARE(log.statistics().answered, 0);
    QCOMPARE(log.statistics().sent, 0);
}

// Runs the tests with an application object but no GUI. The moc file has to be included after it
// because the Q_OBJECT class is defined in this source file and not in a header.
QTEST_GUILESS_MAIN(TestTraffic)
#include "tst_traffic.moc"
