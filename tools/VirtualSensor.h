// SPDX-License-Identifier: MIT
#pragma once

#include "protocol/Sensor.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QObject>
#include <QString>
#include <QTimer>

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

class QSocketNotifier;

namespace thsensor {

// A temperature-and-humidity sensor on a pseudo-terminal: a Modbus RTU slave answering reads
// of holding registers 0 and 1, and the sensor's own function-6 address-and-baud frame.
class VirtualSensor : public QObject
{
    Q_OBJECT

public:
    // Another device on the same bus, answering reads of the same registers at its own
    // address and rate: an RS485 bus may hold several.
    struct Neighbour
    {
        int address = 2;
        int baudRate = 9600;
        bool exceptionReply = false; // refuses every read: a device of another kind
        bool badCrc = false; // its replies arrive with a spoiled CRC
    };

    struct Options
    {
        int address = 1;
        int baudRate = 9600;
        std::optional<int> temperature; // tenths of a degree; drifts around 25.3 when unset
        std::optional<int> humidity; // tenths of a percent; drifts around 62.5 when unset
        std::chrono::milliseconds turnaround {5};
        bool pacing = true; // send at the line's character time (10 bits a byte)
        bool checkBaud = true; // ignore frames sent at another speed than ours
        // Faults
        bool noReply = false;
        std::chrono::milliseconds lateBy {0};
        bool badCrc = false;
        std::chrono::milliseconds splitGap {0}; // > 0: the reply goes out in two parts
        // > 1: every reply goes out in this many pieces, pieceGap apart, as a USB adapter
        // hands received bytes over at each run of its latency timer.
        int pieces = 1;
        std::chrono::milliseconds pieceGap {16};
        int noiseAfter = 0; // random bytes right after every reply, in the same burst
        bool exceptionReply = false;
        bool echo = false; // repeat the request before the reply, as some RS485 adapters do
        bool flood = false; // random bytes at line speed, all the time
        bool wrongAddress = false; // answer as if another sensor had
        // Confirm a new address and rate, but keep the old ones: a sensor whose memory is
        // write-protected or worn out echoes the frame before it finds it cannot store it.
        bool ignoreConfiguration = false;
        // Take a new address and rate without a word: many sensors switch at once.
        bool silentConfiguration = false;
        // Confirm a new address and rate this much later than a read's answer, as a sensor
        // writing them to its memory does; it has taken them meanwhile.
        std::chrono::milliseconds configurationLateBy {0};
        int temperatureStep = 0; // tenths added after every reading, so each reply differs
        bool verbose = false;
        bool monotonicStamps = false; // log CLOCK_MONOTONIC seconds instead of time since start
        // A second pseudo-terminal that hears both directions of the line, as a listener on
        // the same RS485 pair does: at another rate than the line's, it hears garbage.
        bool tap = false;
        std::vector<Neighbour> neighbours;
    };

    explicit VirtualSensor(Options options, QObject *parent = nullptr);
    ~VirtualSensor() override;

    bool isValid() const { return m_master >= 0; }
    QString errorString() const { return m_error; }
    QString devicePath() const { return m_devicePath; }
    QString tapPath() const { return m_tapPath; } // empty without a tap
    qint64 bytesWrittenToTap() const { return m_tapWritten; } // by whoever listens there
    int address() const { return m_options.address; }
    int baudRate() const { return m_options.baudRate; }
    Options &options() { return m_options; }

    // Registers as the sensor would report them now.
    int temperatureTenths() const;
    int humidityTenths() const;
    std::array<std::int32_t, RegisterCount> registerValues() const;

    // No Modbus RTU frame is longer; bytes beyond it, until the next silence, are cut.
    static constexpr qsizetype MaxFrameLength = 256;
    qint64 bytesCut() const { return m_bytesCut; }
    int framesCut() const { return m_framesCut; }

