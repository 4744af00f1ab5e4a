// SPDX-License-Identifier: MIT
#include "ui/TrafficWindow.h"

#include "comm/TrafficLog.h"
#include "platform/core/Exceptions.h"
#include "protocol/Reply.h"
#include "protocol/Words.h"
#include "platform/widgets/PlainText.h"

#include <QAbstractTableModel>
#include <QAction>
#include <QApplication>
#include <QCache>
#include <QCheckBox>
#include <QClipboard>
#include <QFontDatabase>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QLabel>
#include <QPushButton>
#include <QScrollBar>
#include <QPaintEvent>
#include <QPainter>
#include <QSortFilterProxyModel>
#include <QStaticText>
#include <QStyleOptionSlider>
#include <QStyledItemDelegate>
#include <QTableView>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>
#include <optional>
#include <utility>

namespace thsensor {

namespace {

// Only the separator is the region's: digits stay ASCII, as in the readings.
QString decimal(double value, int decimals, const QLocale &locale)
{
    // The C locale writes a plain point and no group separators, so the one character replaced
    // below is the decimal point. With 0 decimals there is none and the digits go out as they are.
    // 12.3456 to three decimals is "12.346", or "12,346" where the region uses a comma.
    QString text = QLocale::c().toString(value, 'f', decimals);
    const qsizetype point = text.indexOf(u'.');
    if (point >= 0)
        text.replace(point, 1, locale.decimalPoint());
    return text;
}

// One decimal below 10 ms, none from there on: 3460000 ns gives "3.5 ms" and 12300000 ns gives "12
// ms". The choice is made before rounding, so 9.96 ms comes out as "10.0 ms".
QString milliseconds(qint64 ns, const QLocale &locale)
{
    const double ms = ns / 1e6;
    return decimal(ms, ms < 10 ? 1 : 0, locale) + QStringLiteral(" ms");
}

// Writes the burst's bytes with each pause in its place. A gap's offset is the index of the first
// byte after the pause: five bytes with a gap of 12 ms at offset 3 give three bytes, " (12 ms) ",
// then two. The offsets must ascend and stay within the bytes, since sliced() takes no range
// outside them.
QString hexWithGaps(const TrafficEvent &event, const QLocale &locale)
{
    QString text;
    qsizetype from = 0;
    for (const BurstGap &gap : event.gaps) {
        text += hexBytes(QByteArrayView(event.bytes).sliced(from, gap.offset - from));
        text += QStringLiteral(" (%1) ").arg(milliseconds(gap.pauseNs, locale));
        from = gap.offset;
    }
    return text + hexBytes(QByteArrayView(event.bytes).sliced(from));
}

// A configuration's answer is told by its verdict alone; a read's answer shows the reading, the
// round trip and a note on bytes beyond the reply.
QString describeAnswer(const TrafficEvent &event, const QLocale &locale)
{
    const QString in = QStringLiteral(" in %1 ms").arg(event.outcome.roundTrip.count());
    if (event.outcome.kind == RequestKind::Configuration)
        return describeVerdict(event.outcome.verdict) + in;
    return QStringLiteral("answered ") + describeReading(event.outcome.verdict.reading, locale) + in
        + andMoreBytes(event.outcome.verdict.extra);
}

// A frame over a gateway's line as it went or came: its MBAP header apart, then the unit id
// and the PDU, there being no CRC on the wire.
QString hexOverGateway(const TrafficEvent &event)
{
    const QByteArrayView frame = event.reason.isEmpty() && event.bytes.size() >= 2
        ? QByteArrayView(event.bytes).chopped(2)
        : QByteArrayView(event.bytes);
    return QStringLiteral("[%1] %2").arg(hexBytes(event.header), hexBytes(frame));
}

QString describeBurst(const TrafficEvent &event, const QLocale &locale)
{
    if (!event.reason.isEmpty())
        return event.reason; // taken out by the gateway's line: no reply to anything

    if (event.isEcho())
        return QStringLiteral("echo of the request");
    if (!event.isReply())
        return QStringLiteral("not asked for");
    const QString verdict = event.outcome.ending == Ending::Answered
        ? describeAnswer(event, locale)
        : describeVerdict(event.outcome.verdict);
    return event.asked || event.outcome.ending == Ending::Answered
        ? verdict
        : QStringLiteral("not asked for: ") + verdict;
}

} // namespace

QString describeDropped(qint64 dropped)
{
    return plural(dropped, "older event", "older events") + QStringLiteral(" dropped");
}

TrafficLine describeTraffic(const TrafficEvent &event, const QLocale &locale)
{
    TrafficLine line;
    line.time = decimal(event.atNs / 1e9, 3, locale);
    switch (event.kind) {
    case TrafficEvent::Kind::Request:
        line.what = event.outcome.kind == RequestKind::Read
            ? QStringLiteral("read request")
            : QStringLiteral("configuration request");
        line.bytes = event.header.isEmpty() ? hexBytes(event.bytes) : hexOverGateway(event);
        break;
    case TrafficEvent::Kind::Burst:
        line.what = QStringLiteral("burst received");
        line.bytes = event.header.isEmpty() ? hexWithGaps(event, locale) : hexOverGateway(event);
        line.verdict = describeBurst(event, locale);
        break;
    case TrafficEvent::Kind::Ended: {
        line.what = event.outcome.ending == Ending::Stopped ? QStringLiteral("polling stopped")
                                                            : QStringLiteral("reply timer ran out");
        line.verdict = describeEnding(event.outcome);
        break;
    }
    case TrafficEvent::Kind::PortOpened:
        line.what = QStringLiteral("port opened");
        line.verdict = QStringLiteral("%1 at %2 baud")
                           .arg(quotedInMessage(event.device), QString::number(event.baudRate));
        break;
    case TrafficEvent::Kind::PortClosed: line.what = QStringLiteral("port closed"); break;
    case TrafficEvent::Kind::PortLost:
        line.what = QStringLiteral("port lost");
        line.verdict = quotedInMessage(event.device) + QStringLiteral(": ") + event.reason;
        break;
    }
    if (event.byFollow)
        line.what += QStringLiteral(" (Follow sensor)");
    if (event.heard)
        line.what = QStringLiteral("heard: ") + line.what; // another master's, not ours
    if (event.failed())
        line.verdict = FailureSign + QLatin1Char(' ') + line.verdict;
    return line;
}

// The log's events as rows, with a first row for the dropped ones once there are any. It
// follows the log only when told to, so the log is read a few times a second at most.
class TrafficModel : public QAbstractTableModel
{
public:
    // ColumnCount has to stay last, as its value is the number of columns.
    enum Column { Time, What, Bytes, Verdict, ColumnCount };
    static constexpr int FailedRole = Qt::UserRole + 1;

