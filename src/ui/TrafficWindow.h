// SPDX-License-Identifier: MIT
#pragma once

#include <QFontMetrics>
#include <QLocale>
#include <QList>
#include <QString>
#include <QTimer>
#include <QWidget>

#include <chrono>

class QCheckBox;
class QLabel;
class QPushButton;
class QTableView;

namespace thsensor {

class TrafficLog;
class TrafficModel;
class TrafficFilter;
class TrafficTable;
struct TrafficEvent;

// The words of one traffic line, column by column: what a person reads and what is copied.
struct TrafficLine
{
    QString time; // seconds since the start, to the millisecond
    QString what; // "read request", "burst received", ...
    QString bytes; // hex, with the pauses inside a burst
    QString verdict; // a failure's starts with FailureSign
};
inline const QString FailureSign = QStringLiteral("✗");

TrafficLine describeTraffic(const TrafficEvent &event, const QLocale &locale = QLocale());
// "3 older events dropped"
QString describeDropped(qint64 dropped);

// A second window with every frame sent and burst received, newest at the bottom, and this
// run's statistics above them. It reads the log only while it is shown, a few times a second.
class TrafficWindow : public QWidget
{
    Q_OBJECT

public:
    static constexpr std::chrono::milliseconds RefreshInterval {250};

    explicit TrafficWindow(TrafficLog &log, QWidget *parent = nullptr);
    ~TrafficWindow() override;

    // The lines shown, tab-separated, one a line: the selected ones, or all without a
    // selection. The view catches up with the log first, so that no line copied is one the
    // log dropped since the last refresh.
    QString copyText();
    void copy();
    void copyAll();

    QTableView *table() const;

protected:
    void showEvent(QShowEvent *event) override;

private:
    void logChanged();
    void refresh();
    void showStatistics();
    // Gives the rows from `first` to `last` (all: -1) the height their bytes take wrapped.
    void fitRows(int first = 0, int last = -1);
    QString linesOf(const QList<int> &rows) const;

    static constexpr int RowPadding = 6; // above and below a row's text

    TrafficLog &m_log;
    TrafficModel *m_model;
    TrafficFilter *m_filter;
    TrafficTable *m_table;
    QCheckBox *m_failuresOnly;
    QPushButton *m_copy;
    QPushButton *m_clear;
    QList<QLabel *> m_figures; // the statistics' values, in their order
    QFontMetrics m_bytesMetrics; // of the bytes' fixed font
    QTimer m_refresh;
};

} // namespace thsensor
