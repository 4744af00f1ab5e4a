// SPDX-License-Identifier: MIT
#include "cli/Session.h"

#include "cli/Output.h"
#include "cli/ReadingLines.h"
#include "comm/BusListener.h"
#include "comm/ModbusTcpFraming.h"
#include "comm/PortDiagnosis.h"
#include "comm/SensorSearch.h"
#include "comm/SerialLink.h"
#include "platform/core/Exceptions.h"
#include "platform/core/LineTiming.h"
#include "protocol/Crc.h"
#include "protocol/Frames.h"
#include "protocol/Words.h"

#include <QMetaObject>
#include <QPointer>
#include <QStringList>

#include <cerrno>
#include <cstring>
#include <utility>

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
    // Empty lines are dropped and the rest trimmed before joining, so an indented second paragraph
    // follows the first after one space.
    QStringList lines = text.split(u'\n', Qt::SkipEmptyParts);
    for (QString &line : lines)
        line = line.trimmed();
    return lines.join(u' ');
}

std::uint8_t requestAddress(const RequestOutcome &outcome)
{
    // The first byte of a Modbus RTU frame is the address. An outcome without a request gives 0,
    // which no sensor has.
    return outcome.request.isEmpty() ? 0 : std::uint8_t(outcome.request.at(0));
}

// Decides whether the search draws its progress: rewriting a line in place makes sense on a
// terminal, not in a file or a pipe.
bool isTerminal(std::FILE *file)
{
#ifdef Q_OS_UNIX
    return ::isatty(::fileno(file)) == 1;
#else
    return ::_isatty(::_fileno(file)) != 0;
#endif
}

// What confirms a change: the sensor's copy of the request, or an acknowledgement as Modbus
// writes have it (the request's first six bytes) with a right CRC.
bool confirmsChange(const RequestOutcome &outcome)
{
    if (outcome.ending != Ending::Answered)
        return false;
    // A valid answer settles it; what follows is for an answer of another form that still
    // acknowledges the write.
    if (outcome.verdict.check == ReplyCheck::Valid)
        return true;
    // Eight bytes are the six repeated ones and two of CRC. The size is tested first, and the
    // request must itself hold at least six bytes.
    const QByteArray &answer = outcome.verdict.answer;
    return answer.size() == 8 && answer.startsWith(outcome.request.first(6)) && hasValidCrc(answer);
}

// "9600, 19200, 4800, 2400, 1200": the rates listening tries, in its order.
QString listeningRates()
{
    QStringList texts;
    for (const std::int32_t rate : BusListener::likeliestRates())
        texts << QString::number(rate);
    return texts.join(QStringLiteral(", "));
}

} // namespace

// Only wires things up; the port is opened by start(). The exchange is built on m_comm, so m_comm
// has to be declared before it in the class.
Session::Session(Invocation invocation, std::FILE *out, std::FILE *err, QObject *parent)
    : QObject(parent)
    , m_invocation(std::move(invocation))
    , m_out(out)
    , m_err(err)
    , m_exchange(m_comm)
{
    m_exchange.setTimeout(m_invocation.timeout);
    m_exchange.setByteTimeout(m_invocation.byteTimeout);
    // One shot: it is started when stray bytes come too soon after the last line about them, and
    // printStray() then tells what has gathered.
    m_strayLine.setSingleShot(true);
    connect(&m_strayLine, &QTimer::timeout, this, &Session::printStray);
    // Qt's default timers may be off by some percent of the interval; the rounds of a reading are
    // to keep their grid.
    m_interval.setTimerType(Qt::PreciseTimer);
    connect(&m_interval, &QTimer::timeout, this, &Session::startRound);
    connect(&m_comm, &TComm::OnPortLost, this, &Session::portLost);
    // The time is kept with the sequence number, so that sentAt() can tell whether it belongs to
    // the outcome at hand.
    connect(&m_exchange, &RtuExchange::sent, this, [this](int sequence) {
        m_sentSequence = sequence;
        m_sentAt = QDateTime::currentDateTimeUtc();
    });
    connect(&m_exchange, &RtuExchange::ended, this, &Session::takeOutcome);
    connect(&m_exchange, &RtuExchange::strayBytes, this, &Session::takeStray);
    connect(&m_comm, &TComm::OnOpened, this, &Session::tellRefusals);
    // A serial device server's port connects after the open has returned.
    connect(&m_comm, &TComm::OnOpenFailed, this,
            [this](const QString &device, int failure, const QString &reason) {
                // Once the run is over its status stands, and during a search this handler leaves
                // the run alone.
                if (m_stage != Stage::Over && m_stage != Stage::Finding)
                    fail(networkOpenFailure(device, failure, reason));
            });
    // Has to be set before start() opens the port.
    m_comm.ConnectTimeout = m_invocation.connectTimeout;
    m_noiseNote.setSingleShot(true);
    connect(&m_noiseNote, &QTimer::timeout, this, &Session::tellNoise);
}

