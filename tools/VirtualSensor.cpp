// SPDX-License-Identifier: MIT
#include "VirtualSensor.h"

#include "protocol/Crc.h"
#include "protocol/Frames.h"
#include "protocol/FunctionCodes.h"
#include "protocol/Sensor.h"
#include "protocol/Words.h"
#include "platform/core/LineTiming.h"

#include <QRandomGenerator>
#include <QSocketNotifier>

#include <cerrno>
#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>

#include <fcntl.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

namespace thsensor {

namespace {

// Plays a Modbus RTU sensor, and any neighbours on its bus, on the master side of a
// pseudo-terminal. readLine gathers bytes in m_frame until m_frameGap sees silence; endFrame then
// offers the frame to the neighbours and, if the line's rate fits, to handleFrame. replyTo decides
// on the reply, answer and queueReply add the configured faults, and queueSend appends the parts
// to m_outgoing, which sendDue writes out at the line's pace. gatewayReply takes requests past the
// line but shares replyTo, the neighbours and m_options, so an address change made on either way
// holds for both.
constexpr std::uint8_t IllegalFunction = 0x01;
constexpr std::uint8_t IllegalDataAddress = 0x02;
constexpr std::uint8_t IllegalDataValue = 0x03;

// The B constants are codes whose values POSIX leaves open, so rates go through this table rather
// than a cast.
const struct
{
    speed_t speed;
    int baud;
} Speeds[] = {{B300, 300},   {B600, 600},     {B1200, 1200},   {B2400, 2400},   {B4800, 4800},
              {B9600, 9600}, {B19200, 19200}, {B38400, 38400}, {B57600, 57600}, {B115200, 115200}};

// Gives 0 for a speed outside the table; endFrame then finds the line at another rate than the
// sensor's.
int baudOfSpeed(speed_t speed)
{
    for (const auto &s : Speeds) {
        if (s.speed == speed)
            return s.baud;
    }
    return 0;
}

speed_t speedOfBaud(int baud)
{
    for (const auto &s : Speeds) {
        if (s.baud == baud)
            return s.speed;
    }
    return B9600;
}

} // namespace

VirtualSensor::VirtualSensor(Options options, QObject *parent)
    : QObject(parent)
    , m_options(std::move(options))
{
    m_clock.start();
    // Taken right after the start, so that this origin plus an elapsed time gives the monotonic
    // time that log prints.
    m_clockOriginNs = nowNs();
    char name[256] = {};
    if (::openpty(&m_master, &m_slaveKeeper, name, nullptr, nullptr) != 0) {
        m_error = QString::fromLocal8Bit(std::strerror(errno));
        // Marks the object as invalid and leaves the destructor nothing to close. No notifier or
        // timer has been set up at this point.
        m_master = m_slaveKeeper = -1;
        return;
    }
    // In the terminal's default mode the line would echo input and translate bytes such as 0x0D,
    // which are plain data in a binary frame. The settings go in through the slave side, which
    // stays open so that they last.
    termios raw {};
    ::tcgetattr(m_slaveKeeper, &raw);
    ::cfmakeraw(&raw);
    const speed_t speed = speedOfBaud(m_options.baudRate);
    ::cfsetispeed(&raw, speed);
    ::cfsetospeed(&raw, speed);
    ::tcsetattr(m_slaveKeeper, TCSANOW, &raw);
    ::fcntl(m_master, F_SETFL, ::fcntl(m_master, F_GETFL) | O_NONBLOCK);
    m_devicePath = QString::fromLocal8Bit(name);

    if (m_options.tap && !openTap())
        return;

    m_reader = new QSocketNotifier(m_master, QSocketNotifier::Read, this);
    connect(m_reader, &QSocketNotifier::activated, this, &VirtualSensor::readLine);

    // Each batch of reads starts this timer again, so it fires only once the line has been quiet
    // for the whole gap.
    m_frameGap.setSingleShot(true);
    m_frameGap.setTimerType(Qt::PreciseTimer);
    connect(&m_frameGap, &QTimer::timeout, this, &VirtualSensor::endFrame);

    // The tick need not match the character time: sendDue works out from the clock how many bytes
    // are due, so at 115200 baud one tick sends about eleven.
    m_sender.setTimerType(Qt::PreciseTimer);
    m_sender.setInterval(1);
    connect(&m_sender, &QTimer::timeout, this, &VirtualSensor::sendDue);

    if (m_options.flood) {
        m_flood.setTimerType(Qt::PreciseTimer);
        m_flood.setInterval(10);
        connect(&m_flood, &QTimer::timeout, this, [this] {
            // Ten milliseconds of line time at a time.
            const int count = std::max(1, m_options.baudRate / 10 / 100);
            // At 9600 baud the count is 9600 / 10 / 100 = 9 bytes, about 9.4 ms on the line, so a
            // batch has just about gone when the next one comes.
            QByteArray noise(count, Qt::Uninitialized);
            for (char &c : noise)
                c = char(QRandomGenerator::global()->bounded(256));
            queueSend(noise, std::chrono::milliseconds(0), false);
        });
        m_flood.start();
    }
}

VirtualSensor::~VirtualSensor()
{
    for (const int fd : {m_master, m_slaveKeeper, m_tapMaster, m_tapKeeper}) {
        if (fd >= 0)
            ::close(fd);
    }
}

// Called from the constructor before the line's notifier exists. A failure here gives up the line
// as well, so isValid() turns false for the whole sensor.
bool VirtualSensor::openTap()
{
    char name[256] = {};
    if (::openpty(&m_tapMaster, &m_tapKeeper, name, nullptr, nullptr) != 0) {
        // Read before the descriptors are closed, since close may change errno.
        m_error = QString::fromLocal8Bit(std::strerror(errno));
        ::close(m_master);
        ::close(m_slaveKeeper);
        m_master = m_slaveKeeper = m_tapMaster = m_tapKeeper = -1;
        return false;
    }
    termios raw {};
    ::tcgetattr(m_tapKeeper, &raw);
    ::cfmakeraw(&raw);
    const speed_t speed = speedOfBaud(m_options.baudRate);
    ::cfsetispeed(&raw, speed);
    ::cfsetospeed(&raw, speed);
    ::tcsetattr(m_tapKeeper, TCSANOW, &raw);
    ::fcntl(m_tapMaster, F_SETFL, ::fcntl(m_tapMaster, F_GETFL) | O_NONBLOCK);
    m_tapPath = QString::fromLocal8Bit(name);
    m_tapReader = new QSocketNotifier(m_tapMaster, QSocketNotifier::Read, this);
    connect(m_tapReader, &QSocketNotifier::activated, this, &VirtualSensor::readTap);
    return true;
}

void VirtualSensor::toTap(const char *bytes, qsizetype count, int lineBaud)
{
    if (m_tapMaster < 0 || count <= 0)
        return;
    // Asked anew on each call, because the listener may change its rate at any time. A failure or
    // an unlisted speed counts as 0, which matches no real rate.
    termios t {};
    const int tapBaud = ::tcgetattr(m_tapMaster, &t) == 0 ? baudOfSpeed(::cfgetispeed(&t)) : 0;
    QByteArray heard(bytes, count);
    if (m_options.checkBaud && tapBaud != lineBaud) {
        // A receiver at the wrong rate samples the wrong bits: bytes, but none of the frame's.
        for (char &c : heard)
            c = char(QRandomGenerator::global()->bounded(256));
    }
    // Nobody reading the tap: what does not fit is lost, as a listener that is not there
    // hears nothing.
    [[maybe_unused]] const ssize_t n = ::write(m_tapMaster, heard.constData(), size_t(count));
}

void VirtualSensor::readTap()
{
    char chunk[256];
    const ssize_t n = ::read(m_tapMaster, chunk, sizeof chunk);
    if (n > 0) {
        m_tapWritten += n;
        const QByteArray bytes(chunk, n);
        log(QStringLiteral("written to the tap:"), bytes, m_clock.nsecsElapsed());
        emit tapWritten(bytes);
        return;
    }
    if (n < 0 && errno == EIO) {
        // Nobody has the tap open.
        m_tapReader->setEnabled(false);
        // A descriptor that has hung up stays ready, and its notifier would fire on every turn of
        // the event loop; hence the pause.
        QTimer::singleShot(50, this, [this] { m_tapReader->setEnabled(true); });
    }
}

int VirtualSensor::temperatureTenths() const
{
    // m_readings counts the readings answered so far. With a fixed 200 and a step of 1, the first
    // three replies carry 200, 201 and 202.
    const int step = m_options.temperatureStep * m_readings;
    if (m_options.temperature)
        return *m_options.temperature + step;
    const double t = m_clock.elapsed() / 1000.0;
    // A sine of 0.4 degrees with a period of 120 s: 253 at the start, 257 after 30 s, 249 after 90
    // s, before the step is added.
    return 253 + int(std::lround(4.0 * std::sin(t * 2 * M_PI / 120.0))) + step;
}

std::array<std::int32_t, RegisterCount> VirtualSensor::registerValues() const
{
    // In the register table's order, one value a row: a row without one here fails to build.
    const std::array values {std::int32_t(temperatureTenths()), std::int32_t(humidityTenths())};
    static_assert(std::tuple_size_v<decltype(values)> == RegisterCount,
                  "the virtual sensor answers every register the program reads");
    return values;
}

int VirtualSensor::humidityTenths() const
{
    if (m_options.humidity)
        return *m_options.humidity;
    const double t = m_clock.elapsed() / 1000.0;
    // Swings by 1.5 percent over 300 s, so it reaches 640 after 75 s. The temperature step has no
    // part in it.
    return 625 + int(std::lround(15.0 * std::sin(t * 2 * M_PI / 300.0)));
}

// On Linux the master reports the settings of the slave side, so this is the rate the program has
// set on its port. It is 0 when that cannot be read or is not in the table.
int VirtualSensor::lineBaudRate() const
{
    termios t {};
    if (::tcgetattr(m_master, &t) != 0)
        return 0;
    return baudOfSpeed(::cfgetospeed(&t));
}

// A rate of 0, the default argument, stands for the sensor's own rate. At 9600 baud the result is
// about 1041 microseconds.
std::chrono::microseconds VirtualSensor::characterTime(int baudRate) const
{
    return std::chrono::duration_cast<std::chrono::microseconds>(
        wireTime(1, baudRate > 0 ? baudRate : m_options.baudRate));
}

// atNs counts from the start of m_clock. An atNs of 1,234,567,890 prints as 1.235, or with
// monotonic stamps is added to the origin first. Of 300 bytes, 256 are shown, followed by "44
// more".
void VirtualSensor::log(const QString &what, const QByteArray &bytes, qint64 atNs)
{
    if (!m_options.verbose)
        return;
    // Seconds since start to the millisecond, or on the monotonic clock to the microsecond
    // for tools that line the log up with their own time stamps.
    const QString stamp = m_options.monotonicStamps
        ? QString::number((m_clockOriginNs + atNs) / 1e9, 'f', 6)
        : QString::number(atNs / 1e9, 'f', 3);
    // A log line shows a frame's worth of bytes at most.
    QString shown = hexBytes(QByteArrayView(bytes).first(std::min(bytes.size(), MaxFrameLength)));
    if (bytes.size() > MaxFrameLength)
        shown += QStringLiteral(" … (%1 more)").arg(bytes.size() - MaxFrameLength);
    emit message(QStringLiteral("%1 %2 %3").arg(stamp, what, shown));
}

void VirtualSensor::readLine()
{
    char chunk[4096];
    // A few reads a turn of the event loop: a flood without gaps must not keep it here.
    for (int reads = 0; reads < 16; ++reads) {
        const ssize_t n = ::read(m_master, chunk, sizeof chunk);
        if (n > 0) {
            // The tap gets the bytes as they came, before the frame is cut to its longest length.
            toTap(chunk, n, lineBaudRate());
            // With 250 bytes held and 10 read, 6 are kept and 4 only counted. m_frame never grows
            // past MaxFrameLength, so the room left is never negative.
            const qsizetype kept = std::min(qsizetype(n), MaxFrameLength - m_frame.size());
            m_frame.append(chunk, kept);
            m_frameCut += n - kept;
            m_frameLastByteNs = m_clock.nsecsElapsed();
            continue;
        }
        if (n < 0 && errno == EIO) {
            // No program has the port open; wait until one does instead of spinning.
            m_reader->setEnabled(false);
            QTimer::singleShot(50, this, [this] { m_reader->setEnabled(true); });
        }
        break;
    }
    // A frame ends after a frame gap of silence; no less than 4 ms, for timer slack.
    const auto gap = std::max<std::chrono::nanoseconds>(std::chrono::microseconds(4000),
                                                        frameGap(characterTime()));
    // May also run when nothing was read; endFrame drops the empty frame.
    m_frameGap.start(std::chrono::duration_cast<std::chrono::milliseconds>(gap));
}

void VirtualSensor::endFrame()
{
    // Emptied before the signals go out, so the bytes that follow start a new frame.
    const QByteArray frame = std::exchange(m_frame, QByteArray());
    if (frame.isEmpty())
        return;
    if (const qint64 cut = std::exchange(m_frameCut, 0)) {
        m_bytesCut += cut;
        ++m_framesCut;
        log(QStringLiteral("cut %1 bytes beyond %2 from:").arg(cut).arg(MaxFrameLength), frame,
            m_frameLastByteNs);
    }
    // Emitted ahead of the rate check, so listeners also hear of frames the sensor goes on to
    // ignore.
    emit frameReceived(frame, m_frameLastByteNs);
    // Neighbours have rates of their own and must see the frame before the sensor's rate check can
    // return.
    if (!m_options.neighbours.empty())
        answerForNeighbours(frame, m_options.checkBaud ? lineBaudRate() : 0);
    if (m_options.checkBaud) {
        const int lineBaud = lineBaudRate();
        if (lineBaud != m_options.baudRate) {
            log(QStringLiteral("ignored (line at %1 baud, sensor at %2):")
                    .arg(lineBaud)
                    .arg(m_options.baudRate),
                frame, m_frameLastByteNs);
            return;
        }
    }
    log(QStringLiteral("rx"), frame, m_frameLastByteNs);
    handleFrame(frame);
}

QByteArray VirtualSensor::neighbourReply(const Neighbour &n) const
{
    return n.exceptionReply
        ? buildExceptionReply(std::uint8_t(n.address), ReadHoldingRegisters, IllegalDataAddress)
        : buildReadingReply(std::uint8_t(n.address), registerValues());
}

// Drops the two CRC bytes, raises the address by one and computes a new CRC, so the reply of
// sensor 1 arrives as a valid frame from address 2.
QByteArray VirtualSensor::asTheNextAddress(const QByteArray &reply) const
{
    return withCrc(reply.chopped(2).replace(0, 1, QByteArray(1, char(m_options.address + 1))));
}

void VirtualSensor::answerForNeighbours(const QByteArray &frame, int lineBaud)
{
    // A read request for one of them, heard at its rate (any rate when lineBaud is 0).
    if (frame.size() != 8 || std::uint8_t(frame[1]) != ReadHoldingRegisters || !hasValidCrc(frame))
        return;
    // The loop does not stop at a match: two neighbours set to one address both answer, one reply
    // after the other.
    for (const Neighbour &n : m_options.neighbours) {
        if (std::uint8_t(frame[0]) != n.address || (lineBaud != 0 && lineBaud != n.baudRate))
            continue;
        QByteArray reply = neighbourReply(n);
        // Flipping bits with a nonzero mask always changes the byte, so the CRC is sure to be
        // wrong while the length stays right.
        if (n.badCrc)
            reply[reply.size() - 1] = char(reply[reply.size() - 1] ^ 0x5A);
        log(QStringLiteral("rx for %1").arg(n.address), frame, m_frameLastByteNs);
        queueReply(reply, m_options.turnaround, n.baudRate);
    }
}

// Works out the reply without sending it or changing the address or rate; the callers apply a
// configuration through takeConfiguration. The one thing it changes is the count of readings. A
// reply also tells the callers that the frame has at least 4 bytes, so they may read its function
// code.
std::optional<QByteArray> VirtualSensor::replyTo(const QByteArray &frame)
{
    // As on a real bus: frames for others and damaged frames get no answer.
    if (frame.size() < 4 || std::uint8_t(frame[0]) != m_options.address || !hasValidCrc(frame))
        return std::nullopt;
    const auto *f = reinterpret_cast<const std::uint8_t *>(frame.constData());
    const std::uint8_t address = f[0];
    const std::uint8_t function = f[1];

    if (function == ReadHoldingRegisters && frame.size() == 8) {
        // Register numbers travel high byte first: 0x00 0x02 as the count is 2.
        const int start = f[2] * 256 + f[3];
        const int count = f[4] * 256 + f[5];
        if (m_options.exceptionReply || start != FirstRegister || count != RegisterCount)
            return buildExceptionReply(address, function, IllegalDataAddress);
        const auto values = registerValues();
        // Counted after the values are taken, so the first reading carries no step.
        ++m_readings;
        return buildReadingReply(address, values);
    }
    if (function == SetAddressAndBaud && frame.size() == 11
        && QByteArrayView(frame).sliced(2, ConfigurationLayout.size())
            == QByteArrayView(ConfigurationLayout.data(), ConfigurationLayout.size())) {
        // The layout bytes start at offset 2, the new address is byte 7, the rate code byte 8 and
        // the CRC the last two. Address 0 is the broadcast address and 247 the highest a slave may
        // have, so others are refused.
        const std::uint8_t newAddress = f[7];
        const std::uint8_t code = f[8];
        if (m_options.exceptionReply || !baudOfCode(code) || newAddress == 0 || newAddress > 247)
            return buildExceptionReply(address, function, IllegalDataValue);
        return frame; // the sensor confirms with an echo, then moves
    }
    return buildExceptionReply(address, function, IllegalFunction);
}

void VirtualSensor::handleFrame(const QByteArray &frame)
{
    // Queued before the reply is worked out, so it goes out first, and frames that get no reply
    // are repeated too.
    if (m_options.echo)
        queueSend(frame, std::chrono::milliseconds(0));

    std::optional<QByteArray> reply = replyTo(frame);
    if (!reply || m_options.noReply)
        return;
    const auto *f = reinterpret_cast<const std::uint8_t *>(frame.constData());
    const bool configuration = f[1] == SetAddressAndBaud;
    // An accepted frame comes back as its 11-byte echo, while an exception reply is shorter. With
    // the bad CRC fault the confirmation is spoiled and the old settings stay.
    const bool takesChange = configuration && reply->size() == 11 && !m_options.badCrc;
    if (!(takesChange && m_options.silentConfiguration))
        answer(*reply,
               configuration ? m_options.configurationLateBy : std::chrono::milliseconds(0));

    // Comes after the answer is queued: the confirmation has then been given the old address and
    // rate, and keeps them even if its bytes leave later.
    if (takesChange)
        takeConfiguration(frame);
}

std::optional<QByteArray> VirtualSensor::gatewayReply(const QByteArray &frame,
                                                      std::chrono::milliseconds &delay)
{
    delay = m_options.turnaround;
    log(QStringLiteral("rx-tcp"), frame, m_clock.nsecsElapsed());
    // Neighbours come before the sensor here, and the first match answers. One at another rate
    // than the sensor's stays silent, as the gateway's bus runs at the sensor's rate.
    if (frame.size() == 8 && std::uint8_t(frame[1]) == ReadHoldingRegisters && hasValidCrc(frame)) {
        for (const Neighbour &n : m_options.neighbours) {
            if (std::uint8_t(frame[0]) != n.address || n.baudRate != m_options.baudRate)
                continue;
            return neighbourReply(n);
        }
    }
    std::optional<QByteArray> reply = replyTo(frame);
    if (!reply || m_options.noReply)
        return std::nullopt;
    const bool configuration = std::uint8_t(frame[1]) == SetAddressAndBaud;
    // Unlike handleFrame, this does not look at badCrc, a fault of the line that the gateway's
    // answers do not have.
    const bool takesChange = configuration && reply->size() == 11;
    // With a turnaround of 5 ms, lateBy of 20 and configurationLateBy of 200, a confirmation takes
    // 225 ms and a reading 25.
    delay += m_options.lateBy + (configuration ? m_options.configurationLateBy : delay.zero());
    // Done before the configuration is taken, as the address it adds one to must still be the old
    // one.
    if (m_options.wrongAddress)
        reply = asTheNextAddress(*reply);
    if (takesChange) {
        takeConfiguration(frame);
        // The change has been made, but the caller sees no answer, just as when nobody is there.
        if (m_options.silentConfiguration)
            return std::nullopt;
    }
    return reply;
}

// Expects a frame that replyTo has accepted, as it reads bytes 7 and 8 without checking the
// length.
void VirtualSensor::takeConfiguration(const QByteArray &frame)
{
    const auto *f = reinterpret_cast<const std::uint8_t *>(frame.constData());
    if (m_options.ignoreConfiguration) {
        emit message(QStringLiteral("configuration confirmed, but ignored: still address %1, "
                                    "%2 baud")
                         .arg(m_options.address)
                         .arg(m_options.baudRate));
        return;
    }
    if (const std::optional<std::int32_t> baud = baudOfCode(f[8])) {
        const QString how
            = m_options.silentConfiguration ? QStringLiteral(", silently") : QString();
        emit message(QStringLiteral("address %1 -> %2, baud %3 -> %4%5")
                         .arg(m_options.address)
                         .arg(f[7])
                         .arg(m_options.baudRate)
                         .arg(*baud)
                         .arg(how));
        // Set after the message, which still needs the old values. The terminal's own speed is
        // left alone: with checkBaud on, the program must switch its port to the new rate to be
        // heard.
        m_options.address = f[7];
        m_options.baudRate = *baud;
    }
}

void VirtualSensor::answer(QByteArray reply, std::chrono::milliseconds later)
{
    // Has to come before the CRC is spoiled, since it computes a valid one.
    if (m_options.wrongAddress)
        reply = asTheNextAddress(reply);
    if (m_options.badCrc && reply.size() > 2)
        reply[reply.size() - 1] = char(reply[reply.size() - 1] ^ 0x5A);

    queueReply(reply, m_options.turnaround + m_options.lateBy + later);
    if (m_options.noiseAfter > 0) {
        QByteArray noise(m_options.noiseAfter, Qt::Uninitialized);
        for (char &c : noise)
            c = char(QRandomGenerator::global()->bounded(256));
        // With no delay of its own the noise follows the last byte of the reply directly, and it
        // is not reported as a reply.
        queueSend(noise, std::chrono::milliseconds(0), false);
    }
}

void VirtualSensor::queueReply(const QByteArray &reply, std::chrono::milliseconds delay,
                               int baudRate)
{
    if (m_options.pieces > 1 && reply.size() > 1) {
        // Capped at the reply's size, so that no piece is empty.
        const int pieces = int(std::min<qsizetype>(m_options.pieces, reply.size()));
        // As even as they come: the first pieces a byte longer than the last.
        qsizetype from = 0;
        for (int i = 0; i < pieces; ++i) {
            // Rounds up the share of what is left: 9 bytes in 4 pieces go out as 3, 2, 2 and 2.
            const qsizetype length = (reply.size() - from) / (pieces - i)
                + ((reply.size() - from) % (pieces - i) != 0 ? 1 : 0);
            queueSend(reply.mid(from, length), i == 0 ? delay : m_options.pieceGap, true, baudRate,
                      i == pieces - 1);
            from += length;
        }
        return;
    }
    // Applies only when the reply is not already cut into pieces. It must be longer than 4 bytes,
    // or the second part would be empty.
    if (m_options.splitGap.count() > 0 && reply.size() > 4) {
        queueSend(reply.left(4), delay, true, baudRate, false);
        queueSend(reply.mid(4), m_options.splitGap, true, baudRate);
        return;
    }
    queueSend(reply, delay, true, baudRate);
}

void VirtualSensor::queueSend(const QByteArray &bytes, std::chrono::milliseconds delay,
                              bool isReply, int baudRate, bool endsReply)
{
    // Each part waits for the one before it to finish, then for its own delay.
    qint64 start = m_clock.nsecsElapsed();
    if (!m_outgoing.empty()) {
        const Pending &last = m_outgoing.back();
        // The end of the last part is planned from its start and length: 9 bytes at 9600 baud take
        // about 9.4 ms. If that time has passed already, the new part counts from now.
        start = std::max(start, last.startNs + qint64(last.bytes.size()) * last.perByteNs);
    }
    const qint64 perByteNs = m_options.pacing ? characterTime(baudRate).count() * 1000 : 0;
    m_outgoing.push_back(Pending {bytes, start + qint64(delay.count()) * 1'000'000, perByteNs,
                                  isReply, endsReply,
                                  baudRate > 0 ? baudRate : m_options.baudRate});
    if (!m_sender.isActive())
        m_sender.start();
    // A part without a delay starts at once instead of waiting for the first tick.
    sendDue();
}

// Writes whatever is due by now and returns at the first part that has to wait, so parts leave
// strictly in order. The early returns leave the timer running; only an empty queue stops it, and
// queueSend starts it again.
void VirtualSensor::sendDue()
{
    const qint64 now = m_clock.nsecsElapsed();
    while (!m_outgoing.empty()) {
        Pending &p = m_outgoing.front();
        if (now < p.startNs)
            return;
        qsizetype due = p.bytes.size();
        if (p.perByteNs > 0) {
            // The added one is the first byte, due at the start time itself. At 1.041 ms a byte,
            // 2.5 ms after the start 2 + 1 = 3 bytes are due.
            due = std::min<qsizetype>(p.bytes.size(),
                                      qsizetype((now - p.startNs) / p.perByteNs) + 1);
        }
        while (p.sent < due) {
            const ssize_t n = ::write(m_master, p.bytes.constData() + p.sent, size_t(due - p.sent));
            if (n <= 0)
                return; // line full or nobody listening: try again at the next tick
            // Below zero means that no byte of this reply has gone yet, so later pieces do not
            // move the start.
            if (p.isReply && m_replyStartNs < 0)
                m_replyStartNs = m_clock.nsecsElapsed();
            // A write may take fewer bytes than offered; the tap hears just those taken, at the
            // rate stored with the part.
            toTap(p.bytes.constData() + p.sent, n, p.baudRate);
            p.sent += n;
        }
        if (p.sent < p.bytes.size())
            return;
        if (p.isReply) {
            const qint64 sentNs = m_clock.nsecsElapsed();
            log(QStringLiteral("tx"), p.bytes, sentNs);
            emit replySent(p.bytes, sentNs);
            m_replyBytes += p.bytes;
            if (p.endsReply) {
                // Hands over the gathered pieces and resets both members, ready for the next
                // reply.
                emit replyOnLine(std::exchange(m_replyBytes, QByteArray()),
                                 std::exchange(m_replyStartNs, -1), sentNs);
            }
        }
        // Removed last, since p refers to this element and the signals above use its bytes.
        m_outgoing.pop_front();
    }
    m_sender.stop();
}

} // namespace thsensor
