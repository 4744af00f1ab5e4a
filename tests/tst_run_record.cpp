// SPDX-License-Identifier: MIT
// The run's record on its own: what it keeps, the statistics of a span, the envelope per column
// and the breaks where requests failed.
#include "comm/RunRecord.h"
#include "support/Fixtures.h"

#include <QRandomGenerator>
#include <QtTest>

#include <algorithm>

using namespace thsensor;
using namespace std::chrono_literals;

namespace {

constexpr qint64 Start = 1'800'000'000'000; // a clock time, ms
constexpr qint64 Second = 1000;
const RunPlace Place {QStringLiteral("/dev/ttyUSB0"), 1, 9600};

RunSample sampleAt(qint64 atMs, std::int32_t temperature = 0, std::int32_t humidity = 0,
                   std::uint32_t reason = 0)
{
    RunSample sample;
    sample.atMs = atMs;
    sample.wallMs = atMs;
    sample.values[Temperature] = temperature;
    sample.values[Humidity] = humidity;
    sample.reason = reason;
    return sample;
}

// "200/450 x -15/0": readings in tenths (temperature/humidity), x a failed request, a second
// apart.
RunRecord runOf(const QString &text)
{
    RunRecord record;
    qint64 at = Start;
    for (const QString &item : text.split(u' ', Qt::SkipEmptyParts)) {
        RunSample sample = sampleAt(at);
        if (item == u"x") {
            sample.reason = 1;
        } else {
            const QStringList values = item.split(u'/');
            sample.values[Temperature] = values[0].toInt();
            sample.values[Humidity] = values[1].toInt();
        }
        record.addSample(sample, Place);
        at += Second;
    }
    return record;
}

RunRecord randomRun(int count, quint32 seed)
{
    QRandomGenerator random(seed);
    RunRecord record;
    for (int i = 0; i < count; ++i) {
        RunSample sample = sampleAt(Start + i * Second);
        if (random.bounded(10) == 0)
            sample.reason = 1;
        for (std::int32_t &value : sample.values)
            value = random.bounded(-400, 65536);
        sample.values[Temperature] = random.bounded(-400, 1250);
        record.addSample(sample, Place);
    }
    return record;
}

// The lines and marks of a plot, to compare two.
QString drawing(const RunPlot &plot)
{
    QStringList lines;
    for (const QList<RunPoint> &segment : plot.segments) {
        QStringList points;
        for (const RunPoint &p : segment) {
            QStringList values;
            for (std::int32_t value : p.values)
                values << QString::number(value);
            points << QStringLiteral("%1:%2").arg(p.atMs - Start).arg(values.join(u'/'));
        }
        lines << points.join(u' ');
    }
    QStringList marks;
    for (qint64 at : plot.failures)
        marks << QString::number(at - Start);
    return lines.join(QStringLiteral(" | ")) + QStringLiteral(" x ") + marks.join(u' ');
}

// Builds the outcome of one read request. Two outcomes with the same sequence speak of the same
// request, which is how the tests send a late answer after a timeout. Only an answered one gets
// reply bytes and a verdict, judged against the request given; for other endings a test that needs
// them must fill them in.
RequestOutcome readOutcome(Ending ending, int sequence, const QByteArray &request = ReadRequest1)
{
    RequestOutcome o;
    o.request = request;
    o.ending = ending;
    o.replyTimeout = 500ms;
    o.sequence = sequence;
    o.sent = sequence;
    if (ending == Ending::Answered) {
        o.burst = Reply253_625;
        o.verdict = judgeReadReply(o.burst, request);
    }
    return o;
}

} // namespace

class TestRunRecord : public QObject
{
    Q_OBJECT

private slots:
    void statistics_data();
    void statistics();
    void statisticsOfPartOfTheRun();
    void envelopeKeepsEveryMinimumAndMaximum_data();
    void envelopeKeepsEveryMinimumAndMaximum();
    void plotBreaksWhereRequestsFailed_data();
    void plotBreaksWhereRequestsFailed();
    void longPlotStaysSmallAndKeepsItsExtremes();
    void keptEnvelopeMatchesAFreshOne();
    void outcomesBecomeSamples();
    void aFloodOfBurstsHoldsOneRequestsWords();
    void linesBreakWhereNothingWasRead_data();
    void linesBreakWhereNothingWasRead();
    void aClockSetIsAMarkNotAPile_data();
    void aClockSetIsAMarkNotAPile();
    void clearStartsAfresh();
};

