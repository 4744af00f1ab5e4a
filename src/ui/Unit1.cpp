// SPDX-License-Identifier: MIT
#include "ui/Unit1.h"

#include "comm/BusListener.h"
#include "comm/RequestCycle.h"
#include "comm/SensorFollow.h"
#include "comm/SerialLink.h"
#include "platform/serial/NetworkLine.h"
#include "platform/widgets/ErrorBox.h"
#include "platform/core/Exceptions.h"
#include "platform/widgets/PlainText.h"
#include "comm/PortDiagnosis.h"
#include "platform/widgets/TComboBox.h"
#include "platform/serial/TComm.h"
#include "platform/widgets/TSpinButton.h"
#include "platform/core/LineTiming.h"
#include "platform/core/TTimer.h"
#include "protocol/Crc.h"
#include "protocol/Reply.h"
#include "protocol/Sensor.h"
#include "comm/RunRecord.h"
#include "comm/TrafficLog.h"
#include "ui/ChartWindow.h"
#include "ui/FindSensorPanel.h"
#include "ui/TrafficWindow.h"
#include "ui/WindowPlacement.h"
#include "ui/Fonts.h"
#include "ui/Spinners.h"

#include <QAbstractItemView>
#include <QAction>
#include <QClipboard>
#include <QDateTime>
#include <QGuiApplication>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScopeGuard>
#include <QScrollArea>
#include <QShortcut>
#include <QStyle>
#include <QVBoxLayout>

#include <variant>

