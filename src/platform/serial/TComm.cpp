// SPDX-License-Identifier: MIT
#include "platform/serial/TComm.h"

#include "platform/core/LineTiming.h"
#include "platform/serial/NetworkLine.h"

#include <QMetaObject>
#include <QRegularExpression>
#include <QSerialPort>

#include <algorithm>

namespace thsensor {

namespace {

const QString &OpenFailed = TComm::OpenFailed;
const QString &NotACommHandle = TComm::NotACommHandle;
const QString BufferSetupFailed = QStringLiteral("Cannot setup comm buffer");

// How each open failure of Qt SerialPort is reported. Errors not listed here are not open
// failures of a device we could name; they fall back to OpenFailed.
struct OpenErrorText
{
    QSerialPort::SerialPortError error;
    const QString &text;
};
const OpenErrorText OpenErrorTexts[] = {
    {QSerialPort::DeviceNotFoundError, OpenFailed}, // absent
    {QSerialPort::PermissionError, OpenFailed}, // in use, or no access
    {QSerialPort::OpenError, OpenFailed}, // already open here
    {QSerialPort::ResourceError, OpenFailed}, // vanished while opening
    {QSerialPort::UnsupportedOperationError, NotACommHandle}, // opened, not a terminal (ENOTTY)
    {QSerialPort::UnknownError, OpenFailed}, // e.g. ENXIO: a terminal nobody can open now
};

QString openErrorText(QSerialPort::SerialPortError error)
{
    for (const OpenErrorText &entry : OpenErrorTexts) {
        if (entry.error == error)
            return entry.text;
    }
    return OpenFailed;
}

QSerialPort::DataBits toQt(TComm::TByteSize size)
{
    switch (size) {
    case TComm::TByteSize::_5: return QSerialPort::Data5;
    case TComm::TByteSize::_6: return QSerialPort::Data6;
    case TComm::TByteSize::_7: return QSerialPort::Data7;
    case TComm::TByteSize::_8: break;
    }
    return QSerialPort::Data8;
}

QSerialPort::Parity toQt(TComm::TParity parity)
{
    switch (parity) {
    case TComm::TParity::Odd: return QSerialPort::OddParity;
    case TComm::TParity::Even: return QSerialPort::EvenParity;
    case TComm::TParity::Mark: return QSerialPort::MarkParity;
    case TComm::TParity::Space: return QSerialPort::SpaceParity;
    case TComm::TParity::None: break;
    }
    return QSerialPort::NoParity;
}

QSerialPort::StopBits toQt(TComm::TStopBits bits)
{
    switch (bits) {
    case TComm::TStopBits::_1_5: return QSerialPort::OneAndHalfStop;
    case TComm::TStopBits::_2: return QSerialPort::TwoStop;
    case TComm::TStopBits::_1: break;
    }
    return QSerialPort::OneStop;
}

} // namespace

TComm::TComm(QObject *parent)
    : QObject(parent)
    , m_port(new QSerialPort(this))
    , m_net(new TNetworkLine(this))
{
    PortLink::removeLeftovers();
    m_silence.setSingleShot(true);
    m_silence.setTimerType(Qt::PreciseTimer);
    connect(&m_silence, &QTimer::timeout, this, &TComm::closeBurst);
    connect(m_port, &QSerialPort::readyRead, this, &TComm::readAvailable);
    connect(m_port, &QSerialPort::errorOccurred, this,
            [this](QSerialPort::SerialPortError error) { handleError(error); });
    connect(m_net, &TNetworkLine::dataArrived, this, &TComm::readAvailable);
    connect(m_net, &TNetworkLine::connectionMade, this, &TComm::OnConnected);
    connect(m_net, &TNetworkLine::lost, this, [this](NetworkFailure, const QString &reason) {
        ClosePort(); // the line is closed already: only the bursts are dropped here
        emit OnClosed();
        emit OnPortLost(CommName, reason);
    });
    connect(m_net, &TNetworkLine::openFailed, this,
            [this](NetworkFailure failure, const QString &reason) {
                ClosePort();
                emit OnClosed();
                emit OnOpenFailed(CommName, int(failure), reason);
            });
}

TComm::~TComm()
{
    ClosePort();
}

// Qt SerialPort locks a device with a QLockFile named after the path it is given, and reads a
// file it finds in that name's place whole, however large, or waits on a pipe for ever: anyone
// may plant one in the lock folder. So the device's lock is taken here, read a few bytes at
// most, and Qt is handed a link whose name nobody can foresee or see (PortLink).
// The path to hand Qt, or an empty one after throwing.
QString TComm::takeLock(const QString &device, const QString &lockFile)
{
#ifdef Q_OS_UNIX
    const QString denied = QStringLiteral("Permission error while locking the device");
    switch (m_lock.take(device)) {
    case PortLock::Outcome::Taken: break;
    case PortLock::Outcome::NotALockFile:
    case PortLock::Outcome::Held:
    case PortLock::Outcome::NoLockFolder:
    case PortLock::Outcome::Failed:
        throw ECommsError(OpenFailed,
                          whyOpenFailed(device, QSerialPort::PermissionError, denied, lockFile),
                          QSerialPort::PermissionError, denied);
    }
    const QString link = m_link.make(device, m_lock.path());
    if (link.isEmpty()) {
        PortRefusal refusal;
        refusal.why = PortRefusal::Why::NoPrivateFolder;
        refusal.device = device;
        refusal.file = m_link.failedFolder();
        refusal.systemError = m_link.failure();
        releaseLock();
        throw ECommsError(OpenFailed, refusal);
    }
    return link;
#else
    Q_UNUSED(lockFile);
    return device;
#endif
}

void TComm::releaseLock()
{
    m_lock.release();
    m_link.remove();
}

QString TComm::deviceName(const QString &commName)
{
    if (isNetworkPortName(commName))
        return commName;
#ifdef Q_OS_WIN
    return commName; // Windows opens "COM3" itself, and "\\.\COM10" as typed
#else
    static const QRegularExpression comN(QStringLiteral("^COM([1-9][0-9]{0,2})$"),
                                         QRegularExpression::CaseInsensitiveOption);
    const QRegularExpressionMatch match = comN.match(commName);
    if (match.hasMatch()) {
        const int n = match.captured(1).toInt();
        if (n <= 256)
            return QStringLiteral("/dev/ttyS%1").arg(n - 1);
    }
    if (commName.startsWith(u'/'))
        return commName;
    return QStringLiteral("/dev/") + commName;
#endif
}

void TComm::SetBaudRate(std::int32_t baudRate)
{
    m_baudRate = baudRate;
    if (IsOpen())
        applyBaudRate();
}

void TComm::applyBaudRate()
{
    if (m_net->isOpen()) {
        m_net->setBaudRate(m_baudRate);
        return;
    }
    if (!m_port->setBaudRate(m_baudRate)) {
        const QString reason = m_port->errorString();
        ClosePort();
        throw ECommsError(
            QStringLiteral("Cannot set %1 to %2 baud: %3")
                .arg(quotedInMessage(deviceName(CommName)), QString::number(m_baudRate), reason));
    }
}

bool TComm::IsOpen() const
{
    return m_port->isOpen() || m_net->isOpen();
}

bool TComm::IsConnecting() const
{
    return m_net->isConnecting();
}

double TComm::bitsPerCharacter() const
{
    const double stop = StopBits == TStopBits::_1 ? 1 : StopBits == TStopBits::_1_5 ? 1.5 : 2;
    return thsensor::bitsPerCharacter(5 + int(ByteSize), Parity != TParity::None, stop);
}

std::chrono::nanoseconds TComm::wireTime(qsizetype bytes) const
{
    return thsensor::wireTime(bytes, m_baudRate, bitsPerCharacter());
}

std::chrono::nanoseconds TComm::frameGap() const
{
    return thsensor::frameGap(wireTime(1));
}

void TComm::setLineFraming(std::unique_ptr<LineFraming> framing)
{
    m_framing = std::move(framing);
}

void TComm::dropInput()
{
    if (m_framing)
        m_framing->reset();
    m_silence.stop();
    m_burst = Burst();
    m_ready.clear();
}

void TComm::OpenPort()
{
    if (IsOpen())
        return;
    if (isNetworkPortName(CommName)) {
        const NetworkPortName name = parseNetworkPortName(CommName);
        if (!name.valid())
            throw ECommsError(OpenFailed, CommName, int(NetworkFailure::BadName), name.why);
        dropInput();
        m_net->setFrameCheck(FrameCheck);
        m_net->open(name, ConnectTimeout, m_baudRate);
        if (m_net->isOpen())
            emit OnOpened();
        return;
    }
    const QString device = deviceName(CommName);

    // Never hand Qt a name it would cut short, a lock file it would hang on, or what is no
    // serial line: a typed path must not create or change anything.
    const QString lockFile = portLockFile(device);
    const PortRefusal refusal = checkBeforeOpen(device, lockFile);
    if (refusal.refused())
        throw ECommsError(refusal.notASerialDevice() ? NotACommHandle : OpenFailed, refusal);

    m_port->setPortName(takeLock(device, lockFile));
    m_port->setDataBits(toQt(ByteSize));
    m_port->setParity(toQt(Parity));
    m_port->setStopBits(toQt(StopBits));
    if (Outx_CtsFlow || RtsControl == TRtsControl::RtsHandshake)
        m_port->setFlowControl(QSerialPort::HardwareControl);
    else if (Outx_XonXoffFlow || Inx_XonXoffFlow)
        m_port->setFlowControl(QSerialPort::SoftwareControl);
    else
        m_port->setFlowControl(QSerialPort::NoFlowControl);

    m_settingUp = true;
    if (!m_port->open(QIODevice::ReadWrite)) {
        m_settingUp = false;
        const QSerialPort::SerialPortError error = m_port->error();
        const QString reason = m_port->errorString();
        m_port->clearError();
        releaseLock();
        throw ECommsError(openErrorText(error), whyOpenFailed(device, error, reason, lockFile),
                          error, reason);
    }
    // A pseudo-terminal has no modem lines; failing to drive them is no reason to fail.
    m_port->setDataTerminalReady(DtrControl == TDtrControl::DtrEnable);
    if (RtsControl != TRtsControl::RtsHandshake)
        m_port->setRequestToSend(RtsControl == TRtsControl::RtsEnable);
    m_port->clearError();
    m_settingUp = false;

    applyBaudRate();
    // Qt does not flush at open: drop what was waiting in either direction, and start
    // without anything left of a burst from before.
    dropInput();
    if (!m_port->clear(QSerialPort::AllDirections)) {
        m_port->close();
        releaseLock();
        throw ECommsError(BufferSetupFailed);
    }
    m_port->clearError();
    emit OnOpened();
}

void TComm::ClosePort()
{
    dropInput();
    if (m_net->isOpen()) {
        m_net->close();
        emit OnClosed();
        return;
    }
    if (!m_port->isOpen() || m_closing)
        return;
    // Flushing a dead port reports yet another error; it must not close the port again.
    m_closing = true;
    m_port->clear(QSerialPort::AllDirections);
    m_port->close();
    m_port->clearError();
    releaseLock();
    m_closing = false;
    emit OnClosed();
}

bool TComm::WritePort(const void *buffer, int count)
{
    if (!IsOpen() || count <= 0)
        return false;
    if (m_net->isOpen()) {
        if (m_framing) {
            const QByteArray framed
                = m_framing->toLine(QByteArrayView(static_cast<const char *>(buffer), count));
            return !framed.isEmpty() && m_net->write(framed.constData(), int(framed.size()));
        }
        return m_net->write(static_cast<const char *>(buffer), count);
    }
    // QSerialPort copies into its write buffer and would send from the event loop, after
    // whatever else is queued there (a repaint): hand the driver what it takes now.
    if (m_port->write(static_cast<const char *>(buffer), count) != count)
        return false;
    m_port->flush();
    return true;
}

void TComm::readAvailable()
{
    QByteArray data = m_net->isOpen() ? m_net->takeData() : m_port->readAll();
    if (m_framing && m_net->isOpen())
        data = m_framing->fromLine(data);
    if (data.isEmpty())
        return;
    const qint64 arrivedNs = nowNs();
    // The piece joins its burst before anyone hears of it: a listener that closes or reopens
    // the port then drops it with the rest, instead of finding it in the next port's burst.
    qsizetype taken = 0;
    while (taken < data.size()) {
        const qsizetype room = MaxBurstLength - m_burst.bytes.size();
        const qsizetype n = std::min(room, data.size() - taken);
        m_burst.bytes.append(data.constData() + taken, n);
        m_burst.lastByteNs = arrivedNs;
        taken += n;
        if (m_burst.bytes.size() == MaxBurstLength) {
            m_ready.push_back(std::move(m_burst));
            m_burst = Burst();
        }
    }
    if (!m_burst.bytes.isEmpty())
        m_silence.start(ReadIntervalTimeout);
    else
        m_silence.stop();
    if (!m_ready.empty() && !m_deliveryQueued) {
        // Delivered from the event loop, never from inside whatever is reading.
        m_deliveryQueued = true;
        QMetaObject::invokeMethod(this, &TComm::deliverBursts, Qt::QueuedConnection);
    }
    emit OnBytesArrived(data, arrivedNs);
}

void TComm::closeBurst()
{
    if (m_burst.bytes.isEmpty())
        return;
    m_ready.push_back(std::move(m_burst));
    m_burst = Burst();
    deliverBursts();
}

void TComm::deliverBursts()
{
    m_deliveryQueued = false;
    while (!m_ready.empty()) {
        // QByteArray keeps a zero byte after its data, which the event promises.
        const Burst burst = std::move(m_ready.front());
        m_ready.pop_front();
        m_deliveredEndNs = burst.lastByteNs;
        emit OnReceiveData(this, reinterpret_cast<const std::uint8_t *>(burst.bytes.constData()),
                           static_cast<std::uint16_t>(burst.bytes.size()));
    }
}

void TComm::handleError(int error)
{
    if (error == QSerialPort::NoError || error == QSerialPort::TimeoutError || m_settingUp
        || m_closing || !m_port->isOpen())
        return;
    // Qt keeps reporting a hung-up port, hundreds of thousands of times a second, while it
    // stays open: the first real error closes it.
    // Qt's error text for a hung-up line is a stale errno; name the failure ourselves.
    QString reason;
    switch (error) {
    case QSerialPort::ResourceError: reason = QStringLiteral("the device is gone"); break;
    case QSerialPort::ReadError: reason = QStringLiteral("reading from it failed"); break;
    case QSerialPort::WriteError: reason = QStringLiteral("writing to it failed"); break;
    default: reason = m_port->errorString(); break;
    }
    const QString device = deviceName(CommName);
    ClosePort();
    QMetaObject::invokeMethod(
        this, [this, device, reason] { emit OnPortLost(device, reason); }, Qt::QueuedConnection);
}

} // namespace thsensor