Session::~Session() = default;

// False means the run has ended already: fail() has printed the reason and emitted finished()
// before this returns. On true the run goes on by signals until finish().
bool Session::start()
{
    const Invocation &inv = m_invocation;
    if (inv.command == Command::Find)
        return startSearch();
    if (inv.command == Command::Listen)
        return startListening();
    // The request is a view into this buffer, so the buffer is declared outside the try block,
    // where both are still needed after it.
    FrameBuffer frame {};
    QByteArrayView request;
    try {
        // The frame builder's checks, before the port is touched: a bad address sends nothing.
        if (inv.command == Command::Configure)
            request = BuildAddressBaudRequest(inv.addressText, inv.newAddressText, inv.newBaudText,
                                              frame);
        reopenPort(m_comm, inv.port, inv.baudText);
    } catch (const Exception &error) {
        fail(error);
        return false;
    }
    // A serial device server's port takes requests once it is connected; a failure to
    // connect ends the run before any was sent.
    if (inv.command == Command::Configure) {
        // Set before anything is sent, because takeOutcome() picks the handler by the stage.
        m_stage = Stage::Configuring;
        // The request is copied into the lambda: the buffer on this stack may be gone by the time
        // the port is connected.
        whenConnected(m_comm, this, [this, request = request.toByteArray()] {
            m_exchange.send(RequestKind::Configuration, request);
        });
        return true;
    }
    // The stage comes first here too, as startRound() does nothing in any other.
    m_stage = Stage::Reading;
    if (const QString header = readingHeader(inv.format); !header.isEmpty())
        printOut(header);
    // A script runs one of these per sensor: the first round goes at once, the rest on the
    // interval's grid from there.
    whenConnected(m_comm, this, [this] {
        // The timer is started only when there are more rounds to come; a single round ends the
        // run from takeReading().
        startRound();
        if (m_invocation.watch || m_invocation.count > 1)
            m_interval.start(m_invocation.interval);
    });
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
    // From here portLost() and the handler of a failed open keep quiet.
    m_stage = Stage::Finding;
    // Standard error is what counts: progress is written there, and the devices found go to
    // standard output.
    m_showProgress = isTerminal(m_err);
    // The signals are connected before start(), so nothing the search reports from its first
    // moment is missed.
    m_search = new SensorSearch(m_comm, this);
    connect(m_search, &SensorSearch::progress, this, &Session::searchProgress);
    connect(m_search, &SensorSearch::found, this, &Session::searchFound);
    connect(m_search, &SensorSearch::finished, this, &Session::searchFinished);
    connect(m_search, &SensorSearch::portLost, this, &Session::searchLostPort);
    if (const QString header = searchHeader(m_invocation.format); !header.isEmpty())
        printOut(header);
    // Only these three settings come from the command line; the rest keep the defaults of
    // SearchOptions.
    SearchOptions options;
    options.allowance = m_invocation.allowance;
    options.byteTimeout = m_invocation.byteTimeout;
    options.all = m_invocation.all;
    m_search->start(options);
    return true;
}

bool Session::startListening()
{
    const Invocation &inv = m_invocation;
    try {
        // When the rate is to be found, the port opens at the first of the likeliest rates, and
        // the baud text of the invocation is not used.
        reopenPort(m_comm, inv.port,
                   inv.autoBaud ? QString::number(BusListener::likeliestRates().first())
                                : inv.baudText);
    } catch (const Exception &error) {
        fail(error);
        return false;
    }
    // Nothing here ever writes to the port: the listener only hears it.
    m_stage = Stage::Listening;
    m_listener = new BusListener(m_comm, this);
    connect(m_listener, &BusListener::heard, this, &Session::takeHeard);
    // The bytes themselves are dropped; only their number and whether the line ever fell silent
    // are told.
    connect(
        m_listener, &BusListener::noise, this,
        [this](const QByteArray &, qsizetype count, bool unbroken) { takeNoise(count, unbroken); });
    connect(m_listener, &BusListener::nothingIntact, this, &Session::tellNothingIntact);
    connect(m_listener, &BusListener::rateFound, this, &Session::rateFound);
    connect(m_listener, &BusListener::noRateFound, this, &Session::noRateFound);
    if (const QString header = heardHeader(inv.format); !header.isEmpty())
        printOut(header);
    const QString device = quotedInMessage(TComm::deviceName(inv.port));
    if (inv.autoBaud) {
        // While this is false, takeNoise() and tellNothingIntact() say nothing; rateFound() sets
        // it.
        m_rateKnown = false;
        printErr(QStringLiteral("listening on %1, sending nothing; looking for the bus's rate: "
                                "%2 baud, %3 s each")
                     .arg(device, listeningRates(),
                          QString::number(BusListener::RateWindow.count() / 1000)));
        m_listener->startFindingRate();
    } else {
        printErr(QStringLiteral("listening on %1 at %2 baud, sending nothing")
                     .arg(device, QString::number(m_comm.BaudRate())));
        m_listener->start();
    }
    return true;
}