    explicit TrafficModel(const TrafficLog &log, QObject *parent)
        : QAbstractTableModel(parent)
        , m_log(log)
        , m_fixed(QFontDatabase::systemFont(QFontDatabase::FixedFont))
    {
        // A generation unlike the log's sends the first sync() down its reset path. Until then the
        // model has no rows.
        m_generation = log.generation() - 1; // the first sync takes everything
    }

    int rowCount(const QModelIndex &parent = {}) const override
    {
        // A table's cells have no children, so a valid parent has no rows. Otherwise the drop row
        // counts as one, ahead of the events.
        return parent.isValid() ? 0 : int(m_dropRow) + int(m_count);
    }
    int columnCount(const QModelIndex &parent = {}) const override
    {
        return parent.isValid() ? 0 : ColumnCount;
    }

    QVariant headerData(int section, Qt::Orientation orientation, int role) const override
    {
        if (orientation != Qt::Horizontal || role != Qt::DisplayRole)
            return {};
        switch (section) {
        case Time: return QStringLiteral("Time (s)");
        case What: return QStringLiteral("Event");
        case Bytes: return QStringLiteral("Bytes");
        case Verdict: return QStringLiteral("Verdict");
        }
        return {};
    }

    QVariant data(const QModelIndex &index, int role) const override
    {
        if (!index.isValid())
            return {};
        // Read from the event itself, so that asking for a colour or for FailedRole builds no
        // texts.
        const bool failed = isFailed(index.row());
        switch (role) {
        case Qt::DisplayRole: return cell(line(index.row()), index.column());
        case Qt::ToolTipRole:
            if (index.column() == Verdict || index.column() == What)
                return plainToolTip(cell(line(index.row()), index.column()));
            return {};
        case Qt::FontRole:
            if (index.column() == Bytes)
                return m_fixed;
            return {};
        case Qt::ForegroundRole:
            if (failed)
                return QColor(0x9C, 0x00, 0x06);
            return {};
        case Qt::BackgroundRole:
            if (failed)
                return QColor(0xFF, 0xE4, 0xE4);
            return {};
        // The filter asks through this role, so it need not know how a failure is coloured.
        case FailedRole: return failed;
        }
        return {};
    }

    static QString cell(const TrafficLine &line, int column)
    {
        switch (column) {
        case Time: return line.time;
        case What: return line.what;
        case Bytes: return line.bytes;
        case Verdict: return line.verdict;
        }
        return {};
    }

    bool isDropRow(int row) const { return m_dropRow && row == 0; }

    // Makes the texts of a row, or takes them from the cache. With a drop row and m_first at 500,
    // row 3 is event 502. The result is a copy, because a later insert may delete the cached
    // object.
    TrafficLine line(int row) const
    {
        if (isDropRow(row))
            return {QString(), describeDropped(m_log.dropped()), QString(), QString()};
        const qint64 at = row - int(m_dropRow);
        if (at < 0 || at >= m_count)
            return {};
        const qint64 sequence = m_first + at;
        if (const TrafficLine *cached = m_cache.object(sequence))
            return *cached;
        const TrafficEvent *event = m_log.bySequence(sequence);
        if (!event)
            return {}; // dropped since the last sync; gone at the next
        TrafficLine made = describeTraffic(*event, m_locale);
        // The cost is the number of characters, the unit in which the cache's limit of 256 * 1024
        // is counted. A few long bursts therefore push out more lines than many short ones.
        const qsizetype cost
            = made.time.size() + made.what.size() + made.bytes.size() + made.verdict.size();
        // The cache owns the object from here and may delete it at once if it costs too much,
        // hence the separate copy that is returned.
        m_cache.insert(sequence, new TrafficLine(made), cost);
        return made;
    }

