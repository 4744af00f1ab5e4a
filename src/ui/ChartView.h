// SPDX-License-Identifier: MIT
#pragma once

#include "comm/RunRecord.h"

#include <QList>
#include <QLocale>
#include <QPointF>
#include <QRectF>
#include <QWidget>

#include <functional>

namespace thsensor {

// Round tick values over [low, high], widened to the ticks at either end: a step of 1, 2 or 5
// times a power of ten, at most about `most` ticks.
struct AxisTicks
{
    double low = 0;
    double high = 1;
    double step = 1;
    int decimals = 0;
};
AxisTicks niceTicks(double low, double high, int most);

// A length of time of at least `atLeastMs`: a whole number of round steps of about a tenth of
// it, so that it stays the same while `atLeastMs` grows up to it and then grows by a step.
qint64 niceSpan(qint64 atLeastMs);

// The region's clock time, with or without seconds, without the zone some long forms carry.
QString clockFormat(const QLocale &locale, bool seconds);

// A time before (or after) the newest reading, in whole units of the axis's step: "−30 s",
// "−5 min", "−2 h", "−3 d", "−2 y", in the region's digits.
QString relativeTime(qint64 ms, qint64 step, const QLocale &locale);

// How far a clock was set, in its two largest units: "1 h 5 min", "56 y 3 d".
QString lengthOfTime(qint64 ms, const QLocale &locale);

// A value axis: the rows of the register table that share a unit, and its ticks.
struct ValueAxis
{
    QString unit;
    QList<std::size_t> rows;
    AxisTicks ticks;
};
// One axis a unit, in the order the table first names them.
QList<ValueAxis> unitAxes();

// Draws the readings over time with QPainter: the chart's own widget, so that a repaint costs
// the points it draws and little more.
class ChartView : public QWidget
{
    Q_OBJECT

public:
    struct Picture
    {
        qint64 fromMs = 0;
        qint64 toMs = 1;
        QList<ValueAxis> axes = unitAxes();
        RunPlot plot;
        QList<RunMark> marks; // another place, or the clock set, from here
        bool relative = false; // the time axis counts back from `newestMs`
        qint64 newestMs = 0;
        qint64 clockOffsetMs = 0; // from the run's line to the wall clock as it now runs
    };
    // A label on the time axis.
    struct TimeTick
    {
        qint64 atMs;
        QString text;
    };

    explicit ChartView(QWidget *parent = nullptr);

    void setPicture(Picture picture);
    const Picture &picture() const { return m_picture; }
    // Where the lines go, in the widget.
    QRectF plotArea() const;
    // The time axis's labels, round times as many as fit, whatever the span.
    QList<TimeTick> timeTicks() const;
    // The colour a row of the register table is drawn in.
    static QColor seriesColor(std::size_t row);

signals:
    void zoomed(double factor, double anchor); // anchor: 0 the left edge, 1 the right
    void panned(double fraction);
    // The pointer is over the plot at this time; `onMark`: at the time axis's marks.
    void pointed(qint64 atMs, bool onMark, const QPoint &globalPos);

protected:
    void paintEvent(QPaintEvent *event) override;
    void wheelEvent(QWheelEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void leaveEvent(QEvent *event) override;

private:
    double xOf(qint64 atMs, const QRectF &area) const;
    qint64 timeAt(double x) const;

    Picture m_picture;
    QLocale m_locale;
    double m_dragFrom = 0;
    bool m_dragging = false;
    // The legend's rows at a width and font, worked out once: every update asks.
    mutable int m_legendWidth = -1;
    mutable QFont m_legendFont;
    mutable int m_legendRows = 1;
};

} // namespace thsensor
