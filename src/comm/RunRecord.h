// SPDX-License-Identifier: MIT
#pragma once

#include "comm/RequestCycle.h"
#include "comm/RequestOutcome.h"
#include "protocol/Sensor.h"

#include <QHash>
#include <QList>
#include <QString>
#include <QStringList>

#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

namespace thsensor {

// A value for each row of the register table, in its order.
using RunValues = std::array<std::int32_t, RegisterCount>;

// Where the run is read: the port, and the address and rate on it.
struct RunPlace
{
    QString port;
    std::uint8_t address = 0;
    std::int32_t baudRate = 0;

    friend bool operator==(const RunPlace &a, const RunPlace &b)
    {
        return a.address == b.address && a.baudRate == b.baudRate && a.port == b.port;
    }
    friend bool operator!=(const RunPlace &a, const RunPlace &b) { return !(a == b); }
};

// When a request ended: on the steady clock, which only runs forward, and on the wall clock,
// which people set.
struct RunTime
{
    qint64 steadyMs = 0;
    qint64 wallMs = 0;
};

// One read request of the run, as numbers: a day of them is 86,400.
struct RunSample
{
    qint64 atMs = 0; // where it is drawn: the run's start by the wall clock, then steady time
    qint64 wallMs = 0; // what the wall clock said, milliseconds since the epoch
    RunValues values {}; // tenths, answered only
    std::uint32_t reason = 0; // 0: answered; else 1 + the index of the failure's words
    // Its line does not join the one before: nothing was asked for a while, or it was asked
    // elsewhere.
    bool breaksLine = false;
    bool heard = false; // another master's read, heard on the bus while listening

    bool answered() const { return reason == 0; }
};

// From here the run was read at another place, or the wall clock was set.
struct RunMark
{
    enum class Kind { Place, Clock };
    qint64 atMs = 0;
    Kind kind = Kind::Place;
    RunPlace place; // Place: the new one
    qint64 clockSetMs = 0; // Clock: how far it was set, negative back
};

// What a stretch of the run adds up to.
struct RunSummary
{
    int answered = 0;
    int failed = 0;
    int breaks = 0; // samples whose line does not join the one before
    RunValues min = filled(std::numeric_limits<std::int32_t>::max());
    RunValues max = filled(std::numeric_limits<std::int32_t>::min());
    std::array<qint64, RegisterCount> sum {};

    void add(const RunSample &sample);
    void add(const RunSummary &other);
    int requests() const { return answered + failed; }

private:
    static RunValues filled(std::int32_t value)
    {
        RunValues values;
        values.fill(value);
        return values;
    }
};

// The statistics of a span, in tenths; the means unrounded.
struct RunStatistics
{
    int answered = 0;
    int failed = 0;
    std::optional<RunSample> last; // the span's last answered reading
    RunValues min {};
    RunValues max {};
    std::array<double, RegisterCount> mean {};

    std::int32_t spread(std::size_t row) const { return max[row] - min[row]; }
};

// One pixel column of a span: its requests' envelope.
struct RunColumn
{
    qint64 fromMs = 0; // the column covers [fromMs, toMs)
    qint64 toMs = 0;
    qsizetype firstSample = 0; // the index of its first request, or where one would go
    RunSummary summary;
};

// The run's read requests in time order, and the sums that let a span of any length be
// summed, and drawn a column at a time, without visiting every reading in it.
class RunRecord
{
public:
    // No request for longer than this, and the line breaks: polling stopped, or something
    // else held the port.
    static constexpr qint64 GapMs = 2 * RequestCycle::PollInterval.count();
    // A wall clock that moved this much more or less than the steady one was set.
    static constexpr qint64 ClockSetMs = 2000;

    // A read's outcome, when it ended and where it was read (the address is the request's);
    // other outcomes are not the run's readings. The line breaks where the place changes.
    // `heard`: an exchange another master made, heard while listening; each ends once.
    void add(const RequestOutcome &outcome, RunTime at, RunPlace place, bool heard = false);
    // A sample whose atMs is on the run's steady line already.
    void addSample(RunSample sample, const RunPlace &place);
    void clear();