    // Takes what the log gained and lost since the last time.
    void sync()
    {
        if (m_log.generation() != m_generation) {
            beginResetModel();
            m_generation = m_log.generation();
            m_dropRow = m_log.dropped() > 0;
            m_shownDropped = m_log.dropped();
            m_first = m_log.firstSequence();
            m_count = m_log.size();
            m_cache.clear();
            endResetModel();
            return;
        }
        if (!m_dropRow && m_log.dropped() > 0) {
            beginInsertRows({}, 0, 0);
            m_dropRow = true;
            endInsertRows();
        }
        const int offset = int(m_dropRow);
        const qint64 gone = std::clamp<qint64>(m_log.firstSequence() - m_first, 0, m_count);
        if (gone > 0) {
            beginRemoveRows({}, offset, offset + int(gone) - 1);
            m_first += gone;
            m_count -= gone;
            endRemoveRows();
        }
        if (m_count == 0)
            m_first = m_log.firstSequence();
        // The newest event may have learnt its verdict since it was shown.
        if (m_count > 0 && !shownAsIs(m_first + m_count - 1)) {
            m_cache.remove(m_first + m_count - 1);
            const int last = offset + int(m_count) - 1;
            emit dataChanged(index(last, 0), index(last, ColumnCount - 1));
        }
        const qint64 added = m_log.endSequence() - (m_first + m_count);
        if (added > 0) {
            const int from = offset + int(m_count);
            beginInsertRows({}, from, from + int(added) - 1);
            m_count += added;
            endInsertRows();
        }
        if (m_dropRow && m_shownDropped != m_log.dropped()) {
            m_shownDropped = m_log.dropped();
            emit dataChanged(index(0, 0), index(0, ColumnCount - 1));
        }
    }

private:
    // Whether the line made for the event when it was last drawn still says it all.
    bool shownAsIs(qint64 sequence) const
    {
        const TrafficLine *shown = m_cache.object(sequence);
        const TrafficEvent *event = m_log.bySequence(sequence);
        if (!shown || !event)
            return false;
        const TrafficLine now = describeTraffic(*event, m_locale);
        return now.time == shown->time && now.what == shown->what && now.bytes == shown->bytes
            && now.verdict == shown->verdict;
    }

    bool isFailed(int row) const
    {
        // Tested first, because the sum below would give the drop row the number before m_first.
        // An event the log no longer holds counts as not failed.
        if (isDropRow(row))
            return false;
        const TrafficEvent *event = m_log.bySequence(m_first + row - int(m_dropRow));
        return event && event->failed();
    }

    // The events are not copied, so the log must outlive the model.
    const TrafficLog &m_log;
    QFont m_fixed;
    QLocale m_locale;
    int m_generation = 0;
    // Used as 0 or 1 in the row arithmetic: it is the distance from an event's place to its row.
    bool m_dropRow = false;
    qint64 m_shownDropped = 0;
    qint64 m_first = 0; // the sequence number of the first event row
    // Together with m_first this is the range the view has been told of. It may lag behind the log
    // until the next sync().
    qint64 m_count = 0; // event rows
    // Lines made for drawing, by sequence number: the rows in view, not all ten thousand.
    mutable QCache<qint64, TrafficLine> m_cache {256 * 1024};
};

// Failures only, when asked; the dropped line always.
class TrafficFilter : public QSortFilterProxyModel
{
public:
    using QSortFilterProxyModel::QSortFilterProxyModel;

    void setFailuresOnly(bool on)
    {
        m_failuresOnly = on;
        // Has the rows tested again; setting the flag alone would leave the view as it was.
        invalidateFilter();
    }

protected:
    bool filterAcceptsRow(int row, const QModelIndex &parent) const override
    {
        if (!m_failuresOnly)
            return true;
        // The cast holds only while the source is a TrafficModel; the filter must not be put over
        // another model.
        const auto *model = static_cast<const TrafficModel *>(sourceModel());
        return model->isDropRow(row)
            || model->index(row, 0, parent).data(TrafficModel::FailedRole).toBool();
    }

private:
    bool m_failuresOnly = false;
};

// Draws each cell's text from a laid-out copy kept for it: a redraw of the rows in view then
// costs no text shaping, only the copying of glyphs, however often the lines come. A frame's
// bytes wider than their cell wrap at the blanks, never cut, and their row grows to hold them:
// a frame is read whole. Any other text too wide for its cell ends in "…" on its one line, whole
// in its tooltip and in a copy, rather than wrapping into a row not made for it.
class TrafficDelegate : public QStyledItemDelegate
{
public:
    using QStyledItemDelegate::QStyledItemDelegate;

