// SPDX-License-Identifier: MIT
#include "ui/ChartWindow.h"

#include "platform/core/Exceptions.h"
#include "platform/widgets/PlainText.h"
#include "protocol/Reply.h"
#include "ui/ChartView.h"
#include "ui/Unit1.h"

#include <QApplication>
#include <QClipboard>
#include <QComboBox>
#include <QDateTime>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QShowEvent>
#include <QToolTip>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>
#include <limits>

namespace thsensor {

namespace {

// Shows a run record as a chart beside a table of figures, and lets the user choose, zoom and pan
// the span. The state behind it is the view's end and length and whether it follows the newest
// reading. Controls, wheel and drag change that state and then call refresh, which builds a new
// picture and statistics from the record and passes them to the ChartView and the labels. While
// following, refresh first has fitView set the view; zoom and pan turn following off. New data is
// ignored while the window is hidden, and showEvent catches up.
constexpr qint64 FiveMinutesMs = 5 * 60 * 1000;
constexpr qint64 HourMs = 60 * 60 * 1000;

// The figures of each row of the register table, in this order, then the requests'.
enum class Figure { Last, Minimum, Maximum, Mean, Spread };
// Must match the enum and the two arrays of names: loops up to this number index the arrays and
// cast the index to Figure.
constexpr int FiguresPerRow = 5;
constexpr const char *FigureCaptions[FiguresPerRow]
    = {"Last", "Minimum", "Maximum", "Mean", "Spread"};
constexpr const char *FigureNames[FiguresPerRow] = {"last", "minimum", "maximum", "mean", "spread"};
// The constructor's labels and the texts of showStatistics must both come to this number, in the
// same order; two rows would make 12.
constexpr int FigureCount = FiguresPerRow * RegisterCount + 2; // answered, failed

QString tenths(double value, const QLocale &locale)
{
    // Rounds to the nearest whole tenth, which a mean seldom is: 253.6 becomes 254.
    return FormatTenths(std::int32_t(std::lround(value)), locale);
}

QString unitOf(std::size_t row)
{
    return QString::fromUtf16(ReadRegisters[row].unit);
}

QString displayNameOf(std::size_t row)
{
    return QString::fromUtf16(ReadRegisters[row].displayName);
}

// The span's lowest and highest, a margin around them, on round ticks.
AxisTicks axisFor(std::int32_t low, std::int32_t high, bool any)
{
    // With no answered reading in the span, `low` and `high` mean nothing and an axis from 0 to 1
    // stands in.
    const double from = any ? low / 10.0 : 0;
    const double to = any ? high / 10.0 : 1;
    // A tenth of the range, and at least half a unit, so that a flat line does not lie on the
    // frame. Readings of 240 to 260 tenths give 24 to 26, with the margin 23.5 to 26.5, and
    // niceTicks makes seven ticks of 0.5.
    const double margin = std::max(0.5, (to - from) * 0.1);
    return niceTicks(from - margin, to + margin, 7);
}

} // namespace

// A failed request leaves `values` empty and puts its reason in the outcome; pointed and copyText
// rely on that. The time is the wall clock's at the request, not the position on the run's line.
ChartLine describeSample(const RunRecord &record, const RunSample &sample, const QLocale &locale)
{
    ChartLine line;
    line.time = locale.toString(QDateTime::fromMSecsSinceEpoch(sample.wallMs).time(),
                                clockFormat(locale, true));
    if (sample.answered()) {
        for (std::int32_t value : sample.values)
            line.values << FormatTenths(value, locale);
        line.outcome = TForm1::Success;
    } else {
        line.outcome = TForm1::Failure + QLatin1Char(' ') + record.reason(sample);
    }
    return line;
}

QString describeValues(const QStringList &values)
{
    QStringList parts;
    // Stops at the shorter of the table and the list, so a list with too few values is described
    // as far as it goes.
    for (std::size_t i = 0; i < ReadRegisters.size() && qsizetype(i) < values.size(); ++i) {
        const QString value = values[qsizetype(i)] + QLatin1Char(' ') + unitOf(i);
        parts << (ValuesNamed ? displayNameOf(i) + QLatin1Char(' ') + value : value);
    }
    return parts.join(QStringLiteral(", "));
}

namespace {

// What a mark on the time axis stands for.
QString describeMark(const RunMark &mark)
{
    const QLocale locale;
    if (mark.kind == RunMark::Kind::Clock) {
        // The sign gives the direction and lengthOfTime the size: −3 900 000 ms reads "back by 1 h
        // 5 min".
        return QStringLiteral("The clock was set %1 by %2 here; the readings stay apart by the "
                              "time between them")
            .arg(mark.clockSetMs < 0 ? QStringLiteral("back") : QStringLiteral("forward"),
                 lengthOfTime(mark.clockSetMs, locale));
    }
    return QStringLiteral("Read from here at address %1, %2 baud on %3")
        .arg(QString::number(mark.place.address), QString::number(mark.place.baudRate),
             quotedInMessage(mark.place.port));
}

} // namespace

ChartWindow::ChartWindow(RunRecord &record, QWidget *parent)
    : QWidget(parent, Qt::Window)
    , m_record(record)
    , m_view(new ChartView(this))
    , m_span(new QComboBox(this))
    , m_follow(new QPushButton(QStringLiteral("Follow"), this))
    , m_timeAxis(new QComboBox(this))
    , m_copyData(new QPushButton(QStringLiteral("Copy data"), this))
    , m_copyPicture(new QPushButton(QStringLiteral("Copy picture"), this))
    , m_clear(new QPushButton(QStringLiteral("Clear"), this))
{
    setObjectName(QStringLiteral("ChartWindow"));
    setWindowTitle(QStringLiteral("Chart"));
    // Only the main window's close ends the program; this one just hides.
    setAttribute(Qt::WA_QuitOnClose, false);
    resize(960, 480);

    m_view->setObjectName(QStringLiteral("ChartView"));
    m_view->setAccessibleName(QStringLiteral("Chart of the run"));
    connect(m_view, &ChartView::zoomed, this, &ChartWindow::zoom);
    connect(m_view, &ChartView::panned, this, &ChartWindow::pan);
    connect(m_view, &ChartView::pointed, this, &ChartWindow::pointed);
    // Small enough to fit beside the main window, or below its controls, on a small screen.
    m_view->setMinimumSize(320, 160);

    // The figures in a table, a column a row of the register table: short enough to show
    // whole beside the smallest chart.
    auto *figureBox = new QWidget(this);
    auto *figures = new QGridLayout(figureBox);
    figures->setContentsMargins(0, 0, 0, 0);
    figures->setVerticalSpacing(2);
    const auto title = [figureBox](const QString &text) {
        auto *label = new QLabel(text, figureBox);
        // Plain text, so that a name with markup characters is shown as written.
        label->setTextFormat(Qt::PlainText);
        QFont bold = label->font();
        bold.setBold(true);
        label->setFont(bold);
        return label;
    };
    // Makes a value's label and appends it to m_figures. The order of the calls fixes each label's
    // index, which showStatistics uses to fill it.
    const auto figure = [this, figureBox](const QString &name, const QString &widest) {
        auto *value = new QLabel(figureBox);
        value->setTextFormat(Qt::PlainText);
        // Named before it is appended, so the number is the label's own index, from ChartFigure0
        // on.
        value->setObjectName(QStringLiteral("ChartFigure%1").arg(m_figures.size()));
        value->setAccessibleName(name);
        value->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
        // Room for the widest expected text from the start, so that the table does not shift as
        // values change length.
        value->setMinimumWidth(value->fontMetrics().horizontalAdvance(widest) + 6);
        m_figures.append(value);
        return value;
    };
    for (int f = 0; f < FiguresPerRow; ++f) {
        auto *caption = new QLabel(QString::fromLatin1(FigureCaptions[f]), figureBox);
        caption->setTextFormat(Qt::PlainText);
        figures->addWidget(caption, 1 + f, 0);
    }
    // Row by row and figure by figure within it, so the index is row * 5 + f: the second row's
    // maximum is 1 * 5 + 2 = 7. The two request counts follow the last row.
    for (std::size_t row = 0; row < RegisterCount; ++row) {
        const int column = 1 + int(row);
        figures->addWidget(title(displayNameOf(row)), 0, column, Qt::AlignRight);
        for (int f = 0; f < FiguresPerRow; ++f) {
            const QString name
                = displayNameOf(row) + QLatin1Char(' ') + QLatin1String(FigureNames[f]);
            figures->addWidget(figure(name, QStringLiteral("-3276.8 ") + unitOf(row)), 1 + f,
                               column);
        }
    }
    figures->addWidget(title(QStringLiteral("Requests")), 1 + FiguresPerRow, 0, 1, 2);
    for (const auto &[caption, name] :
         {std::pair {QStringLiteral("Answered"), QStringLiteral("Answered requests")},
          std::pair {QStringLiteral("Failed"), QStringLiteral("Failed requests")}}) {
        // Read anew on each pass, as the grid grows by a row each time: the heading is in row 6,
        // so "Answered" goes to 7 and "Failed" to 8.
        const int at = figures->rowCount();
        auto *label = new QLabel(caption, figureBox);
        label->setTextFormat(Qt::PlainText);
        figures->addWidget(label, at, 0);
        figures->addWidget(figure(name, QStringLiteral("000000")), at, 1);
    }
    // An empty row below the last takes up the spare height and keeps the figures together at the
    // top.
    figures->setRowStretch(figures->rowCount(), 1);
    Q_ASSERT(m_figures.size() == FigureCount);

    m_span->setObjectName(QStringLiteral("ChartSpan"));
    m_span->setAccessibleName(QStringLiteral("Span"));
    // The entries must stay in the order of Span, as the index is cast to it.
    m_span->addItems({QStringLiteral("Last 5 minutes"), QStringLiteral("Last hour"),
                      QStringLiteral("Whole run")});
    m_follow->setObjectName(QStringLiteral("ChartFollow"));
    m_follow->setToolTip(QStringLiteral("Back to the newest readings, after zooming or panning"));
    m_timeAxis->setObjectName(QStringLiteral("ChartTimeAxis"));
    m_timeAxis->setAccessibleName(QStringLiteral("Time axis"));
    // refresh takes index 1 to mean relative time.
    m_timeAxis->addItems({QStringLiteral("Clock time"), QStringLiteral("Relative time")});
    m_timeAxis->setToolTip(
        QStringLiteral("The time axis in clock time, or back from the newest reading"));
    m_copyData->setObjectName(QStringLiteral("ChartCopyData"));
    m_copyData->setToolTip(
        QStringLiteral("Copy the span's requests as tab-separated text, for a spreadsheet"));
    m_copyPicture->setObjectName(QStringLiteral("ChartCopyPicture"));
    m_copyPicture->setToolTip(QStringLiteral("Copy the chart as a picture"));
    m_clear->setObjectName(QStringLiteral("ChartClear"));
    m_clear->setToolTip(QStringLiteral("Start the run afresh"));
    auto *tools = new QHBoxLayout;
    tools->addWidget(m_span);
    tools->addWidget(m_follow);
    tools->addWidget(m_timeAxis);
    tools->addStretch(1);
    tools->addWidget(m_copyData);
    tools->addWidget(m_copyPicture);
    tools->addWidget(m_clear);

    auto *body = new QHBoxLayout;
    body->addWidget(m_view, 1);
    body->addWidget(figureBox);
    auto *layout = new QVBoxLayout(this);
    layout->addLayout(body, 1);
    layout->addLayout(tools);
    QWidget::setTabOrder(m_span, m_follow);
    QWidget::setTabOrder(m_follow, m_timeAxis);
    QWidget::setTabOrder(m_timeAxis, m_copyData);
    QWidget::setTabOrder(m_copyData, m_copyPicture);
    QWidget::setTabOrder(m_copyPicture, m_clear);

    // `activated` comes from the user's choice and not from setCurrentIndex, so setSpan can set
    // the box without being called again.
    connect(m_span, &QComboBox::activated, this, [this](int index) { setSpan(Span(index)); });
    connect(m_follow, &QPushButton::clicked, this, &ChartWindow::follow);
    connect(m_timeAxis, &QComboBox::activated, this, &ChartWindow::refresh);
    connect(m_copyData, &QPushButton::clicked, this, &ChartWindow::copyData);
    connect(m_copyPicture, &QPushButton::clicked, this, &ChartWindow::copyPicture);
    connect(m_clear, &QPushButton::clicked, this, &ChartWindow::clear);

    // Set before the first refresh, which works from the view's length. That call comes last
    // because it reads the boxes and writes to the chart and the labels made above.
    m_viewLength = FiveMinutesMs;
    refresh();
}

ChartWindow::~ChartWindow() = default;

QWidget *ChartWindow::view() const
{
    return m_view;
}

int ChartWindow::pointsShown() const
{
    // Counted when asked: an update visits only what changed.
    int points = 0;
    for (const QList<RunPoint> &segment : m_view->picture().plot.segments)
        points += int(segment.size());
    return points;
}

int ChartWindow::linesShown() const
{
    // Counts pieces between failures and gaps, not strokes: each piece is drawn once for every
    // register row that has an axis.
    return int(m_view->picture().plot.segments.size());
}

int ChartWindow::marksShown() const
{
    // Failures only; place and clock marks are kept apart in the picture's `marks`.
    return int(m_view->picture().plot.failures.size());
}

void ChartWindow::recordChanged()
{
    // At once: the picture is worked out in well under a millisecond, and its repaint then
    // shares the wake-up that repaints the main window's readings.
    if (isVisible())
        refresh();
}

void ChartWindow::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    refresh(); // it did not follow while hidden
}

