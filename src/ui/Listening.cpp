// SPDX-License-Identifier: MIT
// "Listen": the window hears a bus another master polls and shows what it would show for its
// own poll of the address in "Address:", sending nothing meanwhile.
#include "comm/BusListener.h"
#include "comm/RequestCycle.h"
#include "comm/SensorFollow.h"
#include "comm/SerialLink.h"
#include "comm/TrafficLog.h"
#include "platform/serial/TComm.h"
#include "platform/widgets/ErrorBox.h"
#include "protocol/Words.h"
#include "ui/FindSensorPanel.h"
#include "ui/Unit1.h"

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScopeGuard>

namespace thsensor {

namespace {

// "another master's read of address 1", "... read of registers 16-17 of address 1".
QString heardRequest(const HeardExchange &exchange)
{
    if (exchange.isConfiguration())
        return QStringLiteral("another master's configuration of address %1")
            .arg(exchange.address());
    if (exchange.readsTheSensorsRegisters())
        return QStringLiteral("another master's read of address %1").arg(exchange.address());
    const int first = exchange.firstRegister();
    const int count = exchange.registerCount();
    const QString registers = count == 1
        ? QStringLiteral("register %1").arg(first)
        : QStringLiteral("registers %1-%2").arg(first).arg(first + count - 1);
    return QStringLiteral("another master's read of %1 of address %2")
        .arg(registers)
        .arg(exchange.address());
}

} // namespace

// The free area's last button, below "Follow sensor".
void TForm1::createListenControls()
{
    ListenButton = new QPushButton(QStringLiteral("Listen"), Client);
    ListenButton->setObjectName(QStringLiteral("Listen"));
    ListenButton->setAccessibleName(QStringLiteral("Listen"));
    ListenButton->setGeometry(536, 456, 105, 25);
    ListenButton->setCheckable(true);
    ListenButton->setToolTip(QStringLiteral(
        "Hear another master poll the sensor on Port at BaudRate, sending nothing; the readings "
        "of the address in Address are shown as for a poll of its own"));

    m_listener = new BusListener(*TxComm, this);
    m_listener->setObjectName(QStringLiteral("Listener"));
    m_traffic->watch(*m_listener);
    connectHandler(ListenButton, &QPushButton::clicked, this, &TForm1::ListenButtonClick);
    connect(m_listener, &BusListener::heard, this, &TForm1::showHeard);
    connect(m_listener, &BusListener::nothingIntact, this, [this](bool bytesHeard) {
        explainStatus(bytesHeard ? QStringLiteral("bytes heard, but no frame with a right "
                                                  "checksum: the bus may run at another rate")
                                 : QStringLiteral("nothing heard for %1 s at %2 baud")
                                       .arg(BusListener::RateWindow.count() / 1000)
                                       .arg(TxComm->BaudRate()));
    });
    // A lost port ends it as it ends polling; the loss itself is reported as ever.
    connect(TxComm, &TComm::OnPortLost, this, &TForm1::stopListening);
    // The search sends: no listening while it runs.
    connect(m_findPanel, &FindSensorPanel::searchingChanged, ListenButton,
            [this](bool searching) { ListenButton->setEnabled(!searching); });
}

void TForm1::ListenButtonClick(bool checked)
{
    if (!checked) {
        stopListening();
        return;
    }
    auto unchecked = qScopeGuard([this] { ListenButton->setChecked(false); });
    if (lineIsHeld())
        return;
    m_cycle->stopPolling();
    {
        // Opened as "Configure" opens it; a failure says why, as there.
        auto said = qScopeGuard([this] { explainPortState(); });
        reopenPort(*TxComm, ComboBox1->currentText(), ComboBox2->currentText());
        said.dismiss();
    }
    unchecked.dismiss();
    for (QWidget *w : {Button8, Button10, Button2, FindSensorButton, FollowSensorButton})
        w->setEnabled(false);
    m_listener->start();
    explainStatus(QStringLiteral("listening on %1 at %2 baud, sending nothing")
                      .arg(quotedInMessage(TComm::deviceName(TxComm->CommName)),
                           QString::number(TxComm->BaudRate())));
}

void TForm1::stopListening()
{
    ListenButton->setChecked(false);
    if (!m_listener->isListening())
        return;
    m_listener->stop();
    for (QWidget *w : {Button8, Button10, Button2, FindSensorButton})
        w->setEnabled(true);
    FollowSensorButton->setEnabled(m_follow->isReady());
}

void TForm1::showHeard(const RequestOutcome &outcome, const HeardExchange &exchange)
{
    bool ok = false;
    const uint address = Edit4->text().trimmed().toUInt(&ok);
    if (!ok || address != exchange.address())
        return;
    Label1->setText(outcome.succeeded() ? Success : Failure);
    const QString why = outcome.succeeded() && outcome.kind == RequestKind::Read
        ? QStringLiteral(" answered in %1 ms").arg(outcome.roundTrip.count())
        : QStringLiteral(": ") + describeEnding(outcome);
    explainStatus(QStringLiteral("heard: ") + heardRequest(exchange) + why);
    if (exchange.reading)
        showReading(*exchange.reading);
    // The chart keeps what the sensor's registers said, and that it was heard.
    if (exchange.readsTheSensorsRegisters() || exchange.reading)
        record(outcome, true);
}

} // namespace thsensor