    // The room a cell of `width` leaves its text.
    static int roomIn(int width, const QWidget *widget)
    {
        const QStyle *style = widget ? widget->style() : QApplication::style();
        return width - 2 * (style->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, widget) + 1);
    }
    // The height `text` takes wrapped in that room; 0 when it fits on one line.
    static int wrappedHeight(const QString &text, const QFontMetrics &metrics, int room)
    {
        if (text.size() * metrics.maxWidth() <= room || metrics.horizontalAdvance(text) <= room)
            return 0;
        return metrics.boundingRect(QRect(0, 0, std::max(1, room), 1 << 20), Qt::TextWordWrap, text)
            .height();
    }

    void paint(QPainter *painter, const QStyleOptionViewItem &option,
               const QModelIndex &index) const override
    {
        QStyleOptionViewItem item = option;
        initStyleOption(&item, index);
        const QString text = item.text;
        item.text.clear();
        const QWidget *widget = item.widget;
        QStyle *style = widget ? widget->style() : QApplication::style();
        if (item.state & (QStyle::State_Selected | QStyle::State_HasFocus))
            style->drawControl(QStyle::CE_ItemViewItem, &item, painter, widget); // all but text
        else if (item.backgroundBrush.style() != Qt::NoBrush)
            painter->fillRect(item.rect, item.backgroundBrush);
        if (text.isEmpty())
            return;
        const int margin = (item.rect.width() - roomIn(item.rect.width(), widget)) / 2;
        const QRect room = item.rect.adjusted(margin, 0, -margin, 0);
        const QStaticText &laid
            = laidOut(text, item.font, room.width(), index.column() == TrafficModel::Bytes);
        painter->save();
        painter->setFont(item.font);
        painter->setPen(item.palette.color(
            item.state & QStyle::State_Selected ? QPalette::HighlightedText : QPalette::Text));
        painter->setClipRect(room);
        painter->drawStaticText(room.left(),
                                room.top() + (room.height() - int(laid.size().height())) / 2, laid);
        painter->restore();
    }

private:
    const QStaticText &laidOut(const QString &text, const QFont &font, int width, bool wraps) const
    {
        const QString key = QString::number(width) + (wraps ? u'\t' : u'\n') + font.key() + u'\t'
            + text;
        if (const QStaticText *known = m_laidOut.object(key))
            return *known;
        const QFontMetrics metrics(font);
        const bool tooWide = metrics.horizontalAdvance(text) > width;
        auto *laid = new QStaticText(tooWide && !wraps
                                         ? metrics.elidedText(text, Qt::ElideRight, width)
                                         : text);
        laid->setTextFormat(Qt::PlainText);
        if (tooWide && wraps)
            laid->setTextWidth(width);
        laid->setPerformanceHint(QStaticText::AggressiveCaching);
        laid->prepare(QTransform(), font);
        m_laidOut.insert(key, laid);
        return *laid;
    }

    mutable QCache<QString, QStaticText> m_laidOut {2000}; // a few screenfuls of cells
};

// The table's scroll bar. As rows come, its handle moves and shortens a little: only the handle's
// old and new places, and the arrows, are drawn again. The whole bar is tall enough for Qt's
// raster engine to hand its fills to the thread pool, which wakes several threads at each row.
class TrafficScrollBar : public QScrollBar
{
public:
    using QScrollBar::QScrollBar;

protected:
    void sliderChange(SliderChange change) override
    {
        const QRect was = m_handle;
        const bool wasDisabled = m_disabled;
        remember();
        // With nothing to scroll the style draws all of it disabled.
        if (change == SliderOrientationChange || was.isEmpty() || m_disabled != wasDisabled) {
            QScrollBar::sliderChange(change);
            return;
        }
        QRegion changed(was.united(m_handle).adjusted(-HandleMargin, -HandleMargin, HandleMargin,
                                                      HandleMargin));
        changed += part(QStyle::SC_ScrollBarSubLine);
        changed += part(QStyle::SC_ScrollBarAddLine);
        update(changed);
    }

    void paintEvent(QPaintEvent *event) override
    {
        QScrollBar::paintEvent(event);
        if (event->rect().contains(rect()))
            remember();
    }

private:
    static constexpr int HandleMargin = 2; // the style may draw an edge around it

    QRect part(QStyle::SubControl control) const
    {
        QStyleOptionSlider option;
        initStyleOption(&option);
        return style()->subControlRect(QStyle::CC_ScrollBar, &option, control, this);
    }

    void remember()
    {
        m_handle = part(QStyle::SC_ScrollBarSlider);
        m_disabled = minimum() == maximum();
    }

    QRect m_handle; // where it is on the screen, or is about to be
    bool m_disabled = true;
};

// The lines' table. Between two refreshes rows only come in at the bottom and go at the top, so
// most of what is in view stays and only moves. A QTableView lays itself out again for each row
// that comes and draws all it shows anew; this one, told that rows merely came and went, moves
// the pixels in view by as far as their rows moved and draws only the rows that came into view
// or changed. Drawn whole at each row, the view more than doubled what a poll costs.
class TrafficTable : public QTableView
{
public:
    explicit TrafficTable(QWidget *parent)
        : QTableView(parent)
    {
        auto *bar = new TrafficScrollBar(Qt::Vertical, this);
        setVerticalScrollBar(bar);
        // A scroll bar set in place of the view's own is not wired to the view. At each scroll
        // the view asks the window system where the pointer is, to light the row under it, and
        // waits for the answer: asked only with the pointer over the rows. (The rest of it
        // fetches more rows, which this model never has.)
        connect(bar, &QScrollBar::actionTriggered, this, &TrafficTable::verticalScrollbarAction);
        connect(bar, &QScrollBar::valueChanged, this, [this](int value) {
            if (viewport()->underMouse())
                verticalScrollbarValueChanged(value);
        });
    }