void TestRunRecord::statistics_data()
{
    QTest::addColumn<QString>("run");
    QTest::addColumn<int>("answered");
    QTest::addColumn<int>("failed");
    QTest::addColumn<int>("last"); // temperature; -9999 for none
    QTest::addColumn<QList<int>>("extremes"); // temperature min, max, humidity min, max
    // Means are in whole units while the extremes stay in tenths: 253 is expected as 25.3.
    QTest::addColumn<QList<double>>("means");

    QTest::newRow("none") << "" << 0 << 0 << -9999 << QList<int> {0, 0, 0, 0}
                          << QList<double> {0, 0};
    QTest::newRow("one reading") << "253/625" << 1 << 0 << 253 << QList<int> {253, 253, 625, 625}
                                 << QList<double> {25.3, 62.5};
    QTest::newRow("all failed") << "x x x" << 0 << 3 << -9999 << QList<int> {0, 0, 0, 0}
                                << QList<double> {0, 0};
    // The last reading is the last answered one, 210, not the failures after it; those count only
    // as failed and leave the mean at (200 + 210) / 2 = 205 tenths.
    QTest::newRow("the last answered before failures")
        << "200/400 210/410 x x" << 2 << 2 << 210 << QList<int> {200, 210, 400, 410}
        << QList<double> {20.5, 40.5};
    // The sum is -15 - 402 + 7 = -410, so the mean is -136.67 tenths, or -13.67 degrees.
    QTest::newRow("negative temperatures")
        << "-15/300 -402/310 7/320" << 3 << 0 << 7 << QList<int> {-402, 7, 300, 320}
        << QList<double> {-13.666666, 31.0};
    // Two readings at the top of the range sum to 131070, more than 16 bits hold; divided by 3
    // that is 43690 tenths, or 4369.0.
    QTest::newRow("the 6553.5 limit") << "0/65535 0/65535 0/0" << 3 << 0 << 0
                                      << QList<int> {0, 0, 0, 65535} << QList<double> {0, 4369.0};
}

void TestRunRecord::statistics()
{
    QFETCH(QString, run);
    QFETCH(int, answered);
    QFETCH(int, failed);
    QFETCH(int, last);
    QFETCH(QList<int>, extremes);
    QFETCH(QList<double>, means);

    const RunRecord record = runOf(run);
    const RunStatistics s = record.statistics(Start, Start + 3600 * Second);
    QCOMPARE(s.answered, answered);
    QCOMPARE(s.failed, failed);
    QCOMPARE(s.last ? s.last->values[Temperature] : -9999, last);
    if (answered == 0)
        return;
    QCOMPARE(
        (QList<int> {s.min[Temperature], s.max[Temperature], s.min[Humidity], s.max[Humidity]}),
        extremes);
    QVERIFY2(qAbs(s.mean[Temperature] / 10 - means[0]) < 1e-4,
             qPrintable(QString::number(s.mean[Temperature])));
    QVERIFY2(qAbs(s.mean[Humidity] / 10 - means[1]) < 1e-4,
             qPrintable(QString::number(s.mean[Humidity])));
    QCOMPARE(s.spread(Temperature), extremes[1] - extremes[0]);
    QCOMPARE(s.spread(Humidity), extremes[3] - extremes[2]);
}

void TestRunRecord::statisticsOfPartOfTheRun()
{
    // Whole blocks come from the sums, the ends one by one: every cut must agree with counting.
    const RunRecord record = randomRun(1000, 7);
    for (const auto &[first, last] :
         {std::pair {0, 1000}, {3, 4}, {15, 17}, {16, 32}, {1, 999}, {500, 500}, {17, 650}}) {
        RunSummary expected;
        for (int i = first; i < last; ++i)
            expected.add(record.at(i));
        const RunStatistics s = record.statistics(Start + first * Second, Start + last * Second);
        const QByteArray cut = QByteArray::number(first) + ".." + QByteArray::number(last);
        QVERIFY2(s.answered == expected.answered && s.failed == expected.failed, cut);
        if (expected.answered == 0)
            continue;
        QVERIFY2(s.min == expected.min && s.max == expected.max, cut);
        for (std::size_t row = 0; row < RegisterCount; ++row) {
            QVERIFY2(qFuzzyCompare(s.mean[row] * expected.answered + 1e6,
                                   double(expected.sum[row]) + 1e6),
                     cut);
        }
        int lastAnswered = last - 1;
        while (!record.at(lastAnswered).answered())
            --lastAnswered;
        QVERIFY2(s.last && s.last->atMs == record.at(lastAnswered).atMs, cut);
    }
}

