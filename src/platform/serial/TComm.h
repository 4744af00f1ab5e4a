// SPDX-License-Identifier: MIT
#pragma once

#include "platform/core/Exceptions.h"
#include "platform/serial/LineFraming.h"
#include "platform/serial/PortCheck.h"
#include "platform/serial/PortLink.h"
#include "platform/serial/PortLock.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QObject>
#include <QString>
#include <QTimer>

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>

class QSerialPort;

namespace thsensor {

class TNetworkLine;

// What the serial component raises when a port cannot be opened or set up, with what the
// line said and, for a device it would not open, why, for whoever explains it to a person.
class ECommsError : public Exception
{
public:
    explicit ECommsError(QString message, QString device = QString(), int portError = 0,
                         QString reason = QString(), QString detail = QString())
        : Exception(std::move(message), std::move(detail))
        , m_device(std::move(device))
        , m_portError(portError)
        , m_reason(std::move(reason))
    {
    }
    ECommsError(QString message, PortRefusal refusal, int portError = 0, QString reason = {})
        : ECommsError(std::move(message), refusal.device, portError, std::move(reason))
    {
        m_refusal = std::move(refusal);
    }

    const QString &device() const noexcept { return m_device; }
    int portError() const noexcept { return m_portError; } // a QSerialPort::SerialPortError
    const QString &reason() const noexcept { return m_reason; }
    const PortRefusal &refusal() const noexcept { return m_refusal; }

    // The same failure, with what a person is told of it.
    ECommsError explained(QString detail) const
    {
        ECommsError error(Message(), m_device, m_portError, m_reason, std::move(detail));
        error.m_refusal = m_refusal;
        return error;
    }

private:
    QString m_device;
    int m_portError;
    QString m_reason;
    PortRefusal m_refusal;
};

// The serial component: line settings, open/close/write, and received data delivered as
// bursts on the GUI thread. A burst closes after ReadIntervalTimeout of silence or at
// MaxBurstLength bytes.
class TComm : public QObject
{
    Q_OBJECT

public:
    enum class TByteSize { _5, _6, _7, _8 };
    enum class TParity { None, Odd, Even, Mark, Space };
    enum class TStopBits { _1, _1_5, _2 };
    enum class TDtrControl { DtrDisable, DtrEnable, DtrHandshake };
    enum class TRtsControl { RtsDisable, RtsEnable, RtsHandshake, RtsToggle };

    static constexpr int MaxBurstLength = 2048;

    // What an open failure says: the device cannot be opened, or it is no serial device.
    static inline const QString OpenFailed = QStringLiteral("Error opening serial port");
    static inline const QString NotACommHandle
        = QStringLiteral("File handle is not a comm handle ");

    explicit TComm(QObject *parent = nullptr);
    ~TComm() override;

    // Line settings. Applied on open: ByteSize, Parity, StopBits, the flow-control switches,
    // DtrControl, RtsControl and BaudRate.
    QString CommName = QStringLiteral("COM1"); // takes effect at the next OpenPort
    TByteSize ByteSize = TByteSize::_8;
    TParity Parity = TParity::None;
    TStopBits StopBits = TStopBits::_1;
    bool Outx_CtsFlow = false; // CTS output flow control: hardware flow control when on
    bool Outx_XonXoffFlow = false; // XON/XOFF on output: software flow control when on
    bool Inx_XonXoffFlow = false; // XON/XOFF on input: software flow control when on
    TDtrControl DtrControl = TDtrControl::DtrDisable;
    TRtsControl RtsControl = TRtsControl::RtsDisable;
    std::chrono::milliseconds ReadIntervalTimeout {200}; // silence that closes a burst
    // How long "tcp://" and "rfc2217://" names may take to connect.
    std::chrono::milliseconds ConnectTimeout {3000};
    // What tells a frame with a right CRC from a serial device server's words, on such a port.
    bool (*FrameCheck)(QByteArrayView) = nullptr;