    // Makes `change` to the model, keeping the pixels of the rows that stay, and follows the
    // newest row if it was in view before.
    template<typename Change>
    void changeInPlace(Change change)
    {
        const QScrollBar *bar = verticalScrollBar();
        const bool following = bar->value() >= bar->maximum();
        const int rows = model()->rowCount();
        // The last row, below which rows come in; the lowest in view, which shows how far the
        // rows in view moved: rows go only above it.
        const QPersistentModelIndex last(rows > 0 ? model()->index(rows - 1, 0) : QModelIndex());
        const QModelIndex lowest = indexAt(QPoint(0, viewport()->height() - 1));
        const QPersistentModelIndex anchor(following || !lowest.isValid() ? QModelIndex(last)
                                                                          : lowest);
        const int anchorWas = anchor.isValid() ? rowViewportPosition(anchor.row()) : 0;
        m_keeping = true;
        m_redrawAll = !anchor.isValid();
        m_freshFrom = rows;
        m_removedFrom = -1;
        m_scrolled = 0;
        m_changed.clear();
        change();
        executeDelayedItemsLayout();
        if (following)
            scrollToBottom();
        m_keeping = false;

        QWidget *port = viewport();
        if (m_redrawAll || !anchor.isValid() || !last.isValid()) {
            port->update();
            return;
        }
        const int moved = rowViewportPosition(anchor.row()) - anchorWas - m_scrolled;
        if (moved != 0)
            port->scroll(0, moved);
        // What came in below the last row there was.
        const int newest = model()->rowCount() - 1;
        const int below = rowViewportPosition(last.row()) + rowHeight(last.row());
        const int end = rowViewportPosition(newest) + rowHeight(newest);
        if (end > below)
            port->update(QRect(0, below, port->width(), end - below));
        // The rows above those that went stay where they were.
        if (m_removedFrom > 0) {
            const int top = rowViewportPosition(0);
            port->update(QRect(0, top, port->width(), rowViewportPosition(m_removedFrom) - top));
        }
        for (const int row : std::as_const(m_changed))
            port->update(QRect(0, rowViewportPosition(row), port->width(), rowHeight(row)));
    }

    // Gives `row` its height. A row that came in during changeInPlace() is laid out with the
    // rest at its end, so the view hears of it then: told now, it would draw all it shows.
    void fitRow(int row, int height)
    {
        QHeaderView *rows = verticalHeader();
        if (rows->sectionSize(row) == height)
            return;
        if (!m_keeping) {
            rows->resizeSection(row, height);
            return;
        }
        if (row < m_freshFrom)
            m_redrawAll = true; // the rows below it move: drawn anew
        const QSignalBlocker quiet(rows);
        rows->resizeSection(row, height);
    }

    void doItemsLayout() override
    {
        if (!m_keeping) {
            QTableView::doItemsLayout();
            return;
        }
        updateGeometries(); // the pixels are changeInPlace()'s to see to
        verticalHeader()->setUpdatesEnabled(true); // as QTableView does after rows went
    }

    void reset() override
    {
        m_redrawAll = m_redrawAll || m_keeping;
        QTableView::reset();
    }

protected:
    void rowsInserted(const QModelIndex &parent, int start, int end) override
    {
        if (m_keeping) {
            if (end + 1 < model()->rowCount())
                m_redrawAll = true; // not below the others: they move
            else
                m_freshFrom = std::min(m_freshFrom, start);
        }
        QTableView::rowsInserted(parent, start, end);
    }

    void rowsAboutToBeRemoved(const QModelIndex &parent, int start, int end) override
    {
        if (m_keeping) {
            const int count = end - start + 1;
            if (m_removedFrom >= 0)
                m_redrawAll = true; // rows between the two move by less than those below
            m_removedFrom = start;
            m_freshFrom -= std::clamp(m_freshFrom - start, 0, count);
            QList<int> changed;
            for (const int row : std::as_const(m_changed)) {
                if (row < start)
                    changed.append(row);
                else if (row > end)
                    changed.append(row - count);
            }
            m_changed = changed;
        }
        QTableView::rowsAboutToBeRemoved(parent, start, end);
    }

    void dataChanged(const QModelIndex &topLeft, const QModelIndex &bottomRight,
                     const QList<int> &roles) override
    {
        if (!m_keeping) {
            QTableView::dataChanged(topLeft, bottomRight, roles);
            return;
        }
        // Told of more than a cell, a QTableView draws all it shows; told cell by cell, the
        // cells. They are drawn again where they end up, once the rows have moved.
        for (int row = topLeft.row(); row <= bottomRight.row(); ++row) {
            for (int column = topLeft.column(); column <= bottomRight.column(); ++column) {
                const QModelIndex cell = model()->index(row, column, topLeft.parent());
                QTableView::dataChanged(cell, cell, roles);
            }
            m_changed.append(row);
        }
    }

