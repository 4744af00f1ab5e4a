// SPDX-License-Identifier: MIT
#include "platform/serial/NetworkLine.h"

#include "platform/core/Exceptions.h"

#include <QRegularExpression>
// By module: the only Qt Network user in the program says so where it includes it.
#include <QtNetwork/QHostAddress>
#include <QtNetwork/QNetworkProxy>
#include <QtNetwork/QTcpSocket>

#include <utility>

namespace thsensor {

namespace {

const QString RawPrefix = QStringLiteral("tcp://");
const QString Rfc2217Prefix = QStringLiteral("rfc2217://");
const QString ModbusTcpPrefix = QStringLiteral("modbus-tcp://");
constexpr int ModbusTcpPort = 502;

NetworkPortName::Kind kindOf(const QString &name)
{
    if (name.startsWith(RawPrefix, Qt::CaseInsensitive))
        return NetworkPortName::Kind::Raw;
    if (name.startsWith(Rfc2217Prefix, Qt::CaseInsensitive))
        return NetworkPortName::Kind::Rfc2217;
    if (name.startsWith(ModbusTcpPrefix, Qt::CaseInsensitive))
        return NetworkPortName::Kind::ModbusTcp;
    return NetworkPortName::Kind::None;
}

qsizetype prefixLength(NetworkPortName::Kind kind)
{
    switch (kind) {
    case NetworkPortName::Kind::Raw: return RawPrefix.size();
    case NetworkPortName::Kind::Rfc2217: return Rfc2217Prefix.size();
    case NetworkPortName::Kind::ModbusTcp: return ModbusTcpPrefix.size();
    case NetworkPortName::Kind::None: break;
    }
    return 0;
}

// Letters, digits and hyphens in labels of up to 63, as a resolver takes them; anything else
// (a blank, a control or bidirectional character) is refused before any lookup.
bool isHostName(const QString &host)
{
    static const QRegularExpression name(
        QStringLiteral("^(?=.{1,253}\\z)[A-Za-z0-9_]([A-Za-z0-9_-]{0,61}[A-Za-z0-9_])?"
                       "(\\.[A-Za-z0-9_]([A-Za-z0-9_-]{0,61}[A-Za-z0-9_])?)*\\.?\\z"));
    static const QRegularExpression numeric(QStringLiteral("^[0-9.]+\\z"));
    if (!name.match(host).hasMatch())
        return false;
    // All digits reads as an IPv4 address, and must be a whole one.
    if (numeric.match(host).hasMatch()) {
        QHostAddress address;
        return host.count(u'.') == 3 && address.setAddress(host)
            && address.protocol() == QAbstractSocket::IPv4Protocol;
    }
    return true;
}

NetworkFailure failureOf(QAbstractSocket::SocketError error)
{
    switch (error) {
    case QAbstractSocket::HostNotFoundError: return NetworkFailure::NotFound;
    case QAbstractSocket::ConnectionRefusedError: return NetworkFailure::Refused;
    case QAbstractSocket::SocketTimeoutError: return NetworkFailure::TimedOut;
    case QAbstractSocket::RemoteHostClosedError: return NetworkFailure::Closed;
    default: break;
    }
    return NetworkFailure::Other;
}

} // namespace

bool isNetworkPortName(const QString &name)
{
    return kindOf(name) != NetworkPortName::Kind::None;
}

NetworkPortName parseNetworkPortName(const QString &name)
{
    NetworkPortName parsed;
    parsed.kind = kindOf(name);
    if (parsed.kind == NetworkPortName::Kind::None)
        return parsed;
    const QString rest = name.mid(prefixLength(parsed.kind));
    QString host;
    QString port;
    bool hasPort = false;
    if (rest.startsWith(u'[')) {
        const qsizetype close = rest.indexOf(u']');
        host = rest.mid(1, close - 1);
        QHostAddress address;
        if (close < 0 || !address.setAddress(host)
            || address.protocol() != QAbstractSocket::IPv6Protocol || host.contains(u'%')) {
            parsed.why = QStringLiteral("%1 is no IPv6 address").arg(quotedInMessage(host));
            return parsed;
        }
        hasPort = rest.mid(close + 1).startsWith(u':');
        port = rest.mid(close + 2);
    } else {
        const qsizetype colon = rest.lastIndexOf(u':');
        hasPort = colon >= 0;
        host = hasPort ? rest.left(colon) : rest;
        port = hasPort ? rest.mid(colon + 1) : QString();
        if (host.contains(u':')) {
            parsed.why = QStringLiteral("an IPv6 address goes in brackets: [%1]")
                             .arg(quotedInMessage(host));
            return parsed;
        }
        if (!isHostName(host)) {
            parsed.why = QStringLiteral("%1 is no host name").arg(quotedInMessage(host));
            return parsed;
        }
    }
    static const QRegularExpression digits(QStringLiteral("^[0-9]{1,5}\\z"));
    // A gateway has the port Modbus TCP was given; a device server's port is its own choice.
    if (!hasPort && parsed.kind == NetworkPortName::Kind::ModbusTcp)
        port = QString::number(ModbusTcpPort);
    else if (!hasPort || port.isEmpty()) {
        parsed.why = QStringLiteral("the port number is missing after the host");
        return parsed;
    }
    const int number = digits.match(port).hasMatch() ? port.toInt() : 0;
    if (number < 1 || number > 65535) {
        parsed.why
            = QStringLiteral("%1 is no port number from 1 to 65535").arg(quotedInMessage(port));
        return parsed;
    }
    parsed.host = host;
    parsed.port = std::uint16_t(number);
    return parsed;
}

TNetworkLine::TNetworkLine(QObject *parent)
    : QObject(parent)
    , m_socket(new QTcpSocket(this))
{
    // Only the host typed is contacted: no application proxy, whatever is set elsewhere.
    m_socket->setProxy(QNetworkProxy::NoProxy);
    m_connectTimer.setSingleShot(true);
    connect(&m_connectTimer, &QTimer::timeout, this, [this] {
        fail(NetworkFailure::TimedOut,
             QStringLiteral("no answer within %1 ms").arg(m_timeout.count()));
    });
    connect(m_socket, &QTcpSocket::connected, this, &TNetworkLine::connected);
    connect(m_socket, &QTcpSocket::readyRead, this, &TNetworkLine::readSocket);
    connect(m_socket, &QTcpSocket::errorOccurred, this, &TNetworkLine::socketError);
}

TNetworkLine::~TNetworkLine()
{
    close();
}

void TNetworkLine::open(const NetworkPortName &name, std::chrono::milliseconds connectTimeout,
                        std::int32_t baudRate)
{
    close();
    m_name = name;
    m_timeout = connectTimeout;
    m_requestedBaud = std::uint32_t(baudRate);
    m_decoder = rfc2217::Decoder();
    m_data.clear();
    m_open = true;
    m_connected = false;
    m_baudAnswered = false;
    m_connectTimer.start(m_timeout);
    // The name lookup runs in Qt's own thread; nothing here waits for it.
    m_socket->connectToHost(name.host, name.port);
}

void TNetworkLine::close()
{
    m_connectTimer.stop();
    m_open = false;
    m_connected = false;
    m_data.clear();
    m_pending.clear();
    if (m_socket->state() != QAbstractSocket::UnconnectedState)
        m_socket->abort();
}

bool TNetworkLine::write(const char *data, int count)
{
    if (!m_open)
        return false;
    const QByteArray bytes
        = isRfc2217() ? rfc2217::escaped(QByteArrayView(data, count)) : QByteArray(data, count);
    // Kept until connected, to go after the line's settings.
    if (!m_connected) {
        m_pending += bytes;
        return true;
    }
    return m_socket->write(bytes) == bytes.size();
}

QByteArray TNetworkLine::takeData()
{
    return std::exchange(m_data, QByteArray());
}

void TNetworkLine::setBaudRate(std::int32_t baudRate)
{
    m_requestedBaud = std::uint32_t(baudRate);
    m_baudAnswered = false;
    if (m_connected && isRfc2217())
        m_socket->write(rfc2217::setBaudRate(m_requestedBaud));
}

void TNetworkLine::connected()
{
    m_connectTimer.stop();
    m_connected = true;
    m_socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
    const QByteArray pending = std::exchange(m_pending, QByteArray());
    m_socket->write(isRfc2217() ? rfc2217::opening(m_requestedBaud) + pending : pending);
}

void TNetworkLine::readSocket()
{
    const QByteArray bytes = m_socket->readAll();
    if (!isRfc2217()) {
        m_data += bytes;
    } else {
        rfc2217::Decoder::Result result = m_decoder.feed(bytes);
        m_data += result.data;
        for (const rfc2217::Command &command : result.commands) {
            answer(command);
            if (!m_open)
                return;
        }
    }
    if (!m_data.isEmpty())
        emit dataArrived();
}

void TNetworkLine::answer(const rfc2217::Command &command)
{
    using namespace rfc2217;
    const std::uint8_t option = command.option;
    switch (command.command) {
    case Do:
        if (option != OptionBinary && option != OptionComPort)
            m_socket->write(negotiation(Wont, option));
        break;
    case Will:
        if (option == OptionSuppressGoAhead)
            m_socket->write(negotiation(Do, option));
        else if (option != OptionBinary)
            m_socket->write(negotiation(Dont, option));
        break;
    case Dont:
        if (option == OptionComPort)
            fail(NetworkFailure::BaudRefused,
                 QStringLiteral("the server will not take RFC 2217 COM-port control"));
        break;
    case Sb:
        if (option == OptionComPort) {
            const std::uint32_t rate = baudRateOf(command.value);
            if (rate != 0 && rate != m_requestedBaud) {
                fail(NetworkFailure::BaudRefused,
                     QStringLiteral("the server set %1 baud instead of %2")
                         .arg(rate)
                         .arg(m_requestedBaud));
            } else if (rate != 0) {
                m_baudAnswered = true;
            }
        }
        break;
    default: break;
    }
}

void TNetworkLine::socketError()
{
    if (!m_open)
        return;
    const QAbstractSocket::SocketError error = m_socket->error();
    const NetworkFailure failure = failureOf(error);
    QString reason;
    switch (failure) {
    case NetworkFailure::NotFound: reason = QStringLiteral("the name does not resolve"); break;
    case NetworkFailure::Refused: reason = QStringLiteral("the connection was refused"); break;
    case NetworkFailure::Closed: reason = QStringLiteral("the server closed the connection"); break;
    default: reason = m_socket->errorString(); break;
    }
    fail(failure, reason);
}

void TNetworkLine::fail(NetworkFailure failure, const QString &reason)
{
    if (!m_open)
        return;
    const bool wasConnected = m_connected;
    close();
    if (wasConnected && failure != NetworkFailure::BaudRefused)
        emit lost(failure, reason);
    else
        emit openFailed(failure, reason);
}

} // namespace thsensor