// One line and one count for each exchange heard from an address that is wanted. Exchanges left
// out by the address filter do not enter the summary either.
void Session::takeHeard(const RequestOutcome &outcome, const HeardExchange &exchange)
{
    // A signal that arrives after finish() must not print behind the summary.
    if (m_stage != Stage::Listening)
        return;
    const std::uint8_t address = exchange.address();
    // An empty list means that every address is kept.
    if (!m_invocation.addresses.isEmpty() && !m_invocation.addresses.contains(address))
        return;
    // The request's own time, though its end is heard later.
    const QDateTime sentAt
        = QDateTime::currentDateTimeUtc().addMSecs(-(nowNs() - exchange.requestEndNs) / 1'000'000);
    // The time was stepped back by the age of the request's end, cut to whole milliseconds: an end
    // 12,900,000 ns ago puts it 12 ms before now.
    const ReadingLine line {sentAt, address, outcome};
    HeardRegisters registers;
    // Left at its defaults, `others` is false and the registers column stays empty. It is filled
    // for reads of other registers, with the reading if the sensor's were among them.
    if (!exchange.isConfiguration() && !exchange.readsTheSensorsRegisters())
        registers = {exchange.firstRegister(), exchange.registerCount(), true, exchange.reading};
    // The first exchange with an address makes its entry; listenSummary() later goes through them.
    Tally &tally = m_heard[address];
    ++tally.exchanges;
    if (outcome.failedNow())
        ++tally.failed;
    // The registers are handed over even when they name nothing, so that each CSV row has the
    // column heardHeader() promises.
    printOut(readingLine(m_invocation.format, line, &registers));
}

void Session::takeNoise(qsizetype bytes, bool unbroken)
{
    if (m_stage != Stage::Listening || !m_rateKnown)
        return; // at a rate that is being tried, noise is what is expected
    // Bytes gather here between notes, and one unbroken stretch is enough to mark the whole note.
    m_noiseUntold += bytes;
    m_unbrokenUntold = m_unbrokenUntold || unbroken;
    // At most one line a second, however the bytes come.
    constexpr qint64 NoteEveryMs = 1000;
    // The first noise is told at once, as no note has been timed yet. After that, bytes coming 300
    // ms after a note start the timer for the remaining 700 ms, and later ones join them.
    if (!m_noiseTold.isValid() || m_noiseTold.elapsed() >= NoteEveryMs)
        tellNoise();
    else if (!m_noiseNote.isActive())
        m_noiseNote.start(std::chrono::milliseconds(NoteEveryMs - m_noiseTold.elapsed()));
}

void Session::tellNoise()
{
    // Called by the timer, by takeNoise() and by finish(), so it may find nothing left to tell.
    if (m_noiseUntold == 0 || m_stage != Stage::Listening)
        return;
    // The first number counts what came since the last note, the one in brackets what the listener
    // has counted altogether.
    printErr(QStringLiteral("%1%2 heard that form no frame (%3 in all)")
                 .arg(m_unbrokenUntold ? QStringLiteral("the line never fell silent: ") : QString(),
                      plural(m_noiseUntold, "byte", "bytes"))
                 .arg(m_listener->noiseBytes()));
    m_noiseUntold = 0;
    m_unbrokenUntold = false;
    // Restarting the clock here, not in takeNoise(), makes the second run from each note, whoever
    // asked for it.
    m_noiseTold.start();
}

void Session::tellNothingIntact(bool bytesHeard)
{
    // Silence on the line gives no hint about the rate, and while rates are being tried a wrong
    // one is expected, so neither is reported.
    if (bytesHeard && m_rateKnown)
        printErr(QStringLiteral("bytes heard, but no frame with a right checksum: the bus may "
                                "run at another rate (--baud auto finds it)"));
}

void Session::rateFound(std::int32_t baudRate)
{
    // From here on noise is worth telling again.
    m_rateKnown = true;
    printErr(QStringLiteral("frames with right checksums at %1 baud: listening at that rate")
                 .arg(baudRate));
}

void Session::noRateFound()
{
    printErr(QStringLiteral("no frame with a right checksum heard at any rate (%1 baud, %2 s "
                            "each): no master polled while listening, or the line is not "
                            "a Modbus RTU bus at 8 data bits, no parity, 1 stop bit")
                 .arg(listeningRates())
                 .arg(BusListener::RateWindow.count() / 1000));
    // This status also keeps finish() from adding a summary of exchanges, since the message has
    // said that nothing was heard.
    finish(ExitSensorFailed);
}

