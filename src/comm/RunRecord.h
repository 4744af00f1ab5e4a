// SPDX-License-Identifier: MIT
#pragma once

#include "comm/RequestOutcome.h"

#include <QHash>
#include <QList>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

namespace thsensor {

// One read request of the run, as numbers: a day of them is 86,400.
struct RunSample
{
    qint64 atMs = 0; // clock time, milliseconds since the epoch
    std::int32_t temperature = 0; // tenths, answered only
    std::int32_t humidity = 0;
    std::uint32_t reason = 0; // 0: answered; else 1 + the index of the failure's words
    bool heard = false; // another master's read, heard on the bus while listening

    bool answered() const { return reason == 0; }
};

// Polling went on at another address or rate from here.
struct RunMark
{
    qint64 atMs = 0;
    std::uint8_t address = 0;
    std::int32_t baudRate = 0;
};

// What a stretch of the run adds up to.
struct RunSummary
{
    int answered = 0;
    int failed = 0;
    std::int32_t temperatureMin = std::numeric_limits<std::int32_t>::max();
    std::int32_t temperatureMax = std::numeric_limits<std::int32_t>::min();
    std::int32_t humidityMin = std::numeric_limits<std::int32_t>::max();
    std::int32_t humidityMax = std::numeric_limits<std::int32_t>::min();
    qint64 temperatureSum = 0;
    qint64 humiditySum = 0;

    void add(const RunSample &sample);
    void add(const RunSummary &other);
    int requests() const { return answered + failed; }
};

// The statistics of a span, in tenths; the mean unrounded.
struct RunStatistics
{
    int answered = 0;
    int failed = 0;
    std::optional<RunSample> last; // the span's last answered reading
    std::int32_t temperatureMin = 0, temperatureMax = 0;
    std::int32_t humidityMin = 0, humidityMax = 0;
    double temperatureMean = 0, humidityMean = 0;

    std::int32_t temperatureSpread() const { return temperatureMax - temperatureMin; }
    std::int32_t humiditySpread() const { return humidityMax - humidityMin; }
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
    // A read's outcome at a clock time; other outcomes are not the run's readings.
    // `heard`: an exchange another master made, heard while listening; each ends once.
    void add(const RequestOutcome &outcome, qint64 atMs, std::int32_t baudRate,
             bool heard = false);
    void addSample(RunSample sample, std::uint8_t address, std::int32_t baudRate);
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
    std::optional<RunMark> m_polling; // where the last read went
    std::uint64_t m_generation = 0;
    int m_lastSequence = -1; // the request of the last sample
};

// Where the lines of a span go: a few points a pixel column and a break at every failure.
struct RunPoint
{
    qint64 atMs;
    std::int32_t temperature;
    std::int32_t humidity;
};
struct RunPlot
{
    QList<QList<RunPoint>> segments; // the lines, broken where requests failed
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
