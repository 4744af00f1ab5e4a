// SPDX-License-Identifier: MIT
#include "cli/Session.h"

#include "cli/ReadingLines.h"
#include "comm/SensorSearch.h"
#include "comm/SerialLink.h"
#include "platform/core/Exceptions.h"
#include "protocol/Frames.h"

#include <QMetaObject>
#include <QStringList>

#ifdef Q_OS_UNIX
#include <unistd.h>
#else
#include <io.h>
#endif

namespace thsensor {

namespace {

// An explanation spread over lines for a message box, as one line for a log.
QString oneLine(const QString &text)
{
    QStringList lines = text.split(u'\n', Qt::SkipEmptyParts);
    for (QString &line : lines)
        line = line.trimmed();
    return lines.join(u' ');
}

std::uint8_t requestAddress(const RequestOutcome &outcome)
{
    return outcome.request.isEmpty() ? 0 : std::uint8_t(outcome.request.at(0));
}

bool isTerminal(std::FILE *file)
{
#ifdef Q_OS_UNIX
    return ::isatty(::fileno(file)) == 1;
#else
    return ::_isatty(::_fileno(file)) != 0;
#endif
}

} // namespace

Session::Session(Invocation invocation, std::FILE *out, std::FILE *err, QObject *parent)
    : QObject(parent)
    , m_invocation(std::move(invocation))
    , m_out(out)
    , m_err(err)
    , m_cycle(m_comm, m_replyTimer, m_pollTimer)
{
    // Bound as the window binds them: the ticks to the cycle, each burst to its reply path.
    connect(&m_replyTimer, &TTimer::OnTimer, &m_cycle, &RequestCycle::replyTimedOut);
    connect(&m_pollTimer, &TTimer::OnTimer, this, &Session::pollTick);
    connect(&m_comm, &TComm::OnReceiveData, &m_cycle,
            [this](QObject *, const std::uint8_t *buffer, std::uint16_t length) {
                m_cycle.takeBurst(QByteArrayView(buffer, length));
            });
    // After the cycle's own connection, so that it knows of the loss first.
    connect(&m_comm, &TComm::OnPortLost, this, &Session::portLost);
    // A serial device server's port connects after the open has returned.
    connect(&m_comm, &TComm::OnOpenFailed, this,
            [this](const QString &device, int failure, const QString &reason) {
                if (m_stage != Stage::Over && m_stage != Stage::Finding)
                    fail(networkOpenFailure(device, failure, reason));
            });
    m_comm.ConnectTimeout = m_invocation.connectTimeout;
    connect(&m_cycle, &RequestCycle::requestSent, this, &Session::takeSent);
    connect(&m_cycle, &RequestCycle::requestEnded, this, &Session::takeOutcome);
}

Session::~Session() = default;

bool Session::start()
{
    const Invocation &inv = m_invocation;
    if (inv.command == Command::Find)
        return startSearch();
    try {
        // The frame builders' checks, before the port is touched: a bad address sends nothing.
        FrameBuffer scratch {};
        if (inv.command == Command::Configure)
            BuildAddressBaudRequest(inv.addressText, inv.newAddressText, inv.newBaudText, scratch);
        else
            BuildReadRequest(inv.addressText, scratch);
        reopenPort(m_comm, inv.port, inv.baudText);
    } catch (const Exception &error) {
        fail(error);
        return false;
    }
    if (inv.command == Command::Configure) {
        m_stage = Stage::Configuring;
        m_cycle.configureSensor(inv.addressText, inv.newAddressText, inv.newBaudText);
        return true;
    }
    m_stage = Stage::Reading;
    if (const QString header = readingHeader(inv.format); !header.isEmpty())
        printOut(header);
    // A script runs one of these per sensor: the first request goes at once, the rest on
    // the poll timer's grid from there.
    m_cycle.poll(inv.addressText);
    if (inv.watch || inv.count > 1)
        m_cycle.startPolling();
    return true;
}

bool Session::startSearch()
{
    try {
        // The search starts from the factory's rate and address, and puts the rate back.
        reopenPort(m_comm, m_invocation.port, QString::number(FactoryBaudRate));
    } catch (const Exception &error) {
        fail(error);
        return false;
    }
    m_stage = Stage::Finding;
    m_showProgress = isTerminal(m_err);
    m_search = new SensorSearch(m_comm, this);
    connect(m_search, &SensorSearch::progress, this, &Session::searchProgress);
    connect(m_search, &SensorSearch::found, this, &Session::searchFound);
    connect(m_search, &SensorSearch::finished, this, &Session::searchFinished);
    connect(m_search, &SensorSearch::portLost, this, &Session::searchLostPort);
    if (const QString header = searchHeader(m_invocation.format); !header.isEmpty())
        printOut(header);
    SearchOptions options;
    options.allowance = m_invocation.allowance;
    options.all = m_invocation.all;
    m_search->start(options);
    return true;
}

void Session::searchProgress(int done, int total, std::int32_t baudRate, std::uint8_t address,
                             std::chrono::milliseconds left)
{
    if (!m_showProgress)
        return;
    // One line, rewritten in place.
    const QString rate = m_search->options().serverRate ? QStringLiteral("the server's rate")
                                                        : QStringLiteral("%1 baud").arg(baudRate);
    const QString text = QStringLiteral("\rtrying address %1 at %2 · %3 of %4 · %5 s left")
                             .arg(address)
                             .arg(rate)
                             .arg(done + 1)
                             .arg(total)
                             .arg((left.count() + 999) / 1000);
    const QByteArray bytes = text.toUtf8() + "\033[K";
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), m_err);
    std::fflush(m_err);
    m_progressShown = true;
}

