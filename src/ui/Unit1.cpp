// SPDX-License-Identifier: MIT
#include "ui/Unit1.h"

#include "comm/RequestCycle.h"
#include "comm/SerialLink.h"
#include "platform/ErrorBox.h"
#include "platform/Exceptions.h"
#include "platform/PlainText.h"
#include "platform/PortDiagnosis.h"
#include "platform/TComboBox.h"
#include "platform/TComm.h"
#include "platform/TSpinButton.h"
#include "platform/TTimer.h"
#include "protocol/Crc.h"
#include "ui/Fonts.h"
#include "ui/Spinners.h"

#include <QAbstractItemView>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QStyle>
#include <QVBoxLayout>

namespace thsensor {

using namespace std::chrono_literals;

namespace {

const QStringList BaudRates = {"1200", "2400", "4800", "9600", "19200"};
constexpr int ComPorts = 12; // "COM1" to "COM12", first in the port list

// Room kept right of and below the controls before the client area scrolls.
constexpr int ClientMargin = 16;

template<typename W>
W *place(QWidget *parent, const char *name, QRect geometry)
{
    auto *w = new W(parent);
    w->setObjectName(QLatin1String(name));
    w->setGeometry(geometry);
    return w;
}

template<typename W>
W *place(QWidget *parent, const char *name, QRect geometry, const QFont &font)
{
    auto *w = place<W>(parent, name, geometry);
    w->setFont(font);
    return w;
}

void setTextColor(QWidget *w, const QColor &color)
{
    QPalette palette = w->palette();
    palette.setColor(QPalette::WindowText, color);
    palette.setColor(QPalette::Text, color);
    palette.setColor(QPalette::ButtonText, color);
    w->setPalette(palette);
}

// Labels size themselves to their text unless fixed.
QLabel *label(QWidget *parent, const char *name, QPoint at, QSize fixed, const QString &text,
              const QFont &font, bool fixedSize = false)
{
    auto *l = place<QLabel>(parent, name, QRect(at, fixed), font);
    l->setText(text);
    if (!fixedSize)
        l->adjustSize();
    return l;
}

TComboBox *comboBox(QWidget *parent, const char *name, QRect geometry, const QStringList &items,
                    int current, const QFont &font)
{
    auto *c = place<TComboBox>(parent, name, geometry, font);
    c->addItems(items);
    c->setCurrentIndex(current);
    return c;
}

QLineEdit *edit(QWidget *parent, const char *name, QRect geometry, const QString &text,
                const QFont &font, const QString &accessibleName)
{
    auto *e = place<QLineEdit>(parent, name, geometry, font);
    e->setText(text);
    e->setAccessibleName(accessibleName);
    return e;
}

TSpinButton *spinner(QWidget *parent, const char *name, QRect geometry,
                     const QString &accessibleName)
{
    auto *s = place<TSpinButton>(parent, name, geometry);
    s->setAccessibleName(accessibleName);
    return s;
}

// An unchanged reading is not drawn again; anything else in the box is overwritten.
void showReading(QLineEdit *box, const QString &reading)
{
    if (box->text() != reading)
        box->setText(reading);
}

} // namespace

TForm1::TForm1(QWidget *parent)
    : QWidget(parent)
    , TxComm(new TComm(this))
    , m_cycle(
          new RequestCycle(*TxComm, RequestCycle::ReplyTimeout, RequestCycle::PollInterval, this))
{
    Timer1 = m_cycle->ReplyTimer();
    Timer2 = m_cycle->PollTimer();
    setObjectName(QStringLiteral("Form1"));
    TxComm->setObjectName(QStringLiteral("TxComm"));
    Timer1->setObjectName(QStringLiteral("Timer1"));
    Timer2->setObjectName(QStringLiteral("Timer2"));
    setWindowTitle(QStringLiteral("Temperature and humidity testing software"));
    setFont(WindowFont(SongTi, 14));
    QPalette palette = this->palette();
    palette.setColor(QPalette::Window, palette.color(QPalette::Button));
    setPalette(palette);
    setAutoFillBackground(true);

    // The controls sit at fixed places on a client area that scrolls when the window is
    // smaller than they need (a small screen, a large scale factor), so none falls out of reach.
    Client = new QWidget;
    Client->setObjectName(QStringLiteral("Form1Client"));
    createControls();
    Client->setMinimumSize(Client->childrenRect().bottomRight().x() + 1 + ClientMargin,
                           Client->childrenRect().bottomRight().y() + 1 + ClientMargin);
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
    explainStatus();
    explainPort(ComboBox1->currentText());
    setTabOrder();
}

TForm1::~TForm1() = default;

void TForm1::createControls()
{
    const QFont song14 = WindowFont(SongTi, 14);
    const QFont song15 = WindowFont(SongTi, 15);
    const QFont kai16 = WindowFont(KaiTi, 16);

    Label27 = label(Client, "Label27", {160, 16}, {369, 16},
                    QStringLiteral("Temperature and humidity testing software"),
                    WindowFont(SongTi, 16, true));

    GroupBox3 = place<QGroupBox>(Client, "GroupBox3", {48, 64, 185, 129}, song14);
    GroupBox3->setTitle(QStringLiteral("Port Configure"));
    setTextColor(GroupBox3, Qt::black);
    Label11 = label(GroupBox3, "Label11", {8, 24}, {49, 16}, QStringLiteral("Port:"), song14, true);
    QStringList ports;
    for (int i = 1; i <= ComPorts; ++i)
        ports << QStringLiteral("COM%1").arg(i);
    ComboBox1 = comboBox(GroupBox3, "ComboBox1", {88, 24, 73, 22}, ports, 0, song14);
    refreshPortList();
    ComboBox1->setAccessibleName(QStringLiteral("Port"));
    Label12 = label(GroupBox3, "Label12", {8, 56}, {63, 14}, QStringLiteral("BaudRate:"), song14);
    ComboBox2 = comboBox(GroupBox3, "ComboBox2", {88, 56, 73, 22}, BaudRates, 3, song14);
    ComboBox2->setAccessibleName(QStringLiteral("BaudRate"));
    Button10 = place<QPushButton>(GroupBox3, "Button10", {56, 88, 89, 25}, song14);
    Button10->setText(QStringLiteral("Configure"));
    Button10->setAccessibleName(QStringLiteral("Configure port"));

    Button3 = place<QPushButton>(Client, "Button3", {536, 80, 75, 33}, WindowFont(KaiTi, 19));
    Button3->setText(QStringLiteral("EXIT"));
    setTextColor(Button3, Qt::black);

    GroupBox2 = place<QGroupBox>(Client, "GroupBox2", {48, 208, 393, 137}, song15);
    GroupBox2->setTitle(QStringLiteral("Communication Address and BaduRate Configure  "));
    Label16
        = label(GroupBox2, "Label16", {16, 32}, {96, 16}, QStringLiteral("Old Address:"), kai16);
    setTextColor(Label16, Qt::black);
    Edit13 = edit(GroupBox2, "Edit13", {136, 32, 41, 24}, QStringLiteral("01"), kai16,
                  QStringLiteral("Old Address"));
    setTextColor(Edit13, Qt::black);
    SpinButton4
        = spinner(GroupBox2, "SpinButton4", {184, 32, 20, 25}, QStringLiteral("Old Address"));
    Label17
        = label(GroupBox2, "Label17", {16, 64}, {96, 16}, QStringLiteral("New Address:"), kai16);
    setTextColor(Label17, Qt::black);
    Edit14 = edit(GroupBox2, "Edit14", {136, 64, 41, 24}, QStringLiteral("01"), kai16,
                  QStringLiteral("New Address"));
    setTextColor(Edit14, Qt::black);
    SpinButton3
        = spinner(GroupBox2, "SpinButton3", {184, 64, 20, 25}, QStringLiteral("New Address"));
    Label4 = label(GroupBox2, "Label4", {16, 96}, {63, 14}, QStringLiteral("BaudRate:"), song14);
    ComboBox3 = comboBox(GroupBox2, "ComboBox3", {136, 96, 73, 22}, BaudRates, 3, song14);
    ComboBox3->setAccessibleName(QStringLiteral("New BaudRate"));
    Button2 = place<QPushButton>(GroupBox2, "Button2", {248, 48, 105, 25}, song15);
    Button2->setText(QStringLiteral("Configure"));
    Button2->setAccessibleName(QStringLiteral("Configure address and baud rate"));

    GroupBox1 = place<QGroupBox>(Client, "GroupBox1", {248, 64, 193, 65}, song14);
    GroupBox1->setTitle(QStringLiteral("Communication State"));
    Label1 = label(GroupBox1, "Label1", {8, 24}, {161, 22}, QStringLiteral("......"), song14, true);
    setTextColor(Label1, Qt::blue);

    GroupBox5 = place<QGroupBox>(Client, "GroupBox5", {48, 360, 393, 233}, song14);
    GroupBox5->setTitle(QStringLiteral("Data monitoring "));
    Label8 = label(GroupBox5, "Label8", {16, 40}, {56, 14}, QStringLiteral("Address:"), song14);
    Edit4 = edit(GroupBox5, "Edit4", {88, 40, 41, 22}, QStringLiteral("1"), song14,
                 QStringLiteral("Address"));
    SpinButton1 = spinner(GroupBox5, "SpinButton1", {128, 40, 20, 25}, QStringLiteral("Address"));
    Label15 = label(GroupBox5, "Label15", {24, 104}, {112, 16}, QStringLiteral("Temperature： "),
                    kai16);
    setTextColor(Label15, Qt::black);
    Edit5 = edit(GroupBox5, "Edit5", {144, 104, 57, 22}, QString(), song14,
                 QStringLiteral("Temperature"));
    Label2 = label(GroupBox5, "Label2", {208, 112}, {16, 16}, QStringLiteral("℃"), kai16);
    Edit5->setAccessibleDescription(Label2->text()); // the unit, heard with the value
    setTextColor(Label2, Qt::black);
    Label31 = label(GroupBox5, "Label31", {24, 136}, {72, 16}, QStringLiteral("Humidity:"), kai16);
    setTextColor(Label31, Qt::black);
    Edit9 = edit(GroupBox5, "Edit9", {144, 136, 57, 22}, QString(), song14,
                 QStringLiteral("Humidity"));
    Label3 = label(GroupBox5, "Label3", {208, 144}, {24, 16}, QStringLiteral("%RH"), kai16);
    Edit9->setAccessibleDescription(Label3->text());
    setTextColor(Label3, Qt::black);
    Button8 = place<QPushButton>(GroupBox5, "Button8", {88, 192, 75, 25}, song14);
    Button8->setText(QStringLiteral("Start"));
    Button1 = place<QPushButton>(GroupBox5, "Button1", {192, 192, 75, 25}, song14);
    Button1->setText(QStringLiteral("Stop"));

    Label11->setBuddy(ComboBox1);
    Label12->setBuddy(ComboBox2);
    Label16->setBuddy(Edit13);
    Label17->setBuddy(Edit14);
    Label4->setBuddy(ComboBox3);
    Label8->setBuddy(Edit4);
    Label15->setBuddy(Edit5);
    Label31->setBuddy(Edit9);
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
    connect(TxComm, &TComm::OnPortLost, this,
            [](const QString &message) { ErrorReporter::Instance().Report(message); });

    connect(m_cycle, &RequestCycle::statusChanged, this, &TForm1::showStatus);
    connect(m_cycle, &RequestCycle::readingChanged, this,
            [this](const QString &temperature, const QString &humidity) {
                showReading(Edit5, temperature);
                showReading(Edit9, humidity);
            });
}

void TForm1::refreshPortList()
{
    // "COM1" to "COM12" stay first; the devices present follow, as they are now.
    const QString typed = ComboBox1->currentText();
    while (ComboBox1->count() > ComPorts)
        ComboBox1->removeItem(ComPorts);
    for (const SerialDevice &device : SerialDevices()) {
        ComboBox1->addItem(device.path);
        if (!device.description.isEmpty()) {
            // The device's own words, which it may choose to mislead with.
            const QString said = QuotedInMessage(device.description, 200);
            ComboBox1->setItemData(ComboBox1->count() - 1, PlainToolTip(said), Qt::ToolTipRole);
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
    const QString device = TComm::DeviceName(portText);
    const QString shown = QuotedInMessage(portText);
    ComboBox1->setPlainToolTip(
        device == portText ? shown : shown + QStringLiteral(" → ") + QuotedInMessage(device));
}

void TForm1::showStatus(const QString &status)
{
    Label1->setText(status);
    explainStatus();
}

void TForm1::explainStatus()
{
    const QString explanation = m_cycle->StatusExplanation();
    if (explanation == Label1->toolTip())
        return; // a flood of equal failures costs no more than one
    Label1->setToolTip(explanation);
    Label1->setAccessibleDescription(explanation);
}

void TForm1::setTabOrder()
{
    const QList<QWidget *> order
        = {ComboBox1, ComboBox2, Button10, Button3, Edit13, SpinButton4, Edit14,      SpinButton3,
           Button2,   ComboBox3, Button8,  Edit5,   Edit9,  Edit4,       SpinButton1, Button1};
    for (qsizetype i = 1; i < order.size(); ++i)
        QWidget::setTabOrder(order[i - 1], order[i]);
}

std::uint16_t TForm1::CRC_Check(const QString &hexText) const
{
    return thsensor::CRC_Check(hexText);
}

void TForm1::Button10Click()
{
    reopenPort(*TxComm, ComboBox1->currentText(), ComboBox2->currentText());
}

void TForm1::Button3Click()
{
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
    m_cycle->takeBurst(QByteArrayView(Buffer, BufferLength));
}

// Each spinner steps the box beside it; the box's text is the only state.
void TForm1::SpinButton1UpClick()
{
    stepBox(Edit4, StepUp);
}
void TForm1::SpinButton1DownClick()
{
    stepBox(Edit4, StepDown);
}
void TForm1::SpinButton4UpClick()
{
    stepBox(Edit13, StepUp);
}
void TForm1::SpinButton4DownClick()
{
    stepBox(Edit13, StepDown);
}
void TForm1::SpinButton3UpClick()
{
    stepBox(Edit14, StepUp);
}
void TForm1::SpinButton3DownClick()
{
    stepBox(Edit14, StepDown);
}

void TForm1::stepBox(QLineEdit *box, QString (*step)(const QString &))
{
    box->setText(step(box->text())); // a text that is no number throws before the write
}

} // namespace thsensor
