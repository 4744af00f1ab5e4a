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
#include <climits>
#include <cmath>

namespace thsensor {

namespace {

// Drawn in the register table's order; a longer table takes them round again.
const std::array<QColor, 6> SeriesColors = {
    QColor(0xC0, 0x39, 0x2B), QColor(0x1F, 0x6F, 0xB4), QColor(0x1E, 0x84, 0x49),
    QColor(0xD6, 0x8A, 0x00), QColor(0x7D, 0x3C, 0x98), QColor(0x11, 0x7A, 0x8B),
};
const QColor FailureColor(Qt::red); // as the traffic view's failures
const QColor ChangeColor(0x6C, 0x34, 0x83);
const QColor ClockColor(0x80, 0x80, 0x80);
const QColor GridColor(0xE4, 0xE4, 0xE4);

constexpr int MarkReach = 10; // pixels above the time axis where pointing means its marks

constexpr qint64 SecondMs = 1000;
constexpr qint64 MinuteMs = 60 * SecondMs;
constexpr qint64 HourMs = 60 * MinuteMs;
constexpr qint64 DayMs = 24 * HourMs;
constexpr qint64 YearMs = 365 * DayMs;
constexpr qint64 MonthMs = YearMs / 12; // for counting labels; they fall on the calendar's

// Steps of the time axis, and how far apart their labels need to be.
constexpr std::array<qint64, 21> TimeSteps
    = {SecondMs,  2 * SecondMs, 5 * SecondMs, 10 * SecondMs, 15 * SecondMs, 30 * SecondMs,
       MinuteMs,  2 * MinuteMs, 5 * MinuteMs, 10 * MinuteMs, 15 * MinuteMs, 30 * MinuteMs,
       HourMs,    2 * HourMs,   3 * HourMs,   6 * HourMs,    12 * HourMs,   DayMs,
       2 * DayMs, 7 * DayMs,    14 * DayMs};
// Then whole months, and years in steps of 1, 2 or 5 times a power of ten.
constexpr std::array<int, 3> MonthSteps = {1, 3, 6};

// A step of the time axis: milliseconds, or calendar months.
struct TimeStep
{
    // For a step in months this is a nominal length; timeTicks then places clock-time labels by
    // `months` alone.
    qint64 ms = SecondMs;
    qint64 months = 0;
};

// The shortest step that leaves fewer labels over the span than fit: `most` clock times, or
// `mostDates` dates once a step is a day or more.
TimeStep timeStepFor(qint64 span, int most, int mostDates)
{
    for (qint64 s : TimeSteps) {
        // The division truncates and the test is strict. A span of 300 000 ms with room for 8
        // labels passes over 30 s (10 labels) and takes 1 min (5).
        if (span / s < (s < DayMs ? most : mostDates))
            return {s, 0};
    }
    // Every label from here on is a date, so the clock-time limit no longer applies.
    most = mostDates;
    for (int m : MonthSteps) {
        if (span / (m * MonthMs) < most)
            return {m * MonthMs, m};
    }
    // Up to a span no clock reaches: a million years a step.
    for (qint64 years = 1; years < 1'000'000; years *= 10) {
        for (qint64 m : {1, 2, 5}) {
            // A step in years is also given in months, so that timeTicks has one calendar path for
            // both: 5 years come back as 60 months.
            if (span / (m * years * YearMs) < most)
                return {m * years * YearMs, 12 * m * years};
        }
    }
    return {1'000'000 * YearMs, 12'000'000};
}

// The legend's entries, in the register table's order, then the marks'.
QList<std::pair<QString, QColor>> legendEntries()
{
    QList<std::pair<QString, QColor>> legend;
    for (std::size_t i = 0; i < ReadRegisters.size(); ++i) {
        legend.append({QString::fromUtf16(ReadRegisters[i].displayName) + QLatin1Char(' ')
                           + QString::fromUtf16(ReadRegisters[i].unit),
                       SeriesColors[i % SeriesColors.size()]});
    }
    // These three are added whatever the table holds, so the legend has a last entry, which
    // plotArea relies on.
    legend.append({QStringLiteral("Failed request"), FailureColor});
    legend.append({QStringLiteral("Another place"), ChangeColor});
    legend.append({QStringLiteral("Clock set"), ClockColor});
    return legend;
}

// Where each entry of the legend starts, in rows as wide as the widget.
QList<QPoint> legendPlaces(const QList<std::pair<QString, QColor>> &legend,
                           const QFontMetrics &metrics, int width)
{
    QList<QPoint> places;
    int x = 4;
    int row = 0;
    for (const auto &entry : legend) {
        // The swatch and its gap take 12 pixels and the space after the text 16. paintEvent draws
        // the text at x + 12, so the two must change together.
        const int wide = 12 + metrics.horizontalAdvance(entry.first) + 16;
        // The test x > 4 means the row already holds an entry. An entry wider than the widget
        // therefore stays where it is instead of leaving an empty row above it.
        if (x > 4 && x + wide > width) {
            x = 4;
            ++row;
        }
        // The y here counts rows, not pixels; paintEvent multiplies it by the line height.
        places.append(QPoint(x, row));
        x += wide;
    }
    return places;
}

} // namespace

qint64 niceSpan(qint64 atLeastMs)
{
    // Zero or a negative length counts as 1 ms, which comes out as one step of a second.
    atLeastMs = std::max<qint64>(1, atLeastMs);
    const qint64 rough = (atLeastMs + 9) / 10;
    // Used when a tenth of the length is more than the longest entry of TimeSteps, 14 days: the
    // tenth rounded up to whole days.
    qint64 step = (rough + DayMs - 1) / DayMs * DayMs; // days
    for (qint64 s : TimeSteps) {
        if (s >= rough) {
            step = s;
            break;
        }
    }
    // Rounded up to a whole number of steps. 450 000 ms (7 min 30 s) has a tenth of 45 s, so the
    // step is 1 min and the result 8 min; it stays 8 min until the length passes that.
    return (atLeastMs + step - 1) / step * step;
}

QString clockFormat(const QLocale &locale, bool seconds)
{
    QString format = locale.timeFormat(seconds ? QLocale::LongFormat : QLocale::ShortFormat);
    format.remove(QLatin1Char('t')); // the long form's zone
    // Taking the zone's letter out can leave a blank at the end of the format.
    return format.trimmed();
}

QString relativeTime(qint64 ms, qint64 step, const QLocale &locale)
{
    qint64 unit = SecondMs;
    QString name = QStringLiteral(" s");
    if (step >= YearMs) {
        unit = YearMs;
        name = QStringLiteral(" y");
    } else if (step >= DayMs) {
        unit = DayMs;
        name = QStringLiteral(" d");
    } else if (step >= HourMs) {
        unit = HourMs;
        name = QStringLiteral(" h");
    } else if (step >= MinuteMs) {
        unit = MinuteMs;
        name = QStringLiteral(" min");
    }
    const QString sign = ms < 0 ? QStringLiteral("−") : ms > 0 ? QStringLiteral("+") : QString();
    // The unit follows the step, not the distance, so that neighbouring labels share one unit:
    // with a step of 30 min, −5 400 000 ms reads "−90 min", not "−1 h". The newest reading itself
    // has no sign.
    return sign + locale.toString(qAbs(ms) / unit) + name;
}

QString lengthOfTime(qint64 ms, const QLocale &locale)
{
    static const std::array<std::pair<qint64, const char *>, 5> units = {{
        {YearMs, " y"},
        {DayMs, " d"},
        {HourMs, " h"},
        {MinuteMs, " min"},
        {SecondMs, " s"},
    }};
    // The direction is dropped here; describeMark says "back" or "forward" itself.
    ms = qAbs(ms);
    QStringList parts;
    for (const auto &[unit, name] : units) {
        // The second condition makes anything under a second, zero included, read "0 s" rather
        // than nothing.
        if (ms >= unit || (parts.isEmpty() && unit == SecondMs)) {
            parts << locale.toString(ms / unit) + QLatin1String(name);
            // The remainder goes on to the smaller units: 3 900 000 ms gives "1 h", leaves 300 000
            // ms, gives "5 min" and stops at two parts.
            ms %= unit;
        } else if (!parts.isEmpty()) {
            break; // "1 h 5 min", never "1 h 0 min 5 s"
        }
        if (parts.size() == 2)
            break;
    }
    return parts.join(u' ');
}

// The order of the result decides the layout: paintEvent puts the first axis on the left and lets
// it set the grid, the second on the right, and so on. The ticks are defaults until
// ChartWindow::refresh fills them in.
QList<ValueAxis> unitAxes()
{
    QList<ValueAxis> axes;
    for (std::size_t i = 0; i < ReadRegisters.size(); ++i) {
        const QString unit = QString::fromUtf16(ReadRegisters[i].unit);
        auto it = std::find_if(axes.begin(), axes.end(),
                               [&unit](const ValueAxis &a) { return a.unit == unit; });
        if (it == axes.end())
            axes.append({unit, {i}, AxisTicks()});
        else
            it->rows.append(i);
    }
    return axes;
}

// Works out the raw distance between ticks and rounds it up to 1, 2, 5 or 10 times a power of ten.
// For 20 to 27 with `most` 7 the raw distance is 1.17, the step 2 and the axis 20 to 28 without
// decimals.
AxisTicks niceTicks(double low, double high, int most)
{
    AxisTicks ticks;
    // An empty or reversed range is made one unit wide, as the logarithm below needs a positive
    // distance and yOf divides by the axis's height.
    if (!(high > low))
        high = low + 1;
    // With fewer than two ticks the division below would be by zero or less.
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
    // The small term keeps a bound that already lies on a tick in place: 0.3 / 0.1 comes out just
    // under 3 in floating point, and a bare floor would go one step too low. The ceiling below
    // needs the same in the other direction.
    ticks.low = std::floor(low / step + 1e-9) * step;
    ticks.high = std::ceil(high / step - 1e-9) * step;
    // As many decimals as the step needs: 0.5 has a logarithm of about −0.3, whose floor −1 gives
    // one decimal; 2 and 20 give none.
    ticks.decimals = std::max(0, int(-std::floor(std::log10(step) + 1e-9)));
    return ticks;
}

ChartView::ChartView(QWidget *parent)
    : QWidget(parent)
{
    // Tells Qt not to clear the background first, so paintEvent has to cover the whole widget
    // itself.
    setAttribute(Qt::WA_OpaquePaintEvent);
    // Without tracking, moves arrive only while a button is held, and `pointed` would not follow a
    // hovering pointer.
    setMouseTracking(true);
    setFocusPolicy(Qt::NoFocus);
}

void ChartView::setPicture(Picture picture)
{
    m_picture = std::move(picture);
    // Taken again with each picture, so that the labels follow a changed default locale without a
    // new widget.
    m_locale = QLocale();
    update();
}

QColor ChartView::seriesColor(std::size_t row)
{
    return SeriesColors[row % SeriesColors.size()];
}

namespace {

// Value axes alternate left and right of the plot, further out each pair.
int axesLeft(const QList<ValueAxis> &axes)
{
    // Must agree with the k % 2 in paintEvent: of three axes, 0 and 2 go left and 1 goes right, so
    // this gives 2 and axesRight 1.
    return int((axes.size() + 1) / 2);
}

int axesRight(const QList<ValueAxis> &axes)
{
    return int(axes.size() / 2);
}

} // namespace

QRectF ChartView::plotArea() const
{
    const QFontMetrics metrics(font());
    // The same width as `label` in paintEvent, which steps the outer axes by it; if they differ,
    // labels leave their margin or run into each other.
    const int label = metrics.horizontalAdvance(QStringLiteral("-0000.0")) + 8;
    const int line = metrics.height();
    const int left = label * std::max(1, axesLeft(m_picture.axes));
    const int right = label * std::max(1, axesRight(m_picture.axes));
    // The legend's row count depends on the width and font alone, so it is worked out again when
    // either changes.
    if (m_legendWidth != width() || m_legendFont != font()) {
        m_legendRows = legendPlaces(legendEntries(), metrics, width()).constLast().y() + 1;
        m_legendWidth = width();
        m_legendFont = font();
    }
    const int top = line * (m_legendRows + 1) + 8; // the legend, then the units
    // At least 10 pixels each way, however small the widget: timeAt, wheelEvent and mouseMoveEvent
    // divide by this width. The two lines taken off the height leave room for the time labels
    // below.
    return QRectF(left, top, std::max(10, width() - left - right),
                  std::max(10, height() - top - line * 2 - 4));
}

double ChartView::xOf(qint64 atMs, const QRectF &area) const
{
    const double span = double(m_picture.toMs - m_picture.fromMs);
    // A linear map that is not limited to the plot: times outside the picture fall outside `area`.
    // The lower limit of 1 avoids dividing by an empty span.
    return area.left() + double(atMs - m_picture.fromMs) * area.width() / std::max(1.0, span);
}

// The inverse of xOf, cut to whole milliseconds. Both must use the same area, or the tool tip
// would name a request other than the one pointed at.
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
    // How many labels of this width fit with 24 pixels between them, and no fewer than 2 in a
    // narrow plot.
    const auto fitting = [&](const QString &widest) {
        return std::max(2, int(area.width() / (metrics.horizontalAdvance(widest) + 24)));
    };
    const TimeStep step = timeStepFor(
        span, fitting(m_locale.toString(QTime(23, 59, 59), clockFormat(m_locale, true))),
        fitting(m_locale.toString(QDate(2000, 12, 28), QLocale::ShortFormat)));
    QList<TimeTick> ticks;
    if (p.relative) {
        // Whole steps from the newest reading, either side of it.
        const qint64 before = p.fromMs - p.newestMs;
        // The number of the first step at or after the left edge, counted from the newest reading.
        // With a step of 30 s, an edge 95 s before it gives −3, so the first tick is at −90 s; an
        // edge 95 s after it gives 4, at +120 s.
        const qint64 k = before >= 0 ? before / step.ms + 1 : -((-before) / step.ms);
        for (qint64 t = p.newestMs + k * step.ms; t < p.toMs; t += step.ms) {
            // A left edge exactly on a step would put a tick on the frame itself; that one is left
            // out.
            if (t > p.fromMs)
                ticks.append({t, relativeTime(t - p.newestMs, step.ms, m_locale)});
        }
        return ticks;
    }
    // Round clock times, in the region's form, as the wall clock now reckons them.
    const qint64 fromWall = p.fromMs + p.clockOffsetMs;
    // Ticks are chosen in wall-clock time and moved back by clockOffsetMs when stored, because xOf
    // expects times on the run's line.
    const qint64 toWall = p.toMs + p.clockOffsetMs;
    if (step.months > 0) {
        const QDate first = QDateTime::fromMSecsSinceEpoch(fromWall).date();
        // Months counted from year 0, January being 0. March 2024 is 24 290; with a step of 3 the
        // loop starts at 24 291, which is April 2024, so quarters start in January, April, July
        // and October.
        const int index = first.year() * 12 + first.month() - 1;
        const QString format
            = step.months >= 12 ? QStringLiteral("yyyy") : QStringLiteral("MMM yyyy");
        for (int m = (index / step.months + 1) * step.months;; m += step.months) {
            const QDate date(m / 12, m % 12 + 1, 1);
            const qint64 t = QDateTime(date, QTime(0, 0)).toMSecsSinceEpoch();
            // An invalid date ends the loop as the right edge does, since its milliseconds cannot
            // be compared.
            if (!date.isValid() || t >= toWall)
                break;
            if (t > fromWall)
                ticks.append({t - p.clockOffsetMs, m_locale.toString(date, format)});
        }
        return ticks;
    }
    // Steps are counted in local time, so that six-hour ticks fall on local midnight and noon. At
    // UTC+2 a left edge of 07:30 UTC is 09:30 local; the next step is 12:00 local, and taking the
    // offset off again gives 10:00 UTC. The offset is the one in force at the left edge.
    const qint64 offset = qint64(QDateTime::fromMSecsSinceEpoch(fromWall).offsetFromUtc()) * 1000;
    for (qint64 t = ((fromWall + offset) / step.ms + 1) * step.ms - offset; t < toWall;
         t += step.ms) {
        const QDateTime at = QDateTime::fromMSecsSinceEpoch(t);
        const QString text = step.ms >= DayMs
            ? m_locale.toString(at.date(), QLocale::ShortFormat)
            : m_locale.toString(at.time(), clockFormat(m_locale, step.ms < MinuteMs));
        ticks.append({t - p.clockOffsetMs, text});
    }
    return ticks;
}