void Session::clearProgress()
{
    if (!m_progressShown)
        return;
    std::fputs("\r\033[K", m_err);
    std::fflush(m_err);
    m_progressShown = false;
}

void Session::searchFound(const SearchHit &hit)
{
    clearProgress();
    printOut(searchLine(m_invocation.format, hit));
}

void Session::searchLostPort(const QString &device, const QString &reason)
{
    clearProgress();
    printErr(QStringLiteral("serial port %1 was lost (%2)").arg(quotedInMessage(device), reason));
    m_portLost = true;
}

void Session::searchFinished(bool cancelled)
{
    clearProgress();
    if (m_stage != Stage::Finding)
        return;
    const int found = int(m_search->hits().size());
    const QString how
        = QStringLiteral("%1 request%2 in %3 s")
              .arg(m_search->requestsSent())
              .arg(m_search->requestsSent() == 1 ? "" : "s")
              .arg(FormatTenths(std::int32_t(m_search->took().count() / 100), QLocale::c()));
    if (m_portLost) {
        finish(ExitPortFailed);
    } else if (cancelled) {
        printErr(QStringLiteral("stopped after %1; %2 found").arg(how).arg(found));
        finish(found > 0 ? ExitAnswered : ExitSensorFailed);
    } else if (found == 0) {
        printErr(
            QStringLiteral("no sensor answered at any address from %1 to %2 at %3: %4")
                .arg(SensorSearch::FirstAddress)
                .arg(SensorSearch::LastAddress)
                .arg(m_search->options().serverRate
                         ? QStringLiteral("the server's own rate")
                         : QStringLiteral("any of %1 baud").arg(sensorBaudTexts().join(u", ")),
                     how));
        finish(ExitSensorFailed);
    } else {
        if (m_invocation.all)
            printErr(QStringLiteral("%1 found, %2").arg(found).arg(how));
        finish(ExitAnswered);
    }
}

void Session::pollTick()
{
    if (!m_invocation.watch && m_cycle.requestsSent() >= m_invocation.count) {
        m_pollTimer.SetEnabled(false);
        return;
    }
    m_cycle.poll(m_invocation.addressText);
}

void Session::takeSent()
{
    m_sentAt = QDateTime::currentDateTimeUtc();
}

void Session::takeOutcome(const RequestOutcome &outcome)
{
    if (outcome.ending == Ending::Stopped)
        return;
    switch (m_stage) {
    case Stage::Reading: takeReading(outcome); break;
    case Stage::Configuring: takeConfiguration(outcome); break;
    case Stage::Verifying: takeVerification(outcome); break;
    case Stage::Finding:
    case Stage::Over: break;
    }
}

void Session::takeReading(const RequestOutcome &outcome)
{
    const bool lateAnswer = outcome.sent == m_lastEndedSent;
    if (!lateAnswer) {
        ++m_ended;
        m_lastEndedSent = outcome.sent;
    }
    ReadingLine line {m_sentAt, requestAddress(outcome), outcome};
    printOut(readingLine(m_invocation.format, line));
    if (outcome.failedNow() && !lateAnswer)
        printErr(QStringLiteral("address %1: %2").arg(line.address).arg(describeEnding(outcome)));
    if (m_portLost)
        finish(ExitPortFailed);
    else if (!m_invocation.watch && m_ended >= m_invocation.count)
        finish(m_cycle.requestsFailed() > 0 ? ExitSensorFailed : ExitAnswered);
}

