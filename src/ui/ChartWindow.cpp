// SPDX-License-Identifier: MIT
#include "ui/ChartWindow.h"

#include "platform/widgets/PlainText.h"
#include "protocol/Reply.h"
#include "ui/Unit1.h"

#include <QApplication>
#include <QChart>
#include <QChartView>
#include <QClipboard>
#include <QComboBox>
#include <QCursor>
#include <QDateTime>
#include <QDateTimeAxis>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLegendMarker>
#include <QLineSeries>
#include <QMouseEvent>
#include <QPushButton>
#include <QScatterSeries>
#include <QShowEvent>
#include <QToolTip>
#include <QValueAxis>
#include <QVBoxLayout>
#include <QWheelEvent>

#include <algorithm>
#include <cmath>

namespace thsensor {

namespace {

using namespace std::chrono_literals;

constexpr qint64 FiveMinutesMs = 5 * 60 * 1000;
constexpr qint64 HourMs = 60 * 60 * 1000;
constexpr qint64 ShortestMs = 10 * 1000; // zooming stops at ten seconds across
// A break is a series of its own; past this many the line runs on over later failures,
// whose marks still show each one.
constexpr int MostSegments = 64;

const QColor TemperatureColor(0xC0, 0x39, 0x2B);
const QColor HumidityColor(0x1F, 0x6F, 0xB4);
const QColor FailureColor(Qt::red); // as the traffic view's failures
const QColor ChangeColor(0x6C, 0x34, 0x83);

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

// The region's clock time with seconds, without the zone some long forms carry.
QString clockFormat(const QLocale &locale)
{
    QString format = locale.timeFormat(QLocale::LongFormat);
    format.remove(QLatin1Char('t'));
    return format.trimmed();
}

QString tenths(double value, const QLocale &locale)
{
    return FormatTenths(std::int32_t(std::lround(value)), locale);
}

// The span's lowest and highest, a margin around them, on round ticks.
void fitAxis(QValueAxis *axis, std::int32_t low, std::int32_t high, bool any)
{
    double from = any ? low / 10.0 : 0;
    double to = any ? high / 10.0 : 1;
    const double margin = std::max(0.5, (to - from) * 0.1);
    axis->setRange(from - margin, to + margin);
    axis->applyNiceNumbers();
}

} // namespace

// Wheel zooms time, dragging pans it; both leave the live end.
class ChartView : public QChartView
{
public:
    ChartView(QChart *chart, ChartWindow *window)
        : QChartView(chart, window)
        , m_window(window)
    {
    }

protected:
    void wheelEvent(QWheelEvent *event) override
    {
        const QRectF area = chart()->plotArea();
        const double anchor = area.width() > 0
            ? std::clamp((event->position().x() - area.left()) / area.width(), 0.0, 1.0)
            : 1.0;
        m_window->zoom(event->angleDelta().y() > 0 ? 0.8 : 1.25, anchor);
        event->accept();
    }
    void mousePressEvent(QMouseEvent *event) override
    {
        m_dragFrom = event->position().x();
        m_dragging = event->button() == Qt::LeftButton;
        QChartView::mousePressEvent(event);
    }
    void mouseMoveEvent(QMouseEvent *event) override
    {
        const double width = chart()->plotArea().width();
        if (m_dragging && width > 0) {
            const double moved = event->position().x() - m_dragFrom;
            if (std::abs(moved) >= 2) {
                m_window->pan(-moved / width);
                m_dragFrom = event->position().x();
            }
        }
        QChartView::mouseMoveEvent(event);
    }
    void mouseReleaseEvent(QMouseEvent *event) override
    {
        m_dragging = false;
        QChartView::mouseReleaseEvent(event);
    }

private:
    ChartWindow *m_window;
    double m_dragFrom = 0;
    bool m_dragging = false;
};

ChartLine describeSample(const RunRecord &record, const RunSample &sample, const QLocale &locale)
{
    ChartLine line;
    line.time
        = locale.toString(QDateTime::fromMSecsSinceEpoch(sample.atMs).time(), clockFormat(locale));
    if (sample.answered()) {
        line.temperature = FormatTenths(sample.temperature, locale);
        line.humidity = FormatTenths(sample.humidity, locale);
        line.outcome = TForm1::Success;
    } else {
        line.outcome = TForm1::Failure + QLatin1Char(' ') + record.reason(sample);
    }
    return line;
}

ChartWindow::ChartWindow(RunRecord &record, QWidget *parent)
    : QWidget(parent, Qt::Window)
    , m_record(record)
    , m_chart(new QChart)
    , m_view(new ChartView(m_chart, this))
    , m_time(new QDateTimeAxis(m_chart))
    , m_temperatureAxis(new QValueAxis(m_chart))
    , m_humidityAxis(new QValueAxis(m_chart))
    , m_failureMarks(new QScatterSeries(m_chart))
    , m_changeMarks(new QScatterSeries(m_chart))
    , m_span(new QComboBox(this))
    , m_follow(new QPushButton(QStringLiteral("Follow"), this))
    , m_copyData(new QPushButton(QStringLiteral("Copy data"), this))
    , m_copyPicture(new QPushButton(QStringLiteral("Copy picture"), this))
    , m_clear(new QPushButton(QStringLiteral("Clear"), this))
{
    setObjectName(QStringLiteral("ChartWindow"));
    setWindowTitle(QStringLiteral("Chart"));
    // Only the main window's close ends the program; this one just hides.
    setAttribute(Qt::WA_QuitOnClose, false);
    resize(960, 520);

    const QLocale locale;
    m_chart->setLocale(locale);
    m_chart->setLocalizeNumbers(true);
    m_chart->legend()->setAlignment(Qt::AlignTop);
    m_chart->setMargins(QMargins(4, 4, 4, 4));
    m_time->setFormat(locale.timeFormat(QLocale::ShortFormat));
    m_time->setTickCount(6);
    m_temperatureAxis->setTitleText(QStringLiteral("°C"));
    m_temperatureAxis->setLabelFormat(QStringLiteral("%.1f"));
    m_humidityAxis->setTitleText(QStringLiteral("%RH"));
    m_humidityAxis->setLabelFormat(QStringLiteral("%.1f"));
    m_chart->addAxis(m_time, Qt::AlignBottom);
    m_chart->addAxis(m_temperatureAxis, Qt::AlignLeft);
    m_chart->addAxis(m_humidityAxis, Qt::AlignRight);

    const auto addMarks = [this](QScatterSeries *marks, const QString &name, const QColor &color,
                                 QScatterSeries::MarkerShape shape) {
        marks->setName(name);
        marks->setColor(color);
        marks->setBorderColor(color);
        marks->setMarkerShape(shape);
        marks->setMarkerSize(9);
        m_chart->addSeries(marks);
        marks->attachAxis(m_time);
        marks->attachAxis(m_temperatureAxis);
        connect(marks, &QScatterSeries::hovered, this,
                [this, marks](const QPointF &point, bool state) {
                    hovered(point, state, marks == m_failureMarks);
                });
    };
    // The lines' first segments carry the legend.
    segment(m_temperatureLines, 0, TemperatureColor, m_temperatureAxis)
        ->setName(QStringLiteral("Temperature °C"));
    segment(m_humidityLines, 0, HumidityColor, m_humidityAxis)
        ->setName(QStringLiteral("Humidity %RH"));
    addMarks(m_failureMarks, QStringLiteral("Failed request"), FailureColor,
             QScatterSeries::MarkerShapeRectangle);
    addMarks(m_changeMarks, QStringLiteral("Another address or rate"), ChangeColor,
             QScatterSeries::MarkerShapeTriangle);

    m_view->setObjectName(QStringLiteral("ChartView"));
    m_view->setAccessibleName(QStringLiteral("Chart of the run"));
    m_view->setRenderHint(QPainter::Antialiasing);
    m_view->setMinimumSize(480, 300);

    auto *figures = new QGridLayout;
    auto *temperatureTitle = new QLabel(QStringLiteral("Temperature"), this);
    auto *humidityTitle = new QLabel(QStringLiteral("Humidity"), this);
    auto *requestsTitle = new QLabel(QStringLiteral("Requests"), this);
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
        auto *caption = new QLabel(QString::fromLatin1(FigureCaptions[i]), this);
        auto *value = new QLabel(this);
        caption->setTextFormat(Qt::PlainText);
        value->setTextFormat(Qt::PlainText);
        value->setObjectName(QStringLiteral("ChartFigure%1").arg(i));
        value->setAccessibleName(QString::fromLatin1(FigureNames[i]));
        value->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
        value->setMinimumWidth(90);
        const int row = 1 + i + i / 5; // a title above each group
        figures->addWidget(caption, row, 0);
        figures->addWidget(value, row, 1);
        m_figures.append(value);
    }
    figures->setRowStretch(15, 1);