    std::int32_t BaudRate() const { return m_baudRate; }
    // Reapplied at once while open; only recorded while closed.
    void SetBaudRate(std::int32_t baudRate);

    // Throws ECommsError and leaves the port closed when the device cannot be opened, with
    // why in its refusal(); what checkBeforeOpen refuses never reaches Qt's open.
    // A serial device server's port ("tcp://HOST:PORT", "rfc2217://HOST:PORT") is open at
    // once and connects in the event loop, taking writes meanwhile; when it cannot connect,
    // OnOpenFailed says so and it is closed.
    void OpenPort();
    // How a network line's bytes stand for serial frames; none: they are the frames. Takes
    // effect at once, for what is written and received from now on.
    void setLineFraming(std::unique_ptr<LineFraming> framing);
    LineFraming *lineFraming() const { return m_framing.get(); }

    // Stops receiving and sending, drops what is pending, releases the device.
    void ClosePort();
    // Queues a copy of the bytes; false, with nothing sent, when closed or count is 0.
    bool WritePort(const void *buffer, int count);
    bool IsOpen() const;
    // A serial device server's port, open but not yet connected: nothing it is given goes
    // out before OnConnected.
    bool IsConnecting() const;

    // When the last byte of the burst OnReceiveData raises arrived, on the clock of
    // OnBytesArrived; outside the event, that of the last burst raised (0 before any).
    qint64 burstEndNs() const { return m_deliveredEndNs; }
    // Bits one character takes on the line with these settings: start, data, parity, stop.
    double bitsPerCharacter() const;
    // How long `bytes` characters take on the line at the rate and settings in force.
    std::chrono::nanoseconds wireTime(qsizetype bytes) const;
    // The silence that ends a frame at the rate and settings in force.
    std::chrono::nanoseconds frameGap() const;

    // The device a port name opens on this platform.
    static QString deviceName(const QString &commName);

signals:
    // One burst, followed in memory by a zero byte; valid only while the handler runs.
    void OnReceiveData(QObject *Sender, const std::uint8_t *Buffer, std::uint16_t BufferLength);
    // The bytes of one read from the driver, as they come, before bursts are made of them:
    // for whoever wants the pieces and the pauses between them. The time is the monotonic
    // clock's, as nowNs() gives it.
    // Raised after the bytes have joined their burst, so that a listener that closes or
    // reopens the port drops them with it.
    void OnBytesArrived(const QByteArray &bytes, qint64 arrivedNs);
    void OnOpened();
    // A serial device server's port is connected, after its OnOpened.
    void OnConnected();
    void OnClosed();
    // The open port died (device unplugged, far end gone), and why in a few words ("the
    // device is gone"). Raised once; the port is closed.
    void OnPortLost(const QString &device, const QString &reason);
    // A serial device server's port could not be reached or set up, or the server spoke
    // first (its words are the reason): the open failed after all, for a
    // thsensor::NetworkFailure. Raised once; the port is closed.
    void OnOpenFailed(const QString &device, int failure, const QString &reason);

private:
    void applyBaudRate();
    void readAvailable();
    void closeBurst();
    void deliverBursts();
    void handleError(int error);
    void dropInput();
    QString takeLock(const QString &device, const QString &lockFile);
    void releaseLock();

    struct Burst
    {
        QByteArray bytes;
        qint64 lastByteNs = 0;
    };

    QSerialPort *m_port;
    PortLock m_lock;
    PortLink m_link; // what Qt is handed for the device
    TNetworkLine *m_net; // for the names of serial device servers' ports
    std::unique_ptr<LineFraming> m_framing; // over m_net only
    QTimer m_silence;
    Burst m_burst;
    std::deque<Burst> m_ready;
    qint64 m_deliveredEndNs = 0;
    std::int32_t m_baudRate = 9600;
    bool m_settingUp = false; // errors while opening are reported by OpenPort itself
    bool m_deliveryQueued = false;
    bool m_closing = false;
};

} // namespace thsensor
