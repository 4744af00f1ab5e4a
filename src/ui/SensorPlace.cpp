// SPDX-License-Identifier: MIT
// Where the sensor answers: the window's side of "Find sensor", whose panel tells it where the
// search found the sensor, and "Follow sensor"; both set the boxes to that place.
#include "comm/RequestCycle.h"
#include "comm/SensorFollow.h"
#include "comm/SensorSearch.h"
#include "comm/SerialLink.h"
#include "comm/TrafficLog.h"
#include "platform/core/Exceptions.h"
#include "platform/core/TTimer.h"
#include "platform/serial/TComm.h"
#include "platform/widgets/ErrorBox.h"
#include "platform/widgets/TSpinButton.h"
#include "protocol/Reply.h"
#include "ui/FindSensorPanel.h"
#include "ui/Unit1.h"

#include <QLineEdit>
#include <QPushButton>
#include <QScopeGuard>

namespace thsensor {

namespace {

void showRate(TComboBox *box, std::int32_t baudRate)
{
    const QString text = QString::number(baudRate);
    const int i = box->findText(text);
    if (i >= 0)
        box->setCurrentIndex(i);
    else
        box->setEditText(text);
}

// "address 7, 19200 baud"
QString placeText(const SearchTry &place)
{
    return QStringLiteral("address %1, %2 baud").arg(place.address).arg(place.baudRate);
}

} // namespace

QString TForm1::explainEnding(const RequestOutcome &outcome) const
{
    // A poll sent before the sensor confirmed the configuration takes the confirmation.
    if (m_follow->isCopyOfConfiguration(outcome))
        return QStringLiteral("this is the sensor's copy of the configuration request: it took "
                              "the change; Follow sensor reaches it at %1")
            .arg(placeText(m_follow->newPlace()));
    return describeEnding(outcome);
}

bool TForm1::lineIsHeld() const
{
    return m_findPanel->isSearching() || m_follow->isRunning();
}

void TForm1::showPlace(std::uint8_t address, std::int32_t baudRate)
{
    showRate(ComboBox2, baudRate);
    Edit4->setText(QString::number(address));
    Edit13->setText(QString::number(address));
}

void TForm1::bindFindPanel()
{
    // Made after the window's own port-lost binding, so that one sees a loss first and leaves
    // it to the search while one runs.
    m_traffic->watch(m_findPanel->makeSearch(*TxComm));
    connectHandler(FindSensorButton, &QPushButton::clicked, this, &TForm1::FindSensorButtonClick);
    connectHandler(m_findPanel, &FindSensorPanel::searchingChanged, this, [this](bool searching) {
        // Nothing else sends meanwhile; what a click would change waits for the search's end.
        if (searching) {
            m_pollAfterHold = Timer2->Enabled();
            m_cycle->stopPolling();
        }
        for (QWidget *w :
             QList<QWidget *> {Button10, Button2, Button8, SpinButton1, SpinButton3, SpinButton4})
            w->setEnabled(!searching);
        FollowSensorButton->setEnabled(!searching && m_follow->isReady());
        if (searching)
            explainStatus(QStringLiteral("Searching for the sensor on %1")
                              .arg(quotedInMessage(TComm::deviceName(TxComm->CommName))));
        // Polling goes on as it was, its rhythm from the search's end: where the search found
        // the sensor, as the boxes will show it by the first poll, else where it was.
        else if (m_pollAfterHold)
            m_cycle->startPolling();
    });
    connectHandler(m_findPanel, &FindSensorPanel::found, this,
                   [this](const SearchHit &first, int devices) {
                       showPlace(first.address, first.baudRate);
                       QString found = QStringLiteral("found at address %1, %2 baud, after %3 s")
                                           .arg(first.address)
                                           .arg(first.baudRate)
                                           .arg(tenthsOfSeconds(first.after));
                       if (first.verdict.check != ReplyCheck::Valid)
                           found += QStringLiteral(": ") + describeVerdict(first.verdict);
                       if (devices > 1)
                           found += QStringLiteral(" · %1 devices answered").arg(devices);
                       explainStatus(found);
                   });
    connectHandler(
        m_findPanel, &FindSensorPanel::cancelled, this, [this](std::chrono::milliseconds took) {
            explainStatus(QStringLiteral("Search cancelled after %1 s").arg(tenthsOfSeconds(took)));
        });
    connectHandler(m_findPanel, &FindSensorPanel::nobodyAnswered, this,
                   [this](const QString &searched) {
                       // The port searched, which need not be the one put back.
                       QString said = QStringLiteral("No sensor answered on %1")
                                          .arg(quotedInMessage(TComm::deviceName(searched)));
                       if (TxComm->IsOpen())
                           said += QStringLiteral(" · ") + portState();
                       explainStatus(said);
                   });
    connect(m_findPanel, &FindSensorPanel::portLost, this,
            [this](const QString &device, const QString &reason) {
                m_pollAfterHold = false; // nothing to poll until the port is opened again
                reportPortLost(device, reason);
            });
}

void TForm1::FindSensorButtonClick()
{
    // The port in "Port:" is opened for the search as "Configure" opens it; a failure says why,
    // as there.
    auto said = qScopeGuard([this] { explainPortState(); });
    m_findPanel->start(ComboBox1->currentText(), Edit4->text(), ComboBox2->currentText());
    said.dismiss();
}

// "Follow sensor": after a configuration request, the port and the boxes go to the sensor's new
// place, and a read there (or, silent there, at the old place) says whether it took the change.

void TForm1::createFollowControls()
{
    FollowSensorButton = new QPushButton(QStringLiteral("Follow sensor"), Client);
    FollowSensorButton->setObjectName(QStringLiteral("FollowSensorButton"));
    FollowSensorButton->setAccessibleName(QStringLiteral("Follow sensor"));
    FollowSensorButton->setGeometry(536, 424, 105, 25);
    FollowSensorButton->setToolTip(QStringLiteral(
        "After a configuration request: set the port and the addresses to the new address and "
        "baud rate, and read the sensor there"));
    FollowSensorButton->setEnabled(false);
}

void TForm1::bindFollowEvents()
{
    // After the window's own port-lost binding, as the search is.
    m_follow = new SensorFollow(*TxComm, *m_cycle, this);
    m_follow->setObjectName(QStringLiteral("Follow"));
    m_traffic->watch(m_follow->reads(), TrafficLog::Reader::FollowSensor);
    connect(m_follow, &SensorFollow::readyChanged, FollowSensorButton,
            [this](bool ready) { FollowSensorButton->setEnabled(ready && !lineIsHeld()); });
    connectHandler(FollowSensorButton, &QPushButton::clicked, this,
                   &TForm1::FollowSensorButtonClick);
    connectHandler(m_follow, &SensorFollow::finished, this, &TForm1::followFinished);
    connect(m_follow, &SensorFollow::portLost, this, &TForm1::reportPortLost);
}

void TForm1::FollowSensorButtonClick()
{
    if (!m_follow->isReady() || lineIsHeld())
        return;
    const SearchTry there = m_follow->newPlace();
    m_pollAfterHold = Timer2->Enabled();
    m_cycle->stopPolling(); // the line is the reads' until they end
    auto resumePolling = qScopeGuard([this] {
        if (m_pollAfterHold)
            m_cycle->startPolling();
    });
    showPlace(there.address, there.baudRate);
    {
        auto said = qScopeGuard([this] { explainPortState(); });
        reopenPort(*TxComm, ComboBox1->currentText(), ComboBox2->currentText());
        said.dismiss();
    }
    resumePolling.dismiss();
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
    auto resumePolling = qScopeGuard([this] {
        if (m_pollAfterHold)
            m_cycle->startPolling();
    });
    // What it read goes into the boxes, as a poll's reading does.
    if (outcome.hit && outcome.hit->verdict.check == ReplyCheck::Valid)
        showReading(outcome.hit->verdict.reading);
    using Where = FollowOutcome::Where;
    switch (outcome.where) {
    case Where::PortLost: resumePolling.dismiss(); return; // reported as it was lost
    case Where::NewPlace:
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
    showPlace(old.address, old.baudRate);
    const QString said = QStringLiteral("not answering at %1; still answering at %2: it did not "
                                        "take the change")
                             .arg(placeText(outcome.newPlace), placeText(old));
    auto explained = qScopeGuard([this, said] { explainStatus(said); });
    reopenPort(*TxComm, TxComm->CommName, ComboBox2->currentText());
}

} // namespace thsensor
