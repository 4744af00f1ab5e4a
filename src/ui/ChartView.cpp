// SPDX-License-Identifier: MIT
#include "ui/ChartView.h"

#include "protocol/Reply.h"

#include <QDateTime>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QWheelEvent>

#include <algorithm>
#include <array>
#include <cmath>

namespace thsensor {

namespace {

// Paints the chart and turns mouse input into signals. setPicture stores a Picture and schedules a
// repaint; paintEvent then maps times and values to pixels through plotArea, xOf and the axes, and
// the mouse handlers use the same geometry in reverse. Wheel, drag and hover leave m_picture
// alone: they emit zoomed, panned and pointed, and the view moves once a new Picture comes back.
// The free functions choose round steps and label texts for the axes.
const QColor TemperatureColor(0xC0, 0x39, 0x2B);
const QColor HumidityColor(0x1F, 0x6F, 0xB4);
const QColor FailureColor(Qt::red); // as the traffic view's failures
const QColor ChangeColor(0x6C, 0x34, 0x83);
const QColor GridColor(0xE4, 0xE4, 0xE4);

constexpr int MarkReach = 10; // pixels above the time axis where pointing means its marks

// Steps of the time axis, and how far apart their labels need to be.
constexpr std::array<qint64, 18> TimeSteps
    = {1000,      2000,      5000,       10'000,     15'000,     30'000,
       60'000,    120'000,   300'000,    600'000,    900'000,    1'800'000,
       3'600'000, 7'200'000, 10'800'000, 21'600'000, 43'200'000, 86'400'000};

} // namespace

// A tenth of the length, rounded up, picks the step, and the length is then rounded up to whole
// steps: 61'000 ms gives a tenth of 6100, so a step of 10'000 and a span of 70'000. Beyond ten
// days no table entry is large enough and the step becomes whole days: 25 days gives steps of 3
// and a span of 27.
qint64 niceSpan(qint64 atLeastMs)
{
    atLeastMs = std::max<qint64>(1, atLeastMs);
    const qint64 rough = (atLeastMs + 9) / 10;
    qint64 step = (rough + TimeSteps.back() - 1) / TimeSteps.back() * TimeSteps.back(); // days
    for (qint64 s : TimeSteps) {
        if (s >= rough) {
            step = s;
            break;
        }
    }
    return (atLeastMs + step - 1) / step * step;
}

QString clockFormat(const QLocale &locale, bool seconds)
{
    QString format = locale.timeFormat(seconds ? QLocale::LongFormat : QLocale::ShortFormat);
    format.remove(QLatin1Char('t')); // the long form's zone
    return format.trimmed();
}

// The division drops any remainder, which loses nothing for the ticks of timeTicks: their
// distances are multiples of the step, and the step is a multiple of its unit. The newest reading
// itself gets a zero without a sign.
QString relativeTime(qint64 ms, qint64 step, const QLocale &locale)
{
    qint64 unit = 1000;
    QString name = QStringLiteral(" s");
    if (step >= 3'600'000) {
        unit = 3'600'000;
        name = QStringLiteral(" h");
    } else if (step >= 60'000) {
        unit = 60'000;
        name = QStringLiteral(" min");
    }
    const QString sign = ms < 0 ? QStringLiteral("−") : ms > 0 ? QStringLiteral("+") : QString();
    return sign + locale.toString(qAbs(ms) / unit) + name;
}

// The range split into most - 1 parts gives the rough step, raised to the next 1, 2, 5 or 10 times
// its power of ten. For 19.5 to 25.5 and `most` 7 the step is 1 and the ends widen to 19 and 26,
// which makes eight ticks, one above `most`.
AxisTicks niceTicks(double low, double high, int most)
{
    AxisTicks ticks;
    if (!(high > low))
        high = low + 1;
    most = std::max(2, most);
    const double rough = (high - low) / (most - 1);
    const double power = std::pow(10.0, std::floor(std::log10(rough)));
    double step = power * 10;
    for (double m : {1.0, 2.0, 5.0, 10.0}) {
        if (m * power >= rough) {
            step = m * power;
            break;
        }
    }
    ticks.step = step;
    // The small tolerance keeps an end that already lies on a tick from moving a whole step
    // outwards through rounding, as when 21.0 / 0.2 comes out a hair off 105.
    ticks.low = std::floor(low / step + 1e-9) * step;
    ticks.high = std::ceil(high / step - 1e-9) * step;
    ticks.decimals = std::max(0, int(-std::floor(std::log10(step) + 1e-9)));
    return ticks;
}

ChartView::ChartView(QWidget *parent)
    : QWidget(parent)
{
    // Qt no longer clears the background, so paintEvent has to fill the whole widget first.
    setAttribute(Qt::WA_OpaquePaintEvent);
    // Without tracking, moves arrive just while a button is held, and hovering would report
    // nothing.
    setMouseTracking(true);
    setFocusPolicy(Qt::NoFocus);
}

void ChartView::setPicture(Picture picture)
{
    m_picture = std::move(picture);
    m_locale = QLocale();
    update();
}

// Leaves room for the legend and units above, value labels on either side and time labels below.
// The floor of 10 pixels keeps the width that timeAt and the mouse handlers divide by above zero
// in a tiny widget.
QRectF ChartView::plotArea() const
{
    const QFontMetrics metrics(font());
    const int label = metrics.horizontalAdvance(QStringLiteral("-0000.0")) + 8;
    const int line = metrics.height();
    return QRectF(label, line * 2 + 8, std::max(10, width() - 2 * label),
                  std::max(10, height() - line * 4 - 12));
}

double ChartView::xOf(qint64 atMs, const QRectF &area) const
{
    const double span = double(m_picture.toMs - m_picture.fromMs);
    return area.left() + (atMs - m_picture.fromMs) * area.width() / std::max(1.0, span);
}

qint64 ChartView::timeAt(double x) const
{
    const QRectF area = plotArea();
    return m_picture.fromMs
        + qint64((x - area.left()) / area.width() * double(m_picture.toMs - m_picture.fromMs));
}

QList<ChartView::TimeTick> ChartView::timeTicks() const
{
    const Picture &p = m_picture;
    const QRectF area = plotArea();
    const QFontMetrics metrics(font());
    const qint64 span = std::max<qint64>(1, p.toMs - p.fromMs);
    const QString widest = m_locale.toString(QTime(23, 59, 59), clockFormat(m_locale, true));
    const int most = std::max(2, int(area.width() / (metrics.horizontalAdvance(widest) + 24)));
    qint64 step = TimeSteps.back();
    for (qint64 s : TimeSteps) {
        // The first step whose count fits wins: five minutes with room for 8 labels passes over 30
        // s (10 steps) and takes 60 s (5 steps).
        if (span / s < most) {
            step = s;
            break;
        }
    }
    QList<TimeTick> ticks;
    if (p.relative) {
        // Whole steps from the newest reading, either side of it.
        const qint64 before = p.fromMs - p.newestMs;
        // An edge before the newest reading is rounded towards that reading: 299'999 ms back with
        // a step of 60'000 starts four steps back. An edge at or after it starts at the next whole
        // step.
        const qint64 k = before >= 0 ? before / step + 1 : -((-before) / step);
        for (qint64 t = p.newestMs + k * step; t < p.toMs; t += step) {
            if (t > p.fromMs)
                ticks.append({t, relativeTime(t - p.newestMs, step, m_locale)});
        }
        return ticks;
    }
    // Round clock times, in the region's form.
    const qint64 offset = qint64(QDateTime::fromMSecsSinceEpoch(p.fromMs).offsetFromUtc()) * 1000;
    const QString format = clockFormat(m_locale, step < 60'000);
    // Adding the offset from UTC before rounding and taking it off afterwards makes the ticks
    // round in local time: at UTC+5:30 hourly ticks fall on full local hours, not on half past.
    for (qint64 t = ((p.fromMs + offset) / step + 1) * step - offset; t < p.toMs; t += step)
        ticks.append({t, m_locale.toString(QDateTime::fromMSecsSinceEpoch(t).time(), format)});
    return ticks;
}

void ChartView::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.fillRect(rect(), palette().base());
    const QRectF area = plotArea();
    const QFontMetrics metrics(font());
    const Picture &p = m_picture;
    const auto yOf = [&area](double value, const AxisTicks &axis) {
        return area.bottom() - (value - axis.low) * area.height() / (axis.high - axis.low);
    };

    // The legend, above the axes' units.
    double x = area.left();
    const double legendY = metrics.ascent() + 2;
    for (const auto &[name, color] :
         {std::pair {QStringLiteral("Temperature °C"), TemperatureColor},
          std::pair {QStringLiteral("Humidity %RH"), HumidityColor},
          std::pair {QStringLiteral("Failed request"), FailureColor},
          std::pair {QStringLiteral("Another address or rate"), ChangeColor}}) {
        painter.fillRect(QRectF(x, legendY - metrics.ascent() / 2.0 - 4, 8, 8), color);
        painter.setPen(palette().text().color());
        painter.drawText(QPointF(x + 12, legendY), name);
        x += 12 + metrics.horizontalAdvance(name) + 16;
    }
    painter.drawText(QPointF(4, area.top() - 6), QStringLiteral("°C"));
    painter.drawText(
        QPointF(width() - 4 - metrics.horizontalAdvance(QStringLiteral("%RH")), area.top() - 6),
        QStringLiteral("%RH"));

    // The value axes: the grid follows the temperature's ticks, the humidity's labels sit at
    // its own.
    for (double v = p.temperature.low; v <= p.temperature.high + p.temperature.step / 2;
         v += p.temperature.step) {
        const double y = yOf(v, p.temperature);
        painter.setPen(GridColor);
        painter.drawLine(QPointF(area.left(), y), QPointF(area.right(), y));
        painter.setPen(TemperatureColor);
        const QString text = m_locale.toString(v, 'f', p.temperature.decimals);
        painter.drawText(QPointF(area.left() - 4 - metrics.horizontalAdvance(text),
                                 y + metrics.ascent() / 2.0 - 1),
                         text);
    }
    painter.setPen(HumidityColor);
    // Half a step of slack keeps the top label when repeated adding slightly overshoots it.
    for (double v = p.humidity.low; v <= p.humidity.high + p.humidity.step / 2;
         v += p.humidity.step) {
        const double y = yOf(v, p.humidity);
        painter.drawText(QPointF(area.right() + 4, y + metrics.ascent() / 2.0 - 1),
                         m_locale.toString(v, 'f', p.humidity.decimals));
    }

    // The time axis.
    for (const TimeTick &tick : timeTicks()) {
        const double tx = xOf(tick.atMs, area);
        painter.setPen(GridColor);
        painter.drawLine(QPointF(tx, area.top()), QPointF(tx, area.bottom()));
        painter.setPen(palette().text().color());
        painter.drawText(QPointF(tx - metrics.horizontalAdvance(tick.text) / 2.0,
                                 area.bottom() + metrics.height() + 2),
                         tick.text);
    }
    painter.setPen(palette().mid().color());
    painter.drawRect(area);

    // The lines, piece by piece between failures; a lone reading as a dot.
    painter.setClipRect(area.adjusted(-1, -1, 1, 1));
    QPolygonF temperature;
    QPolygonF humidity;
    for (const QList<RunPoint> &segment : p.plot.segments) {
        temperature.clear();
        humidity.clear();
        for (const RunPoint &point : segment) {
            const double px = xOf(point.atMs, area);
            temperature.append(QPointF(px, yOf(point.temperature / 10.0, p.temperature)));
            humidity.append(QPointF(px, yOf(point.humidity / 10.0, p.humidity)));
        }
        // Humidity goes first, so that the temperature lies on top where they cross.
        for (const auto &[line, color] :
             {std::pair {&humidity, HumidityColor}, std::pair {&temperature, TemperatureColor}}) {
            painter.setPen(QPen(color, line->size() == 1 ? 4 : 1)); // a thin line is drawn fastest
            if (line->size() == 1)
                painter.drawPoint(line->first());
            else
                painter.drawPolyline(*line);
        }
    }
    // Marks near the edges reach a few pixels past the plot, and clipping would cut them.
    painter.setClipping(false);

    // The marks, on the time axis.
    for (qint64 at : p.plot.failures)
        painter.fillRect(QRectF(xOf(at, area) - 2, area.bottom() - 8, 4, 8), FailureColor);
    painter.setPen(Qt::NoPen);
    painter.setBrush(ChangeColor);
    for (qint64 at : p.changes) {
        const double cx = xOf(at, area);
        const QPointF triangle[]
            = {{cx, area.bottom() - 10}, {cx - 5, area.bottom()}, {cx + 5, area.bottom()}};
        painter.drawPolygon(triangle, 3);
    }
}

void ChartView::wheelEvent(QWheelEvent *event)
{
    const QRectF area = plotArea();
    // With the pointer over a margin, the anchor is held to the nearer edge.
    const double anchor
        = std::clamp((event->position().x() - area.left()) / area.width(), 0.0, 1.0);
    // The factors are reciprocals, so a step in and a step out restore the length. A purely
    // sideways wheel has no y and emits nothing.
    if (event->angleDelta().y() != 0)
        emit zoomed(event->angleDelta().y() > 0 ? 0.8 : 1.25, anchor);
    event->accept();
}

void ChartView::mousePressEvent(QMouseEvent *event)
{
    m_dragging = event->button() == Qt::LeftButton;
    m_dragFrom = event->position().x();
}

void ChartView::mouseMoveEvent(QMouseEvent *event)
{
    const QRectF area = plotArea();
    if (m_dragging) {
        const double moved = event->position().x() - m_dragFrom;
        // Smaller moves are not lost: m_dragFrom stays until they add up. The minus sign turns a
        // drag to the right into earlier times: 80 of 800 pixels emits -0.1.
        if (std::abs(moved) >= 2) {
            emit panned(-moved / area.width());
            m_dragFrom = event->position().x();
        }
        return;
    }
    if (area.contains(event->position())) {
        const bool onMark = event->position().y() >= area.bottom() - MarkReach;
        emit pointed(timeAt(event->position().x()), onMark, event->globalPosition().toPoint());
    }
}

void ChartView::mouseReleaseEvent(QMouseEvent *)
{
    m_dragging = false;
}

void ChartView::leaveEvent(QEvent *)
{
    // A negative time says that the pointer is gone; ChartWindow hides its tooltip on it.
    emit pointed(-1, false, QPoint());
}

} // namespace thsensor
