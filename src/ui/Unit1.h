// SPDX-License-Identifier: MIT
#pragma once

#include "platform/widgets/TComboBox.h"

#include <QWidget>

#include <cstdint>
#include <memory>

class QGroupBox;
class QLabel;
class QLineEdit;
class QPushButton;

namespace thsensor {

class BusListener;
struct HeardExchange;
class RequestCycle;
struct RequestOutcome;
struct Reading;
struct FollowOutcome;
class FindSensorPanel;
class SensorFollow;
class TComm;
class TrafficLog;
class TrafficWindow;
class RunRecord;
class ChartWindow;
class TSpinButton;
class TTimer;

// The program's one window. It owns every control, the serial component and the two timers;
// its methods are the event handlers, each bound to its control in the constructor.
class TForm1 : public QWidget
{
    Q_OBJECT

public:
    explicit TForm1(QWidget *parent = nullptr);
    ~TForm1() override;

    QWidget *Client; // the window's client area, holding every control below
    QLabel *Label27;
    QGroupBox *GroupBox3;
    QLabel *Label11;
    TComboBox *ComboBox1;
    QLabel *Label12;
    TComboBox *ComboBox2;
    QPushButton *Button10;
    QPushButton *Button3;
    QGroupBox *GroupBox2;
    QLabel *Label16;
    QLineEdit *Edit13;
    TSpinButton *SpinButton4;
    QLabel *Label17;
    QLineEdit *Edit14;
    TSpinButton *SpinButton3;
    QLabel *Label4;
    TComboBox *ComboBox3;
    QPushButton *Button2;
    QGroupBox *GroupBox1;
    QLabel *Label1;
    QGroupBox *GroupBox5;
    QLabel *Label8;
    QLineEdit *Edit4;
    TSpinButton *SpinButton1;
    QLabel *Label15;
    QLineEdit *Edit5;
    QLabel *Label2;
    QLabel *Label31;
    QLineEdit *Edit9;
    QLabel *Label3;
    QPushButton *Button8;
    QPushButton *Button1;

    // Right of the group boxes: finding a sensor whose address or rate is not known. The
    // button is its panel's, first of the panel's controls.
    QPushButton *FindSensorButton;
    // "See the bytes": opens the traffic window (Ctrl+T too).
    QPushButton *TrafficButton = nullptr;
    // The run's readings over time: opens the chart window (Ctrl+G too).
    QPushButton *ChartButton = nullptr;
    // After a configuration has its answer: the port and boxes to the sensor's new place.
    QPushButton *FollowSensorButton = nullptr;
    // Below it: hears another master poll, sending nothing (checkable).
    QPushButton *ListenButton = nullptr;

    TComm *TxComm;
    TTimer *Timer1; // the reply timer, 500 ms
    TTimer *Timer2; // the poll timer, 1000 ms

    static inline const QString Success = QStringLiteral("Success!");
    static inline const QString Failure = QStringLiteral("Failure！");

    std::uint16_t CRC_Check(const QString &hexText) const;
    const RequestCycle &cycle() const { return *m_cycle; }
    const FindSensorPanel &findPanel() const { return *m_findPanel; }
    const SensorFollow &follow() const { return *m_follow; }
    const BusListener &listener() const { return *m_listener; }
    const TrafficLog &traffic() const { return *m_traffic; }
    // The traffic window, once it or the chart window has been opened.
    TrafficWindow *trafficWindow() const { return m_trafficWindow; }
    void showTraffic();
    const RunRecord &run() const { return *m_run; }
    // The chart window, once it or the traffic window has been opened.
    ChartWindow *chartWindow() const { return m_chartWindow; }
    void showChart();

    // Handlers
    void Button10Click();
    void Button3Click();
    void Button2Click();
    void Button8Click();
    void Button1Click();
    void Timer1Timer();
    void Timer2Timer();
    void TxCommReceiveData(QObject *Sender, const std::uint8_t *Buffer, std::uint16_t BufferLength);
    void SpinButton1UpClick();
    void SpinButton1DownClick();
    void SpinButton4UpClick();
    void SpinButton4DownClick();
    void SpinButton3UpClick();
    void SpinButton3DownClick();
    void FindSensorButtonClick();
    void FollowSensorButtonClick();
    void ListenButtonClick(bool checked);

private:
    void createControls();
    void refreshPortList();
    void explainPort(const QString &portText);
    void showRequestSent();
    void showOutcome(const RequestOutcome &outcome);
    QString explainEnding(const RequestOutcome &outcome) const; // why it ended so
    void showReading(const Reading &reading);
    void explainStatus(const QString &explanation);
    void explainPortState();
    QString portState() const;
    void bindEvents();
    void setTabOrder();
    static void stepBox(QLineEdit *box, QString (*step)(const QString &));
    void createTraffic();
    void createChart();
    // Into the run's record, and the chart when it is open; `heard` while listening.
    void record(const RequestOutcome &outcome, bool heard = false);
    void addWindowShortcuts(QWidget *window);
    void makeSideWindows();

    static void reportPortLost(const QString &device, const QString &reason);

    // Where the sensor answers: finding it, following it (SensorPlace.cpp)
    void bindFindPanel();
    void showPlace(std::uint8_t address, std::int32_t baudRate);
    void createFollowControls();
    void bindFollowEvents();
    void followFinished(const FollowOutcome &outcome);
    bool lineIsHeld() const; // by finding or following the sensor: the window sends nothing

    // Hearing another master (Listening.cpp)
    void createListenControls();
    void stopListening();
    void showHeard(const RequestOutcome &outcome, const HeardExchange &exchange);

    RequestCycle *m_cycle;
    TrafficLog *m_traffic = nullptr;
    TrafficWindow *m_trafficWindow = nullptr;
    std::unique_ptr<RunRecord> m_run;
    ChartWindow *m_chartWindow = nullptr;
    FindSensorPanel *m_findPanel = nullptr;
    SensorFollow *m_follow = nullptr;
    BusListener *m_listener = nullptr;
    bool m_pollAfterHold = false; // polling was on when the search or "Follow sensor" began
};

} // namespace thsensor