// Totals first, then each address: "3 exchanges heard, 1 failed; address 1: 2 exchanges, 0 failed;
// address 7: 1 exchange, 1 failed".
QString Session::listenSummary() const
{
    int exchanges = 0;
    int failed = 0;
    QStringList perAddress;
    for (const auto &[address, tally] : m_heard) {
        exchanges += tally.exchanges;
        failed += tally.failed;
        perAddress << QStringLiteral("address %1: %2, %3 failed")
                          .arg(address)
                          .arg(plural(tally.exchanges, "exchange", "exchanges"))
                          .arg(tally.failed);
    }
    QString text = QStringLiteral("%1 heard, %2 failed")
                       .arg(plural(exchanges, "exchange", "exchanges"))
                       .arg(failed);
    // With no address heard the totals stand alone, without a trailing semicolon.
    if (!perAddress.isEmpty())
        text += QStringLiteral("; ") + perAddress.join(QStringLiteral("; "));
    return text;
}

void Session::searchProgress(int done, int total, std::int32_t baudRate, std::uint8_t address,
                             std::chrono::milliseconds left)
{
    if (!m_showProgress)
        return;
    // One line, rewritten in place.
    const QString rate = m_search->options().serverRate ? QStringLiteral("the server's rate")
                                                        : QStringLiteral("%1 baud").arg(baudRate);
    // `done` counts the tries behind it, so the one under way is one more. The time left is
    // rounded up: 4001 ms shows as 5 s, and 0 appears only when nothing is left.
    const QString text = QStringLiteral("\rtrying address %1 at %2 · %3 of %4 · %5 s left")
                             .arg(address)
                             .arg(rate)
                             .arg(done + 1)
                             .arg(total)
                             .arg((left.count() + 999) / 1000);
    // Goes out without the program's name or a line feed. The escape sequence erases what a longer
    // text before it left on the line.
    writeErr(text.toUtf8() + "\033[K");
    m_progressShown = true;
}

// Has to run before any other line is printed during a search, or that line would start behind the
// progress text.
void Session::clearProgress()
{
    // Also keeps escape sequences out of a standard error that is no terminal, as progress is
    // never shown there.
    if (!m_progressShown)
        return;
    writeErr(QByteArrayLiteral("\r\033[K"));
    m_progressShown = false;
}

void Session::searchFound(const SearchHit &hit)
{
    clearProgress();
    printOut(searchLine(m_invocation.format, hit));
}

// Only notes the loss; the run ends in searchFinished(), which looks at m_portLost.
void Session::searchLostPort(const QString &device, const QString &reason)
{
    clearProgress();
    printErr(QStringLiteral("serial port %1 was lost (%2)").arg(quotedInMessage(device), reason));
    m_portLost = true;
}

void Session::searchFinished(bool cancelled)
{
    clearProgress();
    // finish() cancels the search itself. If that is reported here, the stage is already Over and
    // the run must not be finished a second time.
    if (m_stage != Stage::Finding)
        return;
    const int found = int(m_search->hits().size());
    // The time is cut to tenths of a second and written with a full stop in any region: 12,345 ms
    // reads "12.3".
    const QString how
        = QStringLiteral("%1 in %2 s")
              .arg(plural(m_search->requestsSent(), "request", "requests"))
              .arg(FormatTenths(std::int32_t(m_search->took().count() / 100), QLocale::c()));
    // The loss is tested first: it decides the status even if the search was also cancelled or had
    // found devices by then.
    if (m_portLost) {
        finish(ExitPortFailed);
    } else if (cancelled) {
        printErr(QStringLiteral("stopped after %1; %2 found").arg(how).arg(found));
        // Stopped before any answered: whether one would have is not known.
        finish(found > 0 ? ExitAnswered : ExitInterrupted);
    } else if (found == 0) {
        // Answers that came after their try had ended are no hits, but they show that a sensor may
        // be there, hence the hint.
        const int late = m_search->lateAnswers();
        printErr(QStringLiteral("no sensor answered at any address from %1 to %2 at %3: %4%5")
                     .arg(SensorSearch::FirstAddress)
                     .arg(SensorSearch::LastAddress)
                     .arg(m_search->options().serverRate
                              ? QStringLiteral("the server's own rate")
                              : QStringLiteral("any of %1 baud").arg(sensorBaudTexts().join(u", ")),
                          how,
                          late == 0 ? QString()
                                    : QStringLiteral("; %1 came too late for its try: "
                                                     "a longer --allowance may find it")
                                          .arg(plural(late, "answer", "answers"))));
        finish(ExitSensorFailed);
    } else {
        // A search that ends at the first sensor has said everything with that sensor's line.
        if (m_invocation.all)
            printErr(QStringLiteral("%1 found, %2").arg(found).arg(how));
        finish(ExitAnswered);
    }
}

