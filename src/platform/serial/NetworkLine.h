// SPDX-License-Identifier: MIT
#pragma once

#include "platform/serial/Rfc2217.h"

#include <QByteArray>
#include <QObject>
#include <QStringList>
#include <QString>
#include <QTimer>

#include <bitset>
#include <chrono>
#include <cstdint>
#include <memory>

class QTcpSocket;

namespace thsensor {

// A serial line behind a serial device server: "tcp://HOST:PORT" carries the line's bytes
// as they are, "rfc2217://HOST:PORT" speaks telnet with COM-PORT control so that the
// server's line rate can be set; "modbus-tcp://HOST[:PORT]" reaches a Modbus TCP gateway
// (port 502 when left out), whose frames the line's framing translates. HOST is a name, an
// IPv4 address or an IPv6 one in brackets.
struct NetworkPortName
{
    enum class Kind { None, Raw, Rfc2217, ModbusTcp };
    Kind kind = Kind::None; // None: no such prefix, a local port's name
    QString host; // without brackets
    std::uint16_t port = 0;
    QString why; // when the prefix is there but the rest is no host and port
    bool valid() const { return kind != Kind::None && why.isEmpty(); }
    // The line's rate is the far end's own: only the addresses on it can be chosen.
    bool serverRate() const { return kind == Kind::Raw || kind == Kind::ModbusTcp; }
};
NetworkPortName parseNetworkPortName(const QString &name);
bool isNetworkPortName(const QString &name);

// Why a network line would not open, or was lost; carried as ECommsError::portError().
enum class NetworkFailure {
    None,
    BadName,
    NotFound, // the name does not resolve
    Refused, // nothing listens there
    TimedOut, // no answer within the connect timeout
    LookupTimedOut, // the name lookup gave no answer within the connect timeout
    Closed, // the server closed the connection
    BaudRefused, // the RFC 2217 server set another rate, or will not set any
    ServerSpoke, // a line of text came first: the server's words, as received, are the reason
    Other,
};

// One connection to a serial device server. Connecting runs in the event loop: open()
// returns at once, writes wait in the socket until it is connected, and a failure to
// connect comes as openFailed, once. What the connection receives first is held until it is
// judged: a line of text is the server speaking, and the connection fails with its words.
class TNetworkLine : public QObject
{
    Q_OBJECT

public:
    explicit TNetworkLine(QObject *parent = nullptr);
    ~TNetworkLine() override;

    void open(const NetworkPortName &name, std::chrono::milliseconds connectTimeout,
              std::int32_t baudRate);
    void close();
    bool isOpen() const { return m_open; }
    bool isConnecting() const { return m_open && !m_connected; }
    bool isRfc2217() const { return m_name.kind == NetworkPortName::Kind::Rfc2217; }
    bool write(const char *data, int count);
    // The line's bytes received since the last call, telnet taken out.
    QByteArray takeData();
    // Over RFC 2217, asks the server for the rate; the raw line's rate is the server's own.
    void setBaudRate(std::int32_t baudRate);
    // What tells a frame with a right CRC, which a line of text never is then.
    void setFrameCheck(bool (*isFrame)(QByteArrayView)) { m_isFrame = isFrame; }

signals:
    void connectionMade();
    void dataArrived();
    // Before the connection was made, or while the server had not yet taken the rate.
    void openFailed(thsensor::NetworkFailure failure, const QString &reason);
    void lost(thsensor::NetworkFailure failure, const QString &reason);

private:
    void lookUp(const QString &host);
    void lookedUp(int generation, const QStringList &addresses, const QString &failure);
    void abandonLookup();
    void connected();
    void readSocket();
    void socketError();
    void keep(const QByteArray &data);
    bool judgeHeld(bool closed);
    void releaseHeld();
    void answer(const rfc2217::Command &command);
    void negotiate(std::uint8_t command, std::uint8_t option, std::bitset<256> &answered);
    bool send(const QByteArray &bytes);
    void fail(NetworkFailure failure, const QString &reason);

    QTcpSocket *m_socket;
    QTimer m_connectTimer;
    NetworkPortName m_name;
    rfc2217::Decoder m_decoder;
    QByteArray m_data;
    QByteArray m_pending; // written while connecting
    QByteArray m_held; // received first, while it may be the server's words
    QTimer m_heldTimer;
    bool (*m_isFrame)(QByteArrayView) = nullptr;
    std::chrono::milliseconds m_timeout {3000};
    std::uint32_t m_requestedBaud = 0;
    bool m_open = false;
    bool m_connected = false;
    bool m_baudAnswered = false;
    bool m_judging = false; // nothing but text has come yet
    bool m_readHeld = false; // the line's bytes wait in the socket until taken
    // Telnet options answered, so that each is answered once until the server changes its
    // mind (RFC 854: a request for the state one is in is not acknowledged).
    std::bitset<256> m_refusedDo; // WONT sent
    std::bitset<256> m_answeredWill; // DO or DONT sent
    bool m_opening = false; // inside open()
    struct Lookup;
    std::shared_ptr<Lookup> m_lookup; // a name lookup on its way, shared with its thread
    int m_generation = 0; // of the open a lookup's answer is for
    QStringList m_untried; // the name's addresses not yet tried, while connecting
};

} // namespace thsensor
