// SPDX-License-Identifier: MIT
// "Find sensor": the window's side of the search, in the free area right of the group boxes.
#include "comm/RequestCycle.h"
#include "comm/SensorFollow.h"
#include "comm/SensorSearch.h"
#include "comm/SerialLink.h"
#include "comm/TrafficLog.h"
#include "platform/core/Conversions.h"
#include "platform/core/Exceptions.h"
#include "platform/core/TTimer.h"
#include "platform/serial/TComm.h"
#include "platform/widgets/ErrorBox.h"
#include "platform/widgets/TSpinButton.h"
#include "protocol/Reply.h"
#include "protocol/Sensor.h"
#include "protocol/Words.h"
#include "ui/Fonts.h"
#include "platform/widgets/PlainText.h"
#include "ui/Unit1.h"

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QProgressBar>
#include <QScopeGuard>
#include <QPushButton>
#include <QShortcut>
#include <QSpinBox>

#include <algorithm>

namespace thsensor {

using namespace std::chrono_literals;

namespace {

// Runs two jobs from the window: the search for a sensor over addresses and baud rates, and the
// read that follows a sensor to its new place after a configuration. Create functions build the
// controls and bind functions then connect them, so creation has to come first. A click stops
// polling, holds the other senders and starts m_search or m_follow; their signals lead to
// searchFinished or followFinished, which release the controls and settle the port. The state
// needed for that end is saved at the click, in m_portBeforeSearch or m_pollAfterFollow.
constexpr int MaxAllowanceMs = 2000;

// The seconds of a duration to a tenth, in the region's way of writing them: "12.3".
QString seconds(std::chrono::milliseconds ms)
{
    // Adding 50 before the division rounds to the nearest tenth: 12349 ms gives 123 tenths, 12350
    // ms gives 124.
    return FormatTenths(std::int32_t((ms.count() + 50) / 100));
}

QString baudRange()
{
    // Takes the first and last entries, not the smallest and largest, so the text is a true range
    // only while the table stays in order of rate.
    return QStringLiteral("%1–%2")
        .arg(SensorBaudRates.front().rate)
        .arg(SensorBaudRates.back().rate);
}

// What the device sent, in a few words: the reading, or why it is not one.
QString whatItSent(const SearchHit &hit)
{
    // An exception reply carries no reading, only a code, so it gets words of its own. Whatever
    // else is not Valid falls to the general description.
    switch (hit.verdict.check) {
    case ReplyCheck::Valid: return describeReading(hit.verdict.reading);
    case ReplyCheck::ExceptionReply:
        return QStringLiteral("exception %1, %2")
            .arg(hit.verdict.exceptionCode)
            .arg(exceptionMeaning(hit.verdict.exceptionCode));
    default: return describeVerdict(hit.verdict);
    }
}

// "address 12 answered at 9600 baud with exception 2 (illegal data address)".
QString hitSentence(const SearchHit &hit)
{
    const QString where
        = QStringLiteral("address %1 answered at %2 baud").arg(hit.address).arg(hit.baudRate);
    // The default branch words each remaining verdict as a wrong CRC. A further kind of ReplyCheck
    // that counts as a hit would need its own case here.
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
    // Empty for no late answers, so the caller can append the result without a test. Otherwise the
    // text starts with a newline and stands as its own line under the advice.
    if (late == 0)
        return QString();
    return QStringLiteral("\n%1 came too late for its try and counted for none: "
                          "raise the Allowance and search again.")
        .arg(plural(late, "answer", "answers"));
}

void showRate(TComboBox *box, std::int32_t baudRate)
{
    const QString text = QString::number(baudRate);
    // A rate typed by hand need not be in the list. findText then gives -1 and the number goes
    // into the edit field instead, which leaves the list itself unchanged.
    const int i = box->findText(text);
    if (i >= 0)
        box->setCurrentIndex(i);
    else
        box->setEditText(text);
}

} // namespace

// Client is the parent of each control and deletes it. Nothing is connected here, because the
// search object that the signals need is made in bindFindEvents.
void TForm1::createFindControls()
{
    // The rectangle (456,136) 200x200 of the client area is this part's, nothing outside it.
    FindSensorButton = new QPushButton(QStringLiteral("Find sensor"), Client);
    FindSensorButton->setObjectName(QStringLiteral("FindSensorButton"));
    FindSensorButton->setAccessibleName(QStringLiteral("Find sensor"));
    FindSensorButton->setGeometry(536, 136, 105, 25);
    FindSensorButton->setToolTip(
        QStringLiteral("Try every address 1–247 at every baud rate until a sensor answers"));

    m_findCancel = new QPushButton(QStringLiteral("Cancel"), Client);
    m_findCancel->setObjectName(QStringLiteral("FindCancelButton"));
    m_findCancel->setAccessibleName(QStringLiteral("Cancel the search"));
    m_findCancel->setGeometry(456, 136, 75, 25);
    // Cancel has nothing to stop yet; setSearching turns it on and off with the search.
    m_findCancel->setEnabled(false);
    m_findCancel->setToolTip(QStringLiteral("Stop searching (Esc)"));

    m_findAll = new QCheckBox(QStringLiteral("Keep looking"), Client);
    m_findAll->setObjectName(QStringLiteral("FindKeepLooking"));
    m_findAll->setGeometry(456, 166, 185, 20);
    m_findAll->setToolTip(QStringLiteral(
        "List every device that answers on the bus instead of stopping at the first"));

    m_findAllowanceLabel = new QLabel(QStringLiteral("Allowance:"), Client);
    m_findAllowanceLabel->setObjectName(QStringLiteral("FindAllowanceLabel"));
    m_findAllowanceLabel->setGeometry(456, 192, 78, 22);
    m_findAllowance = new QSpinBox(Client);
    m_findAllowance->setObjectName(QStringLiteral("FindAllowance"));
    m_findAllowance->setAccessibleName(QStringLiteral("Allowance"));
    m_findAllowance->setGeometry(536, 190, 105, 24);
    // The range must be set before the value: a new QSpinBox ends at 99 and would cut a larger
    // default down to that. The lower end of 1 keeps a try from having no waiting time at all.
    m_findAllowance->setRange(1, MaxAllowanceMs);
    // Read from a default SearchOptions, so that the box starts with the search's own default and
    // a change there needs no change here.
    m_findAllowance->setValue(int(SearchOptions {}.allowance.count()));
    m_findAllowance->setSuffix(QStringLiteral(" ms"));
    m_findAllowance->setToolTip(QStringLiteral(
        "How long each try waits for an answer once its request is on the wire; a slow sensor "
        "or a USB adapter with a long latency needs more"));
    m_findAllowanceLabel->setBuddy(m_findAllowance);

    m_findProgress = new QProgressBar(Client);
    m_findProgress->setObjectName(QStringLiteral("FindProgress"));
    m_findProgress->setAccessibleName(QStringLiteral("Search progress"));
    m_findProgress->setGeometry(456, 220, 185, 16);
    m_findProgress->setTextVisible(false);
    // A range of 0 to 1 at value 0 draws an empty bar. With 0 to 0 Qt would show the moving busy
    // indicator.
    m_findProgress->setRange(0, 1);
    m_findProgress->setValue(0);

    m_findStatus = new QLabel(Client);
    m_findStatus->setObjectName(QStringLiteral("FindStatus"));
    m_findStatus->setGeometry(456, 238, 200, 34);
    // A size smaller than the window's, so that "19200 baud · address 247 of 247" fits a line.
    m_findStatus->setFont(windowFont(SongTi, 12));
    m_findStatus->setTextFormat(Qt::PlainText);
    m_findStatus->setWordWrap(true);
    m_findStatus->setAlignment(Qt::AlignLeft | Qt::AlignTop);

    m_findResults = new QListWidget(Client);
    m_findResults->setObjectName(QStringLiteral("FindResults"));
    m_findResults->setAccessibleName(QStringLiteral("Devices found"));
    m_findResults->setGeometry(456, 274, 200, 61);
    m_findResults->setTextElideMode(Qt::ElideRight);
    // With no sideways scrolling a long line ends in an ellipsis; the tooltip set in showSearchHit
    // has the full text.
    m_findResults->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_findResults->setWordWrap(false);

    // The area below the controls stays blank until the first search. The bar and the status
    // appear at its start, the list with its first hit.
    m_findProgress->hide();
    m_findStatus->hide();
    m_findResults->hide();
}

void TForm1::bindFindEvents()
{
    // Made after the window's own port-lost binding, so that one sees a loss first and leaves
    // it to the search while one runs.
    m_search = new SensorSearch(*TxComm, this);
    m_search->setObjectName(QStringLiteral("Search"));
    m_traffic->watch(*m_search);
    // FindSensorButtonClick and searchFinished can throw, and an exception must not leave a slot
    // through Qt's event loop, so they are bound with connectHandler instead of connect.
    connectHandler(FindSensorButton, &QPushButton::clicked, this, &TForm1::FindSensorButtonClick);
    connect(m_findCancel, &QPushButton::clicked, m_search, &SensorSearch::cancel);
    m_findEscape = new QShortcut(QKeySequence(Qt::Key_Escape), this);
    m_findEscape->setContext(Qt::WindowShortcut);
    m_findEscape->setEnabled(false); // Esc is the search's only while it runs
    connect(m_findEscape, &QShortcut::activated, m_search, &SensorSearch::cancel);
    connect(m_search, &SensorSearch::progress, this, &TForm1::showSearchProgress);
    connect(m_search, &SensorSearch::found, this, &TForm1::showSearchHit);
    connectHandler(m_search, &SensorSearch::finished, this, &TForm1::searchFinished);
    connect(m_search, &SensorSearch::portLost, this,
            [this](const QString &device, const QString &reason) {
                // searchFinished reads this flag to tell a lost port from a search without hits,
                // so it has to be set by the time finished arrives.
                m_searchLostPort = true;
                reportPortLost(device, reason);
            });
}

void TForm1::appendFindTabOrder(QWidget *after)
{
    // Each entry is chained to the one before it, beginning with the caller's widget at index 0.
    // The label, the bar and the status are left out, as they take no input.
    const QList<QWidget *> order
        = {after, FindSensorButton, m_findCancel, m_findAll, m_findAllowance, m_findResults};
    for (qsizetype i = 1; i < order.size(); ++i)
        QWidget::setTabOrder(order[i - 1], order[i]);
}

// Opens the chosen port if need be, turns the boxes into options and starts the search. If the
// port does not open, the exception leaves from there, before polling is stopped or a control is
// held.
void TForm1::FindSensorButtonClick()
{
    if (m_search->isRunning())
        return;
    // Must be saved before the port is touched below. If the port was closed under one name and
    // the box shows another, a search without hits closes the second and puts the first name back,
    // still closed.
    m_portBeforeSearch = {TxComm->IsOpen(), TxComm->CommName, TxComm->BaudRate()};
    const QString port = ComboBox1->currentText();
    // A port already open under the chosen name is used as it is. In the other cases it is closed
    // first, so that the name changes only on a closed port.
    if (!TxComm->IsOpen() || TxComm->CommName != port) {
        // Opened as "Configure" opens it; a failure says why, as there.
        TxComm->ClosePort();
        TxComm->CommName = port;
        // Runs only when openPort throws, so that the status tells the port's state beside the
        // error. After a successful open the search writes its own status, hence the dismissal.
        auto said = qScopeGuard([this] { explainPortState(); });
        openPort(*TxComm);
        said.dismiss();
    }

    // The boxes are hints: one that holds no usable value leaves the factory setting first.
    SearchOptions options;
    options.allowance = std::chrono::milliseconds(m_findAllowance->value());
    options.all = m_findAll->isChecked();
    try {
        const std::int32_t address = StrToInt(Edit4->text());
        // The range is checked before the cast to eight bits. Without the check 300 would wrap to
        // 44 and the search would prefer an address nobody typed.
        if (address >= SensorSearch::FirstAddress && address <= SensorSearch::LastAddress)
            options.preferredAddress = std::uint8_t(address);
    } catch (const EConvertError &) {
    }
    try {
        const std::int32_t baudRate = StrToInt(ComboBox2->currentText());
        // Any positive number is taken, in the list or not, which is how a sensor at an unusual
        // rate can be searched for. Zero and negative numbers leave the default.
        if (baudRate > 0)
            options.preferredBaud = baudRate;
    } catch (const EConvertError &) {
    }

    // Polling would put its requests between those of the search on the same line. Whether it was
    // on is not remembered here, unlike in FollowSensorButtonClick.
    m_cycle->stopPolling();
    // Cleared for each search; left over from an earlier one, it would make searchFinished report
    // a loss and skip the results.
    m_searchLostPort = false;
    m_findResults->clear();
    m_findResults->hide();
    m_findProgress->setRange(0, 1);
    m_findProgress->setValue(0);
    m_findProgress->show();
    m_findStatus->setText(QStringLiteral("Starting…"));
    m_findStatus->show();
    // The other senders are held before start, so that none can use the line once the search does.
    setSearching(true);
    explainStatus(QStringLiteral("Searching for the sensor on %1")
                      .arg(quotedInMessage(TComm::deviceName(TxComm->CommName))));
    m_search->start(options);
}

void TForm1::setSearching(bool searching)
{
    // Nothing else sends meanwhile; what a click would change waits for the search's end.
    const QList<QWidget *> senders
        = {Button10,    Button2,          Button8,   SpinButton1,    SpinButton3,
           SpinButton4, FindSensorButton, m_findAll, m_findAllowance};
    for (QWidget *w : senders)
        w->setEnabled(!searching);
    // Kept apart from the list above because the end of a search is not enough to enable it:
    // m_follow must also have a place to go to. m_follow therefore has to exist before this method
    // is first called.
    FollowSensorButton->setEnabled(!searching && m_follow->isReady());
    m_findCancel->setEnabled(searching);
    m_findEscape->setEnabled(searching);
    // Comes after Cancel is enabled, as a disabled widget refuses the focus. The clicked button
    // has just been disabled, and the focus would otherwise move on to whatever is next.
    if (searching)
        m_findCancel->setFocus(Qt::OtherFocusReason);
}

void TForm1::showSearchProgress(int done, int total, std::int32_t baudRate, std::uint8_t address,
                                std::chrono::milliseconds left)
{
    // The range goes first, because QProgressBar ignores a value outside its current range, which
    // is still 0 to 1 at the first call.
    m_findProgress->setRange(0, total);
    m_findProgress->setValue(done);
    // Rounded up, so that 1 ms still shows as 1 s and 1001 ms as 2 s; 0 appears only when no time
    // is left.
    const auto secondsLeft = (left.count() + 999) / 1000;
    // Over "tcp://" the rate is the server's own; only addresses are tried.
    const QString rate = m_search->options().serverRate ? QStringLiteral("the server's rate")
                                                        : QStringLiteral("%1 baud").arg(baudRate);
    // The one-line form is for assistive technology and is set as the bar's description below; the
    // label gets the two-line form.
    const QString text = QStringLiteral("%1 · address %2 of %3 · %4 s left")
                             .arg(rate)
                             .arg(address)
                             .arg(SensorSearch::LastAddress)
                             .arg(secondsLeft);
    // Two lines in the room there is; the allowance beside the time it makes.
    m_findStatus->setText(QStringLiteral("%1 · address %2 of %3\n%4 s left · %5 ms a try")
                              .arg(rate)
                              .arg(address)
                              .arg(SensorSearch::LastAddress)
                              .arg(secondsLeft)
                              .arg(m_search->options().allowance.count()));
    m_findProgress->setAccessibleDescription(text);
}

void TForm1::showSearchHit(const SearchHit &hit)
{
    // Two lines an entry, so that the list's narrow room needs no scrolling sideways.
    auto *item = new QListWidgetItem(QStringLiteral("address %1 · %2 baud\n%3")
                                         .arg(hit.address)
                                         .arg(hit.baudRate)
                                         .arg(whatItSent(hit)));
    // The tooltip holds what the narrow entry has no room for: the whole sentence, the time of the
    // hit and the raw bytes of the reply.
    item->setToolTip(plainToolTip(hitSentence(hit)
                                  + QStringLiteral(", after %1 s: ").arg(seconds(hit.after))
                                  + hexBytes(hit.reply)));
    // The list takes ownership of the item and deletes it when the next search clears the list.
    m_findResults->addItem(item);
    m_findResults->show();
}

// Called when a search ends without a hit, whether cancelled or run to its end. It may throw if
// the former port does not open again.
void TForm1::restorePortAfterSearch()
{
    // As it was found: the search put the rate back; the window opened it, or another port.
    const PortState &before = m_portBeforeSearch;
    // All three conditions are needed: a port that was closed before must be closed again, and one
    // with another name must be exchanged.
    if (before.open && TxComm->IsOpen() && TxComm->CommName == before.name)
        return;
    TxComm->ClosePort();
    TxComm->CommName = before.name;
    TxComm->SetBaudRate(before.baudRate);
    // Not dismissed, unlike the guard at the start of the search: the port's state is told after a
    // good open, after a failed one and when the port stays closed.
    auto said = qScopeGuard([this] { explainPortState(); });
    if (before.open)
        openPort(*TxComm);
}

// The outcomes are tested in a fixed order: port lost, something found, cancelled, nobody. A
// search cancelled after its first hit therefore still counts as found and moves the port there.
void TForm1::searchFinished(bool cancelled)
{
    // Done first, so that the controls are free again even when a later step throws.
    setSearching(false);
    const QList<SearchHit> &hits = m_search->hits();
    // A search that stops early leaves the bar part way; filling it shows that nothing more is
    // coming.
    m_findProgress->setValue(m_findProgress->maximum());
    if (m_searchLostPort) {
        m_findStatus->setText(QStringLiteral("The port was lost"));
        return;
    }
    if (!hits.isEmpty()) {
        const SearchHit &first = hits.first();
        m_findStatus->setText(hits.size() == 1
                                  ? QStringLiteral("Found 1 device")
                                  : QStringLiteral("Found %1 devices").arg(hits.size()));
        // The boxes are set before reopenPort below, which takes the rate from ComboBox2.
        showRate(ComboBox2, first.baudRate);
        Edit4->setText(QString::number(first.address));
        Edit13->setText(QString::number(first.address));
        QString found = QStringLiteral("found at address %1, %2 baud, after %3 s")
                            .arg(first.address)
                            .arg(first.baudRate)
                            .arg(seconds(first.after));
        // A device that answered with an exception or a bad CRC is a hit too, so the reason is
        // added to keep it from passing for a good reading.
        if (first.verdict.check != ReplyCheck::Valid)
            found += QStringLiteral(": ") + describeVerdict(first.verdict);
        if (hits.size() > 1)
            found += QStringLiteral(" · %1 devices answered").arg(hits.size());
        // The port as "Configure" would open it with what the boxes show now.
        reopenPort(*TxComm, TxComm->CommName, ComboBox2->currentText());
        // Comes after the reopening, so a port that fails to open is not covered by a message of
        // success.
        explainStatus(found);
        return;
    }
    // Taken before the restore, which may put another name into CommName; the messages must name
    // the port that was searched.
    const QString searched = TComm::deviceName(TxComm->CommName);
    restorePortAfterSearch();
    if (cancelled) {
        m_findStatus->setText(
            QStringLiteral("Cancelled after %1 s").arg(seconds(m_search->took())));
        explainStatus(QStringLiteral("Search cancelled after %1 s").arg(seconds(m_search->took())));
        return;
    }
    m_findStatus->setText(QStringLiteral("Nobody answered"));
    explainPortState();
    // The code counts on this list being non-empty with the preferred rate at its head, since only
    // the first entry is compared with the sensor's own rates.
    const QList<std::int32_t> rates = SensorSearch::ratesInOrder(m_search->options().preferredBaud);
    // A rate without a baud code is not one of the sensor's own, so it is named besides the range:
    // 12345 typed adds " and 12345".
    const bool typedRate = !BaudCode(QString::number(rates.first()));
    // Thrown as the very last step, with the port restored and the status written, because nothing
    // after it would run.
    throw Exception(
        QStringLiteral("No sensor answered on %1 at any address %2–%3 at %4")
            .arg(quotedInMessage(searched))
            .arg(SensorSearch::FirstAddress)
            .arg(m_search->options().lastAddress)
            .arg(m_search->options().serverRate
                     ? QStringLiteral("the server's own rate")
                     : (typedRate ? baudRange() + QStringLiteral(" and %1").arg(rates.first())
                                  : baudRange())
                         + QStringLiteral(" baud")),
        QStringLiteral("Check that:\n"
                       "• the sensor has power;\n"
                       "• its A and B wires are not swapped;\n"
                       "• a long bus is terminated at both ends;\n"
                       "• no other program is using the line;\n"
                       "• the sensor's rate is in the list: if it runs at another one, type that "
                       "rate into BaudRate under Port Configure and search again.")
            + lateAnswersAdvice(m_search->lateAnswers()));
}

// "Follow sensor": after a configuration, the port and the boxes go to the sensor's new place,
// and one read there (or, silent there, one at the old place) says whether it took the change.

namespace {

// "address 7, 19200 baud"
QString placeText(const SearchTry &place)
{
    return QStringLiteral("address %1, %2 baud").arg(place.address).arg(place.baudRate);
}

} // namespace

bool TForm1::lineIsSearched() const
{
    // The two jobs share one line and must not overlap. Both objects have to exist, so this may be
    // asked only after both bind functions have run.
    return m_search->isRunning() || m_follow->isRunning();
}

void TForm1::createFollowControls()
{
    FollowSensorButton = new QPushButton(QStringLiteral("Follow sensor"), Client);
    FollowSensorButton->setObjectName(QStringLiteral("FollowSensorButton"));
    FollowSensorButton->setAccessibleName(QStringLiteral("Follow sensor"));
    FollowSensorButton->setGeometry(536, 424, 105, 25);
    FollowSensorButton->setToolTip(QStringLiteral(
        "After a configuration: set the port and the addresses to the new address and baud "
        "rate, and read the sensor there once"));
    // Stays off until readyChanged reports that there is a new place to follow to.
    FollowSensorButton->setEnabled(false);
}

void TForm1::bindFollowEvents()
{
    // After the window's own port-lost binding, as the search is.
    m_follow = new SensorFollow(*TxComm, *m_cycle, this);
    m_follow->setObjectName(QStringLiteral("Follow"));
    // The signal sets the button directly; where the line's use matters too, setSearching and
    // followFinished ask isReady again.
    connect(m_follow, &SensorFollow::readyChanged, FollowSensorButton, &QWidget::setEnabled);
    connectHandler(FollowSensorButton, &QPushButton::clicked, this,
                   &TForm1::FollowSensorButtonClick);
    connectHandler(m_follow, &SensorFollow::finished, this, &TForm1::followFinished);
    connect(m_follow, &SensorFollow::portLost, this, &TForm1::reportPortLost);
}

void TForm1::FollowSensorButtonClick()
{
    // Asked again here, so that the start does not depend on the button's state having kept up
    // with a running search or follow.
    if (!m_follow->isReady() || lineIsSearched())
        return;
    const SearchTry there = m_follow->newPlace();
    // Must be read before stopPolling; followFinished uses it to decide whether polling goes on.
    m_pollAfterFollow = Timer2->Enabled();
    m_cycle->stopPolling(); // the line is the reads' until they end
    // Covers a reopening that throws: polling then continues if it was on. Once the port is open
    // the guard is dismissed and followFinished takes over the duty.
    auto resumePolling = qScopeGuard([this] {
        if (m_pollAfterFollow)
            m_cycle->startPolling();
    });
    showRate(ComboBox2, there.baudRate);
    Edit4->setText(QString::number(there.address));
    Edit13->setText(QString::number(there.address));
    {
        // The inner block ends this guard before the reads begin. On a failure it tells the port's
        // state first, and only then does the outer guard resume polling.
        auto said = qScopeGuard([this] { explainPortState(); });
        reopenPort(*TxComm, ComboBox1->currentText(), ComboBox2->currentText());
        said.dismiss();
    }
    resumePolling.dismiss();
    // These stay off until followFinished. Follow is among them, so that a second click cannot
    // start another read.
    for (QWidget *w : {Button10, Button2, Button8, FindSensorButton, FollowSensorButton})
        w->setEnabled(false);
    explainStatus(QStringLiteral("reading at %1").arg(placeText(there)));
    // Each read waits as long as the cycle waits for any reply.
    m_follow->start(RequestCycle::ReplyTimeout);
}

void TForm1::followFinished(const FollowOutcome &outcome)
{
    for (QWidget *w : {Button10, Button2, Button8, FindSensorButton})
        w->setEnabled(true);
    FollowSensorButton->setEnabled(m_follow->isReady());
    // Runs at the end of the method, so polling restarts only after the port has been moved back
    // where that is needed, and also when that move throws.
    auto resumePolling = qScopeGuard([this] {
        if (m_pollAfterFollow)
            m_cycle->startPolling();
    });
    using Where = FollowOutcome::Where;
    switch (outcome.where) {
    // Without a port there is nothing to poll, so the guard is dropped.
    case Where::PortLost: resumePolling.dismiss(); return; // reported as it was lost
    case Where::NewPlace:
        // The hit is read only in this case, so the follow must supply one whenever it reports the
        // new place.
        explainStatus(QStringLiteral("answering at %1: %2")
                          .arg(placeText(outcome.newPlace), whatItSent(*outcome.hit)));
        return;
    case Where::Neither:
        explainStatus(QStringLiteral("answering at neither: check the wiring, or Find sensor"));
        return;
    case Where::OldPlace: break;
    }
    // Back where it answers, so that "Start" reads it.
    const SearchTry &old = outcome.oldPlace;
    showRate(ComboBox2, old.baudRate);
    Edit4->setText(QString::number(old.address));
    Edit13->setText(QString::number(old.address));
    const QString said = QStringLiteral("not answering at %1; still answering at %2: it did not "
                                        "take the change")
                             .arg(placeText(outcome.newPlace), placeText(old));
    // Declared after the polling guard and so run before it: the sentence is written once
    // reopenPort is done, even if that throws, and then polling resumes.
    auto explained = qScopeGuard([this, said] { explainStatus(said); });
    // The click has already put the port's name in place, so only the rate goes back to the old
    // one.
    reopenPort(*TxComm, TxComm->CommName, ComboBox2->currentText());
}

} // namespace thsensor