// Called once directly and then by the interval timer. It starts a round with the first address;
// takeReading() carries it on from there.
void Session::startRound()
{
    if (m_stage != Stage::Reading)
        return;
    // m_rounds counts rounds begun, not ended, so a tick during the last round stops the timer
    // while that round is still waited for.
    if (!m_invocation.watch && m_rounds >= m_invocation.count) {
        m_interval.stop();
        return;
    }
    // A round longer than the interval lets the next tick pass rather than crowd the line.
    if (m_inRound)
        return;
    ++m_rounds;
    // Cleared by takeReading() when the last address of the round has ended.
    m_inRound = true;
    m_next = 0;
    // Needs at least one address in the list; an empty one has a meaning for listening only.
    sendRead(m_invocation.addresses.at(0));
}

void Session::sendRead(std::uint8_t address)
{
    FrameBuffer frame {};
    m_exchange.send(RequestKind::Read, BuildReadRequest(address, frame));
}

void Session::takeOutcome(const RequestOutcome &outcome)
{
    // An outcome belongs to whatever the run is doing now. finish() sets Over before it stops the
    // exchange, so an ending which that stop might bring is dropped here.
    switch (m_stage) {
    case Stage::Reading: takeReading(outcome); break;
    case Stage::Configuring: takeConfiguration(outcome); break;
    case Stage::VerifyingNew:
    case Stage::VerifyingOld: takeVerification(outcome); break;
    case Stage::Finding:
    case Stage::Listening:
    case Stage::Over: break;
    }
}

// Prints the outcome, then chooses between ending the run, asking the next address and waiting for
// the next tick.
void Session::takeReading(const RequestOutcome &outcome)
{
    ++m_ended;
    ReadingLine line {sentAt(outcome), requestAddress(outcome), outcome};
    printOut(readingLine(m_invocation.format, line));
    // A failure is told twice on purpose: as a row among the readings and as a message on standard
    // error.
    if (outcome.failedNow())
        printErr(QStringLiteral("address %1: %2").arg(line.address).arg(describeEnding(outcome)));
    // Tested after printing, so the request that the loss cut short still gets its line.
    if (m_portLost) {
        finish(ExitPortFailed);
        return;
    }
    // The next address of the round; the exchange leaves the line its silence before it.
    if (++m_next < m_invocation.addresses.size()) {
        sendRead(m_invocation.addresses.at(m_next));
        return;
    }
    // With three addresses m_next goes to 1, 2 and 3 as their requests end, and only the third
    // gets here.
    m_inRound = false;
    // One failed request in any round is enough for the failing status. A watch does not end here
    // but by a signal, a lost port or a failed output.
    if (!m_invocation.watch && m_rounds >= m_invocation.count)
        finish(m_exchange.requestsFailed() > 0 ? ExitSensorFailed : ExitAnswered);
}

// The remembered time is that of the request last reported as sent. An outcome with another
// sequence number gets the present time instead of a time that is not its own.
QDateTime Session::sentAt(const RequestOutcome &outcome) const
{
    // A request that went nowhere was never told as sent: it ended as it was written.
    return outcome.isOf(m_sentSequence) ? m_sentAt : QDateTime::currentDateTimeUtc();
}

QString Session::newPlace() const
{
    return QStringLiteral("address %1, %2 baud")
        .arg(m_invocation.newAddressText, m_invocation.newBaudText);
}

QString Session::oldPlace() const
{
    // Both texts go in with one arg() call, so a percent sign in one of them is not taken for a
    // place marker.
    return QStringLiteral("address %1, %2 baud")
        .arg(quotedInMessage(m_invocation.addressText), m_invocation.baudText);
}

// The answer alone decides only without --verify. With it, both an answer and silence lead on to
// reading the sensor at its new place.
void Session::takeConfiguration(const RequestOutcome &outcome)
{
    const Invocation &inv = m_invocation;
    const QString what
        = QStringLiteral("address %1 to %2 at %3 baud")
              .arg(quotedInMessage(inv.addressText), inv.newAddressText, inv.newBaudText);
    // No check can follow on a lost port, so this comes before everything else, --verify included.
    if (m_portLost) {
        printErr(QStringLiteral("configuring %1 failed: %2").arg(what, describeEnding(outcome)));
        finish(ExitPortFailed);
        return;
    }
    if (outcome.ending == Ending::Answered) {
        // True only for the answer that repeats the request's first six bytes; the sensor's own
        // form of answer is described by describeEnding().
        const bool acknowledged
            = confirmsChange(outcome) && outcome.verdict.check != ReplyCheck::Valid;
        printOut(QStringLiteral("configured %1: %2")
                     .arg(what,
                          acknowledged ? QStringLiteral("the sensor acknowledged the "
                                                        "request, round trip %1 ms")
                                             .arg(outcome.roundTrip.count())
                                       : describeEnding(outcome)));
    } else {
        // The failure is told even when a check follows, and that check may still find the sensor
        // at its new place.
        printErr(QStringLiteral("configuring %1 failed: %2").arg(what, describeEnding(outcome)));
        // A refusal keeps the sensor where it was; silence may mean it moved before answering.
        if (!inv.verify || outcome.ending != Ending::NoReply) {
            finish(ExitSensorFailed);
            return;
        }
    }
    if (inv.verify) {
        // Out of the component's delivery: the port is closed and opened again. A stop from
        // here on is a stop while checking.
        m_stage = Stage::VerifyingNew;
        QMetaObject::invokeMethod(
            this, [this] { verifyAt(Stage::VerifyingNew); }, Qt::QueuedConnection);
        return;
    }
    // Reached only with an answer and without --verify, so that answer is all there is to go by.
    if (confirmsChange(outcome)) {
        finish(ExitAnswered);
        return;
    }
    printErr(QStringLiteral("the answer does not confirm the change; --verify reads the sensor "
                            "at %1")
                 .arg(newPlace()));
    // A status of its own: the sensor did answer, but neither success nor refusal can be claimed.
    finish(ExitNotConfirmed);
}

