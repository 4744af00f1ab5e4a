// SPDX-License-Identifier: MIT
#include "platform/serial/NetworkLine.h"

#include "platform/core/Exceptions.h"
#include "platform/serial/ServerWords.h"

#include <QRegularExpression>
// By module: the only Qt Network user in the program says so where it includes it.
#include <QtNetwork/QHostAddress>
#include <QtNetwork/QNetworkProxy>
#include <QtNetwork/QTcpSocket>

#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#ifdef Q_OS_UNIX
#include <netdb.h>
#include <sys/socket.h>
#endif

namespace thsensor {

// Shared by a line and the thread that looks its name up: the thread may outlive the line
// while a name server keeps it waiting, and tells it nothing once it was abandoned.
struct TNetworkLine::Lookup
{
    std::mutex mutex;
    TNetworkLine *owner = nullptr; // cleared, under the lock, when the answer is no longer wanted
};

namespace {

// A server writes its line whole: text that waits this long for its line break is the line's.
constexpr std::chrono::milliseconds LineWait {200};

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
    // The lookahead bounds the whole name to 253 characters, the rest bounds each label; an
    // underscore passes too, and so does one dot at the end. \z is used because $ would also match
    // before a final line feed.
    static const QRegularExpression name(
        QStringLiteral("^(?=.{1,253}\\z)[A-Za-z0-9_]([A-Za-z0-9_-]{0,61}[A-Za-z0-9_])?"
                       "(\\.[A-Za-z0-9_]([A-Za-z0-9_-]{0,61}[A-Za-z0-9_])?)*\\.?\\z"));
    static const QRegularExpression numeric(QStringLiteral("^[0-9.]+\\z"));
    if (!name.match(host).hasMatch())
        return false;
    // All digits reads as an IPv4 address, and must be a whole one.
    if (numeric.match(host).hasMatch()) {
        QHostAddress address;
        // Three dots are asked for because address parsers commonly take shortened forms: "10.1"
        // matches the name pattern, but is refused here instead of being read as 10.0.0.1.
        return host.count(u'.') == 3 && address.setAddress(host)
            && address.protocol() == QAbstractSocket::IPv4Protocol;
    }
    return true;
}

// As Linux names interfaces (at most 15 characters, no "/" or blank), in the letters a
// resolver would take, or an interface's number.
bool isInterfaceName(const QString &zone)
{
    static const QRegularExpression name(QStringLiteral("^[A-Za-z0-9_][A-Za-z0-9_.-]{0,14}\\z"));
    return name.match(zone).hasMatch();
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
    // What has no value of its own still reaches the user, as socketError() then passes on Qt's
    // error text.
    return NetworkFailure::Other;
}

// What may wait to go out to a server that reads nothing, and what may wait here to be taken
// of what it sends: a peer that floods or never reads costs no more.
constexpr qint64 WriteQueueLimit = 64 * 1024;
constexpr qsizetype ReadLimit = 64 * 1024;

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
        // A link-local address names its interface after a "%": fe80::1%eth0.
        const qsizetype percent = host.indexOf(u'%');
        const QString bare = percent < 0 ? host : host.left(percent);
        QHostAddress address;
        if (close < 0 || !address.setAddress(bare)
            || address.protocol() != QAbstractSocket::IPv6Protocol) {
            parsed.why = QStringLiteral("%1 is no IPv6 address").arg(quotedInMessage(bare));
            return parsed;
        }
        if (percent >= 0 && !isInterfaceName(host.mid(percent + 1))) {
            parsed.why = QStringLiteral("%1 is no network interface's name")
                             .arg(quotedInMessage(host.mid(percent + 1)));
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
    m_socket->setReadBufferSize(ReadLimit);
    m_connectTimer.setSingleShot(true);
    connect(&m_connectTimer, &QTimer::timeout, this, [this] {
        // No server was asked while the name had no address yet.
        if (m_lookup)
            fail(NetworkFailure::LookupTimedOut,
                 QStringLiteral("the name lookup gave no answer within %1 ms")
                     .arg(m_timeout.count()));
        else
            fail(NetworkFailure::TimedOut,
                 QStringLiteral("no answer within %1 ms").arg(m_timeout.count()));
    });
    m_heldTimer.setSingleShot(true);
    m_heldTimer.setInterval(LineWait);
    connect(&m_heldTimer, &QTimer::timeout, this, [this] {
        releaseHeld();
        if (!m_data.isEmpty())
            emit dataArrived();
    });
    connect(m_socket, &QTcpSocket::connected, this, &TNetworkLine::connected);
    connect(m_socket, &QTcpSocket::readyRead, this, &TNetworkLine::readSocket);
    connect(m_socket, &QTcpSocket::errorOccurred, this, &TNetworkLine::socketError);
}

TNetworkLine::~TNetworkLine()
{
    // Done while the members still exist: the socket is a child and would otherwise be torn down
    // by the QObject base, after they are gone.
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
    m_judging = true;
    m_readHeld = false;
    m_refusedDo.reset();
    m_answeredWill.reset();
    m_connectTimer.start(m_timeout);
    // The name lookup runs in Qt's own thread; nothing here waits for it.
    m_opening = true;
    if (QHostAddress address; address.setAddress(name.host))
        m_socket->connectToHost(address, name.port);
    else
        lookUp(name.host);
    m_opening = false;
}

void TNetworkLine::lookUp(const QString &host)
{
#ifdef Q_OS_UNIX
    // Not Qt's lookup: Qt waits for every lookup it started when the program ends, and a name
    // server that never answers would hold the end up for as long as the resolver tries. This
    // one runs on a thread nobody waits for; an answer that comes too late is dropped.
    auto lookup = std::make_shared<Lookup>();
    lookup->owner = this;
    m_lookup = lookup;
    const int generation = m_generation;
    try {
        std::thread([lookup, generation, name = host.toLatin1()] {
            addrinfo hints {};
            hints.ai_family = AF_UNSPEC;
            hints.ai_socktype = SOCK_STREAM;
            addrinfo *found = nullptr;
            const int error = ::getaddrinfo(name.constData(), nullptr, &hints, &found);
            QStringList addresses;
            for (const addrinfo *a = error == 0 ? found : nullptr; a; a = a->ai_next) {
                if (const QString address = QHostAddress(a->ai_addr).toString();
                    !addresses.contains(address))
                    addresses << address;
            }
            const QString failure
                = error == 0 ? QString() : QString::fromLocal8Bit(::gai_strerror(error));
            if (found)
                ::freeaddrinfo(found);
            const std::lock_guard<std::mutex> lock(lookup->mutex);
            if (TNetworkLine *owner = lookup->owner) {
                // Posted under the lock: a line that goes meanwhile takes the call with it.
                QMetaObject::invokeMethod(
                    owner,
                    [owner, generation, addresses, failure] {
                        owner->lookedUp(generation, addresses, failure);
                    },
                    Qt::QueuedConnection);
            }
        }).detach();
    } catch (const std::system_error &) {
        m_lookup.reset();
        QMetaObject::invokeMethod(
            this,
            [this, generation] {
                if (generation == m_generation)
                    fail(NetworkFailure::Other,
                         QStringLiteral("the name could not be looked up: no thread for it"));
            },
            Qt::QueuedConnection);
    }
#else
    m_socket->connectToHost(host, m_name.port);
#endif
}

void TNetworkLine::lookedUp(int generation, const QStringList &addresses, const QString &failure)
{
    if (generation != m_generation || !m_open || !m_lookup)
        return;
    m_lookup.reset();
    if (addresses.isEmpty()) {
        fail(NetworkFailure::NotFound,
             failure.isEmpty() ? QStringLiteral("the name does not resolve") : failure);
        return;
    }
    // Each of the name's addresses in the resolver's order, as Qt tries them.
    m_untried = addresses;
    m_socket->connectToHost(QHostAddress(m_untried.takeFirst()), m_name.port);
}

void TNetworkLine::abandonLookup()
{
    if (!m_lookup)
        return;
    const std::lock_guard<std::mutex> lock(m_lookup->mutex);
    m_lookup->owner = nullptr;
    m_lookup.reset();
}

void TNetworkLine::close()
{
    ++m_generation;
    abandonLookup();
    m_untried.clear();
    m_connectTimer.stop();
    m_open = false;
    m_connected = false;
    m_data.clear();
    m_pending.clear();
    m_held.clear();
    m_heldTimer.stop();
    m_judging = false;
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
        if (m_pending.size() + bytes.size() > WriteQueueLimit)
            return false;
        m_pending += bytes;
        return true;
    }
    return send(bytes);
}