// Paints from back to front, so the order of the blocks matters: background, legend, value axes
// with the grid, time axis, frame, lines, then the marks on top. Positions in the plot come from
// plotArea, xOf and yOf.
void ChartView::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    // Covers every pixel, as WA_OpaquePaintEvent requires; without it the last picture would show
    // through.
    painter.fillRect(rect(), palette().base());
    const QRectF area = plotArea();
    const QFontMetrics metrics(font());
    const Picture &p = m_picture;
    // Widget coordinates grow downwards, so the value is taken off the bottom edge: on an axis
    // from 20 to 28, 24 lies halfway up.
    const auto yOf = [&area](double value, const AxisTicks &axis) {
        return area.bottom() - (value - axis.low) * area.height() / (axis.high - axis.low);
    };
    // An axis of one row is drawn in its colour; one shared by several, in the text's.
    const auto axisColor = [this](const ValueAxis &axis) {
        return axis.rows.size() == 1 ? seriesColor(axis.rows.first()) : palette().text().color();
    };
    const int label = metrics.horizontalAdvance(QStringLiteral("-0000.0")) + 8;

    // The legend, above the axes' units, in as many rows as the width needs.
    const QList<std::pair<QString, QColor>> legend = legendEntries();
    const QList<QPoint> places = legendPlaces(legend, metrics, width());
    for (qsizetype i = 0; i < legend.size(); ++i) {
        const double x = places[i].x();
        const double y = metrics.ascent() + 2 + places[i].y() * metrics.height();
        painter.fillRect(QRectF(x, y - metrics.ascent() / 2.0 - 4, 8, 8), legend[i].second);
        painter.setPen(palette().text().color());
        painter.drawText(QPointF(x + 12, y), legend[i].first);
    }

    // The value axes, each with its unit above it: the grid follows the first one's ticks.
    for (qsizetype k = 0; k < p.axes.size(); ++k) {
        const ValueAxis &axis = p.axes[k];
        const AxisTicks &t = axis.ticks;
        const bool left = k % 2 == 0;
        // Axes 0 and 1 touch the plot, where k / 2 is 0; axes 2 and 3 stand one label's width
        // further out.
        const double edge = left ? area.left() - (k / 2) * label : area.right() + (k / 2) * label;
        painter.setPen(palette().text().color());
        painter.drawText(QPointF(left ? edge - label + 4
                                      : edge + label - 4 - metrics.horizontalAdvance(axis.unit),
                                 area.top() - 6),
                         axis.unit);
        // The half step allows for rounding that builds up in `v`, which could otherwise lose the
        // top tick.
        for (double v = t.low; v <= t.high + t.step / 2; v += t.step) {
            const double y = yOf(v, t);
            if (k == 0) {
                painter.setPen(GridColor);
                painter.drawLine(QPointF(area.left(), y), QPointF(area.right(), y));
            }
            painter.setPen(axisColor(axis));
            const QString text = m_locale.toString(v, 'f', t.decimals);
            const double tx = left ? edge - 4 - metrics.horizontalAdvance(text) : edge + 4;
            painter.drawText(QPointF(tx, y + metrics.ascent() / 2.0 - 1), text);
        }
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

    // The lines, piece by piece between failures and gaps; a lone reading as a dot. The first
    // row is drawn last, on top.
    painter.setClipRect(area.adjusted(-1, -1, 1, 1));
    // Finds each row's scale by its number. A row on no axis keeps a null pointer and is skipped
    // below; the pointers lead into m_picture, which stays unchanged while painting.
    std::array<const AxisTicks *, RegisterCount> axisOf {};
    for (const ValueAxis &axis : p.axes) {
        for (std::size_t row : axis.rows)
            axisOf[row] = &axis.ticks;
    }
    QPolygonF line;
    for (const QList<RunPoint> &segment : p.plot.segments) {
        // Tests before it decrements, so the unsigned index runs from RegisterCount - 1 down to 0
        // and stops without wrapping round.
        for (std::size_t row = RegisterCount; row-- > 0;) {
            if (!axisOf[row])
                continue;
            line.clear();
            // Values are stored in tenths and the axes are in whole units, hence the division by
            // 10.
            for (const RunPoint &point : segment)
                line.append(
                    QPointF(xOf(point.atMs, area), yOf(point.values[row] / 10.0, *axisOf[row])));
            painter.setPen(QPen(seriesColor(row), line.size() == 1 ? 4 : 1)); // thin is fastest
            if (line.size() == 1)
                painter.drawPoint(line.first());
            else
                painter.drawPolyline(line);
        }
    }
    painter.setClipping(false);

    // The marks, on the time axis; one a pixel column, however many fall there.
    int lastX = INT_MIN;
    for (qint64 at : p.plot.failures) {
        const int fx = int(std::lround(xOf(at, area)));
        // Compared with the previous failure alone, so failures that share a column are merged
        // when they follow one another in the list.
        if (fx != lastX)
            painter.fillRect(QRectF(fx - 2, area.bottom() - 8, 4, 8), FailureColor);
        lastX = fx;
    }
    painter.setPen(Qt::NoPen);
    // Started afresh, so that a place or clock mark is still drawn in a column that holds a
    // failure.
    lastX = INT_MIN;
    for (const RunMark &mark : p.marks) {
        const double cx = xOf(mark.atMs, area);
        // Both kinds of mark share lastX: where two neighbours in the list fall in one column, the
        // first is drawn.
        if (int(std::lround(cx)) == lastX)
            continue;
        lastX = int(std::lround(cx));
        if (mark.kind == RunMark::Kind::Place) {
            painter.setBrush(ChangeColor);
            const QPointF triangle[]
                = {{cx, area.bottom() - 10}, {cx - 5, area.bottom()}, {cx + 5, area.bottom()}};
            painter.drawPolygon(triangle, 3);
        } else {
            // A thin line across the plot, with a diamond at its foot.
            painter.fillRect(QRectF(cx, area.top(), 1, area.height()), ClockColor);
            painter.setBrush(ClockColor);
            const QPointF diamond[] = {{cx, area.bottom() - 12},
                                       {cx - 4, area.bottom() - 6},
                                       {cx, area.bottom()},
                                       {cx + 4, area.bottom() - 6}};
            painter.drawPolygon(diamond, 4);
        }
    }
}