void TestRunRecord::envelopeKeepsEveryMinimumAndMaximum_data()
{
    QTest::addColumn<int>("readings");
    QTest::addColumn<int>("columns");
    QTest::newRow("1 reading in 10 columns") << 1 << 10;
    QTest::newRow("17 readings, across a block, in 3 columns") << 17 << 3;
    // A million milliseconds do not divide evenly by 7, so the column edges have to be rounded and
    // must still meet.
    QTest::newRow("1000 readings in 7 columns") << 1000 << 7;
    QTest::newRow("a day in 800 columns") << 86'400 << 800;
    // Columns of 100 ms against readings a second apart: 50 of the 500 hold one reading and the
    // others must come out empty.
    QTest::newRow("more columns than readings") << 50 << 500;
}

void TestRunRecord::envelopeKeepsEveryMinimumAndMaximum()
{
    QFETCH(int, readings);
    QFETCH(int, columns);
    const RunRecord record = randomRun(readings, quint32(readings));
    const qint64 from = Start;
    const qint64 to = Start + readings * Second;
    const QList<RunColumn> envelope = record.columns(from, to, columns);
    QCOMPARE(envelope.size(), columns);
    QCOMPARE(envelope.first().fromMs, from);
    QCOMPARE(envelope.last().toMs, to);
    int answered = 0;
    int failed = 0;
    for (int c = 0; c < columns; ++c) {
        const RunColumn &column = envelope[c];
        if (c > 0)
            QCOMPARE(column.fromMs, envelope[c - 1].toMs);
        RunSummary expected;
        for (qsizetype i = 0; i < record.size(); ++i) {
            if (record.at(i).atMs >= column.fromMs && record.at(i).atMs < column.toMs)
                expected.add(record.at(i));
        }
        QCOMPARE(column.summary.answered, expected.answered);
        QCOMPARE(column.summary.failed, expected.failed);
        QCOMPARE(column.summary.min, expected.min);
        QCOMPARE(column.summary.max, expected.max);
        answered += column.summary.answered;
        failed += column.summary.failed;
    }
    QCOMPARE(answered + failed, readings);
}

void TestRunRecord::plotBreaksWhereRequestsFailed_data()
{
    QTest::addColumn<QString>("run");
    QTest::addColumn<QStringList>("segments"); // temperatures of each segment
    QTest::addColumn<QList<int>>("failures"); // seconds from the start

    QTest::newRow("none") << "" << QStringList {} << QList<int> {};
    QTest::newRow("unbroken") << "1/0 2/0 3/0" << QStringList {"1 2 3"} << QList<int> {};
    QTest::newRow("a failure in the middle")
        << "1/0 2/0 x 4/0 5/0" << QStringList {"1 2", "4 5"} << QList<int> {2};
    // Three failures in a row make one break but three marks.
    QTest::newRow("a dropout of three")
        << "1/0 x x x 5/0" << QStringList {"1", "5"} << QList<int> {1, 2, 3};
    // A failure at either end is marked but must not leave an empty segment there.
    QTest::newRow("failures at both ends") << "x 2/0 x" << QStringList {"2"} << QList<int> {0, 2};
    QTest::newRow("all failed") << "x x" << QStringList {} << QList<int> {0, 1};
}

void TestRunRecord::plotBreaksWhereRequestsFailed()
{
    QFETCH(QString, run);
    QFETCH(QStringList, segments);
    QFETCH(QList<int>, failures);

    const RunRecord record = runOf(run);
    const RunPlot plot = plotSpan(record, Start, Start + 60 * Second, 100);
    QStringList drawn;
    for (const QList<RunPoint> &segment : plot.segments) {
        QStringList values;
        for (const RunPoint &p : segment)
            values << QString::number(p.values[Temperature]);
        drawn << values.join(u' ');
    }
    QCOMPARE(drawn, segments);
    QList<int> marks;
    for (qint64 at : plot.failures)
        marks << int((at - Start) / Second);
    QCOMPARE(marks, failures);
}