// Reopens the port at the rate of one place and reads the sensor there. It runs for the new place
// first and, if the reading fails there, for the old one; the outcome comes back through
// takeVerification().
void Session::verifyAt(Stage stage)
{
    m_stage = stage;
    const bool atNew = stage == Stage::VerifyingNew;
    try {
        // Rate and address go together: the new address is tried at the new rate, the old address
        // at the old rate.
        reopenPort(m_comm, m_invocation.port,
                   atNew ? m_invocation.newBaudText : m_invocation.baudText);
    } catch (const Exception &error) {
        fail(error);
        return;
    }
    FrameBuffer frame {};
    try {
        // Copied out of the buffer, which ends with this function, while the request may have to
        // wait for the connection.
        const QByteArray request
            = BuildReadRequest(atNew ? m_invocation.newAddressText : m_invocation.addressText,
                               frame)
                  .toByteArray();
        whenConnected(m_comm, this,
                      [this, request] { m_exchange.send(RequestKind::Read, request); });
    } catch (const Exception &error) {
        fail(error);
    }
}

void Session::takeVerification(const RequestOutcome &outcome)
{
    // The loss has been told by portLost(); a silence caused by it says nothing about where the
    // sensor is.
    if (m_portLost) {
        finish(ExitPortFailed);
        return;
    }
    if (m_stage == Stage::VerifyingNew) {
        // Only a reading that succeeded proves the change. The old place is then not asked.
        if (outcome.succeeded()) {
            ReadingLine line {sentAt(outcome), requestAddress(outcome), outcome};
            // Written as text whatever format was chosen, as it is one sentence about the change
            // and not a row of readings.
            printOut(QStringLiteral("verified at %1 baud: ").arg(m_invocation.newBaudText)
                     + readingLine(OutputFormat::Text, line));
            finish(ExitAnswered);
            return;
        }
        // Silent there: is it still where it was?
        m_atNewPlace = outcome;
        QMetaObject::invokeMethod(
            this, [this] { verifyAt(Stage::VerifyingOld); }, Qt::QueuedConnection);
        return;
    }
    // From here the outcome is that of the old place, so the reading at both places is now known.
    const QString notNew
        = QStringLiteral("not answering at %1 (%2)").arg(newPlace(), describeEnding(m_atNewPlace));
    if (outcome.endedByBurst()) { // something answers at its old place
        printErr(QStringLiteral("%1; still answering at %2: it did not take the change")
                     .arg(notNew, oldPlace()));
        // Told apart from silence at both places: here the sensor can still be reached with its
        // old settings.
        finish(ExitChangeNotTaken);
        return;
    }
    printErr(QStringLiteral("%1, nor at %2 (%3): answering at neither: check the wiring, or "
                            "th-sensor-cli find")
                 .arg(notNew, oldPlace(), describeEnding(outcome)));
    finish(ExitSensorFailed);
}

void Session::takeStray(const StrayBurst &burst)
{
    // The search counts its own stray bytes, and when listening every byte belongs to others.
    if (m_stage == Stage::Over || m_stage == Stage::Finding || m_stage == Stage::Listening)
        return;
    // The first burst is taken whole, because whether it was late and by how much is told from it.
    if (m_strayPending.count == 0) {
        m_strayPending = burst;
    } else {
        // Told with the line's first burst of this second; its bytes shown while room is left.
        m_strayPending.add(burst.bytes, burst.count);
    }
    // No line told yet counts as a full second gone by, so the first burst is printed at once. One
    // that comes 400 ms after a line waits the other 600.
    const qint64 since = m_strayToldAt.isValid() ? m_strayToldAt.elapsed() : 1000;
    if (since >= 1000)
        printStray();
    else if (!m_strayLine.isActive())
        m_strayLine.start(int(1000 - since));
}

