#pragma once

#include <QObject>
#include <QString>

#include "Frames.h"

#include <cstdint>

class TComm;
class TTimer;

// The working cycle: send a request, remember which kind went out last, wait for the reply
// timer, and report "Success!" or "Failure！" with fresh readings.
//
//   state                            LastFunctionCode  Timer1
//   idle                             0                 off
//   waiting for a read reply         3                 on
//   read done                        3                 off
//   waiting for a configuration      6                 on
//   configuration done               6                 off
//
// A poll tick or "Configure" may go to its waiting state from any state; a burst or the reply
// timer ends a wait ("Success!" only for the sensor's answer to what was sent); "Stop" ends it
// silently. An echo of the read request alone does not end the wait.
class RequestCycle : public QObject
{
    Q_OBJECT

public:
    RequestCycle(TComm &comm, TTimer &replyTimer, TTimer &pollTimer, QObject *parent = nullptr);

    static inline const QString Success = QStringLiteral("Success!");
    static inline const QString Failure = QStringLiteral("Failure！");

    void Timer2Timer(const QString &addressText);
    void Button2Click(const QString &oldAddressText, const QString &newAddressText,
                      const QString &baudText);
    void TxCommReceiveData(const std::uint8_t *buffer, std::uint16_t length);
    void Timer1Timer();
    void Button8Click();
    void Button1Click();

    // 3 after a read request went out, 6 after a configuration request, 0 before either.
    std::uint8_t LastFunctionCode = 0;

signals:
    void statusChanged(const QString &status);
    void readingChanged(const QString &temperature, const QString &humidity);

private:
    void sent(std::uint8_t functionCode);

    TComm &m_comm;
    FrameBuffer m_readRequest {}; // the last read request sent, to know its echo and address
    FrameBuffer m_configurationRequest {}; // the last one sent, to know its answer
    TTimer &Timer1; // reply timer, one-shot by disabling itself
    TTimer &Timer2; // poll timer
};