    m_span->setObjectName(QStringLiteral("ChartSpan"));
    m_span->setAccessibleName(QStringLiteral("Span"));
    m_span->addItems({QStringLiteral("Last 5 minutes"), QStringLiteral("Last hour"),
                      QStringLiteral("Whole run")});
    m_follow->setObjectName(QStringLiteral("ChartFollow"));
    m_follow->setToolTip(QStringLiteral("Back to the newest readings, after zooming or panning"));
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
    tools->addStretch(1);
    tools->addWidget(m_copyData);
    tools->addWidget(m_copyPicture);
    tools->addWidget(m_clear);

    auto *body = new QHBoxLayout;
    body->addWidget(m_view, 1);
    body->addLayout(figures);
    auto *layout = new QVBoxLayout(this);
    layout->addLayout(body, 1);
    layout->addLayout(tools);
    QWidget::setTabOrder(m_span, m_follow);
    QWidget::setTabOrder(m_follow, m_copyData);
    QWidget::setTabOrder(m_copyData, m_copyPicture);
    QWidget::setTabOrder(m_copyPicture, m_clear);

    connect(m_span, &QComboBox::activated, this, [this](int index) { setSpan(Span(index)); });
    connect(m_follow, &QPushButton::clicked, this, &ChartWindow::follow);
    connect(m_copyData, &QPushButton::clicked, this, &ChartWindow::copyData);
    connect(m_copyPicture, &QPushButton::clicked, this, &ChartWindow::copyPicture);
    connect(m_clear, &QPushButton::clicked, this, &ChartWindow::clear);