// Runs each time the port opens, so the handler is set again when a check reopens it.
void Session::tellRefusals()
{
    // Null when the port has no Modbus TCP framing, and then there are no refused frames to tell
    // of.
    auto *framing = dynamic_cast<ModbusTcpFraming *>(m_comm.lineFraming());
    if (!framing)
        return;
    // The framing keeps this function, so the session is held by a guarded pointer that turns null
    // when the session is gone.
    framing->refused = [session = QPointer<Session>(this), framing](const MbapFrame &frame,
                                                                    const QByteArray &bytes) {
        // The search's late answers are its own to count, as its stray bytes are.
        if (!session || session->m_stage == Stage::Over || session->m_stage == Stage::Finding)
            return;
        // Within a second of the last line a refused frame is only counted. The next line told
        // carries that count.
        if (session->m_refusalToldAt.isValid() && session->m_refusalToldAt.elapsed() < 1000) {
            ++session->m_refusalsUntold;
            return;
        }
        session->m_refusalToldAt.start();
        // first() may not be asked for more bytes than there are, hence the smaller of the two
        // lengths.
        const QByteArrayView shown = QByteArrayView(bytes).first(
            std::min<qsizetype>(bytes.size(), RtuExchange::LongestFrame));
        QString line = describeRefusal(frame, framing->transaction())
            + QStringLiteral(", ignored: ") + hexBytes(shown);
        // Read and set to zero in one step. Five frames held back give "(and 5 frames before it)".
        if (const int more = std::exchange(session->m_refusalsUntold, 0))
            line += QStringLiteral(" (and %1 before it)").arg(plural(more, "frame", "frames"));
        session->printErr(line);
    };
}

void Session::printStray()
{
    // finish() and takeStray() call this directly too; a timer still running would otherwise fire
    // for bytes already told.
    m_strayLine.stop();
    if (m_strayPending.count == 0)
        return;
    // Emptied before printing, so the next burst starts a new record with its own lateness.
    const StrayBurst burst = std::exchange(m_strayPending, StrayBurst());
    m_strayToldAt.start();
    QString bytes = hexBytes(burst.bytes);
    // The count goes on after the record has stopped keeping bytes, so it can be larger than what
    // is shown.
    if (burst.count > burst.bytes.size())
        bytes += QStringLiteral(" … (%1 in all)").arg(plural(burst.count, "byte", "bytes"));
    if (burst.late)
        printErr(QStringLiteral("late bytes, %1 ms after the request was given up, ignored: %2")
                     .arg(QString::number(burst.afterEnd.count()), bytes));
    else
        printErr(QStringLiteral("stray bytes that no request waited for, ignored: %1").arg(bytes));
}

void Session::portLost(const QString &device, const QString &reason)
{
    // The search tells of a loss itself, and ends.
    if (m_stage == Stage::Over || m_stage == Stage::Finding)
        return;
    printErr(QStringLiteral("serial port %1 was lost (%2)").arg(quotedInMessage(device), reason));
    // Must be set before the request is ended below, as the handlers of its outcome look at it to
    // choose the status.
    m_portLost = true;
    // No further round may start on a port that is gone.
    m_interval.stop();
    // A request on its way ends now, and says so.
    if (m_exchange.isBusy())
        m_exchange.portLost();
    else
        finish(ExitPortFailed);
}

// Ends the run on a signal. The status tells whether anything was left open: a run that was idle
// ends by what it has seen so far, one stopped in the middle of a request as interrupted.
void Session::terminate()
{
    // Nothing has gone out yet: whether the sensor would answer is not known. The search and
    // a check after a configuration say what was under way themselves.
    if ((m_stage == Stage::Reading || m_stage == Stage::Configuring) && m_comm.IsConnecting()) {
        printErr(QStringLiteral("stopped while connecting to %1")
                     .arg(networkPlace(m_comm.CommName)));
        finish(ExitInterrupted);
        return;
    }
    switch (m_stage) {
    case Stage::Over: return;
    case Stage::Finding: m_search->cancel(); return; // its end follows at once
    case Stage::Listening: finish(ExitAnswered); return; // listening ends only so
    case Stage::Reading:
        // Between two rounds nothing is being waited for, so this is the normal end of a watch.
        if (!m_exchange.isBusy()) {
            finish(m_exchange.requestsFailed() > 0 ? ExitSensorFailed : ExitAnswered);
            return;
        }
        printErr(QStringLiteral("stopped while waiting for a reading's answer"));
        break;
    // The request may have reached the sensor before the stop, so the message claims neither
    // outcome.
    case Stage::Configuring:
        printErr(QStringLiteral("stopped while waiting for the configuration's answer: the "
                                "sensor may or may not have taken it; read it at both places"));
        break;
    case Stage::VerifyingNew:
    case Stage::VerifyingOld:
        // The place named is the one being asked now, which is the old one only after the new one
        // has failed.
        printErr(QStringLiteral("stopped while checking the sensor at %1: whether it took the "
                                "change is not known; read it at both places")
                     .arg(m_stage == Stage::VerifyingNew ? newPlace() : oldPlace()));
        break;
    }
    finish(ExitInterrupted);
}