// Choosing a span also returns to the newest readings: with m_following set, refresh calls
// fitView, which reads the box set here.
void ChartWindow::setSpan(Span span)
{
    m_span->setCurrentIndex(int(span));
    m_following = true;
    refresh();
}

void ChartWindow::follow()
{
    m_following = true;
    refresh();
}

// Sets the view's end and length from the chosen span and the newest sample. An empty record has
// no samples to go by, so the view then ends at the present time.
void ChartWindow::fitView()
{
    const qint64 end = m_record.isEmpty() ? QDateTime::currentMSecsSinceEpoch()
                                          : m_record.lastMs() + 1; // the newest one shown
    m_viewEnd = end;
    switch (Span(m_span->currentIndex())) {
    case Span::FiveMinutes: m_viewLength = FiveMinutesMs; break;
    case Span::Hour: m_viewLength = HourMs; break;
    case Span::WholeRun:
        // The end stays put until the newest reading reaches it, and with it every column's
        // bounds: a new reading changes one column's envelope, not all of them.
        m_viewLength = m_record.isEmpty()
            ? ShortestViewMs
            : niceSpan(std::max(ShortestViewMs, end - m_record.firstMs()));
        // Replaces the end set above. If ShortestViewMs is no longer than that, a run of 7 min 30
        // s gets 8 min from niceSpan, and the view ends about half a minute past the newest
        // reading.
        m_viewEnd = m_record.isEmpty() ? end : m_record.firstMs() + m_viewLength;
        break;
    }
}