    m_refresh.setSingleShot(true);
    m_refresh.setInterval(RefreshDelay);
    connect(&m_refresh, &QTimer::timeout, this, &ChartWindow::refresh);
    m_viewLength = FiveMinutesMs;
    refresh();
}

ChartWindow::~ChartWindow() = default;

QChartView *ChartWindow::view() const
{
    return m_view;
}

int ChartWindow::pointsShown() const
{
    return m_pointsShown;
}

int ChartWindow::linesShown() const
{
    return m_linesShown;
}

int ChartWindow::marksShown() const
{
    return int(m_failureMarks->count());
}

QLineSeries *ChartWindow::segment(QList<QLineSeries *> &pool, int index, const QColor &color,
                                  QValueAxis *axis)
{
    while (pool.size() <= index) {
        auto *line = new QLineSeries(m_chart);
        QPen pen(color);
        pen.setWidthF(1.5);
        line->setPen(pen);
        m_chart->addSeries(line);
        line->attachAxis(m_time);
        line->attachAxis(axis);
        connect(line, &QLineSeries::hovered, this,
                [this](const QPointF &point, bool state) { hovered(point, state, false); });
        if (!pool.isEmpty()) // one legend entry a reading
            m_chart->legend()->markers(line).value(0)->setVisible(false);
        pool.append(line);
    }
    return pool[index];
}

void ChartWindow::recordChanged()
{
    if (isVisible() && !m_refresh.isActive())
        m_refresh.start();
}

void ChartWindow::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    refresh(); // it did not follow while hidden
}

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

void ChartWindow::fitView()
{
    const qint64 end = m_record.isEmpty() ? QDateTime::currentMSecsSinceEpoch()
                                          : m_record.lastMs() + 1; // the newest one shown
    switch (Span(m_span->currentIndex())) {
    case Span::FiveMinutes: m_viewLength = FiveMinutesMs; break;
    case Span::Hour: m_viewLength = HourMs; break;
    case Span::WholeRun: m_viewLength = std::max(ShortestMs, end - m_record.firstMs()); break;
    }
    m_viewEnd = end;
}

void ChartWindow::zoom(double factor, double anchor)
{
    const qint64 length = std::max<qint64>(ShortestMs, qint64(m_viewLength * factor));
    const qint64 at = shownFrom() + qint64(m_viewLength * anchor);
    m_viewEnd = at + qint64((length) * (1 - anchor));
    m_viewLength = length;
    m_following = false;
    refresh();
}