namespace thsensor {

using namespace std::chrono_literals;

namespace {

constexpr int ComPorts = 12; // "COM1" to "COM12", first in the port list

// Room kept right of and below the controls before the client area scrolls.
constexpr int ClientMargin = 16;

// Where a control's member is; its type says what kind of control it is.
using Slot = std::variant<QLabel * TForm1::*, QGroupBox * TForm1::*, TComboBox * TForm1::*,
                          QPushButton * TForm1::*, QLineEdit * TForm1::*, TSpinButton * TForm1::*>;

enum class Face { Song, Kai, None };
enum class Items { None, Ports, BaudRates };

struct Font
{
    Face face;
    int pixelHeight;
    bool bold;
};
constexpr Font Song14 {Face::Song, 14, false};
constexpr Font Song15 {Face::Song, 15, false};
constexpr Font Song16Bold {Face::Song, 16, true};
constexpr Font Kai16 {Face::Kai, 16, false};
constexpr Font Kai19 {Face::Kai, 19, false};
constexpr Font NoFont {Face::None, 0, false};

// "black" is an explicit black; Qt::transparent keeps the system's window-text colour.
constexpr Qt::GlobalColor System = Qt::transparent;

// One control: as the window's design lists it, in its order (parents first).
struct ControlRow
{
    const char *name;
    Slot slot;
    QGroupBox *TForm1::*parent; // nullptr: the client area
    QRect geometry;
    const char16_t *text;
    Font font;
    Qt::GlobalColor colour;
    const char16_t *accessibleName = nullptr; // where the text does not name it
    bool fixedSize = false; // labels size themselves to their text unless fixed
    Items items = Items::None;
};

// clang-format off
const ControlRow Controls[] = {
    {"Label27", &TForm1::Label27, nullptr, {160, 16, 369, 16}, u"Temperature and humidity testing software", Song16Bold, System},
    {"GroupBox3", &TForm1::GroupBox3, nullptr, {48, 64, 185, 129}, u"Port Configure", Song14, Qt::black},
    {"Label11", &TForm1::Label11, &TForm1::GroupBox3, {8, 24, 49, 16}, u"Port:", Song14, System, nullptr, true},
    {"ComboBox1", &TForm1::ComboBox1, &TForm1::GroupBox3, {88, 24, 73, 22}, u"COM1", Song14, System, u"Port", false, Items::Ports},
    {"Label12", &TForm1::Label12, &TForm1::GroupBox3, {8, 56, 63, 14}, u"BaudRate:", Song14, System},
    {"ComboBox2", &TForm1::ComboBox2, &TForm1::GroupBox3, {88, 56, 73, 22}, u"9600", Song14, System, u"BaudRate", false, Items::BaudRates},
    {"Button10", &TForm1::Button10, &TForm1::GroupBox3, {56, 88, 89, 25}, u"Configure", Song14, System, u"Configure port"},
    {"Button3", &TForm1::Button3, nullptr, {536, 80, 75, 33}, u"EXIT", Kai19, Qt::black},
    {"GroupBox2", &TForm1::GroupBox2, nullptr, {48, 208, 393, 137}, u"Communication Address and BaduRate Configure  ", Song15, System},
    {"Label16", &TForm1::Label16, &TForm1::GroupBox2, {16, 32, 96, 16}, u"Old Address:", Kai16, Qt::black},
    {"Edit13", &TForm1::Edit13, &TForm1::GroupBox2, {136, 32, 41, 24}, u"01", Kai16, Qt::black, u"Old Address"},
    {"SpinButton4", &TForm1::SpinButton4, &TForm1::GroupBox2, {184, 32, 20, 25}, nullptr, NoFont, System, u"Old Address"},
    {"Label17", &TForm1::Label17, &TForm1::GroupBox2, {16, 64, 96, 16}, u"New Address:", Kai16, Qt::black},
    {"Edit14", &TForm1::Edit14, &TForm1::GroupBox2, {136, 64, 41, 24}, u"01", Kai16, Qt::black, u"New Address"},
    {"SpinButton3", &TForm1::SpinButton3, &TForm1::GroupBox2, {184, 64, 20, 25}, nullptr, NoFont, System, u"New Address"},
    {"Label4", &TForm1::Label4, &TForm1::GroupBox2, {16, 96, 63, 14}, u"BaudRate:", Song14, System},
    {"ComboBox3", &TForm1::ComboBox3, &TForm1::GroupBox2, {136, 96, 73, 22}, u"9600", Song14, System, u"New BaudRate", false, Items::BaudRates},
    {"Button2", &TForm1::Button2, &TForm1::GroupBox2, {248, 48, 105, 25}, u"Configure", Song15, System, u"Configure address and baud rate"},
    {"GroupBox1", &TForm1::GroupBox1, nullptr, {248, 64, 193, 65}, u"Communication State", Song14, System},
    {"Label1", &TForm1::Label1, &TForm1::GroupBox1, {8, 24, 161, 22}, u"......", Song14, Qt::blue, nullptr, true},
    {"GroupBox5", &TForm1::GroupBox5, nullptr, {48, 360, 393, 233}, u"Data monitoring ", Song14, System},
    {"Label8", &TForm1::Label8, &TForm1::GroupBox5, {16, 40, 56, 14}, u"Address:", Song14, System},
    {"Edit4", &TForm1::Edit4, &TForm1::GroupBox5, {88, 40, 41, 22}, u"1", Song14, System, u"Address"},
    {"SpinButton1", &TForm1::SpinButton1, &TForm1::GroupBox5, {128, 40, 20, 25}, nullptr, NoFont, System, u"Address"},
    {"Label15", &TForm1::Label15, &TForm1::GroupBox5, {24, 104, 112, 16}, u"Temperature： ", Kai16, Qt::black},
    {"Edit5", &TForm1::Edit5, &TForm1::GroupBox5, {144, 104, 57, 22}, u"", Song14, System, u"Temperature"},
    {"Label2", &TForm1::Label2, &TForm1::GroupBox5, {208, 112, 16, 16}, u"℃", Kai16, Qt::black},
    {"Label31", &TForm1::Label31, &TForm1::GroupBox5, {24, 136, 72, 16}, u"Humidity:", Kai16, Qt::black},
    {"Edit9", &TForm1::Edit9, &TForm1::GroupBox5, {144, 136, 57, 22}, u"", Song14, System, u"Humidity"},
    {"Label3", &TForm1::Label3, &TForm1::GroupBox5, {208, 144, 24, 16}, u"%RH", Kai16, Qt::black},
    {"Button8", &TForm1::Button8, &TForm1::GroupBox5, {88, 192, 75, 25}, u"Start", Song14, System},
    {"Button1", &TForm1::Button1, &TForm1::GroupBox5, {192, 192, 75, 25}, u"Stop", Song14, System},
};
// clang-format on

QFont fontOf(const Font &font)
{
    return windowFont(font.face == Face::Kai ? KaiTi : SongTi, font.pixelHeight, font.bold);
}

void setTextColor(QWidget *w, const QColor &color)
{
    QPalette palette = w->palette();
    palette.setColor(QPalette::WindowText, color);
    palette.setColor(QPalette::Text, color);
    palette.setColor(QPalette::ButtonText, color);
    w->setPalette(palette);
}

QStringList itemsOf(Items items)
{
    QStringList list;
    switch (items) {
    case Items::Ports:
        for (int i = 1; i <= ComPorts; ++i)
            list << QStringLiteral("COM%1").arg(i);
        break;
    case Items::BaudRates: list = sensorBaudTexts(); break;
    case Items::None: break;
    }
    return list;
}

// Each kind of control takes the row's text in its own way.
void setUp(QLabel *label, const ControlRow &row)
{
    label->setText(QString::fromUtf16(row.text));
    if (!row.fixedSize)
        label->adjustSize();
}
void setUp(QGroupBox *box, const ControlRow &row)
{
    box->setTitle(QString::fromUtf16(row.text));
}
void setUp(TComboBox *box, const ControlRow &row)
{
    box->addItems(itemsOf(row.items));
    box->setCurrentIndex(box->findText(QString::fromUtf16(row.text)));
}
void setUp(QPushButton *button, const ControlRow &row)
{
    button->setText(QString::fromUtf16(row.text));
}
void setUp(QLineEdit *edit, const ControlRow &row)
{
    edit->setText(QString::fromUtf16(row.text));
}
void setUp(TSpinButton *, const ControlRow &) { }

// Which register each reading box shows, with the labels that name it and give its unit, in
// the register table's order.
struct ReadingBoxRow
{
    QLineEdit *TForm1::*box;
    QLabel *TForm1::*caption;
    QLabel *TForm1::*unit;
};
constexpr ReadingBoxRow ReadingBoxes[] = {
    {&TForm1::Edit5, &TForm1::Label15, &TForm1::Label2},
    {&TForm1::Edit9, &TForm1::Label31, &TForm1::Label3},
};
static_assert(std::size(ReadingBoxes) == ReadRegisters.size(),
              "the window shows every value the sensor is read for");

// An unchanged reading is not drawn again; anything else in the box is overwritten.
void showReadingIn(QLineEdit *box, const QString &reading)
{
    if (box->text() != reading)
        box->setText(reading);
}

} // namespace

TForm1::TForm1(QWidget *parent)
    : QWidget(parent)
    , TxComm(new TComm(this))
    , Timer1(new TTimer(RequestCycle::ReplyTimeout, this))
    , Timer2(new TTimer(RequestCycle::PollInterval, this))
    , m_cycle(new RequestCycle(*TxComm, *Timer1, *Timer2, this))
{
    setObjectName(QStringLiteral("Form1"));
    TxComm->setObjectName(QStringLiteral("TxComm"));
    Timer1->setObjectName(QStringLiteral("Timer1"));
    Timer2->setObjectName(QStringLiteral("Timer2"));
    setWindowTitle(QStringLiteral("Temperature and humidity testing software"));
    setFont(windowFont(SongTi, 14));
    QPalette palette = this->palette();
    palette.setColor(QPalette::Window, palette.color(QPalette::Button));
    setPalette(palette);
    setAutoFillBackground(true);

    // The controls sit at fixed places on a client area that scrolls when the window is
    // smaller than they need (a small screen, a large scale factor), so none falls out of reach.
    Client = new QWidget;
    Client->setObjectName(QStringLiteral("Form1Client"));
    createControls();
    createTraffic();
    createChart();
    createFollowControls();
    createListenControls();
    // The room the controls shown take; the search's panel as far as its own shown controls
    // reach (its results, shown later, reach into the margin).
    QRect used = m_findPanel->childrenRect().translated(m_findPanel->pos());
    for (const QWidget *w : Client->findChildren<QWidget *>(Qt::FindDirectChildrenOnly)) {
        if (w != m_findPanel && !w->isHidden())
            used |= w->geometry();
    }
    Client->setMinimumSize(used.right() + 1 + ClientMargin, used.bottom() + 1 + ClientMargin);
    auto *scroller = new QScrollArea(this);
    scroller->setObjectName(QStringLiteral("Form1Scroller"));
    scroller->setFrameShape(QFrame::NoFrame);
    scroller->setFocusPolicy(Qt::NoFocus); // Tab goes from control to control, scrolling to each
    scroller->setWidgetResizable(true);
    scroller->setWidget(Client);
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(scroller);

    bindEvents();
    explainStatus(QStringLiteral("No request sent yet"));
    explainPort(ComboBox1->currentText());
    setTabOrder();
}

TForm1::~TForm1() = default;

void TForm1::createControls()
{
    for (const ControlRow &row : Controls) {
        QWidget *parent = row.parent ? static_cast<QWidget *>(this->*row.parent) : Client;
        std::visit(
            [&](auto slot) {
                using Control
                    = std::remove_pointer_t<std::remove_reference_t<decltype(this->*slot)>>;
                auto *control = new Control(parent);
                this->*slot = control;
                control->setObjectName(QLatin1String(row.name));
                control->setGeometry(row.geometry);
                if (row.font.face != Face::None)
                    control->setFont(fontOf(row.font));
                if (row.colour != System)
                    setTextColor(control, row.colour);
                if (row.accessibleName)
                    control->setAccessibleName(QString::fromUtf16(row.accessibleName));
                setUp(control, row);
            },
            row.slot);
    }
    refreshPortList();

    for (const ReadingBoxRow &row : ReadingBoxes) {
        (this->*row.box)->setAccessibleDescription((this->*row.unit)->text()); // heard with it
        (this->*row.caption)->setBuddy(this->*row.box);
    }
    Label11->setBuddy(ComboBox1);
    Label12->setBuddy(ComboBox2);
    Label16->setBuddy(Edit13);
    Label17->setBuddy(Edit14);
    Label4->setBuddy(ComboBox3);
    Label8->setBuddy(Edit4);
    m_findPanel = new FindSensorPanel(Client);
    FindSensorButton = m_findPanel->button();
}

void TForm1::bindEvents()
{
    // Every handler is bound through connectHandler: an error ends the handler and is shown
    // in the error box, and never unwinds into Qt.
    connectHandler(Button10, &QPushButton::clicked, this, &TForm1::Button10Click);
    connectHandler(Button3, &QPushButton::clicked, this, &TForm1::Button3Click);
    connectHandler(Button2, &QPushButton::clicked, this, &TForm1::Button2Click);
    connectHandler(Button8, &QPushButton::clicked, this, &TForm1::Button8Click);
    connectHandler(Button1, &QPushButton::clicked, this, &TForm1::Button1Click);
    connectHandler(Timer1, &TTimer::OnTimer, this, &TForm1::Timer1Timer);
    connectHandler(Timer2, &TTimer::OnTimer, this, &TForm1::Timer2Timer);
    connectHandler(TxComm, &TComm::OnReceiveData, this, &TForm1::TxCommReceiveData);
    connectHandler(SpinButton1, &TSpinButton::OnUpClick, this, &TForm1::SpinButton1UpClick);
    connectHandler(SpinButton1, &TSpinButton::OnDownClick, this, &TForm1::SpinButton1DownClick);
    connectHandler(SpinButton4, &TSpinButton::OnUpClick, this, &TForm1::SpinButton4UpClick);
    connectHandler(SpinButton4, &TSpinButton::OnDownClick, this, &TForm1::SpinButton4DownClick);
    connectHandler(SpinButton3, &TSpinButton::OnUpClick, this, &TForm1::SpinButton3UpClick);
    connectHandler(SpinButton3, &TSpinButton::OnDownClick, this, &TForm1::SpinButton3DownClick);
    connect(ComboBox1, &TComboBox::popupAboutToShow, this, &TForm1::refreshPortList);
    connect(ComboBox1, &QComboBox::currentTextChanged, this, &TForm1::explainPort);
    // A port that dies is reported like any other error.
    connect(TxComm, &TComm::OnPortLost, this, [this](const QString &device, const QString &reason) {
        if (!lineIsHeld()) // the search reports it itself, once
            reportPortLost(device, reason);
    });
    // A serial device server's port connects after "Configure" has returned.
    connect(TxComm, &TComm::OnOpenFailed, this,
            [this](const QString &device, int failure, const QString &reason) {
                explainPortState();
                if (lineIsHeld())
                    return; // the search, or Follow sensor's reads, report it themselves, once
                const ECommsError error = networkOpenFailure(device, failure, reason);
                ErrorReporter::instance().report(error.Message(), error.Detail());
            });

    // A request held for the connection goes first, and says so itself.
    connect(TxComm, &TComm::OnConnected, this, [this] {
        if (!m_cycle->isWaiting() && !lineIsHeld())
            explainPortState();
    });

    connect(m_cycle, &RequestCycle::requestSent, this, &TForm1::showRequestSent);
    connect(m_cycle, &RequestCycle::requestEnded, this, &TForm1::showOutcome);
    bindFindPanel();
    bindFollowEvents();
}

void TForm1::reportPortLost(const QString &device, const QString &reason)
{
    ErrorReporter::instance().report(QStringLiteral("Serial port %1 was lost (%2); it is closed "
                                                    "now. Press Configure to open it again")
                                         .arg(quotedInMessage(device), reason));
}

void TForm1::refreshPortList()
{
    // "COM1" to "COM12" stay first; the devices present follow, as they are now.
    const QString typed = ComboBox1->currentText();
    while (ComboBox1->count() > ComPorts)
        ComboBox1->removeItem(ComPorts);
    for (const SerialDevice &device : serialDevices()) {
        ComboBox1->addItem(device.path);
        if (!device.description.isEmpty()) {
            // The device's own words, which it may choose to mislead with.
            const QString said = quotedInMessage(device.description, 200);
            ComboBox1->setItemData(ComboBox1->count() - 1, plainToolTip(said), Qt::ToolTipRole);
            ComboBox1->setItemData(ComboBox1->count() - 1, said, Qt::AccessibleDescriptionRole);
        }
    }
    ComboBox1->setEditText(typed);
    // The list shows the whole of each path, and all of "COM1" to "COM12" and a few devices
    // without scrolling, though the box itself is narrow.
    ComboBox1->setMaxVisibleItems(ComPorts + 4);
    QAbstractItemView *list = ComboBox1->view();
    list->setMinimumWidth(list->sizeHintForColumn(0)
                          + list->style()->pixelMetric(QStyle::PM_ScrollBarExtent) + 4);
}

void TForm1::explainPort(const QString &portText)
{
    // The box shows only the tail of a long path: the tooltip names what opens.
    const QString device = TComm::deviceName(portText);
    const QString shown = quotedInMessage(portText);
    if (const NetworkPortName name = parseNetworkPortName(portText);
        name.kind != NetworkPortName::Kind::None) {
        QString rate;
        switch (name.kind) {
        case NetworkPortName::Kind::Rfc2217:
            rate = QStringLiteral("baud rate set by the server's RFC 2217");
            break;
        case NetworkPortName::Kind::ModbusTcp:
            rate = QStringLiteral("Modbus TCP: the address is the gateway's unit id; Port BaudRate "
                                  "changes nothing there (the gateway's serial side has its own "
                                  "rate)");
            break;
        default:
            rate = QStringLiteral("baud rate set in the server's own configuration; "
                                  "Port BaudRate changes nothing there");
        }
        const QString opens
            = name.valid() ? networkPlace(portText) + QStringLiteral(", ") + rate : name.why;
        ComboBox1->setPlainToolTip(shown + QStringLiteral(" → ") + opens);
        return;
    }
    ComboBox1->setPlainToolTip(
        device == portText ? shown : shown + QStringLiteral(" → ") + quotedInMessage(device));
}

void TForm1::showRequestSent()
{
    Label1->setText(QString());
    explainStatus(QStringLiteral("Waiting for the reply · ")
                  + describeCounts(m_cycle->requestsFailed(), m_cycle->requestsSent()));
}

void TForm1::showOutcome(const RequestOutcome &outcome)
{
    // "Stop" ends a wait with no text: the label stays as it was.
    if (outcome.ending != Ending::Stopped)
        Label1->setText(outcome.succeeded() ? Success : Failure);
    const QString counts = describeCounts(outcome.failed, outcome.sent);
    const QString why = explainEnding(outcome);
    explainStatus(outcome.ending == Ending::Stopped
                      ? why.left(1).toUpper() + why.mid(1) + QStringLiteral(" · ") + counts
                      : Label1->text() + QStringLiteral(" — ") + why + QStringLiteral(" · ")
                          + counts);
    if (const std::optional<Reading> reading = outcome.reading())
        showReading(*reading);
}

void TForm1::showReading(const Reading &reading)
{
    for (std::size_t i = 0; i < std::size(ReadingBoxes); ++i)
        showReadingIn(this->*ReadingBoxes[i].box, FormatTenths(reading.tenths[i]));
}

void TForm1::explainStatus(const QString &explanation)
{
    if (explanation == Label1->accessibleDescription())
        return; // a flood of equal failures costs no more than one
    Label1->setToolTip(plainToolTip(explanation)); // it quotes port names people typed
    Label1->setAccessibleDescription(explanation);
}

void TForm1::explainPortState()
{
    // The label keeps its texts; what the port did is said beside it.
    explainStatus(portState());
}

QString TForm1::portState() const
{
    const QString device = quotedInMessage(TComm::deviceName(TxComm->CommName));
    if (TxComm->IsConnecting())
        return QStringLiteral("connecting to %1").arg(networkPlace(TxComm->CommName));
    if (TxComm->IsOpen())
        return QStringLiteral("%1 open at %2 baud").arg(device, QString::number(TxComm->BaudRate()));
    return QStringLiteral("%1 closed").arg(device);
}

void TForm1::setTabOrder()
{
    const QList<QWidget *> order
        = {ComboBox1, ComboBox2, Button10, Button3, Edit13, SpinButton4, Edit14,      SpinButton3,
           Button2,   ComboBox3, Button8,  Edit5,   Edit9,  Edit4,       SpinButton1, Button1};
    for (qsizetype i = 1; i < order.size(); ++i)
        QWidget::setTabOrder(order[i - 1], order[i]);
    QWidget *panelsLast = m_findPanel->appendTabOrder(order.last());
    // The free area's buttons as they stand, top to bottom.
    QWidget::setTabOrder(panelsLast, TrafficButton);
    QWidget::setTabOrder(TrafficButton, ChartButton);
    QWidget::setTabOrder(ChartButton, FollowSensorButton);
    QWidget::setTabOrder(FollowSensorButton, ListenButton);
}

std::uint16_t TForm1::CRC_Check(const QString &hexText) const
{
    return thsensor::CRC_Check(hexText);
}

void TForm1::Button10Click()
{
    // Whatever happens, the status's explanation says where the port stands. What was found
    // or sent on the port it had is of that port.
    auto said = qScopeGuard([this] { explainPortState(); });
    m_follow->forget();
    m_findPanel->clearResult();
    reopenPort(*TxComm, ComboBox1->currentText(), ComboBox2->currentText());
}

void TForm1::Button3Click()
{
    m_findPanel->cancel(); // nothing more is sent
    m_follow->cancel();
    stopListening();
    TxComm->ClosePort();
    m_cycle->stopPolling();
    close();
}

void TForm1::Button2Click()
{
    m_cycle->configureSensor(Edit13->text(), Edit14->text(), ComboBox3->currentText());
}

void TForm1::Button8Click()
{
    m_cycle->startPolling();
}

void TForm1::Button1Click()
{
    stopListening();
    m_cycle->stopPolling();
}

void TForm1::Timer1Timer()
{
    m_cycle->replyTimedOut();
}

void TForm1::Timer2Timer()
{
    m_cycle->poll(Edit4->text());
}

void TForm1::TxCommReceiveData(QObject *, const std::uint8_t *Buffer, std::uint16_t BufferLength)
{
    if (lineIsHeld() || m_listener->isListening())
        return; // the search, or the listener, hears the line itself, piece by piece
    m_cycle->takeBurst(QByteArrayView(Buffer, BufferLength), TxComm->burstEndNs());
}

// Each spinner steps the box beside it; the box's text is the only state.
void TForm1::SpinButton1UpClick()
{
    stepBox(Edit4, stepUp);
}
void TForm1::SpinButton1DownClick()
{
    stepBox(Edit4, stepDown);
}
void TForm1::SpinButton4UpClick()
{
    stepBox(Edit13, stepUp);
}
void TForm1::SpinButton4DownClick()
{
    stepBox(Edit13, stepDown);
}
void TForm1::SpinButton3UpClick()
{
    stepBox(Edit14, stepUp);
}
void TForm1::SpinButton3DownClick()
{
    stepBox(Edit14, stepDown);
}

void TForm1::stepBox(QLineEdit *box, QString (*step)(const QString &))
{
    box->setText(step(box->text())); // a text that is no number throws before the write
}

void TForm1::createTraffic()
{
    // The log listens from the start, so the window shows what happened before it opened.
    m_traffic = new TrafficLog(this);
    m_traffic->watch(*TxComm, *m_cycle);

    TrafficButton = new QPushButton(QStringLiteral("Traffic"), Client);
    TrafficButton->setObjectName(QStringLiteral("TrafficButton"));
    TrafficButton->setAccessibleName(QStringLiteral("Traffic"));
    TrafficButton->setGeometry(536, 360, 105, 25);
    TrafficButton->setToolTip(QStringLiteral("Every frame sent and burst received (Ctrl+T)"));
    connect(TrafficButton, &QPushButton::clicked, this, &TForm1::showTraffic);

    // The status's explanation, to paste into a report.
    auto *copy = new QAction(QStringLiteral("Copy explanation"), Label1);
    connect(copy, &QAction::triggered, this,
            [this] { QGuiApplication::clipboard()->setText(Label1->accessibleDescription()); });
    Label1->addAction(copy);
    Label1->setContextMenuPolicy(Qt::ActionsContextMenu);
}

void TForm1::createChart()
{
    // The record keeps the run from the start; the window that draws it comes when asked for.
    m_run = std::make_unique<RunRecord>();
    connect(m_cycle, &RequestCycle::requestEnded, this,
            [this](const RequestOutcome &outcome) { record(outcome); });

    ChartButton = new QPushButton(QStringLiteral("Chart"), Client);
    ChartButton->setObjectName(QStringLiteral("Chart"));
    ChartButton->setAccessibleName(QStringLiteral("Chart"));
    ChartButton->setGeometry(536, 392, 105, 25);
    ChartButton->setToolTip(QStringLiteral("Temperature and humidity over the run (Ctrl+G)"));
    connect(ChartButton, &QPushButton::clicked, this, &TForm1::showChart);
    addWindowShortcuts(this);
}

void TForm1::addWindowShortcuts(QWidget *window)
{
    // Each of the program's windows opens the others, whichever has the focus.
    const struct
    {
        QKeyCombination keys;
        void (TForm1::*show)();
    } shortcuts[] = {{Qt::CTRL | Qt::Key_T, &TForm1::showTraffic},
                     {Qt::CTRL | Qt::Key_G, &TForm1::showChart}};
    for (const auto &shortcut : shortcuts) {
        auto *s = new QShortcut(QKeySequence(shortcut.keys), window);
        connect(s, &QShortcut::activated, this, shortcut.show);
    }
}

void TForm1::makeSideWindows()
{
    // Made together when one is first asked for, so that the first to open leaves room for
    // the other; a program that never shows them never pays for them, and neither follows
    // the run while hidden.
    if (m_trafficWindow)
        return;
    m_trafficWindow = new TrafficWindow(*m_traffic, this);
    m_chartWindow = new ChartWindow(*m_run, this);
    addWindowShortcuts(m_trafficWindow);
    addWindowShortcuts(m_chartWindow);
}

void TForm1::record(const RequestOutcome &outcome, bool heard)
{
    m_run->add(outcome, {nowNs() / 1'000'000, QDateTime::currentMSecsSinceEpoch()},
               {TxComm->CommName, 0, TxComm->BaudRate()}, heard);
    if (m_chartWindow)
        m_chartWindow->recordChanged();
}

void TForm1::showTraffic()
{
    makeSideWindows();
    showBeside(m_trafficWindow, *this);
}

void TForm1::showChart()
{
    makeSideWindows();
    showBeside(m_chartWindow, *this);
}

} // namespace thsensor