// The limit for zooming out. The whole run adds no fixed length of its own, so its 0 leaves the
// choice to the other two terms.
qint64 ChartWindow::longestView() const
{
    const qint64 run = m_record.isEmpty() ? 0 : m_record.lastMs() + 1 - m_record.firstMs();
    const qint64 chosen = Span(m_span->currentIndex()) == Span::FiveMinutes ? FiveMinutesMs
        : Span(m_span->currentIndex()) == Span::Hour                        ? HourMs
                                                                            : 0;
    // A quarter more than the run's rounded length: 7 min 30 s rounds to 8 min and allows 10.
    // Having ShortestViewMs among the terms keeps the limit from falling below the lower bound
    // that zoom passes to std::clamp, which needs its bounds in order.
    return std::max({chosen, ShortestViewMs, niceSpan(std::max<qint64>(1, run)) * 5 / 4});
}

void ChartWindow::keepInRun()
{
    if (m_record.isEmpty())
        return;
    // At least half the view over the run.
    const qint64 half = m_viewLength / 2;
    // With a view of 300 000 ms over a run from 0 to 600 000, the end may lie between 150 000 and
    // 750 001. The inner maximum keeps the upper bound from falling below the lower one.
    m_viewEnd = std::clamp(m_viewEnd, m_record.firstMs() + half,
                           std::max(m_record.firstMs() + half, m_record.lastMs() + 1 + half));
}