    qsizetype size() const { return qsizetype(m_samples.size()); }
    // Counts the clears: what a reader kept of the record holds while this stays the same.
    std::uint64_t generation() const { return m_generation; }
    bool isEmpty() const { return m_samples.empty(); }
    const RunSample &at(qsizetype index) const { return m_samples[std::size_t(index)]; }
    const QList<RunMark> &marks() const { return m_marks; }
    QString reason(const RunSample &sample) const;
    qint64 firstMs() const { return isEmpty() ? 0 : m_samples.front().atMs; }
    qint64 lastMs() const { return isEmpty() ? 0 : m_samples.back().atMs; }

    // The first sample at or after the time; with `from`, looked for from there on.
    qsizetype indexAt(qint64 atMs) const;
    qsizetype indexAt(qint64 atMs, qsizetype from) const;
    // Samples [first, last).
    RunSummary summary(qsizetype first, qsizetype last) const;
    RunStatistics statistics(qint64 fromMs, qint64 toMs) const;
    // [fromMs, toMs) cut into `count` equal columns.
    QList<RunColumn> columns(qint64 fromMs, qint64 toMs, int count) const;
    // Sums columns [first, last) of `columns` afresh, their bounds as they are; the first's
    // firstSample is taken as it is, so that only the samples from there on are looked at.
    void sumColumns(QList<RunColumn> &columns, int first, int last) const;
    // The bytes the record holds, for the bench.
    qsizetype heldBytes() const;

private:
    static constexpr qsizetype BlockSize = 16; // a tree leaf sums this many samples
    void grow();
    void sumBlock(qsizetype block); // after its samples changed
    RunSummary blocks(qsizetype first, qsizetype last) const;

    std::vector<RunSample> m_samples;
    // A tree of block sums, leaves from m_leaves on, a node's children at 2i and 2i+1.
    std::vector<RunSummary> m_tree;
    qsizetype m_leaves = 0;
    QStringList m_reasons; // the failures' words, each once
    QHash<QString, std::uint32_t> m_reasonIndex; // words -> 1 + their index
    bool m_lastReasonNew = false; // the last sample's words were added for it
    QList<RunMark> m_marks;
    std::optional<RunPlace> m_place; // where the last read went
    qint64 m_steadyToLine = 0; // from the steady clock to the run's line, set by its first
    std::uint64_t m_generation = 0;
    int m_lastSequence = -1; // the request of the last sample
};

// Where the lines of a span go: a few points a pixel column and a break at every failure.
struct RunPoint
{
    qint64 atMs;
    RunValues values;
};
struct RunPlot
{
    QList<QList<RunPoint>> segments; // the lines, broken where requests failed or none were made
    QList<qint64> failures; // where a mark goes on the time axis
};
// The envelope of a span, its columns and the lines through them, kept from one update to the
// next. Readings arrive in time order, so while the span and the count stay the same only the
// columns from the last reading summed on can have changed (it may have been answered late):
// only those are summed again, and the lines redrawn from the first of them.
class RunEnvelope
{
public:
    const RunPlot &plot(const RunRecord &record, qint64 fromMs, qint64 toMs, int count);
    const QList<RunColumn> &columns() const { return m_columns; }
    int summed() const { return m_summed; } // columns summed afresh by the last call

private:
    // How far the lines had come before a column.
    struct Start
    {
        qsizetype segments = 0;
        qsizetype points = 0; // in the last segment, while it is open
        qsizetype failures = 0;
        bool open = false;
    };
    int columnAt(qint64 atMs) const;
    void draw(int from);

    QList<RunColumn> m_columns;
    QList<Start> m_starts;
    RunPlot m_plot;
    bool m_open = false; // the last segment goes on
    const RunRecord *m_record = nullptr;
    std::uint64_t m_generation = 0;
    qsizetype m_size = 0; // the record's, when last summed
    qint64 m_fromMs = 0;
    qint64 m_toMs = 0;
    int m_summed = 0;
};

// Every reading while the span holds no more than `columns`, else each column's minimum and
// maximum; with `kept`, the columns of the last call with the same span serve again.
RunPlot plotSpan(const RunRecord &record, qint64 fromMs, qint64 toMs, int columns,
                 RunEnvelope *kept = nullptr);

} // namespace thsensor
