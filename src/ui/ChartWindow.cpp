// SPDX-License-Identifier: MIT
#include "ui/ChartWindow.h"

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
#include <QScrollArea>
#include <QScrollBar>
#include <QToolTip>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

namespace thsensor {

namespace {

// Shows a run of requests as a chart with figures beside it, for a span the user picks, zooms or
// drags. These actions end in refresh, which gathers statistics, axes, lines and marks for the
// span and hands one Picture to the ChartView and the same statistics to the labels. While
// m_following is set, fitView first moves the span to the newest request; zoom and pan clear the
// flag, while setSpan, follow and clear set it. Changes to the record arrive through
// recordChanged, which a hidden window ignores until showEvent catches up.
constexpr qint64 FiveMinutesMs = 5 * 60 * 1000;
constexpr qint64 HourMs = 60 * 60 * 1000;
constexpr qint64 ShortestMs = 10 * 1000; // zooming stops at ten seconds across

// The values index FigureNames, FigureCaptions and m_figures, and the grid's rows count on five
// temperature figures, then five for humidity, then the rest. A new figure therefore needs its
// place in the enum, both lists, FigureCount, the row sum and the switch in showStatistics.
enum class Figure {
    TemperatureLast,
    TemperatureMin,
    TemperatureMax,
    TemperatureMean,
    TemperatureSpread,
    HumidityLast,
    HumidityMin,
    HumidityMax,
    HumidityMean,
    HumiditySpread,
    Answered,
    Failed,
};
constexpr int FigureCount = 12;
constexpr const char *FigureNames[FigureCount] = {
    "Temperature last",   "Temperature minimum", "Temperature maximum", "Temperature mean",
    "Temperature spread", "Humidity last",       "Humidity minimum",    "Humidity maximum",
    "Humidity mean",      "Humidity spread",     "Answered requests",   "Failed requests",
};
constexpr const char *FigureCaptions[FigureCount] = {
    "Last",    "Minimum", "Maximum", "Mean",   "Spread",   "Last",
    "Minimum", "Maximum", "Mean",    "Spread", "Answered", "Failed",
};

// Means are fractional tenths while FormatTenths is given whole ones: 234.6 goes on as 235. Halves
// round away from zero.
QString tenths(double value, const QLocale &locale)
{
    return FormatTenths(std::int32_t(std::lround(value)), locale);
}

// The span's lowest and highest, a margin around them, on round ticks.
AxisTicks axisFor(std::int32_t low, std::int32_t high, bool any)
{
    // Without an answered request the bounds mean nothing, so 0 to 1 stands in; with the margin
    // that becomes -0.5 to 1.5 in steps of 0.5.
    const double from = any ? low / 10.0 : 0;
    const double to = any ? high / 10.0 : 1;
    // A tenth of the range but at least half a unit, so that equal readings still get an axis with
    // some height: a steady 21.5 runs from 21.0 to 22.0 in steps of 0.2.
    const double margin = std::max(0.5, (to - from) * 0.1);
    return niceTicks(from - margin, to + margin, 7);
}

} // namespace

// A failed request leaves temperature and humidity empty. pointed tells the two kinds apart by
// that, and copyText turns them into empty cells.
ChartLine describeSample(const RunRecord &record, const RunSample &sample, const QLocale &locale)
{
    ChartLine line;
    line.time = locale.toString(QDateTime::fromMSecsSinceEpoch(sample.atMs).time(),
                                clockFormat(locale, true));
    if (sample.answered()) {
        line.temperature = FormatTenths(sample.temperature, locale);
        line.humidity = FormatTenths(sample.humidity, locale);
        line.outcome = TForm1::Success;
    } else {
        line.outcome = TForm1::Failure + QLatin1Char(' ') + record.reason(sample);
    }
    return line;
}

// Builds the children first and refreshes last, since refresh reads both combo boxes, asks the
// view for its plot width and writes to the labels in m_figures. The widgets are parented to this
// window or to one inside it, so Qt deletes them with it.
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
    resize(960, 520);

    m_view->setObjectName(QStringLiteral("ChartView"));
    m_view->setAccessibleName(QStringLiteral("Chart of the run"));
    connect(m_view, &ChartView::zoomed, this, &ChartWindow::zoom);
    connect(m_view, &ChartView::panned, this, &ChartWindow::pan);
    connect(m_view, &ChartView::pointed, this, &ChartWindow::pointed);
    // Small enough to fit beside the main window, or below its controls, on a small screen.
    m_view->setMinimumSize(320, 160);