    void scrollContentsBy(int dx, int dy) override
    {
        const int offset = verticalHeader()->offset();
        QTableView::scrollContentsBy(dx, dy);
        m_scrolled += offset - verticalHeader()->offset(); // as far as it moved the pixels
    }

private:
    bool m_keeping = false;
    bool m_redrawAll = false;
    int m_freshFrom = 0; // the first row that came in
    int m_removedFrom = -1; // where rows went, if any did
    int m_scrolled = 0;
    QList<int> m_changed;
};

namespace {

// The statistics, in the order they are laid out: four a row.
enum class Figure {
    // The order is also the index into FigureNames, FigureCaptions and m_figures: a figure added
    // here needs its text at the same place in both arrays.
    Sent,
    Answered,
    Failed,
    Unasked,
    NoReply,
    BadCrc,
    Exception,
    TooShort,
    WrongAddress,
    WentNowhere,
    PortLost,
    OtherFailure,
    RoundTripMin,
    RoundTripMedian,
    RoundTripP95,
    RoundTripMax,
    // Has to stay last: it is the number of figures, not one of them.
    Count
};

constexpr int FigureCount = int(Figure::Count);
// The full names, for screen readers, since a caption such as "max:" says little by itself. An
// array with too few texts still compiles and leaves its last entries null.
const char *const FigureNames[FigureCount] = {
    "Requests sent",
    "Answered",
    "Failed",
    "Bursts not asked for",
    "No reply",
    "Wrong CRC",
    "Exception",
    "Too short",
    "Other address",
    "Went nowhere",
    "Port lost",
    "Other failures",
    "Round trip minimum",
    "Round trip median",
    "Round trip 95th percentile",
    "Round trip maximum",
};

// As laid out: a row says what its figures share.
const char *const FigureCaptions[FigureCount] = {
    "Sent:",           "Answered:",     "Failed:",          "Not asked for:",
    "No reply:",       "Wrong CRC:",    "Exception:",       "Too short:",
    "Other address:",  "Went nowhere:", "Port lost:",       "Other failures:",
    "Round trip min:", "median:",       "95th percentile:", "max:",
};

// The failures with a figure of their own: how a request ended, or what was wrong with the
// burst that ended it. The rejections without one are the other failures.
constexpr std::pair<Figure, Ending> EndingFigures[] = {
    {Figure::NoReply, Ending::NoReply},
    {Figure::WentNowhere, Ending::WentNowhere},
    {Figure::PortLost, Ending::PortLost},
};
// These divide up the requests that ended as Rejected. A check listed here is also taken off the
// other failures by failuresOf().
constexpr std::pair<Figure, ReplyCheck> CheckFigures[] = {
    {Figure::BadCrc, ReplyCheck::BadCrc},
    {Figure::Exception, ReplyCheck::ExceptionReply},
    {Figure::TooShort, ReplyCheck::TooShort},
    {Figure::WrongAddress, ReplyCheck::WrongAddress},
};

// Looks the figure up among the endings, then among the checks, and otherwise returns what is left
// of the rejections. With 10 rejected, of them 4 with a wrong CRC, 2 exceptions and 1 too short,
// the others are 3. The remainder is complete only when the second loop has run to its end.
int failuresOf(const TrafficStatistics &s, Figure figure)
{
    for (const auto &[shown, ending] : EndingFigures) {
        if (shown == figure)
            return s.failedBy[std::size_t(ending)];
    }
    int others = s.failedBy[std::size_t(Ending::Rejected)];
    for (const auto &[shown, check] : CheckFigures) {
        if (shown == figure)
            return s.rejectedBy[std::size_t(check)];
        others -= s.rejectedBy[std::size_t(check)];
    }
    return others; // Figure::OtherFailure
}

} // namespace

