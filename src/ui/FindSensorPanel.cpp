// SPDX-License-Identifier: MIT
#include "ui/FindSensorPanel.h"

#include "comm/SensorSearch.h"
#include "platform/core/Conversions.h"
#include "platform/core/Exceptions.h"
#include "platform/serial/TComm.h"
#include "platform/widgets/ErrorBox.h"
#include "platform/widgets/PlainText.h"
#include "protocol/Reply.h"
#include "protocol/Sensor.h"
#include "protocol/Words.h"
#include "ui/Fonts.h"

#include <QCheckBox>
#include <QLabel>
#include <QListWidget>
#include <QProgressBar>
#include <QPushButton>
#include <QShortcut>
#include <QSpinBox>

namespace thsensor {

namespace {

// Runs a sensor search from the panel's controls and turns its outcome into list entries, a status
// text and signals. makeSearch has to come first, because start, cancel, clearResult and
// isSearching use m_search without a check. start collects the options and hands them to the
// search, whose signals then drive the display: setSearching at the start, showProgress and
// showHit on the way, searchFinished at the end. searchFinished reports one outcome, testing for a
// lost port, then hits, then a cancel; if none applies it throws the "nobody answered" message.
// m_lostPort carries a loss from the portLost handler to that choice.
constexpr int MaxAllowanceMs = 2000;

QString baudRange()
{
    // Takes the first and last entries as the ends of the range, so the table has to stay sorted
    // by rate and hold at least one entry.
    return QStringLiteral("%1–%2")
        .arg(SensorBaudRates.front().rate)
        .arg(SensorBaudRates.back().rate);
}

// "address 12 answered at 9600 baud with exception 2 (illegal data address)".
QString hitSentence(const SearchHit &hit)
{
    const QString where
        = QStringLiteral("address %1 answered at %2 baud").arg(hit.address).arg(hit.baudRate);
    // The valid case borrows whatItSent, so tooltip and list entry word a reading alike. The other
    // cases go further and say what such an answer means for the user.
    switch (hit.verdict.check) {
    case ReplyCheck::Valid: return where + QStringLiteral(": ") + whatItSent(hit);
    case ReplyCheck::ExceptionReply:
        return where
            + QStringLiteral(" with exception %1 (%2): it exists, but is not this kind of sensor")
                  .arg(hit.verdict.exceptionCode)
                  .arg(exceptionMeaning(hit.verdict.exceptionCode));
    default:
        return where
            + QStringLiteral(" with a reading whose CRC is wrong (%1): the line is noisy")
                  .arg(describeVerdict(hit.verdict));
    }
}

// Answers that came after their try was given up: a slower sensor than the allowance allows.
QString lateAnswersAdvice(int late)
{
    if (late == 0)
        return QString();
    // Starts with a line break because searchFinished appends it straight after the last item of
    // its checklist; with no late answers the empty string leaves that list as it is.
    return QStringLiteral("\n%1 came too late for its try and counted for none: "
                          "raise the Allowance and search again.")
        .arg(plural(late, "answer", "answers"));
}

// Each control where it stands in the window's client area.
void place(QWidget *control, const QRect &inClient)
{
    // The rectangles are written in window coordinates, but a child is placed relative to its
    // parent. Subtracting the panel's corner (456, 136) puts a control given at (536, 190) at (80,
    // 54) inside the panel.
    control->setGeometry(inClient.translated(-FindSensorPanel::Area.topLeft()));
}

} // namespace

QString whatItSent(const SearchHit &hit)
{
    switch (hit.verdict.check) {
    case ReplyCheck::Valid: return describeReading(hit.verdict.reading);
    case ReplyCheck::ExceptionReply:
        return QStringLiteral("exception %1, %2")
            .arg(hit.verdict.exceptionCode)
            .arg(exceptionMeaning(hit.verdict.exceptionCode));
    default: return describeVerdict(hit.verdict);
    }
}

QString tenthsOfSeconds(std::chrono::milliseconds ms)
{
    // Adding 50 before the division rounds to the nearest tenth instead of cutting off: 12340 ms
    // gives 123 tenths, 12350 ms gives 124.
    return FormatTenths(std::int32_t((ms.count() + 50) / 100));
}

FindSensorPanel::FindSensorPanel(QWidget *parent)
    : QWidget(parent)
{
    setObjectName(QStringLiteral("FindSensorPanel"));
    // Area is in the window's client coordinates, so the panel has to be a direct child of the
    // widget those coordinates belong to; place relies on the same origin.
    setGeometry(Area);

    m_button = new QPushButton(QStringLiteral("Find sensor"), this);
    m_button->setObjectName(QStringLiteral("FindSensorButton"));
    m_button->setAccessibleName(QStringLiteral("Find sensor"));
    place(m_button, {536, 136, 105, 25});
    m_button->setToolTip(
        QStringLiteral("Try every address 1–247 at every baud rate until a sensor answers"));

    m_cancel = new QPushButton(QStringLiteral("Cancel"), this);
    m_cancel->setObjectName(QStringLiteral("FindCancelButton"));
    m_cancel->setAccessibleName(QStringLiteral("Cancel the search"));
    place(m_cancel, {456, 136, 75, 25});
    m_cancel->setEnabled(false);
    m_cancel->setToolTip(QStringLiteral("Stop searching (Esc)"));

    m_all = new QCheckBox(QStringLiteral("Keep looking"), this);
    m_all->setObjectName(QStringLiteral("FindKeepLooking"));
    place(m_all, {456, 166, 185, 20});
    m_all->setToolTip(QStringLiteral(
        "List every device that answers on the bus instead of stopping at the first"));

    m_allowanceLabel = new QLabel(QStringLiteral("Allowance:"), this);
    m_allowanceLabel->setObjectName(QStringLiteral("FindAllowanceLabel"));
    place(m_allowanceLabel, {456, 192, 78, 22});
    m_allowance = new QSpinBox(this);
    m_allowance->setObjectName(QStringLiteral("FindAllowance"));
    m_allowance->setAccessibleName(QStringLiteral("Allowance"));
    place(m_allowance, {536, 190, 105, 24});
    // The range goes in before the value: a new QSpinBox stops at 99 and would cut down a larger
    // default. The lower limit of 1 keeps a try from having no waiting time at all.
    m_allowance->setRange(1, MaxAllowanceMs);
    // Read from a default-made SearchOptions, so the box starts with the search's own default and
    // there is no second copy of the number to keep in step.
    m_allowance->setValue(int(SearchOptions {}.allowance.count()));
    m_allowance->setSuffix(QStringLiteral(" ms"));
    m_allowance->setToolTip(QStringLiteral(
        "How long each try waits for an answer once its request is on the wire; a slow sensor "
        "or a USB adapter with a long latency needs more"));
    m_allowanceLabel->setBuddy(m_allowance);

    m_progress = new QProgressBar(this);
    m_progress->setObjectName(QStringLiteral("FindProgress"));
    m_progress->setAccessibleName(QStringLiteral("Search progress"));
    place(m_progress, {456, 220, 185, 16});
    m_progress->setTextVisible(false);
    // A range of 0 to 1 at value 0 draws an empty bar. With 0 to 0 Qt would show its moving busy
    // indicator instead.
    m_progress->setRange(0, 1);
    m_progress->setValue(0);

    m_status = new QLabel(this);
    m_status->setObjectName(QStringLiteral("FindStatus"));
    place(m_status, {456, 238, 200, 34});
    // A size smaller than the window's, so that "19200 baud · address 247 of 247" fits a line.
    m_status->setFont(windowFont(SongTi, 12));
    m_status->setTextFormat(Qt::PlainText);
    m_status->setWordWrap(true);
    m_status->setAlignment(Qt::AlignLeft | Qt::AlignTop);

    m_results = new QListWidget(this);
    m_results->setObjectName(QStringLiteral("FindResults"));
    m_results->setAccessibleName(QStringLiteral("Devices found"));
    place(m_results, {456, 274, 200, 61});
    m_results->setTextElideMode(Qt::ElideRight);
    m_results->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_results->setWordWrap(false);

    // Nothing is shown until there is something to tell: setSearching brings up the bar and the
    // status, showHit the list with the first answer.
    m_progress->hide();
    m_status->hide();
    m_results->hide();

    m_escape = new QShortcut(QKeySequence(Qt::Key_Escape), this);
    // Window scope lets Esc cancel wherever in the window the focus is, not just inside the panel.
    // It would also take Esc from the rest of the window, hence the switching on and off in
    // setSearching.
    m_escape->setContext(Qt::WindowShortcut);
    m_escape->setEnabled(false); // Esc is the search's only while it runs
}

FindSensorPanel::~FindSensorPanel() = default;

SensorSearch &FindSensorPanel::makeSearch(TComm &comm)
{
    // The panel owns the search as its QObject parent. A second call would leave the first search
    // alive and still connected to Cancel and Esc.
    m_search = new SensorSearch(comm, this);
    m_search->setObjectName(QStringLiteral("Search"));
    connect(m_cancel, &QPushButton::clicked, m_search, &SensorSearch::cancel);
    connect(m_escape, &QShortcut::activated, m_search, &SensorSearch::cancel);
    connect(m_search, &SensorSearch::started, this, [this] { setSearching(true); });
    connect(m_search, &SensorSearch::progress, this, &FindSensorPanel::showProgress);
    connect(m_search, &SensorSearch::found, this, &FindSensorPanel::showHit);
    // searchFinished can end in a throw, and Qt does not support exceptions leaving a slot
    // connected the ordinary way, so this one connection goes through connectHandler.
    connectHandler(m_search, &SensorSearch::finished, this, &FindSensorPanel::searchFinished);
    connect(m_search, &SensorSearch::portLost, this,
            [this](const QString &device, const QString &reason) {
                // Set before the signal is passed on, so the flag already holds while the window
                // reacts. searchFinished reads it later to tell a lost port from a search that
                // found nothing.
                m_lostPort = true;
                emit portLost(device, reason);
            });
    return *m_search;
}

bool FindSensorPanel::isSearching() const
{
    return m_search->isRunning();
}

QWidget *FindSensorPanel::appendTabOrder(QWidget *after)
{
    // The chain begins with the caller's widget, so the loop starts at 1 and links each control to
    // the one before it. The last one is returned for the caller to continue from.
    const QList<QWidget *> order = {after, m_button, m_cancel, m_all, m_allowance, m_results};
    for (qsizetype i = 1; i < order.size(); ++i)
        QWidget::setTabOrder(order[i - 1], order[i]);
    return order.last();
}

void FindSensorPanel::start(const QString &port, const QString &addressText,
                            const QString &baudText)
{
    if (m_search->isRunning())
        return;
    // The boxes are hints: one that holds no usable value leaves the factory setting first.
    SearchOptions options;
    options.port = port;
    options.stayWhereFound = true; // where "Start" reads it
    options.allowance = std::chrono::milliseconds(m_allowance->value());
    options.all = m_all->isChecked();
    try {
        // Text that is not a number throws and is swallowed, leaving the default preference. The
        // range is checked before the narrowing cast: 300 would otherwise become address 44.
        const std::int32_t address = StrToInt(addressText);
        if (address >= SensorSearch::FirstAddress && address <= SensorSearch::LastAddress)
            options.preferredAddress = std::uint8_t(address);
    } catch (const EConvertError &) {
    }
    try {
        const std::int32_t baudRate = StrToInt(baudText);
        // Any positive rate is accepted, even one outside SensorBaudRates. That is how a sensor at
        // an unusual rate can be reached, and why searchFinished has a separate wording for a
        // typed rate.
        if (baudRate > 0)
            options.preferredBaud = baudRate;
    } catch (const EConvertError &) {
    }
    // Cleared before the search starts, since a flag left from an earlier loss would make this
    // search end as "The port was lost" whatever it found.
    m_lostPort = false;
    m_search->start(options); // the port opened for it, or the open's failure thrown
}

void FindSensorPanel::cancel()
{
    m_search->cancel();
}

void FindSensorPanel::clearResult()
{
    // While a search runs, the list and progress belong to it, so a port change then leaves them
    // alone.
    if (m_search->isRunning())
        return;
    m_results->clear();
    for (QWidget *w : QList<QWidget *> {m_progress, m_status, m_results})
        w->hide();
}

void FindSensorPanel::setSearching(bool searching)
{
    if (searching) {
        // Old results go at the start of a search, not at its end, so hits and the final status
        // stay readable until the next search or clearResult.
        m_results->clear();
        m_results->hide();
        // searchFinished leaves the bar full, so it is emptied here and does not show the last
        // search as complete until the first progress report.
        m_progress->setRange(0, 1);
        m_progress->setValue(0);
        m_progress->show();
        m_status->setText(QStringLiteral("Starting…"));
        m_status->show();
    }
    // The window first holds whatever else sends; what a click here would change waits for
    // the search's end too.
    emit searchingChanged(searching);
    for (QWidget *w : QList<QWidget *> {m_button, m_all, m_allowance})
        w->setEnabled(!searching);
    // Enabled before the focus is moved below, because a disabled widget cannot take it. The focus
    // needs a new place as the "Find sensor" button has just been disabled.
    m_cancel->setEnabled(searching);
    m_escape->setEnabled(searching);
    if (searching)
        m_cancel->setFocus(Qt::OtherFocusReason);
}

void FindSensorPanel::showProgress(int done, int total, std::int32_t baudRate, std::uint8_t address,
                                   std::chrono::milliseconds left)
{
    m_progress->setRange(0, total);
    m_progress->setValue(done);
    // Rounds up, so 1 ms still reads as 1 s and 3001 ms as 4 s; "0 s left" appears only when no
    // time remains.
    const auto secondsLeft = (left.count() + 999) / 1000;
    // Over "tcp://" the rate is the server's own; only addresses are tried.
    const QString rate = m_search->options().serverRate ? QStringLiteral("the server's rate")
                                                        : QStringLiteral("%1 baud").arg(baudRate);
    // The same progress on a single line and without the allowance, for screen readers: the bar
    // shows no text of its own.
    const QString text = QStringLiteral("%1 · address %2 of %3 · %4 s left")
                             .arg(rate)
                             .arg(address)
                             .arg(SensorSearch::LastAddress)
                             .arg(secondsLeft);
    // Two lines in the room there is; the allowance beside the time it makes.
    m_status->setText(QStringLiteral("%1 · address %2 of %3\n%4 s left · %5 ms a try")
                          .arg(rate)
                          .arg(address)
                          .arg(SensorSearch::LastAddress)
                          .arg(secondsLeft)
                          .arg(m_search->options().allowance.count()));
    m_progress->setAccessibleDescription(text);
}

void FindSensorPanel::showHit(const SearchHit &hit)
{
    // Two lines an entry, so that the list's narrow room needs no scrolling sideways.
    auto *item = new QListWidgetItem(QStringLiteral("address %1 · %2 baud\n%3")
                                         .arg(hit.address)
                                         .arg(hit.baudRate)
                                         .arg(whatItSent(hit)));
    // The tooltip holds what the narrow entry has no room for: the full sentence, the time until
    // the answer and the raw bytes of the reply.
    item->setToolTip(plainToolTip(hitSentence(hit)
                                  + QStringLiteral(", after %1 s: ").arg(tenthsOfSeconds(hit.after))
                                  + hexBytes(hit.reply)));
    // The list takes ownership of the item here, and its clear() deletes it, so no pointer to an
    // item may be kept across searches.
    m_results->addItem(item);
    m_results->show();
}

void FindSensorPanel::searchFinished(bool byCancel)
{
    // The search has put the port back, or left it where the sensor answered.
    setSearching(false);
    const QList<SearchHit> &hits = m_search->hits();
    // Fills the bar however the search ended, also after a cancel or a loss; the status text tells
    // which it was.
    m_progress->setValue(m_progress->maximum());
    // Tested first because a loss outranks any hits: the port is closed, so found, which promises
    // an open one, must not be emitted. The entries already listed stay visible.
    if (m_lostPort) {
        m_status->setText(QStringLiteral("The port was lost"));
        return;
    }
    // Comes before the cancel test, so a "Keep looking" search cancelled after two answers still
    // reports "Found 2 devices" and emits found with the first.
    if (!hits.isEmpty()) {
        m_status->setText(hits.size() == 1 ? QStringLiteral("Found 1 device")
                                           : QStringLiteral("Found %1 devices").arg(hits.size()));
        emit found(hits.first(), int(hits.size()));
        return;
    }
    if (byCancel) {
        m_status->setText(
            QStringLiteral("Cancelled after %1 s").arg(tenthsOfSeconds(m_search->took())));
        emit cancelled(m_search->took());
        return;
    }
    m_status->setText(QStringLiteral("Nobody answered"));
    const SearchOptions &options = m_search->options();
    // Emitted before the exception is built, since the throw ends the method and listeners would
    // otherwise never hear of this outcome.
    emit nobodyAnswered(options.port);
    const QList<std::int32_t> rates = SensorSearch::ratesInOrder(options.preferredBaud);
    // True when the first rate tried has no baud code, meaning it was typed in and lies outside
    // the table. The message then names it besides the range: with 14400 typed, the range is
    // followed by "and 14400 baud".
    const bool typedRate = !BaudCode(QString::number(rates.first()));
    // The texts go into one arg call, which fills all the places in a single pass, so a percent
    // sign in the device name is not taken for a placeholder. The word "baud" is joined only to
    // the listed rates, not to "the server's own rate".
    throw Exception(
        QStringLiteral("No sensor answered on %1 at any address %2–%3 at %4")
            .arg(quotedInMessage(TComm::deviceName(options.port)),
                 QString::number(SensorSearch::FirstAddress), QString::number(options.lastAddress),
                 options.serverRate
                     ? QStringLiteral("the server's own rate")
                     : (typedRate ? baudRange() + QStringLiteral(" and %1").arg(rates.first())
                                  : baudRange())
                         + QStringLiteral(" baud")),
        QStringLiteral("Check that:\n"
                       "• the sensor has power;\n"
                       "• its A and B wires are not swapped;\n"
                       "• a long bus is terminated at both ends;\n"
                       "• no other program is using the line;\n")
            + (options.serverRate
                   // The box's rate changes nothing there: the server's own setting does.
                   ? QStringLiteral("• the server's serial port runs at the sensor's rate: over "
                                    "tcp:// that rate is set in the server's own configuration, "
                                    "or use rfc2217:// to have it set from here.")
                   : QStringLiteral("• the sensor's rate is in the list: if it runs at another "
                                    "one, type that rate into BaudRate under Port Configure and "
                                    "search again."))
            + lateAnswersAdvice(m_search->lateAnswers()));
}

} // namespace thsensor
