// SPDX-License-Identifier: MIT
#pragma once

#include "comm/RunRecord.h"

#include <QList>
#include <QLocale>
#include <QString>
#include <QWidget>

class QComboBox;
class QLabel;
class QPushButton;

namespace thsensor {

class ChartView;

// The words of one request in a chart: what hovering tells and what is copied.
struct ChartLine
{
    QString time; // as the wall clock said
    QStringList values; // "20.3", one a row of the register table; none for a failure
    QString outcome; // "Success!", or "Failure！" and the reason
};
ChartLine describeSample(const RunRecord &record, const RunSample &sample,
                         const QLocale &locale = QLocale());
// "20.3 °C, 45.0 %RH"; each named by its row when the table holds more than the sensor's two.
QString describeValues(const QStringList &values);

// A window with the run's readings over time, and the span's statistics beside them. It reads
// the record only while it is shown.
class ChartWindow : public QWidget
{
    Q_OBJECT

public:
    enum class Span { FiveMinutes, Hour, WholeRun };

    explicit ChartWindow(RunRecord &record, QWidget *parent = nullptr);
    ~ChartWindow() override;

    // The record grew or changed; the picture follows, when shown.
    void recordChanged();
    // Draws the span now.
    void refresh();

    void setSpan(Span span);
    // The live end again, after zooming or panning.
    void follow();
    bool isFollowing() const { return m_following; }
    // [from, to) shown, clock milliseconds.
    qint64 shownFrom() const { return m_viewEnd - m_viewLength; }
    qint64 shownTo() const { return m_viewEnd; }
    void zoom(double factor, double anchor); // anchor: 0 the left edge, 1 the right
    void pan(double fraction); // of the span shown, positive to later times

    // The longest and shortest spans zooming reaches: the whole run with a margin, a few
    // readings.
    qint64 longestView() const;
    static constexpr qint64 ShortestViewMs = 10 * 1000;

    // The span's requests, tab-separated, one a line after a line naming the columns: time,
    // a value a register, outcome.
    QString copyText() const;
    void copyData() const;
    void copyPicture() const;
    void clear();

    QWidget *view() const;
    int pointsShown() const; // handed to the chart, for the tests and the bench
    int marksShown() const;
    int linesShown() const; // pieces of the temperature line

protected:
    void showEvent(QShowEvent *event) override;

private:
    void fitView();
    void keepInRun(); // the view stays over the run, however far it was panned
    void showStatistics(const RunStatistics &s);
    void pointed(qint64 atMs, bool onMark, const QPoint &globalPos);

    RunRecord &m_record;
    ChartView *m_view;
    QComboBox *m_span;
    QPushButton *m_follow;
    QComboBox *m_timeAxis;
    QPushButton *m_copyData;
    QPushButton *m_copyPicture;
    QPushButton *m_clear;
    QList<QLabel *> m_figures; // the statistics' values, in their order
    RunEnvelope m_envelope; // the columns shown, kept for the next update
    bool m_following = true;
    qint64 m_viewEnd = 0;
    qint64 m_viewLength = 0;
};

} // namespace thsensor