TrafficWindow::TrafficWindow(TrafficLog &log, QWidget *parent)
    : QWidget(parent, Qt::Window)
    , m_log(log)
    , m_model(new TrafficModel(log, this))
    , m_filter(new TrafficFilter(this))
    , m_table(new TrafficTable(this))
    , m_failuresOnly(new QCheckBox(QStringLiteral("Failures only"), this))
    , m_copy(new QPushButton(QStringLiteral("Copy"), this))
    , m_clear(new QPushButton(QStringLiteral("Clear"), this))
    , m_bytesMetrics(QFontDatabase::systemFont(QFontDatabase::FixedFont))
{
    setObjectName(QStringLiteral("TrafficWindow"));
    setWindowTitle(QStringLiteral("Traffic"));
    // Only the main window's close ends the program; this one just hides.
    setAttribute(Qt::WA_QuitOnClose, false);
    resize(900, 520);

    auto *figures = new QGridLayout;
    for (int i = 0; i < FigureCount; ++i) {
        const QString name = QString::fromLatin1(FigureNames[i]);
        auto *caption = new QLabel(QString::fromLatin1(FigureCaptions[i]), this);
        auto *value = new QLabel(this);
        caption->setTextFormat(Qt::PlainText);
        value->setTextFormat(Qt::PlainText);
        value->setObjectName(QStringLiteral("TrafficFigure%1").arg(i));
        value->setAccessibleName(name);
        figures->addWidget(caption, i / 4, (i % 4) * 2);
        figures->addWidget(value, i / 4, (i % 4) * 2 + 1);
        m_figures.append(value);
    }
    for (int column = 1; column < 8; column += 2)
        figures->setColumnStretch(column, 1);

    m_failuresOnly->setObjectName(QStringLiteral("TrafficFailuresOnly"));
    m_copy->setObjectName(QStringLiteral("TrafficCopy"));
    m_copy->setToolTip(QStringLiteral("Copy the selected lines, or all of them, as text"));
    m_clear->setObjectName(QStringLiteral("TrafficClear"));
    m_clear->setToolTip(QStringLiteral("Start the lines and the statistics afresh"));
    auto *tools = new QHBoxLayout;
    tools->addWidget(m_failuresOnly);
    tools->addStretch(1);
    tools->addWidget(m_copy);
    tools->addWidget(m_clear);

    m_filter->setSourceModel(m_model);
    m_table->setObjectName(QStringLiteral("TrafficTable"));
    m_table->setAccessibleName(QStringLiteral("Traffic"));
    m_table->setModel(m_filter);
    m_table->setItemDelegate(new TrafficDelegate(m_table));
    m_table->setSelectionBehavior(QAbstractItemView::SelectRows);
    m_table->setSelectionMode(QAbstractItemView::ExtendedSelection);
    m_table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    m_table->setWordWrap(false);
    m_table->setTextElideMode(Qt::ElideNone);
    m_table->setAlternatingRowColors(false);
    m_table->verticalHeader()->hide();
    // Rows of one height but for bytes that wrap: ten thousand lines need not be measured
    // at each redraw.
    m_table->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    m_table->verticalHeader()->setDefaultSectionSize(m_table->fontMetrics().height() + RowPadding);
    QHeaderView *header = m_table->horizontalHeader();
    header->setSectionResizeMode(QHeaderView::Interactive);
    header->setStretchLastSection(true);
    m_table->setColumnWidth(TrafficModel::Time,
                            m_table->fontMetrics().horizontalAdvance(QStringLiteral("00000.000"))
                                + 16);
    m_table->setColumnWidth(
        TrafficModel::What,
        m_table->fontMetrics().horizontalAdvance(QStringLiteral("configuration request")) + 16);
    m_table->setColumnWidth(TrafficModel::Bytes,
                            m_bytesMetrics.horizontalAdvance(QString(11 * 3, u'0')) + 16);

    // A row whose bytes wrap grows to hold them; the others keep the one height.
    connect(m_filter, &QAbstractItemModel::rowsInserted, this,
            [this](const QModelIndex &, int first, int last) { fitRows(first, last); });
    connect(m_filter, &QAbstractItemModel::modelReset, this, [this] { fitRows(); });
    connect(m_filter, &QAbstractItemModel::layoutChanged, this, [this] { fitRows(); });
    connect(m_filter, &QAbstractItemModel::dataChanged, this,
            [this](const QModelIndex &top, const QModelIndex &bottom) {
                fitRows(top.row(), bottom.row());
            });
    connect(header, &QHeaderView::sectionResized, this, [this](int column) {
        if (column == TrafficModel::Bytes)
            fitRows();
    });

    auto *copy = new QAction(QStringLiteral("Copy"), m_table);
    copy->setShortcut(QKeySequence::Copy);
    copy->setShortcutContext(Qt::WidgetWithChildrenShortcut);
    auto *copyAll = new QAction(QStringLiteral("Copy all"), m_table);
    auto *selectAll = new QAction(QStringLiteral("Select all"), m_table);
    selectAll->setShortcut(QKeySequence::SelectAll);
    selectAll->setShortcutContext(Qt::WidgetWithChildrenShortcut);
    m_table->addActions({copy, copyAll, selectAll});
    m_table->setContextMenuPolicy(Qt::ActionsContextMenu);
    connect(copy, &QAction::triggered, this, &TrafficWindow::copy);
    connect(copyAll, &QAction::triggered, this, &TrafficWindow::copyAll);
    connect(selectAll, &QAction::triggered, m_table, &QTableView::selectAll);
    connect(m_copy, &QPushButton::clicked, this, &TrafficWindow::copy);
    connect(m_clear, &QPushButton::clicked, this, [this] { m_log.clear(); });
    connect(m_failuresOnly, &QCheckBox::toggled, this, [this](bool on) {
        m_filter->setFailuresOnly(on);
        m_table->scrollToBottom();
    });

    auto *layout = new QVBoxLayout(this);
    layout->addLayout(figures);
    layout->addLayout(tools);
    layout->addWidget(m_table, 1);

    // Many events in a moment make one redraw.
    m_refresh.setSingleShot(true);
    m_refresh.setInterval(RefreshInterval);
    connect(&m_refresh, &QTimer::timeout, this, &TrafficWindow::refresh);
    connect(&m_log, &TrafficLog::changed, this, &TrafficWindow::logChanged);
    refresh();
}

TrafficWindow::~TrafficWindow() = default;