    // The reply a request gets, or nothing when the sensor stays silent.
    std::optional<QByteArray> replyTo(const QByteArray &frame);

    // A request that came through a gateway, in its serial form: answered by whoever it is
    // for (the sensor or a neighbour at the sensor's rate), with the faults that are not the
    // line's own, taking a new address as on the line. Nothing when nobody answers; `delay` is
    // how long the answer takes.
    std::optional<QByteArray> gatewayReply(const QByteArray &frame,
                                           std::chrono::milliseconds &delay);
    // With --verbose: a frame the gateway sent, stamped as the line's are.
    void logGatewayReply(const QByteArray &reply)
    {
        log(QStringLiteral("tx-tcp"), reply, m_clock.nsecsElapsed());
    }

signals:
    // Time stamps are nanoseconds of QElapsedTimer's monotonic clock.
    void frameReceived(const QByteArray &frame, qint64 lastByteNs);
    void replySent(const QByteArray &reply, qint64 lastByteNs);
    // A whole reply has gone, in one piece or more: from its first byte's write to its last's.
    void replyOnLine(const QByteArray &reply, qint64 firstByteNs, qint64 lastByteNs);
    void message(const QString &text); // changes and, when verbose, every frame
    void tapWritten(const QByteArray &bytes); // a listener on the tap sent these

private:
    void readLine();
    void endFrame();
    void handleFrame(const QByteArray &frame);
    // A confirmed address-and-baud frame taken (or, as a fault, ignored).
    void takeConfiguration(const QByteArray &frame);
    void answer(QByteArray reply, std::chrono::milliseconds later); // with the faults set
    void answerForNeighbours(const QByteArray &frame, int lineBaud);
    QByteArray neighbourReply(const Neighbour &n) const;
    // The reply as if another sensor had sent it (the wrong-address fault).
    QByteArray asTheNextAddress(const QByteArray &reply) const;
    void queueSend(const QByteArray &bytes, std::chrono::milliseconds delay, bool isReply = true,
                   int baudRate = 0, bool endsReply = true);
    // The reply in the pieces the options ask for.
    void queueReply(const QByteArray &reply, std::chrono::milliseconds delay, int baudRate = 0);
    void sendDue();
    int lineBaudRate() const;
    std::chrono::microseconds characterTime(int baudRate = 0) const;
    void log(const QString &what, const QByteArray &bytes, qint64 atNs);
    bool openTap();
    void toTap(const char *bytes, qsizetype count, int lineBaud);
    void readTap();

    Options m_options;
    int m_master = -1;
    int m_slaveKeeper = -1; // keeps the line up while the program closes and reopens it
    QString m_devicePath;
    int m_tapMaster = -1;
    int m_tapKeeper = -1;
    QString m_tapPath;
    QSocketNotifier *m_tapReader = nullptr;
    qint64 m_tapWritten = 0;
    QString m_error;
    QSocketNotifier *m_reader = nullptr;
    QElapsedTimer m_clock;
    qint64 m_clockOriginNs = 0; // m_clock's start on the monotonic clock
    int m_readings = 0;

    QByteArray m_frame;
    qint64 m_frameCut = 0; // bytes of the frame being received that did not fit
    qint64 m_bytesCut = 0;
    int m_framesCut = 0;
    qint64 m_frameLastByteNs = 0;
    QTimer m_frameGap;

    struct Pending
    {
        QByteArray bytes;
        qint64 startNs; // when its first byte may go
        qint64 perByteNs; // line time of one byte at the rate it goes out at; 0 unpaced
        bool isReply;
        bool endsReply; // the reply's last piece
        int baudRate; // what it goes out at
        qsizetype sent = 0;
    };
    qint64 m_replyStartNs = -1; // the first byte of the reply going out
    QByteArray m_replyBytes; // its pieces gone so far
    std::deque<Pending> m_outgoing;
    QTimer m_sender;
    QTimer m_flood;
};

} // namespace thsensor