    // The figures scroll when the window is low, so that its height is the chart's to choose.
    auto *figureArea = new QScrollArea(this);
    auto *figureBox = new QWidget(figureArea);
    figureArea->setFrameShape(QFrame::NoFrame);
    figureArea->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    figureArea->setWidgetResizable(true);
    auto *figures = new QGridLayout(figureBox);
    figures->setContentsMargins(0, 0, 0, 0);
    auto *temperatureTitle = new QLabel(QStringLiteral("Temperature"), figureBox);
    auto *humidityTitle = new QLabel(QStringLiteral("Humidity"), figureBox);
    auto *requestsTitle = new QLabel(QStringLiteral("Requests"), figureBox);
    for (QLabel *title : {temperatureTitle, humidityTitle, requestsTitle}) {
        title->setTextFormat(Qt::PlainText);
        QFont bold = title->font();
        bold.setBold(true);
        title->setFont(bold);
    }
    figures->addWidget(temperatureTitle, 0, 0, 1, 2);
    figures->addWidget(humidityTitle, 6, 0, 1, 2);
    figures->addWidget(requestsTitle, 12, 0, 1, 2);
    for (int i = 0; i < FigureCount; ++i) {
        auto *caption = new QLabel(QString::fromLatin1(FigureCaptions[i]), figureBox);
        auto *value = new QLabel(figureBox);
        caption->setTextFormat(Qt::PlainText);
        value->setTextFormat(Qt::PlainText);
        value->setObjectName(QStringLiteral("ChartFigure%1").arg(i));
        value->setAccessibleName(QString::fromLatin1(FigureNames[i]));
        value->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
        value->setMinimumWidth(90);
        // Rows 0, 6 and 12 hold the titles, so figure 4 goes to row 5, figure 5 to row 7 and
        // figure 10 to row 13.
        const int row = 1 + i + i / 5; // a title above each group
        figures->addWidget(caption, row, 0);
        figures->addWidget(value, row, 1);
        m_figures.append(value);
    }
    figures->setRowStretch(15, 1);
    figureArea->setWidget(figureBox);
    // With the horizontal bar off, figures cut at the side could not be scrolled to, so the width
    // allows for the vertical bar as well.
    figureArea->setMinimumWidth(figureBox->sizeHint().width()
                                + figureArea->verticalScrollBar()->sizeHint().width());

    m_span->setObjectName(QStringLiteral("ChartSpan"));
    m_span->setAccessibleName(QStringLiteral("Span"));
    // The order has to match Span, as the index is cast to Span and back. The first item is
    // current from the start, which agrees with the five minutes set at the end of the
    // constructor.
    m_span->addItems({QStringLiteral("Last 5 minutes"), QStringLiteral("Last hour"),
                      QStringLiteral("Whole run")});
    m_follow->setObjectName(QStringLiteral("ChartFollow"));
    m_follow->setToolTip(QStringLiteral("Back to the newest readings, after zooming or panning"));
    m_timeAxis->setObjectName(QStringLiteral("ChartTimeAxis"));
    m_timeAxis->setAccessibleName(QStringLiteral("Time axis"));
    // refresh takes index 1 as relative time, so the order counts here too.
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
    body->addWidget(figureArea);
    auto *layout = new QVBoxLayout(this);
    layout->addLayout(body, 1);
    layout->addLayout(tools);
    QWidget::setTabOrder(m_span, m_follow);
    QWidget::setTabOrder(m_follow, m_timeAxis);
    QWidget::setTabOrder(m_timeAxis, m_copyData);
    QWidget::setTabOrder(m_copyData, m_copyPicture);
    QWidget::setTabOrder(m_copyPicture, m_clear);

    // activated comes from the user's choice and not from setCurrentIndex, so setSpan can set the
    // box without being called again. It also fires when the current item is chosen anew, which
    // brings a zoomed view back to that span.
    connect(m_span, &QComboBox::activated, this, [this](int index) { setSpan(Span(index)); });
    connect(m_follow, &QPushButton::clicked, this, &ChartWindow::follow);
    connect(m_timeAxis, &QComboBox::activated, this, &ChartWindow::refresh);
    connect(m_copyData, &QPushButton::clicked, this, &ChartWindow::copyData);
    connect(m_copyPicture, &QPushButton::clicked, this, &ChartWindow::copyPicture);
    connect(m_clear, &QPushButton::clicked, this, &ChartWindow::clear);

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
    return int(m_view->picture().plot.segments.size());
}