// Changes the length about the time under the pointer, which stays at the same place in the plot
// unless keepInRun has to move the view.
void ChartWindow::zoom(double factor, double anchor)
{
    anchor = std::clamp(anchor, 0.0, 1.0);
    const qint64 length = qint64(
        std::clamp(double(m_viewLength) * factor, double(ShortestViewMs), double(longestView())));
    // Worked out from the old length, so it must come before m_viewLength is replaced.
    const qint64 at = shownFrom() + qint64(double(m_viewLength) * anchor);
    // Puts the anchor at the same fraction of the new length. A view from 0 to 300 000 with anchor
    // 0.5 and factor 0.8 gets length 240 000 and end 270 000, so it runs from 30 000 and the
    // middle is still 150 000.
    m_viewEnd = at + qint64(double(length) * (1 - anchor));
    m_viewLength = length;
    // Has to be off before refresh, or fitView would undo the zoom at once.
    m_following = false;
    keepInRun();
    refresh();
}

void ChartWindow::pan(double fraction)
{
    // A positive fraction moves towards later times, by at most one view's length at a time.
    m_viewEnd += qint64(double(m_viewLength) * std::clamp(fraction, -1.0, 1.0));
    m_following = false;
    keepInRun();
    refresh();
}

void ChartWindow::refresh()
{
    if (m_following)
        fitView();
    m_follow->setEnabled(!m_following);
    ChartView::Picture picture;
    picture.fromMs = shownFrom();
    picture.toMs = shownTo();
    picture.relative = m_timeAxis->currentIndex() == 1;
    // With no readings, the right edge stands in as the zero of the relative axis.
    picture.newestMs = m_record.isEmpty() ? picture.toMs : m_record.lastMs();
    if (!m_record.isEmpty()) {
        const RunSample &newest = m_record.at(m_record.size() - 1);
        // Taken from the newest sample, so the whole axis is labelled by the clock as last set:
        // atMs 10 000 and wallMs 3 610 000 give 3 600 000. Labels on readings from before a clock
        // change can thus differ from the time in their tool tip.
        picture.clockOffsetMs = newest.wallMs - newest.atMs;
    }
    // The same bounds as the plot below, so that the axes and the figures describe the span being
    // shown.
    const RunStatistics s = m_record.statistics(picture.fromMs, picture.toMs);
    for (ValueAxis &axis : picture.axes) {
        // Starts at the opposite extremes, so that the first row replaces both. Rows that share an
        // axis widen one common range.
        std::int32_t low = std::numeric_limits<std::int32_t>::max();
        std::int32_t high = std::numeric_limits<std::int32_t>::min();
        for (std::size_t row : axis.rows) {
            low = std::min(low, s.min[row]);
            high = std::max(high, s.max[row]);
        }
        axis.ticks = axisFor(low, high, s.answered > 0);
    }
    // One column a pixel of the plot, but at least 100 even when the plot is narrower.
    const int columns = std::max(100, int(m_view->plotArea().width()));
    picture.plot = plotSpan(m_record, picture.fromMs, picture.toMs, columns, &m_envelope);
    for (const RunMark &mark : m_record.marks()) {
        // The right edge is exclusive, so a mark exactly at toMs belongs to the next view.
        if (mark.atMs >= picture.fromMs && mark.atMs < picture.toMs)
            picture.marks.append(mark);
    }
    m_view->setPicture(std::move(picture));
    showStatistics(s);
}

