// SPDX-License-Identifier: MIT
#include "comm/RunRecord.h"

#include <algorithm>

namespace thsensor {

// Keeps a run's reads as samples in time order and answers for a time span with statistics,
// columns or plot lines without adding up each sample. RunRecord::add() turns outcomes into
// samples, addSample() finds breaks and appends, and sumBlock() refreshes a binary tree of sums
// over blocks of samples. indexAt() turns times into sample indexes, and summary() joins tree
// nodes with the loose samples at either end. RunEnvelope keeps its last columns, so that drawing
// again redoes only what new samples changed. plotSpan() chooses between those columns and one
// point per reading.
void RunSummary::add(const RunSample &sample)
{
    breaks += sample.breaksLine ? 1 : 0;
    if (!sample.answered()) {
        ++failed;
        return;
    }
    ++answered;
    for (std::size_t i = 0; i < RegisterCount; ++i) {
        min[i] = std::min(min[i], sample.values[i]);
        max[i] = std::max(max[i], sample.values[i]);
        sum[i] += sample.values[i];
    }
}

// Unfilled tree nodes are merged here too, so an empty summary must leave min, max and the sums as
// they are.
void RunSummary::add(const RunSummary &other)
{
    answered += other.answered;
    failed += other.failed;
    breaks += other.breaks;
    for (std::size_t i = 0; i < RegisterCount; ++i) {
        min[i] = std::min(min[i], other.min[i]);
        max[i] = std::max(max[i], other.max[i]);
        sum[i] += other.sum[i];
    }
}

void RunRecord::add(const RequestOutcome &outcome, RunTime at, RunPlace place, bool heard)
{
    if (outcome.kind != RequestKind::Read || outcome.ending == Ending::Stopped)
        return; // a stop is no verdict; a configuration is no reading
    // A request counts once, as its last outcome said of it (a late answer, a second burst).
    // A heard exchange is told once, and its numbers are the listener's, not the cycle's.
    const bool again
        = !heard && outcome.isOf(m_lastSequence) && !isEmpty() && !m_samples.back().heard;
    // Its words go with it when no other request had them: a flood ends one request in
    // thousands of bursts, each with words of its own.
    if (again && m_lastReasonNew) {
        // These words were the last appended, so taking them off leaves the numbers that other
        // samples hold unchanged.
        m_reasonIndex.remove(m_reasons.constLast());
        m_reasons.removeLast();
    }
    m_lastReasonNew = false;
    // -1 after a heard exchange, so that the cycle's next outcome is not taken for a repeat of it.
    m_lastSequence = heard ? -1 : outcome.sequence;
    if (isEmpty())
        m_steadyToLine = at.wallMs - at.steadyMs; // the run's line starts at the wall clock
    RunSample sample;
    sample.heard = heard;
    if (again) {
        sample.atMs = m_samples.back().atMs; // where and when it went stay as they were
        sample.wallMs = m_samples.back().wallMs;
        sample.breaksLine = m_samples.back().breaksLine;
    } else {
        // Steady time moved onto the wall clock of the first sample. If that one had wall
        // 1,000,000 and steady 400, the offset is 999,600, and steady 900 becomes 1,000,500
        // whatever the wall clock was set to since.
        sample.atMs = at.steadyMs + m_steadyToLine;
        sample.wallMs = at.wallMs;
    }
    if (const std::optional<Reading> reading = outcome.reading()) {
        sample.values = reading->tenths;
    } else {
        const QString words = describeEnding(outcome);
        auto known = m_reasonIndex.constFind(words);
        if (known == m_reasonIndex.cend()) {
            // Numbers start at 1: the first words get 1 and stand at index 0, and reason() takes
            // the 1 off again.
            known = m_reasonIndex.insert(words, std::uint32_t(m_reasons.size() + 1));
            m_reasons.append(words);
            m_lastReasonNew = true;
        }
        sample.reason = *known;
    }
    if (again) {
        m_samples.back() = sample;
        // Only the last sample changed, so its block and the nodes above it are enough. Place and
        // marks stay as the first outcome left them.
        sumBlock((size() - 1) / BlockSize);
        return;
    }
    // An RTU frame begins with the device's address; an empty request counts as address 0.
    place.address = std::uint8_t(outcome.request.isEmpty() ? 0 : outcome.request.at(0));
    addSample(sample, place);
}

void RunRecord::addSample(RunSample sample, const RunPlace &place)
{
    if (!isEmpty()) {
        const RunSample &before = m_samples.back();
        // The steady clock does not go back, but a caller's times may.
        sample.atMs = std::max(sample.atMs, before.atMs);
        // How far the wall clock moved against the steady one between two samples. From 10,000 on
        // both to 11,000 steady and 71,000 wall it is 60,000 ms forward.
        const qint64 clockSet = (sample.wallMs - sample.atMs) - (before.wallMs - before.atMs);
        if (std::abs(clockSet) >= ClockSetMs) {
            m_marks.append({sample.atMs, RunMark::Kind::Clock, place, clockSet});
            // Forward, it may have been asleep, which the steady clock does not count.
            sample.breaksLine = sample.breaksLine || clockSet > 0;
        }
        if (sample.atMs - before.atMs > GapMs)
            sample.breaksLine = true;
    }
    // The first sample has no place before it, so it gives no mark and no break.
    if (m_place && *m_place != place) {
        m_marks.append({sample.atMs, RunMark::Kind::Place, place, 0});
        sample.breaksLine = true;
    }
    m_place = place;

    m_samples.push_back(sample);
    const qsizetype block = (size() - 1) / BlockSize;
    // The tree must grow before the block is summed, since it has no leaf for a block at or past
    // m_leaves.
    if (block >= m_leaves)
        grow();
    sumBlock(block);
}

// Sums the block anew from its samples instead of adding the last one: a replaced sample could not
// be taken back out of min and max.
void RunRecord::sumBlock(qsizetype block)
{
    RunSummary leaf;
    const qsizetype end = std::min(size(), (block + 1) * BlockSize);
    for (qsizetype i = block * BlockSize; i < end; ++i)
        leaf.add(at(i));
    // Node n has the children 2n and 2n + 1, and the leaves start at m_leaves. With 64 leaves,
    // block 5 is node 69, and the loop refreshes 34, 17, 8, 4, 2 and 1.
    qsizetype node = m_leaves + block;
    m_tree[std::size_t(node)] = leaf;
    for (node /= 2; node >= 1; node /= 2) {
        RunSummary sum = m_tree[std::size_t(2 * node)];
        sum.add(m_tree[std::size_t(2 * node + 1)]);
        m_tree[std::size_t(node)] = sum;
    }
}

void RunRecord::grow()
{
    // Twice the leaves, so that adding stays cheap on average; the sums are built again.
    m_leaves = std::max<qsizetype>(64, m_leaves * 2);
    m_tree.assign(std::size_t(2 * m_leaves), RunSummary());
    for (qsizetype i = 0; i < size(); ++i)
        m_tree[std::size_t(m_leaves + i / BlockSize)].add(m_samples[std::size_t(i)]);
    // Downwards, so that both children are summed before their parent.
    for (qsizetype node = m_leaves - 1; node >= 1; --node) {
        RunSummary sum = m_tree[std::size_t(2 * node)];
        sum.add(m_tree[std::size_t(2 * node + 1)]);
        m_tree[std::size_t(node)] = sum;
    }
}

void RunRecord::clear()
{
    m_samples.clear();
    m_samples.shrink_to_fit();
    m_tree.clear();
    m_tree.shrink_to_fit();
    m_leaves = 0;
    m_reasons.clear();
    m_reasonIndex.clear();
    m_lastReasonNew = false;
    m_marks.clear();
    m_place.reset();
    m_lastSequence = -1;
    // Tells a RunEnvelope that its columns are stale, even when the new run has grown past the old
    // size.
    ++m_generation;
}

QString RunRecord::reason(const RunSample &sample) const
{
    return sample.answered() ? QString() : m_reasons.value(qsizetype(sample.reason) - 1);
}

qsizetype RunRecord::indexAt(qint64 atMs) const
{
    return indexAt(atMs, 0);
}

// Finds the first sample at or after both `from` and the time, or size() when there is none. The
// binary search needs times that do not go down, which addSample() sees to.
qsizetype RunRecord::indexAt(qint64 atMs, qsizetype from) const
{
    // A span from the run's start, or to past its end, needs no search.
    from = std::clamp<qsizetype>(from, 0, size());
    // The size is compared first, so that an empty record returns before at() is called.
    if (from == size() || atMs <= at(from).atMs)
        return from;
    if (atMs > lastMs())
        return size();
    const auto it = std::lower_bound(m_samples.begin() + from, m_samples.end(), atMs,
                                     [](const RunSample &s, qint64 t) { return s.atMs < t; });
    return qsizetype(it - m_samples.begin());
}

// Sums blocks first up to, but without, last, climbing from both ends and adding a node only where
// its parent would reach outside. With 64 leaves, blocks 1 to 3 start as nodes 65 and 68: 65 is
// added, then 33, which covers blocks 2 and 3.
RunSummary RunRecord::blocks(qsizetype first, qsizetype last) const
{
    RunSummary sum;
    for (qsizetype lo = first + m_leaves, hi = last + m_leaves; lo < hi; lo /= 2, hi /= 2) {
        if (lo & 1)
            sum.add(m_tree[std::size_t(lo++)]);
        if (hi & 1)
            sum.add(m_tree[std::size_t(--hi)]);
    }
    return sum;
}

RunSummary RunRecord::summary(qsizetype first, qsizetype last) const
{
    first = std::clamp<qsizetype>(first, 0, size());
    last = std::clamp<qsizetype>(last, first, size());
    if (first == 0 && last == size() && !isEmpty())
        return m_tree[1]; // the whole run, its last block part filled or not
    RunSummary sum;
    // Whole blocks from the tree, the samples at either end one by one.
    const qsizetype firstBlock = (first + BlockSize - 1) / BlockSize;
    // If a block held 10 samples, the span from 7 up to 35 would take blocks 1 and 2 from the
    // tree, and samples 7 to 9 and 30 to 34 one by one.
    const qsizetype lastBlock = last / BlockSize;
    // No whole block lies inside the span, so the samples are added directly.
    if (firstBlock >= lastBlock) {
        for (qsizetype i = first; i < last; ++i)
            sum.add(at(i));
        return sum;
    }
    for (qsizetype i = first; i < firstBlock * BlockSize; ++i)
        sum.add(at(i));
    sum.add(blocks(firstBlock, lastBlock));
    for (qsizetype i = lastBlock * BlockSize; i < last; ++i)
        sum.add(at(i));
    return sum;
}

RunStatistics RunRecord::statistics(qint64 fromMs, qint64 toMs) const
{
    // The span holds samples from fromMs up to, but not at, toMs.
    const qsizetype first = indexAt(fromMs);
    const qsizetype last = indexAt(toMs);
    const RunSummary sum = summary(first, last);
    RunStatistics s;
    s.answered = sum.answered;
    s.failed = sum.failed;
    // Without an answer there is nothing to divide by, and min, max, mean and last keep their
    // defaults.
    if (sum.answered == 0)
        return s;
    s.min = sum.min;
    s.max = sum.max;
    for (std::size_t i = 0; i < RegisterCount; ++i)
        s.mean[i] = double(sum.sum[i]) / sum.answered;
    // The last answered: back over failures a block at a time.
    qsizetype end = last;
    while (end > first) {
        const qsizetype blockStart = std::max(first, ((end - 1) / BlockSize) * BlockSize);
        for (qsizetype i = end - 1; i >= blockStart; --i) {
            if (at(i).answered()) {
                s.last = at(i);
                return s;
            }
        }
        end = blockStart;
    }
    return s;
}

QList<RunColumn> RunRecord::columns(qint64 fromMs, qint64 toMs, int count) const
{
    QList<RunColumn> columns;
    if (count <= 0 || toMs <= fromMs)
        return columns;
    columns.resize(count);
    for (int c = 0; c < count; ++c) {
        // Each edge is taken from the whole span, so rounding does not pile up and a column ends
        // where the next begins. 100 ms in 3 columns gives the edges 0, 33, 66 and 100.
        columns[c].fromMs = fromMs + (toMs - fromMs) * c / count;
        columns[c].toMs = fromMs + (toMs - fromMs) * (c + 1) / count;
    }
    columns[0].firstSample = indexAt(fromMs);
    sumColumns(columns, 0, count);
    return columns;
}

// Needs the firstSample of the first column to be right; from there each search starts where the
// column before ended.
void RunRecord::sumColumns(QList<RunColumn> &columns, int first, int last) const
{
    if (first >= last)
        return;
    qsizetype from = columns[first].firstSample;
    for (int c = first; c < last; ++c) {
        const qsizetype to = indexAt(columns[c].toMs, from);
        columns[c].firstSample = from;
        columns[c].summary = summary(from, to);
        from = to;
    }
    // Leaves the next column its start, so that a later call can go on from there.
    if (last < columns.size())
        columns[last].firstSample = from;
}

// An estimate by capacity, not size, since spare room is held as well. A QString takes two bytes a
// character; the hash's keys share their text with m_reasons, so only the string objects are
// counted for them.
qsizetype RunRecord::heldBytes() const
{
    qsizetype reasons = 0;
    for (const QString &r : m_reasons)
        reasons += r.capacity() * 2 + qsizetype(sizeof(QString));
    return qsizetype(m_samples.capacity() * sizeof(RunSample)
                     + m_tree.capacity() * sizeof(RunSummary))
        + reasons + m_marks.capacity() * qsizetype(sizeof(RunMark))
        + m_reasonIndex.capacity()
        * qsizetype(sizeof(QString) + sizeof(std::uint32_t) + sizeof(void *));
}

// The last column that starts at or before the time. A time before the first column gives 0, one
// past the end gives the last column.
int RunEnvelope::columnAt(qint64 atMs) const
{
    const auto it = std::upper_bound(m_columns.cbegin(), m_columns.cend(), atMs,
                                     [](qint64 t, const RunColumn &c) { return t < c.fromMs; });
    return std::max(0, int(it - m_columns.cbegin()) - 1);
}

const RunPlot &RunEnvelope::plot(const RunRecord &record, qint64 fromMs, qint64 toMs, int count)
{
    // The kept columns hold only for the same record, run, span and count, and while the record
    // has not become shorter.
    const bool kept = &record == m_record && record.generation() == m_generation
        && fromMs == m_fromMs && toMs == m_toMs && count == m_columns.size()
        && record.size() >= m_size;
    if (!kept) {
        m_columns = record.columns(fromMs, toMs, count);
        m_starts.resize(m_columns.size());
        m_summed = int(m_columns.size());
        draw(0);
    } else if (!record.isEmpty()) {
        // Starts at the last sample seen by the call before, not after it, since a late answer may
        // have replaced that one.
        const qint64 changedFrom = m_size > 0 ? record.at(m_size - 1).atMs : record.firstMs();
        const int first = columnAt(changedFrom);
        if (changedFrom < fromMs) // readings before the span move where its first begins
            m_columns[0].firstSample = record.indexAt(fromMs);
        // Columns past the newest reading hold no samples, so summing stops at the column of that
        // reading.
        const int last = record.lastMs() < toMs ? columnAt(record.lastMs()) + 1 : count;
        record.sumColumns(m_columns, first, last);
        m_summed = std::max(0, last - first);
        draw(first);
    } else {
        m_summed = 0;
    }
    m_record = &record;
    m_generation = record.generation();
    m_size = record.size();
    m_fromMs = fromMs;
    m_toMs = toMs;
    return m_plot;
}

void RunEnvelope::draw(int from)
{
    // Back to where the lines stood before the column, then on from it.
    if (from == 0) {
        m_plot = RunPlot();
        m_open = false;
    } else if (from < m_columns.size()) {
        const Start &start = m_starts[from];
        // An open line is cut back to the points it had before this column; a closed one was
        // complete by then and stays whole.
        m_plot.segments.resize(start.segments);
        if (start.open)
            m_plot.segments.last().resize(start.points);
        m_plot.failures.resize(start.failures);
        m_open = start.open;
    }
    const auto append = [this](const RunPoint &point) {
        if (!m_open)
            m_plot.segments.append(QList<RunPoint>());
        m_plot.segments.last().append(point);
        m_open = true;
    };
    for (int c = from; c < m_columns.size(); ++c) {
        // Noted before the column is drawn, so that a later draw() can begin again here.
        m_starts[c] = {m_plot.segments.size(), m_open ? m_plot.segments.last().size() : 0,
                       m_plot.failures.size(), m_open};
        const RunColumn &column = m_columns[c];
        const RunSummary &sum = column.summary;
        const qint64 middle = (column.fromMs + column.toMs) / 2;
        if (sum.breaks > 0)
            m_open = false; // nothing was read between it and the column before
        if (sum.answered > 0) {
            append({middle, sum.min});
            // Lowest and highest share the column's middle and so make an upright stroke; when
            // they are equal one point is enough.
            if (sum.max != sum.min)
                append({middle, sum.max});
        }
        // A column with answers and failures shows both: its points are drawn first, then the line
        // is closed and the failure marked.
        if (sum.failed > 0) {
            m_open = false; // the line breaks
            m_plot.failures.append(middle);
        }
    }
}

RunPlot plotSpan(const RunRecord &record, qint64 fromMs, qint64 toMs, int columns,
                 RunEnvelope *kept)
{
    const qsizetype first = record.indexAt(fromMs);
    const qsizetype last = record.indexAt(toMs);
    // With 800 columns, 800 readings are drawn one by one, and 801 go through the envelope.
    if (last - first > columns) {
        if (kept)
            return kept->plot(record, fromMs, toMs, columns);
        RunEnvelope envelope;
        return envelope.plot(record, fromMs, toMs, columns);
    }
    RunPlot plot;
    QList<RunPoint> segment;
    for (qsizetype i = first; i < last; ++i) {
        const RunSample &s = record.at(i);
        if (s.breaksLine && !segment.isEmpty()) {
            plot.segments.append(std::move(segment));
            // A moved-from list has no promised content, so it is cleared before it is used again.
            segment.clear();
        }
        if (s.answered()) {
            segment.append({s.atMs, s.values});
        } else {
            // A failure closes the line before it; several in a row add no empty segments.
            if (!segment.isEmpty())
                plot.segments.append(std::move(segment));
            segment.clear();
            plot.failures.append(s.atMs);
        }
    }
    // The line still open at the end of the span has no break after it to close it.
    if (!segment.isEmpty())
        plot.segments.append(std::move(segment));
    return plot;
}

} // namespace thsensor