bool TNetworkLine::send(const QByteArray &bytes)
{
    if (m_socket->write(bytes) != bytes.size())
        return false;
    // A server that reads nothing would have the queue grow without end: it is let go.
    if (m_socket->bytesToWrite() > WriteQueueLimit) {
        fail(NetworkFailure::Other,
             QStringLiteral("the server read nothing of the last %1 KB sent, and was "
                            "disconnected")
                 .arg(WriteQueueLimit / 1024));
        return false;
    }
    return true;
}

QByteArray TNetworkLine::takeData()
{
    // What waited in the socket meanwhile comes next, from the event loop.
    if (m_readHeld) {
        m_readHeld = false;
        QMetaObject::invokeMethod(this, &TNetworkLine::readSocket, Qt::QueuedConnection);
    }
    return std::exchange(m_data, QByteArray());
}

void TNetworkLine::setBaudRate(std::int32_t baudRate)
{
    m_requestedBaud = std::uint32_t(baudRate);
    m_baudAnswered = false;
    if (m_connected && isRfc2217())
        send(rfc2217::setBaudRate(m_requestedBaud));
}

void TNetworkLine::connected()
{
    m_connectTimer.stop();
    m_connected = true;
    m_socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
    const QByteArray pending = std::exchange(m_pending, QByteArray());
    send(isRfc2217() ? rfc2217::opening(m_requestedBaud) + pending : pending);
    if (m_open)
        emit connectionMade();
}