void ChartWindow::pan(double fraction)
{
    m_viewEnd += qint64(m_viewLength * fraction);
    m_following = false;
    refresh();
}

void ChartWindow::refresh()
{
    m_refresh.stop();
    if (m_following)
        fitView();
    m_follow->setEnabled(!m_following);
    const qint64 from = shownFrom();
    const qint64 to = shownTo();
    m_time->setRange(QDateTime::fromMSecsSinceEpoch(from), QDateTime::fromMSecsSinceEpoch(to));

    const RunStatistics s = m_record.statistics(from, to);
    fitAxis(m_temperatureAxis, s.temperatureMin, s.temperatureMax, s.answered > 0);
    fitAxis(m_humidityAxis, s.humidityMin, s.humidityMax, s.answered > 0);

    const int columns = std::max(100, int(m_chart->plotArea().width()));
    const RunPlot plot = plotSpan(m_record, from, to, columns);
    m_pointsShown = 0;
    m_linesShown = 0;
    const int segments = std::min<int>(int(plot.segments.size()), MostSegments);
    for (int i = 0; i < std::max<int>(segments, int(m_temperatureLines.size())); ++i) {
        QList<QPointF> temperature;
        QList<QPointF> humidity;
        for (int k = i; k < plot.segments.size() && (k == i || i == MostSegments - 1); ++k) {
            for (const RunPoint &p : plot.segments[k]) {
                temperature.append(QPointF(p.atMs, p.temperature / 10.0));
                humidity.append(QPointF(p.atMs, p.humidity / 10.0));
            }
        }
        m_pointsShown += int(temperature.size());
        m_linesShown += temperature.isEmpty() ? 0 : 1;
        segment(m_temperatureLines, i, TemperatureColor, m_temperatureAxis)->replace(temperature);
        segment(m_humidityLines, i, HumidityColor, m_humidityAxis)->replace(humidity);
    }
    // The marks sit on the time axis.
    const double bottom = m_temperatureAxis->min();
    QList<QPointF> failures;
    failures.reserve(plot.failures.size());
    for (qint64 at : plot.failures)
        failures.append(QPointF(at, bottom));
    m_failureMarks->replace(failures);
    QList<QPointF> changes;
    for (const RunMark &mark : m_record.marks()) {
        if (mark.atMs >= from && mark.atMs < to)
            changes.append(QPointF(mark.atMs, bottom));
    }
    m_changeMarks->replace(changes);
    showStatistics();
}

void ChartWindow::showStatistics()
{
    const QLocale locale;
    const RunStatistics s = m_record.statistics(shownFrom(), shownTo());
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
            m_figures[i]->setText(text);
            m_figures[i]->setAccessibleDescription(text);
        }
    }
}

void ChartWindow::hovered(const QPointF &point, bool state, bool onMark)
{
    if (!state || m_record.isEmpty()) {
        QToolTip::hideText();
        return;
    }
    // The request nearest the point; on a failure's mark, the nearest failure.
    const auto at = qint64(point.x());
    const qsizetype index = std::min(m_record.indexAt(at), m_record.size() - 1);
    qsizetype best = index;
    if (index > 0
        && std::abs(m_record.at(index - 1).atMs - at) < std::abs(m_record.at(index).atMs - at))
        best = index - 1;
    if (onMark) {
        const qint64 reach = m_viewLength / std::max(100, int(m_chart->plotArea().width()));
        for (qsizetype i = m_record.indexAt(at - reach); i < m_record.size(); ++i) {
            if (m_record.at(i).atMs > at + reach)
                break;
            if (!m_record.at(i).answered()) {
                best = i;
                break;
            }
        }
    }
    const ChartLine line = describeSample(m_record, m_record.at(best));
    const QString text = line.temperature.isEmpty()
        ? line.time + QLatin1Char('\n') + line.outcome
        : QStringLiteral("%1\n%2 °C, %3 %RH").arg(line.time, line.temperature, line.humidity);
    QToolTip::showText(QCursor::pos(), plainToolTip(text), m_view);
}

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

void ChartWindow::copyPicture() const
{
    QApplication::clipboard()->setPixmap(m_view->grab());
}

void ChartWindow::clear()
{
    m_record.clear();
    m_following = true;
    refresh();
}

} // namespace thsensor