int ChartWindow::marksShown() const
{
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

void ChartWindow::setSpan(Span span)
{
    // The box is set before the refresh because fitView reads the span from it.
    m_span->setCurrentIndex(int(span));
    m_following = true;
    refresh();
}

void ChartWindow::follow()
{
    m_following = true;
    refresh();
}

void ChartWindow::fitView()
{
    // A span's end is exclusive, as in refresh's test of the marks, so it lies one millisecond
    // past the newest request. With no requests the present time stands in.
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
            ? ShortestMs
            : niceSpan(std::max(ShortestMs, end - m_record.firstMs()));
        // Counting from the first request fixes the left edge. With 61'001 ms from there to `end`,
        // niceSpan gives 70'000 and the view holds still until the run outgrows that, when it
        // becomes 80'000.
        m_viewEnd = m_record.isEmpty() ? end : m_record.firstMs() + m_viewLength;
        break;
    }
}

// Keeps the time under the pointer in place. With a length of 300'000 ms, factor 0.8 and anchor
// 0.25, the anchored time lies 75'000 after the left edge; the new length is 240'000 and the end
// goes 180'000 after that time, which leaves a quarter of the new length before it.
void ChartWindow::zoom(double factor, double anchor)
{
    // The limit applies before the end is worked out, so the anchor holds at the shortest length
    // too.
    const qint64 length = std::max<qint64>(ShortestMs, qint64(m_viewLength * factor));
    const qint64 at = shownFrom() + qint64(m_viewLength * anchor);
    m_viewEnd = at + qint64((length) * (1 - anchor));
    m_viewLength = length;
    m_following = false;
    refresh();
}

// A positive fraction moves to later times. A drag to the right by a tenth of a five-minute view
// arrives as -0.1 and moves the end 30 seconds back.
void ChartWindow::pan(double fraction)
{
    m_viewEnd += qint64(m_viewLength * fraction);
    m_following = false;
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
    // Without requests, relative times count from the right edge.
    picture.newestMs = m_record.isEmpty() ? picture.toMs : m_record.lastMs();
    const RunStatistics s = m_record.statistics(picture.fromMs, picture.toMs);
    // The axes fit what the span holds and not the whole run, so zooming or panning can change
    // their scale.
    picture.temperature = axisFor(s.temperatureMin, s.temperatureMax, s.answered > 0);
    picture.humidity = axisFor(s.humidityMin, s.humidityMax, s.answered > 0);
    // The columns asked of plotSpan follow the plot's width in pixels, with a floor of 100 for a
    // very narrow plot.
    const int columns = std::max(100, int(m_view->plotArea().width()));
    picture.plot = plotSpan(m_record, picture.fromMs, picture.toMs, columns, &m_envelope);
    for (const RunMark &mark : m_record.marks()) {
        if (mark.atMs >= picture.fromMs && mark.atMs < picture.toMs)
            picture.changes.append(mark.atMs);
    }
    m_view->setPicture(std::move(picture));
    showStatistics(s);
}

// A dash stands for a figure without a value: the last readings depend on s.last, and the minimum,
// maximum, mean and spread on the answered count. The two request counts show 0 instead.
void ChartWindow::showStatistics(const RunStatistics &s)
{
    const QLocale locale;
    const QString none = QStringLiteral("–");
    const QString celsius = QStringLiteral(" °C");
    const QString percent = QStringLiteral(" %RH");
    const bool any = s.answered > 0;
    for (int i = 0; i < FigureCount; ++i) {
        QString text;
        switch (Figure(i)) {
        case Figure::TemperatureLast:
            text = s.last ? FormatTenths(s.last->temperature, locale) + celsius : none;
            break;
        case Figure::TemperatureMin:
            text = any ? FormatTenths(s.temperatureMin, locale) + celsius : none;
            break;
        case Figure::TemperatureMax:
            text = any ? FormatTenths(s.temperatureMax, locale) + celsius : none;
            break;
        case Figure::TemperatureMean:
            text = any ? tenths(s.temperatureMean, locale) + celsius : none;
            break;
        case Figure::TemperatureSpread:
            text = any ? FormatTenths(s.temperatureSpread(), locale) + celsius : none;
            break;
        case Figure::HumidityLast:
            text = s.last ? FormatTenths(s.last->humidity, locale) + percent : none;
            break;
        case Figure::HumidityMin:
            text = any ? FormatTenths(s.humidityMin, locale) + percent : none;
            break;
        case Figure::HumidityMax:
            text = any ? FormatTenths(s.humidityMax, locale) + percent : none;
            break;
        case Figure::HumidityMean:
            text = any ? tenths(s.humidityMean, locale) + percent : none;
            break;
        case Figure::HumiditySpread:
            text = any ? FormatTenths(s.humiditySpread(), locale) + percent : none;
            break;
        case Figure::Answered: text = QString::number(s.answered); break;
        case Figure::Failed: text = QString::number(s.failed); break;
        }
        // A screen reader hears the figure's name, then its value.
        if (m_figures[i]->text() != text) {
            // Text and description change together, so that what is read out equals what is shown;
            // labels whose text stays the same are skipped.
            m_figures[i]->setText(text);
            m_figures[i]->setAccessibleDescription(text);
        }
    }
}