void TNetworkLine::readSocket()
{
    if (!m_open)
        return;
    // Nobody took what came before: the rest waits in the socket, and the server with it.
    if (m_data.size() >= ReadLimit) {
        m_readHeld = true;
        return;
    }
    const QByteArray bytes = m_socket->read(ReadLimit - m_data.size());
    m_readHeld = m_socket->bytesAvailable() > 0; // read on once this is taken
    if (!isRfc2217()) {
        keep(bytes);
    } else {
        rfc2217::Decoder::Result result = m_decoder.feed(bytes);
        keep(result.data);
        if (!m_open)
            return;
        for (const rfc2217::Command &command : result.commands) {
            answer(command);
            if (!m_open)
                return;
        }
    }
    if (!m_open)
        return; // the server's words ended it
    if (!m_data.isEmpty()) {
        emit dataArrived();
    } else if (m_readHeld) { // telnet alone: nobody takes anything that would read on
        m_readHeld = false;
        QMetaObject::invokeMethod(this, &TNetworkLine::readSocket, Qt::QueuedConnection);
    }
}

void TNetworkLine::keep(const QByteArray &data)
{
    if (!m_judging) {
        m_data += data;
        return;
    }
    m_held += data;
    judgeHeld(false);
}

// False when the held bytes were the server's words: the line has failed with them.
bool TNetworkLine::judgeHeld(bool closed)
{
    if (m_held.isEmpty())
        return true;
    const FirstBytes first = judgeFirstBytes(m_held, closed, m_isFrame);
    switch (first.verdict) {
    case FirstBytes::Verdict::Undecided: m_heldTimer.start(); break;
    case FirstBytes::Verdict::Data: releaseHeld(); break;
    case FirstBytes::Verdict::Words:
        fail(NetworkFailure::ServerSpoke, QString::fromUtf8(first.words));
        return false;
    }
    return true;
}

void TNetworkLine::releaseHeld()
{
    m_heldTimer.stop();
    m_judging = false;
    m_data += std::exchange(m_held, QByteArray());
}

void TNetworkLine::answer(const rfc2217::Command &command)
{
    using namespace rfc2217;
    const std::uint8_t option = command.option;
    switch (command.command) {
    case Do:
        // Binary and COM-PORT control were offered at the start: their DO is the answer.
        if (option != OptionBinary && option != OptionComPort)
            negotiate(Wont, option, m_refusedDo);
        break;
    case Will:
        if (option != OptionBinary)
            negotiate(option == OptionSuppressGoAhead ? Do : Dont, option, m_answeredWill);
        break;
    case Wont: m_answeredWill.reset(option); break; // a change of mind, answered once again
    case Dont:
        if (option == OptionComPort)
            fail(NetworkFailure::BaudRefused,
                 QStringLiteral("the server will not take RFC 2217 COM-port control"));
        m_refusedDo.reset(option);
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

void TNetworkLine::negotiate(std::uint8_t command, std::uint8_t option, std::bitset<256> &answered)
{
    // Asked again for what was answered: no answer, or a server that repeats itself without
    // end would have us answer without end.
    if (answered.test(option))
        return;
    answered.set(option);
    send(rfc2217::negotiation(command, option));
}

void TNetworkLine::socketError()
{
    if (!m_open)
        return;
    // A connection that fails at once (no route) fails inside open(): told from the event
    // loop all the same, after the open has returned, as every other failure to connect.
    if (m_opening) {
        QMetaObject::invokeMethod(
            this,
            [this, generation = m_generation] {
                if (generation == m_generation) // not a line opened again meanwhile
                    socketError();
            },
            Qt::QueuedConnection);
        return;
    }
    if (!m_connected && !m_untried.isEmpty()) {
        m_socket->abort();
        m_socket->connectToHost(QHostAddress(m_untried.takeFirst()), m_name.port);
        return;
    }
    const QAbstractSocket::SocketError error = m_socket->error();
    const NetworkFailure failure = failureOf(error);
    // A server that turns a client away says why, then closes: its last line decides.
    if (failure == NetworkFailure::Closed) {
        if (m_socket->bytesAvailable() > 0)
            readSocket();
        if (!m_open || !judgeHeld(true))
            return;
    }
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
    if (wasConnected && failure != NetworkFailure::BaudRefused
        && failure != NetworkFailure::ServerSpoke)
        emit lost(failure, reason);
    else
        emit openFailed(failure, reason);
}

} // namespace thsensor