void ChartView::wheelEvent(QWheelEvent *event)
{
    const QRectF area = plotArea();
    // Over the margins the anchor is held at the nearer edge, so the wheel zooms about that edge.
    const double anchor
        = std::clamp((event->position().x() - area.left()) / area.width(), 0.0, 1.0);
    // 0.8 and 1.25 are inverses, so a notch in and a notch out give the same length again, apart
    // from rounding and ChartWindow's limits. A purely sideways scroll does not zoom.
    if (event->angleDelta().y() != 0)
        emit zoomed(event->angleDelta().y() > 0 ? 0.8 : 1.25, anchor);
    event->accept();
}

void ChartView::mousePressEvent(QMouseEvent *event)
{
    // Pressing another button also ends a drag in progress.
    m_dragging = event->button() == Qt::LeftButton;
    m_dragFrom = event->position().x();
}

void ChartView::mouseMoveEvent(QMouseEvent *event)
{
    const QRectF area = plotArea();
    if (m_dragging) {
        const double moved = event->position().x() - m_dragFrom;
        // Moves under 2 pixels are not lost: m_dragFrom stays where it was until a pan is sent, so
        // a slow drag adds up.
        if (std::abs(moved) >= 2) {
            // The sign is turned because the picture follows the hand: 100 pixels to the right in
            // a plot 800 wide sends −0.125, towards earlier times.
            emit panned(-moved / area.width());
            m_dragFrom = event->position().x();
        }
        // No tool tip is asked for during a drag.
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
    // A negative time tells ChartWindow::pointed to hide the tool tip.
    emit pointed(-1, false, QPoint());
}

} // namespace thsensor