QTableView *TrafficWindow::table() const
{
    return m_table;
}

// A running timer is not started again, so a steady stream of events cannot put the redraw off: it
// comes one interval after the first of them.
void TrafficWindow::logChanged()
{
    // Hidden, it costs nothing: it catches up when shown.
    if (isVisible() && !m_refresh.isActive())
        m_refresh.start();
}

// Makes up for the changes that logChanged() passed over while the window was hidden.
void TrafficWindow::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    refresh();
}

void TrafficWindow::refresh()
{
    m_refresh.stop();
    // The view follows the newest line unless the person has scrolled up to read.
    m_table->changeInPlace([this] { m_model->sync(); });
    showStatistics();
}

void TrafficWindow::fitRows(int first, int last)
{
    if (last < 0)
        last = m_filter->rowCount() - 1;
    QHeaderView *rows = m_table->verticalHeader();
    // A cell is drawn one grid line narrower than its column.
    const int grid = m_table->showGrid() ? 1 : 0;
    const int room
        = TrafficDelegate::roomIn(m_table->columnWidth(TrafficModel::Bytes) - grid, m_table);
    for (int row = first; row <= last; ++row) {
        const QString bytes = m_filter->index(row, TrafficModel::Bytes).data().toString();
        const int wrapped = TrafficDelegate::wrappedHeight(bytes, m_bytesMetrics, room);
        const int height = wrapped > 0 ? std::max(wrapped + RowPadding, rows->defaultSectionSize())
                                       : rows->defaultSectionSize();
        m_table->fitRow(row, height);
    }
}

void TrafficWindow::showStatistics()
{
    const TrafficStatistics &s = m_log.statistics();
    // A whole number goes without decimals, 12 as "12 ms", and a half is kept, 12.5 as "12.5 ms".
    // A dash stands where there is no value yet.
    const auto ms = [](std::optional<double> v) {
        return v ? decimal(*v, *v == std::floor(*v) ? 0 : 1, QLocale()) + QStringLiteral(" ms")
                 : QStringLiteral("–");
    };
    // Carries an absent value through as absent, so that ms() shows the dash and not a 0.
    const auto toDouble = [](std::optional<qint64> v) {
        return v ? std::optional<double>(double(*v)) : std::nullopt;
    };
    for (int i = 0; i < FigureCount; ++i) {
        QString text;
        switch (Figure(i)) {
        case Figure::Sent: text = QString::number(s.sent); break;
        case Figure::Answered: text = QString::number(s.answered); break;
        case Figure::Failed: text = QString::number(s.failed()); break;
        case Figure::Unasked: text = QString::number(s.unasked); break;
        case Figure::RoundTripMin: text = ms(toDouble(s.roundTripMin())); break;
        case Figure::RoundTripMedian: text = ms(s.roundTripMedian()); break;
        case Figure::RoundTripP95: text = ms(toDouble(s.roundTripPercentile(95))); break;
        case Figure::RoundTripMax: text = ms(toDouble(s.roundTripMax())); break;
        // Left for here are the kinds of failure, from NoReply to OtherFailure, which are the ones
        // failuresOf() can tell.
        default: text = QString::number(failuresOf(s, Figure(i))); break;
        }
        // A screen reader hears the figure's name, then its value.
        if (m_figures[i]->text() != text) {
            // Reached only when the text differs, so a refresh without news neither redraws the
            // label nor tells a screen reader of a change.
            m_figures[i]->setText(text);
            m_figures[i]->setAccessibleDescription(text);
        }
    }
}

// One line of text per row, its four fields parted by tabs, so that it pastes into a spreadsheet
// as columns. The rows are the filter's and are mapped back to the model's. The drop row has text
// in its second field only.
QString TrafficWindow::linesOf(const QList<int> &rows) const
{
    QString text;
    for (int row : rows) {
        const TrafficLine line
            = m_model->line(m_filter->mapToSource(m_filter->index(row, 0)).row());
        text += line.time + u'\t' + line.what + u'\t' + line.bytes + u'\t' + line.verdict + u'\n';
    }
    return text;
}

QString TrafficWindow::copyText()
{
    // Brings the rows up to date before the selection is read, since a sync may remove rows and
    // shift the numbers of the others.
    refresh();
    QList<int> rows;
    for (const QModelIndex &index : m_table->selectionModel()->selectedRows())
        rows.append(index.row());
    // With nothing selected, the copy takes every row the filter lets through, so "Failures only"
    // limits it too.
    if (rows.isEmpty()) {
        for (int row = 0; row < m_filter->rowCount(); ++row)
            rows.append(row);
    }
    // The selection comes in the order it was made; sorted, the lines are in the order of the
    // table.
    std::sort(rows.begin(), rows.end());
    return linesOf(rows);
}

void TrafficWindow::copy()
{
    QApplication::clipboard()->setText(copyText());
}

// Copies the filter's rows whatever is selected, where copy() would take only the selection.
void TrafficWindow::copyAll()
{
    refresh();
    QList<int> rows;
    for (int row = 0; row < m_filter->rowCount(); ++row)
        rows.append(row);
    QApplication::clipboard()->setText(linesOf(rows));
}

} // namespace thsensor