void ChartWindow::showStatistics(const RunStatistics &s)
{
    const QLocale locale;
    const QString none = QStringLiteral("–");
    // Without an answered request the minimum, maximum, mean and spread are no readings, and a
    // dash is shown for them. The last value has its own test.
    const bool any = s.answered > 0;
    QStringList texts;
    for (std::size_t row = 0; row < RegisterCount; ++row) {
        const QString unit = QLatin1Char(' ') + unitOf(row);
        for (int f = 0; f < FiguresPerRow; ++f) {
            QString text = none;
            switch (Figure(f)) {
            case Figure::Last:
                if (s.last)
                    text = FormatTenths(s.last->values[row], locale) + unit;
                break;
            case Figure::Minimum:
                if (any)
                    text = FormatTenths(s.min[row], locale) + unit;
                break;
            case Figure::Maximum:
                if (any)
                    text = FormatTenths(s.max[row], locale) + unit;
                break;
            case Figure::Mean:
                // The mean is not a whole number of tenths as the others are, so it goes through
                // the rounding helper.
                if (any)
                    text = tenths(s.mean[row], locale) + unit;
                break;
            case Figure::Spread:
                if (any)
                    text = FormatTenths(s.spread(row), locale) + unit;
                break;
            }
            texts << text;
        }
    }
    texts << QString::number(s.answered) << QString::number(s.failed);
    // Matches texts to labels by index alone. A figure added in one place and not in the other
    // would put values under the wrong captions.
    for (int i = 0; i < FigureCount; ++i) {
        // A screen reader hears the figure's name, then its value.
        if (m_figures[i]->text() != texts[i]) {
            m_figures[i]->setText(texts[i]);
            m_figures[i]->setAccessibleDescription(texts[i]);
        }
    }
}