void Session::takeConfiguration(const RequestOutcome &outcome)
{
    const Invocation &inv = m_invocation;
    const QString what
        = QStringLiteral("address %1 to %2 at %3 baud")
              .arg(quotedInMessage(inv.addressText), quotedInMessage(inv.newAddressText),
                   quotedInMessage(inv.newBaudText));
    if (!outcome.succeeded()) {
        printErr(QStringLiteral("configuring %1 failed: %2").arg(what, describeEnding(outcome)));
        finish(m_portLost ? ExitPortFailed : ExitSensorFailed);
        return;
    }
    printOut(QStringLiteral("configured %1: %2").arg(what, describeEnding(outcome)));
    if (!inv.verify) {
        finish(ExitAnswered);
        return;
    }
    // Out of the component's delivery: the port is closed and opened again.
    QMetaObject::invokeMethod(this, &Session::verify, Qt::QueuedConnection);
}

void Session::verify()
{
    m_stage = Stage::Verifying;
    try {
        reopenPort(m_comm, m_invocation.port, m_invocation.newBaudText);
    } catch (const Exception &error) {
        fail(error);
        return;
    }
    m_cycle.poll(m_invocation.newAddressText);
}

void Session::takeVerification(const RequestOutcome &outcome)
{
    const QString where = QStringLiteral("address %1, %2 baud")
                              .arg(quotedInMessage(m_invocation.newAddressText),
                                   quotedInMessage(m_invocation.newBaudText));
    if (!outcome.succeeded()) {
        printErr(QStringLiteral("the sensor does not answer at %1: %2")
                     .arg(where, describeEnding(outcome)));
        finish(m_portLost ? ExitPortFailed : ExitSensorFailed);
        return;
    }
    ReadingLine line {m_sentAt, requestAddress(outcome), outcome};
    printOut(QStringLiteral("verified at %1 baud: ").arg(quotedInMessage(m_invocation.newBaudText))
             + readingLine(OutputFormat::Text, line));
    finish(ExitAnswered);
}

void Session::portLost(const QString &device, const QString &reason)
{
    // The search tells of a loss itself, and ends.
    if (m_stage == Stage::Over || m_stage == Stage::Finding)
        return;
    printErr(QStringLiteral("serial port %1 was lost (%2)").arg(quotedInMessage(device), reason));
    m_portLost = true;
    m_pollTimer.SetEnabled(false);
    // A request on its way still ends, at its reply timer, and says so.
    if (!m_cycle.isWaiting())
        finish(ExitPortFailed);
}

void Session::terminate()
{
    if (m_stage == Stage::Over)
        return;
    if (m_stage == Stage::Finding) {
        m_search->cancel(); // its end follows at once
        return;
    }
    finish(m_cycle.requestsFailed() > 0 ? ExitSensorFailed : ExitAnswered);
}

void Session::fail(const Exception &error)
{
    int status = ExitSensorFailed;
    if (dynamic_cast<const ECommsError *>(&error))
        status = ExitPortFailed;
    else if (dynamic_cast<const EConvertError *>(&error))
        status = ExitUsage;
    QString text = error.Message().trimmed();
    if (!error.Detail().isEmpty())
        text += QStringLiteral(": ") + oneLine(error.Detail());
    printErr(text);
    finish(status);
}

void Session::finish(int status)
{
    const bool wasReading = m_stage == Stage::Reading;
    m_stage = Stage::Over;
    if (m_search)
        m_search->cancel();
    m_cycle.stopPolling();
    m_comm.ClosePort();
    m_status = status;
    if (wasReading && (m_invocation.watch || m_invocation.count > 1))
        printErr(requestSummary(m_ended, m_cycle.requestsFailed()));
    emit finished(status);
}

void Session::printOut(const QString &line)
{
    // A line at a time, so that a pipe reader sees each request as it ends.
    const QByteArray bytes = line.toUtf8() + '\n';
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), m_out);
    std::fflush(m_out);
}

void Session::printErr(const QString &line)
{
    const QByteArray bytes = QByteArrayLiteral("th-sensor-cli: ") + line.toUtf8() + '\n';
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), m_err);
    std::fflush(m_err);
}

} // namespace thsensor