void TestRunRecord::longPlotStaysSmallAndKeepsItsExtremes()
{
    // A day, one failure an hour: at most two points a column, a break and a mark at each.
    RunRecord record;
    for (int i = 0; i < 86'400; ++i) {
        // a ramp each ten minutes, one reading high and one low
        record.addSample(
            sampleAt(Start + i * Second,
                     200 + (i % 600) / 10 + (i == 40'000 ? 300 : 0) - (i == 7 ? 500 : 0), 500,
                     i % 3600 == 1800 ? 1 : 0),
            Place);
    }
    const int columns = 800;
    const RunPlot plot = plotSpan(record, Start, Start + 86'400 * Second, columns);
    int points = 0;
    std::int32_t low = 1 << 30;
    std::int32_t high = -(1 << 30);
    for (const QList<RunPoint> &segment : plot.segments) {
        points += int(segment.size());
        for (const RunPoint &p : segment) {
            low = std::min(low, p.values[Temperature]);
            high = std::max(high, p.values[Temperature]);
        }
    }
    QVERIFY2(points <= 2 * columns, qPrintable(QString::number(points)));
    QCOMPARE(low, -300);
    QCOMPARE(high, 200 + 40 + 300); // the one at 40,000 s
    QCOMPARE(plot.failures.size(), 24);
    QCOMPARE(plot.segments.size(), 25);
}

void TestRunRecord::keptEnvelopeMatchesAFreshOne()
{
    // Readings one at a time, some several to a column, some failed, some answered late; the
    // span grows by a step, the columns change in number, the run is cleared: what is kept
    // must always be what summing everything afresh gives.
    QRandomGenerator random(11);
    RunRecord record;
    RunEnvelope kept;
    qint64 from = Start;
    qint64 to = Start + 600 * Second;
    int columns = 100;
    qint64 at = Start;
    int sent = 0;
    int recheckedAtMost = 0; // columns summed again by a reading, while the span stayed
    for (int i = 0; i < 3000; ++i) {
        bool sameSpan = true;
        if (i == 1200) { // the newest reading reached the end: a step
            to = Start + 1800 * Second;
            sameSpan = false;
        } else if (i == 2000) { // a resize, and a span that begins after the newest reading
            columns = 73;
            from = Start + 1100 * Second;
            to = from + 1800 * Second;
            sameSpan = false;
        } else if (i == 2500) { // cleared, and as long again before it is drawn
            const qsizetype before = record.size();
            record.clear();
            at = Start;
            while (record.size() <= before)
                record.addSample(sampleAt(at += 100, 1, 2), Place);
            sameSpan = false;
        }
        at += random.bounded(100, 900); // a few readings to a column
        if (i % 97 == 3)
            at += 5 * Second; // polling stopped a while: the line breaks
        const RunPlace place {Place.port, std::uint8_t(1 + i / 400), 9600}; // now and then another
        if (i % 17 == 5) {
            const QByteArray request = readRequest(place.address);
            record.add(readOutcome(Ending::NoReply, ++sent, request), {at, at}, place);
            if (i % 2 == 0) // the late answer to it
                record.add(readOutcome(Ending::Answered, sent, request), {at + 200, at + 200},
                           place);
        } else {
            record.addSample(sampleAt(at, random.bounded(-400, 1250), random.bounded(0, 1000),
                                      random.bounded(12) == 0 ? 1 : 0),
                             place);
        }
        const QString shown = drawing(kept.plot(record, from, to, columns));
        if (sameSpan && i > 0)
            recheckedAtMost = std::max(recheckedAtMost, kept.summed());
        RunEnvelope fresh;
        const QString expected = drawing(fresh.plot(record, from, to, columns));
        QVERIFY2(
            shown == expected,
            qPrintable(QStringLiteral("after %1: %2\nexpected %3").arg(i).arg(shown, expected)));
        const QList<RunColumn> summed = record.columns(from, to, columns);
        QCOMPARE(kept.columns().size(), summed.size());
        for (int c = 0; c < columns; ++c) {
            const RunSummary &a = kept.columns()[c].summary;
            const RunSummary &b = summed[c].summary;
            QVERIFY2(a.answered == b.answered && a.failed == b.failed && a.breaks == b.breaks
                         && a.min == b.min && a.max == b.max && a.sum == b.sum,
                     qPrintable(QStringLiteral("after %1, column %2").arg(i).arg(c)));
        }
    }
    // A reading falls into one column, or two when it closes one and opens the next.
    QVERIFY2(recheckedAtMost <= 2, qPrintable(QString::number(recheckedAtMost)));
}

void TestRunRecord::outcomesBecomeSamples()
{
    RunRecord record;
    const auto at = [](qint64 ms) { return RunTime {ms, ms}; };
    record.add(readOutcome(Ending::Answered, 1), at(Start), Place);
    record.add(readOutcome(Ending::NoReply, 2), at(Start + Second), Place);
    record.add(readOutcome(Ending::Stopped, 3), at(Start + 2 * Second), Place); // no verdict
    RequestOutcome configuration = readOutcome(Ending::NoReply, 4);
    configuration.kind = RequestKind::Configuration;
    record.add(configuration, at(Start + 3 * Second), Place);
    QCOMPARE(record.size(), 2);
    QCOMPARE(record.at(0).values[Temperature], 253);
    QCOMPARE(record.at(0).values[Humidity], 625);
    QVERIFY(!record.at(1).answered());
    // The same words as the status.
    QCOMPARE(record.reason(record.at(1)), describeEnding(readOutcome(Ending::NoReply, 2)));

    // A late answer to the request that timed out: it counts once, as its last word said.
    record.add(readOutcome(Ending::Answered, 2), at(Start + 1500), Place);
    QCOMPARE(record.size(), 2);
    QVERIFY(record.at(1).answered());
    QCOMPARE(record.at(1).atMs, Start + Second);
    QCOMPARE(record.statistics(Start, Start + 10 * Second).failed, 0);

    // Times that go back keep the order.
    record.add(readOutcome(Ending::Answered, 5), at(Start - 60 * Second), Place);
    QCOMPARE(record.at(2).atMs, Start + Second);
}

void TestRunRecord::aFloodOfBurstsHoldsOneRequestsWords()
{
    // Noise at full speed ends one request in burst after burst, each with its own wrong CRC.
    RunRecord record;
    const auto at = [](qint64 ms) { return RunTime {ms, ms}; };
    record.add(readOutcome(Ending::NoReply, 1), at(Start), Place);
    const qsizetype before = record.heldBytes();
    RequestOutcome noise = readOutcome(Ending::Rejected, 2);
    for (int i = 0; i < 20000; ++i) {
        noise.burst = QByteArray::number(i).rightJustified(9, 'x');
        noise.verdict = judgeReadReply(noise.burst, noise.request);
        record.add(noise, at(Start + Second), Place);
    }
    QCOMPARE(record.size(), 2);
    QCOMPARE(record.reason(record.at(1)), describeEnding(noise));
    QVERIFY2(record.heldBytes() - before < 4096, qPrintable(QString::number(record.heldBytes())));
    // Words two requests share are kept once, and stay with the first when the second's go.
    record.add(readOutcome(Ending::NoReply, 3), at(Start + 2 * Second), Place);
    record.add(readOutcome(Ending::Answered, 3), at(Start + 2500), Place);
    QCOMPARE(record.reason(record.at(0)), describeEnding(readOutcome(Ending::NoReply, 1)));
    QVERIFY(record.at(2).answered());
}

void TestRunRecord::linesBreakWhereNothingWasRead_data()
{
    // A poll a second, each "r" answered, "x" failed; "wN" waits N seconds more before the next,
    // "aN", "bN" and "pNAME" read the next at another address, rate or port; "l" is a late
    // answer to the request before, half a second after it.
    QTest::addColumn<QString>("run");
    QTest::addColumn<QString>("lines"); // the readings of each line, every reading drawn
    QTest::addColumn<int>("marks"); // of another place
    QTest::addColumn<int>("enveloped"); // lines in one column fewer than readings

    QTest::newRow("a run of good polls") << "r r r r r r"
                                         << "6" << 0 << 1;
    QTest::newRow("a late answer mends the line, two intervals on") << "r r x l w1 r r"
                                                                    << "5" << 0 << 1;
    QTest::newRow("two poll intervals apart: still one line") << "r r w1 r r"
                                                              << "4" << 0 << 1;
    QTest::newRow("polling stopped for 30 s") << "r r r w30 r r"
                                              << "3 2" << 0 << 2;
    QTest::newRow("a search held the port for 3 s") << "r r w2 r"
                                                    << "2 1" << 0 << 2;
    QTest::newRow("a failure, then a stop") << "r r x w30 r r"
                                            << "2 2" << 0 << 2;
    QTest::newRow("another address") << "r r r a7 r r"
                                     << "3 2" << 1 << 2;
    QTest::newRow("another rate") << "r r b19200 r r"
                                  << "2 2" << 1 << 2;
    QTest::newRow("another port, the same address and rate") << "r r pcom2 r r"
                                                             << "2 2" << 1 << 2;
    QTest::newRow("back and forth") << "r a2 r a1 r"
                                    << "1 1 1" << 2 << 2;
}

void TestRunRecord::linesBreakWhereNothingWasRead()
{
    QFETCH(QString, run);
    QFETCH(QString, lines);
    QFETCH(int, marks);
    QFETCH(int, enveloped);

    RunRecord record;
    RunPlace place = Place;
    qint64 at = Start;
    int sequence = 0;
    for (const QString &item : run.split(u' ')) {
        const QString rest = item.mid(1);
        switch (item.at(0).unicode()) {
        case 'w': at += rest.toInt() * Second; continue;
        case 'a': place.address = std::uint8_t(rest.toInt()); continue;
        case 'b': place.baudRate = rest.toInt(); continue;
        case 'p': place.port = rest; continue;
        case 'l':
            record.add(readOutcome(Ending::Answered, sequence, readRequest(place.address)),
                       {at - Second + 500, at - Second + 500}, place);
            continue;
        }
        at += Second;
        record.add(readOutcome(item == u"r" ? Ending::Answered : Ending::NoReply, ++sequence,
                               readRequest(place.address)),
                   {at, at}, place);
    }
    const auto linesOf = [](const RunPlot &plot) {
        QStringList sizes;
        for (const QList<RunPoint> &segment : plot.segments)
            sizes << QString::number(segment.size());
        return sizes.join(u' ');
    };
    const qint64 to = record.lastMs() + 1;
    QCOMPARE(linesOf(plotSpan(record, Start, to, 1000)), lines);
    QCOMPARE(record.marks().size(), marks);
    // Fewer columns than readings: a column's envelope starts a line where one breaks in it.
    QCOMPARE(plotSpan(record, Start, to, int(record.size()) - 1).segments.size(), enveloped);
}

void TestRunRecord::aClockSetIsAMarkNotAPile_data()
{
    QTest::addColumn<qint64>("setBy"); // at the sixth reading
    QTest::addColumn<bool>("breaks"); // forward, it may have slept through the gap
    QTest::newRow("back an hour") << qint64(-3600 * Second) << false;
    QTest::newRow("forward from 1970 to 2027") << qint64(Start) << true;
    QTest::newRow("back a day, to before the run") << qint64(-86'400 * Second) << false;
    QTest::newRow("a second: not a setting") << qint64(Second) << false;
}

void TestRunRecord::aClockSetIsAMarkNotAPile()
{
    QFETCH(qint64, setBy);
    QFETCH(bool, breaks);
    // The steady clock a second apart; the wall clock set at the sixth reading.
    RunRecord record;
    const qint64 steady = 5'000'000;
    const qint64 wall = setBy == Start ? 1000 * Second : Start;
    for (int i = 0; i < 10; ++i) {
        const qint64 set = i >= 5 ? setBy : 0;
        record.add(readOutcome(Ending::Answered, i + 1),
                   {steady + i * Second, wall + i * Second + set}, Place);
    }
    for (int i = 0; i < 10; ++i) {
        // Placed by the steady clock from the wall clock's first reading; stamped as it said.
        QCOMPARE(record.at(i).atMs, wall + i * Second);
        QCOMPARE(record.at(i).wallMs, wall + i * Second + (i >= 5 ? setBy : 0));
    }
    const bool mark = qAbs(setBy) >= RunRecord::ClockSetMs;
    QCOMPARE(record.marks().size(), mark ? 1 : 0);
    if (mark) {
        QCOMPARE(record.marks()[0].kind, RunMark::Kind::Clock);
        QCOMPARE(record.marks()[0].atMs, wall + 5 * Second);
        QCOMPARE(record.marks()[0].clockSetMs, setBy);
    }
    QCOMPARE(plotSpan(record, record.firstMs(), record.lastMs() + 1, 100).segments.size(),
             breaks ? 2 : 1);
}

void TestRunRecord::clearStartsAfresh()
{
    RunRecord record = randomRun(5000, 3);
    record.clear();
    QVERIFY(record.isEmpty());
    QCOMPARE(record.statistics(Start, Start + 10'000 * Second).failed, 0);
    // A new run has no place to compare with: no mark.
    record.addSample(sampleAt(Start, 10, 20), {Place.port, 9, 4800});
    QVERIFY(record.marks().isEmpty());
    const RunStatistics s = record.statistics(Start, Start + Second);
    QCOMPARE(s.answered, 1);
    QCOMPARE(s.max[Temperature], 10);
}

// Runs without a GUI application, so the test needs no display.
QTEST_GUILESS_MAIN(TestRunRecord)
#include "tst_run_record.moc"