void ChartWindow::pointed(qint64 atMs, bool onMark, const QPoint &globalPos)
{
    // leaveEvent sends −1; an empty record has no request to describe, and indexing it below would
    // fail.
    if (atMs < 0 || m_record.isEmpty()) {
        QToolTip::hideText();
        return;
    }
    // The request nearest the pointer; at the marks, the nearest failure within a few pixels.
    const qsizetype index = std::min(m_record.indexAt(atMs), m_record.size() - 1);
    qsizetype best = index;
    // The request before may be the nearer one; on a tie the later one stays.
    if (index > 0
        && std::abs(m_record.at(index - 1).atMs - atMs) < std::abs(m_record.at(index).atMs - atMs))
        best = index - 1;
    if (onMark) {
        // Four pixels turned into time: a view of 300 000 ms over 800 pixels gives 1500 ms.
        const qint64 reach = 4 * m_viewLength / std::max(100, int(m_view->plotArea().width()));
        // One more than the reach, so that a failure exactly at its limit still passes the strict
        // comparison.
        qint64 nearest = reach + 1;
        for (qsizetype i = m_record.indexAt(atMs - reach); i < m_record.size(); ++i) {
            const RunSample &sample = m_record.at(i);
            if (sample.atMs > atMs + reach)
                break;
            // If no failure is in reach, `best` stays the nearest request of either kind.
            if (!sample.answered() && std::abs(sample.atMs - atMs) < nearest) {
                nearest = std::abs(sample.atMs - atMs);
                best = i;
            }
        }
    }
    const ChartLine line = describeSample(m_record, m_record.at(best));
    // The time on the first line; on the second, the values of an answered request or the reason
    // of a failed one.
    QString text = line.time + QLatin1Char('\n')
        + (line.values.isEmpty() ? line.outcome : describeValues(line.values));
    if (onMark) {
        // A place or clock mark nearer than any failure says what happened there.
        const qint64 reach = 4 * m_viewLength / std::max(100, int(m_view->plotArea().width()));
        const RunMark *nearest = nullptr;
        for (const RunMark &mark : m_record.marks()) {
            if (std::abs(mark.atMs - atMs) <= reach
                && (!nearest || std::abs(mark.atMs - atMs) < std::abs(nearest->atMs - atMs)))
                nearest = &mark;
        }
        // A mark gives way to a failure that is nearer or equally near, but replaces an answered
        // request in any case, because at the foot of the plot the user is pointing at marks.
        if (nearest
            && (m_record.at(best).answered()
                || std::abs(nearest->atMs - atMs) < std::abs(m_record.at(best).atMs - atMs))) {
            text = describeMark(*nearest);
        }
    }
    QToolTip::showText(globalPos, plainToolTip(text), m_view);
}

QString ChartWindow::copyText() const
{
    const QLocale locale;
    // One column for the time, one for each register row and one for the outcome; the loop below
    // must add its fields in the same order.
    QStringList header {QStringLiteral("Time")};
    for (std::size_t row = 0; row < RegisterCount; ++row)
        header << displayNameOf(row) + QLatin1Char(' ') + unitOf(row);
    header << QStringLiteral("Outcome");
    QString text = header.join(u'\t') + u'\n';
    // An exclusive end: the loop stops before this index, so the copy keeps to the view, zoomed or
    // panned as it stands.
    const qsizetype last = m_record.indexAt(shownTo());
    for (qsizetype i = m_record.indexAt(shownFrom()); i < last; ++i) {
        const RunSample &sample = m_record.at(i);
        ChartLine line = describeSample(m_record, sample, locale);
        // A spreadsheet reads the date and time in this form in any region.
        line.time = QDateTime::fromMSecsSinceEpoch(sample.wallMs)
                        .toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
        QStringList fields {line.time};
        // QStringList::value gives an empty string past the end, so a failed request leaves its
        // cells blank and its outcome stays in the last column.
        for (std::size_t row = 0; row < RegisterCount; ++row)
            fields << line.values.value(qsizetype(row));
        fields << line.outcome;
        text += fields.join(u'\t') + u'\n';
    }
    return text;
}

void ChartWindow::copyData() const
{
    QApplication::clipboard()->setText(copyText());
}

void ChartWindow::copyPicture() const
{
    // Renders the chart widget alone, at its present size, without the figures or buttons.
    QApplication::clipboard()->setPixmap(m_view->grab());
}

void ChartWindow::clear()
{
    m_record.clear();
    // The old view may lie where the new run has nothing, so following starts again and fitView
    // places the empty view at the present time.
    m_following = true;
    refresh();
}

} // namespace thsensor