void Session::setOutput(Output *output)
{
    // Without an output set, printOut() writes to the stream given to the constructor and waits
    // for its reader.
    m_output = output;
}

void Session::setErrorOutput(Output *errors)
{
    m_errors = errors;
}

void Session::outputFailed(int errorNumber)
{
    // This status is set nowhere but below, so it marks a failure that has been handled.
    if (m_status == ExitCannotWrite)
        return; // told already: from the end of main, or by the output's own signal
    // A reader that has gone wants no more, and no word about it.
    m_readerGone = errorNumber == EPIPE;
    // With the reader gone, writeErr() is silent from here on, so neither a message nor a summary
    // follows.
    if (!m_readerGone) {
        const char *what = "the readings";
        if (m_invocation.command == Command::Configure)
            what = "the configuration's answer";
        else if (m_invocation.command == Command::Find)
            what = "the sensors found";
        else if (m_invocation.command == Command::Listen)
            what = "the exchanges heard";
        printErr(QStringLiteral("cannot write %1: %2")
                     .arg(QLatin1String(what), QString::fromLocal8Bit(std::strerror(errorNumber))));
    }
    // finished() has been emitted by then and must not be emitted again; only the status is
    // changed.
    if (m_stage == Stage::Over)
        m_status = ExitCannotWrite;
    else
        finish(ExitCannotWrite);
}

void Session::fail(const Exception &error)
{
    // What is neither a port failure nor a text that cannot be converted keeps this status.
    int status = ExitSensorFailed;
    if (dynamic_cast<const ECommsError *>(&error))
        status = ExitPortFailed;
    else if (dynamic_cast<const EConvertError *>(&error))
        status = ExitUsage;
    // The explanation, in this program's words, carries the cause and the remedy; the
    // component's own heading is the window's.
    const QString text
        = error.Detail().isEmpty() ? error.Message().trimmed() : oneLine(error.Detail());
    printErr(text);
    finish(status);
}

void Session::finish(int status)
{
    // Remembered now, because the stage is overwritten before the summaries are chosen.
    const bool wasReading = m_stage == Stage::Reading;
    const bool wasListening = m_stage == Stage::Listening;
    if (wasListening) {
        // Has to come before the stage changes: tellNoise() prints only while listening.
        tellNoise();
        m_listener->stop();
    }
    // Set before the search, the exchange and the port are stopped, so that signals they send
    // while stopping find the run over and are ignored.
    m_stage = Stage::Over;
    if (m_search)
        m_search->cancel();
    m_interval.stop();
    m_exchange.stop();
    m_comm.ClosePort();
    // The status is kept as well as emitted, because outputFailed() may still replace it
    // afterwards.
    m_status = status;
    printStray(); // what the line said last is told, however soon after the line before
    // A run that sent nothing (a server's port that would not connect) has nothing to sum up.
    if (wasReading && m_exchange.requestsSent() > 0
        && (m_invocation.watch || m_invocation.count > 1 || m_invocation.addresses.size() > 1))
        printErr(requestSummary(m_ended, m_exchange.requestsFailed()));
    // Left out after a search for the rate that found none; that message has been printed.
    if (wasListening && status != ExitSensorFailed)
        printErr(listenSummary());
    // Last of all, when every line has been handed to its output.
    emit finished(status);
}

void Session::printOut(const QString &line)
{
    // A line at a time, so that a pipe reader sees each request as it ends.
    const QByteArray bytes = line.toUtf8() + '\n';
    // Queued on the output's own thread, so a reader that stops reading does not block the run.
    if (m_output) {
        m_output->write(bytes);
        return;
    }
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), m_out);
    // Streams to a pipe are buffered in blocks; without the flush a line could wait there until
    // many more had come.
    std::fflush(m_out);
}

void Session::printErr(const QString &line)
{
    // Names the program, so that its messages can be told apart in a shared log. The progress line
    // goes to writeErr() directly and has no such start.
    writeErr(QByteArrayLiteral("th-sensor-cli: ") + line.toUtf8() + '\n');
}

void Session::writeErr(const QByteArray &bytes)
{
    // This is the reader of standard output; when it has gone, standard error falls silent with
    // it.
    if (m_readerGone)
        return; // the reader wanted no more: not a word more, the summary neither
    // A reader of standard error that stops reading must not hold the run up either.
    if (m_errors) {
        m_errors->write(bytes);
        return;
    }
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), m_err);
    std::fflush(m_err);
}

} // namespace thsensor