void ChartWindow::pointed(qint64 atMs, bool onMark, const QPoint &globalPos)
{
    if (atMs < 0 || m_record.isEmpty()) {
        QToolTip::hideText();
        return;
    }
    // The request nearest the pointer; at the marks, the nearest failure within a few pixels.
    const qsizetype index = std::min(m_record.indexAt(atMs), m_record.size() - 1);
    // The index was held below the size, since a time after the last request may give one past the
    // end. The request before it wins if it is strictly nearer; at equal distance the later one
    // stays.
    qsizetype best = index;
    if (index > 0
        && std::abs(m_record.at(index - 1).atMs - atMs) < std::abs(m_record.at(index).atMs - atMs))
        best = index - 1;
    if (onMark) {
        // Four pixels as milliseconds: 300'000 ms across 800 pixels gives 1500. The floor of 100
        // also rules out a division by zero.
        const qint64 reach = 4 * m_viewLength / std::max(100, int(m_view->plotArea().width()));
        // Starting one past the reach lets a failure exactly at the reach count. Of two equally
        // near the earlier stays, and with none in reach `best` remains the nearest request.
        qint64 nearest = reach + 1;
        for (qsizetype i = m_record.indexAt(atMs - reach); i < m_record.size(); ++i) {
            const RunSample &sample = m_record.at(i);
            if (sample.atMs > atMs + reach)
                break;
            if (!sample.answered() && std::abs(sample.atMs - atMs) < nearest) {
                nearest = std::abs(sample.atMs - atMs);
                best = i;
            }
        }
    }
    const ChartLine line = describeSample(m_record, m_record.at(best));
    const QString text = line.temperature.isEmpty()
        ? line.time + QLatin1Char('\n') + line.outcome
        : QStringLiteral("%1\n%2 °C, %3 %RH").arg(line.time, line.temperature, line.humidity);
    QToolTip::showText(globalPos, plainToolTip(text), m_view);
}

// Gives a row of four cells to each request in the shown span, failed ones included, with a line
// break after the last row too. A failed request keeps its two empty cells, so that the outcome
// stays in the fourth column.
QString ChartWindow::copyText() const
{
    const QLocale locale;
    QString text;
    const qsizetype last = m_record.indexAt(shownTo());
    for (qsizetype i = m_record.indexAt(shownFrom()); i < last; ++i) {
        const RunSample &sample = m_record.at(i);
        ChartLine line = describeSample(m_record, sample, locale);
        // A spreadsheet reads the date and time in this form in any region.
        line.time = QDateTime::fromMSecsSinceEpoch(sample.atMs)
                        .toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
        text += line.time + u'\t' + line.temperature + u'\t' + line.humidity + u'\t' + line.outcome
            + u'\n';
    }
    return text;
}

void ChartWindow::copyData() const
{
    QApplication::clipboard()->setText(copyText());
}

// Grabs the chart widget alone at its present size, with legend, axes and marks but without the
// figures beside it.
void ChartWindow::copyPicture() const
{
    QApplication::clipboard()->setPixmap(m_view->grab());
}

// Empties the record itself and not just the view. Following is switched back on, since a zoomed
// or panned span would stay at times that no longer hold a request.
void ChartWindow::clear()
{
    m_record.clear();
    m_following = true;
    refresh();
}

} // namespace thsensor
