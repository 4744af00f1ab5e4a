// SPDX-License-Identifier: MIT
// The program's window driven through its widgets, against a scripted far end of the line.
#include "comm/RequestCycle.h"
#include "platform/widgets/ErrorBox.h"
#include "comm/PortDiagnosis.h"
#include "platform/widgets/TComboBox.h"
#include "platform/serial/TComm.h"
#include "platform/widgets/TSpinButton.h"
#include "platform/core/TTimer.h"
#include "protocol/Crc.h"
#include "protocol/Frames.h"
#include "support/ErrorBoxes.h"
#include "support/Fixtures.h"
#include "support/KnownMessages.h"
#include "support/PseudoTerminal.h"
#include "support/SharedNames.h"
#include "support/WindowFixture.h"
#include "ui/Unit1.h"

#include <QAbstractButton>
#include <QAbstractSpinBox>
#include <QAbstractItemView>
#include <QAccessible>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTextDocument>
#include <QWheelEvent>
#include <QtTest>

#include <optional>

using namespace thsensor;

using namespace std::chrono_literals;

namespace {

// The spinners are 20 by 25 pixels, so y = 5 lies in the upper half and y = 20 in the lower. The
// click goes straight to the widget, unlike pressOn() and releaseOn(), so an open modal box does
// not stop it.
void clickUp(TSpinButton *s)
{
    QTest::mouseClick(s, Qt::LeftButton, {}, QPoint(10, 5));
}
void clickDown(TSpinButton *s)
{
    QTest::mouseClick(s, Qt::LeftButton, {}, QPoint(10, 20));
}

// A press or release as the window system brings it: through the window, so that a modal box
// blocks it and the pointer's button state follows it, as with a real mouse.
void pressOn(QWidget *w, QPoint at)
{
    // The point is given in the widget's own coordinates and mapped to those of its window,
    // because the event is handed to the window. The window must have been shown, or it has no
    // handle to receive the event.
    QTest::mousePress(w->window()->windowHandle(), Qt::LeftButton, {}, w->mapTo(w->window(), at));
}
void releaseOn(QWidget *w, QPoint at)
{
    QTest::mouseRelease(w->window()->windowHandle(), Qt::LeftButton, {}, w->mapTo(w->window(), at));
}
constexpr QPoint UpHalf(10, 5);

void typeInto(QWidget *w, const QString &text)
{
    // Replaces the whole text at once, without key events. The widget must be an edit box or a
    // combo box: whatever is not a QLineEdit is taken for a QComboBox.
    if (auto *e = qobject_cast<QLineEdit *>(w))
        e->setText(text);
    else
        qobject_cast<QComboBox *>(w)->setEditText(text);
}

// Counts the paint events one widget receives.
class PaintCounter : public QObject
{
public:
    // The counter is a child of the widget it watches, so the widget deletes it and tests can
    // create one with new and leave it. Counting starts at construction, and callers compare
    // against a count they noted earlier.
    explicit PaintCounter(QWidget *widget)
        : QObject(widget)
    {
        widget->installEventFilter(this);
    }
    int count = 0;

protected:
    bool eventFilter(QObject *, QEvent *event) override
    {
        if (event->type() == QEvent::Paint)
            ++count;
        // False passes the event on, so the widget still paints itself while being counted.
        return false;
    }
};
constexpr QPoint DownHalf(10, 20);

} // namespace

// Drives the form by clicks, keys and typed text, and plays the sensor at the other end of a
// pseudo-terminal. The fixture is set up again for each data row, so tests share no window state;
// the default locale is process-wide and is put back in cleanup(). Most waits go through the event
// loop, since requests, replies and error boxes arrive from timers and the port rather than from
// the click itself.
class TestWindow : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void controls_data();
    void controls();
    void manualNamesEveryAddition();
    void initialState();
    void lists();
    void everyControlReachableOnASmallScreen();
    void wheelChangesAComboBoxOnlyWithFocus_data();
    void wheelChangesAComboBoxOnlyWithFocus();
    void readingsInTheRegionsFormat_data();
    void readingsInTheRegionsFormat();
    void focusOrder();
    void facesResolveWithTheirMarks();

    void pollShowsTheReading();
    void startThenStopWithinASecondSendsNothing();
    void startTwiceKeepsTheRhythm();
    void closedPortEndsInFailure();
    void unchangedReadingIsNotDrawnAgain();
    void configurationAnswers_data();
    void configurationAnswers();
    void configureWhileAReadIsAwaited();
    void stopWhileWaitingSaysSo();
    void portConfigureSaysWhereThePortStands();

    void framesOnTheWire_data();
    void framesOnTheWire();
    void errors_data();
    void errors();
    void portListOffersTheDevicesPresent();
    void portToolTipNamesTheDevice_data();
    void portToolTipNamesTheDevice();
    void typedTextIsTheTextUsed_data();
    void typedTextIsTheTextUsed();
    void openFailureSaysWhy();
    void unusualRatesAreTaken_data();
    void unusualRatesAreTaken();
    void oneErrorBoxAtATime();
    void lostPortIsReported();

    void exitWithThePortNeverOpened();
    void exitWhilePollingSendsNothingMore();

    void spinnerSteps_data();
    void spinnerSteps();
    void spinnerHoldRepeats();
    void spinnerHoldEnds_data();
    void spinnerHoldEnds();
    void spinnerKeys();
    void spinnerErrorStopsTheRepetition();
    void spinnersAreAccessibleSpinButtons_data();
    void spinnersAreAccessibleSpinButtons();

private:
    // Waits for `count` bytes at the far end; returns them and when they came.
    QByteArray awaitBytes(int count, int timeoutMs, qint64 *atMs = nullptr);
    // Eight bytes make one read request: address, function, two bytes of start, two of count and
    // two of CRC. Two seconds leave room for the one-second polling interval before it.
    QByteArray awaitRequest(qint64 *atMs = nullptr) { return awaitBytes(8, 2000, atMs); }

    WindowFixture f;
    // Started at the end of init(), so the times compared in a test are milliseconds since its row
    // began.
    QElapsedTimer m_clock;
};

void TestWindow::initTestCase()
{
    // Readings as a region writes them are tested on purpose; elsewhere, whatever the desktop's.
    QLocale::setDefault(QLocale::c());
}

void TestWindow::init()
{
    f.setUp();
    m_clock.start();
}

void TestWindow::cleanup()
{
    // Done here and not at the end of the test that changes the locale, because a failed check
    // returns early from the test while cleanup() still runs.
    QLocale::setDefault(QLocale::c());
    f.tearDown();
}

QByteArray TestWindow::awaitBytes(int count, int timeoutMs, qint64 *atMs)
{
    // On a timeout this returns whatever has come so far, perhaps nothing. Tests rely on that to
    // prove silence: they ask for one byte, let the time run out and compare with an empty array.
    const QByteArray seen = f.awaitBytes(count, std::chrono::milliseconds(timeoutMs));
    // The time is taken after the wait, also when the wait ran out, so it is at or just after the
    // arrival of the last byte.
    if (atMs)
        *atMs = m_clock.elapsed();
    return seen;
}

void TestWindow::controls_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("parent");
    QTest::addColumn<QPoint>("position");
    QTest::addColumn<QSize>("size");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("face"); // empty: the control has no font of its own
    QTest::addColumn<int>("pixels");
    QTest::addColumn<bool>("bold");
    QTest::addColumn<QString>("colour"); // empty: the system's text colour

    // The window's design, control by control in its order; labels other than those of a
    // fixed size take their text's size in the fonts at hand.
    const auto row = [](const char *name, const char *kind, const char *parent, QPoint position,
                        QSize size, const QString &text, const QString &face, int pixels,
                        const char *colour = "", bool bold = false) {
        // The values must be streamed in the order of the columns above. The row's own arguments
        // differ from it at the end: colour comes before bold there, because bold is the one given
        // least often.
        QTest::newRow(name) << name << kind << parent << position << size << text << face << pixels
                            << bold << colour;
    };
    const QString song = QStringLiteral("宋体");
    const QString kai = QStringLiteral("楷体_GB2312");
    // Positions are relative to the parent named in the row. Edit4 at (88, 40) in GroupBox5, which
    // is at (48, 360), therefore stands at (136, 400) on the client area.
    row("Label27", "label", "Form1", {160, 16}, {369, 16},
        "Temperature and humidity testing software", song, 16, "", true);
    row("GroupBox3", "group box", "Form1", {48, 64}, {185, 129}, "Port Configure", song, 14,
        "black");
    // The kind does two jobs. The part before the comma is compared with the widget's class, and
    // the whole string decides about the size: "label" means as large as its text, while "label,
    // fixed size" holds the label to the written 49 by 16.
    row("Label11", "label, fixed size", "GroupBox3", {8, 24}, {49, 16}, "Port:", song, 14);
    row("ComboBox1", "combo box", "GroupBox3", {88, 24}, {73, 22}, "COM1", song, 14);
    row("Label12", "label", "GroupBox3", {8, 56}, {63, 14}, "BaudRate:", song, 14);
    row("ComboBox2", "combo box", "GroupBox3", {88, 56}, {73, 22}, "9600", song, 14);
    row("Button10", "button", "GroupBox3", {56, 88}, {89, 25}, "Configure", song, 14);
    row("Button3", "button", "Form1", {536, 80}, {75, 33}, "EXIT", kai, 19, "black");
    // The title is compared character by character, the two trailing spaces and the spelling
    // included.
    row("GroupBox2", "group box", "Form1", {48, 208}, {393, 137},
        "Communication Address and BaduRate Configure  ", song, 15);
    row("Label16", "label", "GroupBox2", {16, 32}, {96, 16}, "Old Address:", kai, 16, "black");
    row("Edit13", "edit box", "GroupBox2", {136, 32}, {41, 24}, "01", kai, 16, "black");
    row("SpinButton4", "up/down spinner", "GroupBox2", {184, 32}, {20, 25}, "", "", 0);
    row("Label17", "label", "GroupBox2", {16, 64}, {96, 16}, "New Address:", kai, 16, "black");
    row("Edit14", "edit box", "GroupBox2", {136, 64}, {41, 24}, "01", kai, 16, "black");
    row("SpinButton3", "up/down spinner", "GroupBox2", {184, 64}, {20, 25}, "", "", 0);
    row("Label4", "label", "GroupBox2", {16, 96}, {63, 14}, "BaudRate:", song, 14);
    row("ComboBox3", "combo box", "GroupBox2", {136, 96}, {73, 22}, "9600", song, 14);
    row("Button2", "button", "GroupBox2", {248, 48}, {105, 25}, "Configure", song, 15);
    row("GroupBox1", "group box", "Form1", {248, 64}, {193, 65}, "Communication State", song, 14);
    row("Label1", "label, fixed size", "GroupBox1", {8, 24}, {161, 22}, "......", song, 14, "blue");
    row("GroupBox5", "group box", "Form1", {48, 360}, {393, 233}, "Data monitoring ", song, 14);
    row("Label8", "label", "GroupBox5", {16, 40}, {56, 14}, "Address:", song, 14);
    row("Edit4", "edit box", "GroupBox5", {88, 40}, {41, 22}, "1", song, 14);
    row("SpinButton1", "up/down spinner", "GroupBox5", {128, 40}, {20, 25}, "", "", 0);
    // The full-width colon and the space after it belong to the text compared.
    row("Label15", "label", "GroupBox5", {24, 104}, {112, 16}, "Temperature： ", kai, 16, "black");
    row("Edit5", "edit box", "GroupBox5", {144, 104}, {57, 22}, "", song, 14);
    row("Label2", "label", "GroupBox5", {208, 112}, {16, 16}, "℃", kai, 16, "black");
    row("Label31", "label", "GroupBox5", {24, 136}, {72, 16}, "Humidity:", kai, 16, "black");
    row("Edit9", "edit box", "GroupBox5", {144, 136}, {57, 22}, "", song, 14);
    row("Label3", "label", "GroupBox5", {208, 144}, {24, 16}, "%RH", kai, 16, "black");
    row("Button8", "button", "GroupBox5", {88, 192}, {75, 25}, "Start", song, 14);
    row("Button1", "button", "GroupBox5", {192, 192}, {75, 25}, "Stop", song, 14);
}

void TestWindow::manualNamesEveryAddition()
{
    // Every button added to the free area is one a person reads of in the manual page.
    QFile page(QStringLiteral(TH_MANUAL_DIR "/th-sensor-test.1"));
    QVERIFY2(page.open(QIODevice::ReadOnly), qPrintable(page.fileName()));
    QString manual = QString::fromUtf8(page.readAll());
    // In the manual's source "\&" is a mark without width and "\-" a minus sign. Both are turned
    // into what a reader sees, so that a button's label can be found as plain text.
    manual.remove(QStringLiteral("\\&")).replace(QStringLiteral("\\-"), QStringLiteral("-"));
    const QStringList designed {"Button10", "Button3", "Button2", "Button8", "Button1"};
    QStringList additions;
    for (QAbstractButton *button : f.form->findChildren<QAbstractButton *>()) {
        // findChildren() searches the whole tree under the form, so three kinds are passed over:
        // buttons that belong to another window, those of the fixed design listed above, and those
        // hidden within the form.
        if (button->window() != f.form.get() || designed.contains(button->objectName())
            || !button->isVisibleTo(f.form.get()))
            continue;
        // A button with an accessible name is looked up by that name, and one without by its
        // label.
        const QString name
            = button->accessibleName().isEmpty() ? button->text() : button->accessibleName();
        additions << name;
        QVERIFY2(manual.contains(name, Qt::CaseInsensitive), qPrintable(name + QStringLiteral(" is not in th-sensor-test(1)")));
    }
    // Guards against a loop that found nothing: with no additions at all the check inside it would
    // never run and the test would pass without having tested anything.
    QVERIFY2(additions.contains(QStringLiteral("Find sensor")), qPrintable(additions.join(u", ")));
}

void TestWindow::controls()
{
    QFETCH(QString, name);
    QFETCH(QString, kind);
    QFETCH(QString, parent);
    QFETCH(QPoint, position);
    QFETCH(QSize, size);
    QFETCH(QString, text);
    QFETCH(QString, face);
    QFETCH(int, pixels);
    QFETCH(bool, bold);
    QFETCH(QString, colour);

    auto *w = f.form->findChild<QWidget *>(name);
    QVERIFY2(w, "no control of that object name");
    // The window's own controls sit on its client area, which scrolls on a small screen.
    QWidget *expectedParent
        = parent == u"Form1" ? f.form->Client : f.form->findChild<QWidget *>(parent);
    QCOMPARE(w->parentWidget(), expectedParent);
    QCOMPARE(w->window(), f.form.get());
    QCOMPARE(w->pos(), position);

    QString shown;
    QString shownKind;
    // Which palette entry holds the text colour depends on the kind of widget: ButtonText for
    // buttons, Text for edit and combo boxes, and WindowText for the labels, group boxes and
    // spinners that keep this default.
    QPalette::ColorRole textRole = QPalette::WindowText;
    if (auto *l = qobject_cast<QLabel *>(w)) {
        shown = l->text();
        shownKind = QStringLiteral("label");
    } else if (auto *b = qobject_cast<QPushButton *>(w)) {
        shown = b->text();
        shownKind = QStringLiteral("button");
        textRole = QPalette::ButtonText;
    } else if (auto *g = qobject_cast<QGroupBox *>(w)) {
        shown = g->title();
        shownKind = QStringLiteral("group box");
    } else if (auto *e = qobject_cast<QLineEdit *>(w)) {
        shown = e->text();
        shownKind = QStringLiteral("edit box");
        textRole = QPalette::Text;
    } else if (auto *c = qobject_cast<QComboBox *>(w)) {
        shown = c->currentText();
        shownKind = QStringLiteral("combo box");
        textRole = QPalette::Text;
    } else if (qobject_cast<TSpinButton *>(w)) {
        shownKind = QStringLiteral("up/down spinner");
    }
    // For "label, fixed size" the section before the first comma is "label". A widget of a class
    // not handled above leaves shownKind empty and fails here.
    QCOMPARE(shownKind, kind.section(u',', 0, 0));
    QCOMPARE(shown, text);
    // A label that sizes itself is as large as its text, whatever the written size.
    QCOMPARE(w->size(), kind == u"label" ? w->sizeHint() : size);

    // The rows with an empty face are the spinners, which show no text. family() returns the face
    // that was asked for, not the one installed in its place; facesResolveWithTheirMarks() looks
    // at the latter.
    if (!face.isEmpty()) {
        QCOMPARE(w->font().family(), face);
        QCOMPARE(w->font().pixelSize(), pixels);
        QCOMPARE(w->font().bold(), bold);
    }
    // Without a colour in the row, the widget must show the one the application gives to its
    // class, so the test holds whatever the desktop's palette is.
    const QColor expected
        = colour.isEmpty() ? QApplication::palette(w).color(textRole) : QColor(colour);
    QCOMPARE(w->palette().color(textRole), expected);
}

void TestWindow::initialState()
{
    QCOMPARE(f.form->objectName(), QStringLiteral("Form1"));
    QCOMPARE(f.form->windowTitle(), QStringLiteral("Temperature and humidity testing software"));
    QVERIFY(!f.form->TxComm->IsOpen());
    QVERIFY(!f.form->Timer1->Enabled());
    QVERIFY(!f.form->Timer2->Enabled());
    // The two timers carry the whole request cycle. Timer2 is the one-second beat on which polling
    // sends its requests, and Timer1 runs from a request until its reply or, after half a second,
    // until failure. Neither may run before a command is given.
    QCOMPARE(f.form->Timer1->Interval(), 500ms);
    QCOMPARE(f.form->Timer2->Interval(), 1000ms);
    QCOMPARE(int(f.form->cycle().LastFunctionCode()), 0);
    // The port already has a name and a rate, those shown in the boxes, although nothing has been
    // opened.
    QCOMPARE(f.form->TxComm->CommName, QStringLiteral("COM1"));
    QCOMPARE(f.form->TxComm->BaudRate(), 9600);
    // The CRC travels low byte first, so 0x0BC4 stands on the wire as C4 0B at the end of the read
    // request for address 1.
    QCOMPARE(f.form->CRC_Check("01 03 00 00 00 02 "), quint16(0x0BC4));
    QCOMPARE(f.form->Edit4->accessibleName(), QStringLiteral("Address"));
    QCOMPARE(f.form->Edit5->accessibleName(), QStringLiteral("Temperature"));
    QCOMPARE(f.form->Edit9->accessibleName(), QStringLiteral("Humidity"));
    QCOMPARE(f.form->SpinButton4->accessibleName(), QStringLiteral("Old Address"));

    // The window resizes without moving its controls.
    f.form->resize(900, 800);
    QCOMPARE(f.form->GroupBox5->geometry(), QRect(48, 360, 393, 233));
    // 300 by 300 is too small to show Button3 at x = 536, yet its place must stay: the client area
    // scrolls and is not laid out again.
    f.form->resize(300, 300);
    QCOMPARE(f.form->Button3->geometry(), QRect(536, 80, 75, 33));
}

void TestWindow::lists()
{
    QStringList ports;
    for (int i = 1; i <= 12; ++i)
        ports << QStringLiteral("COM%1").arg(i);
    const QStringList bauds = {"1200", "2400", "4800", "9600", "19200"};
    const auto items = [](QComboBox *c) {
        QStringList list;
        for (int i = 0; i < c->count(); ++i)
            list << c->itemText(i);
        return list;
    };
    // The devices present follow "COM1" to "COM12".
    QCOMPARE(items(f.form->ComboBox1), ports + presentSerialDevices());
    QCOMPARE(f.form->ComboBox1->currentText(), QStringLiteral("COM1"));
    QCOMPARE(items(f.form->ComboBox2), bauds);
    QCOMPARE(items(f.form->ComboBox3), bauds);
    for (QComboBox *c : {f.form->ComboBox1, f.form->ComboBox2, f.form->ComboBox3})
        QVERIFY(c->isEditable());
    // Counted from zero, index 3 is "9600". This shows that the default is a picked entry and not
    // merely matching text.
    QCOMPARE(f.form->ComboBox2->currentIndex(), 3);
}

void TestWindow::everyControlReachableOnASmallScreen()
{
    auto *scroller = f.form->findChild<QScrollArea *>(QStringLiteral("Form1Scroller"));
    QVERIFY(scroller);
    // At this size the whole design fits, so neither scroll bar may appear. The test begins here
    // to show that the bars seen later come from the smaller window.
    f.form->resize(669, 672);
    QTRY_VERIFY(!scroller->verticalScrollBar()->isVisible());
    QVERIFY(!scroller->horizontalScrollBar()->isVisible());

    // 800x600 less a title bar, or 1280x1024 at a scale factor of 2, and smaller still.
    f.form->resize(400, 300);
    QTRY_VERIFY(scroller->verticalScrollBar()->isVisible());
    QVERIFY(scroller->horizontalScrollBar()->isVisible());
    f.form->activateWindow();
    // Tab moves the focus only in an active window, and activation comes from the window system,
    // so it has to be waited for.
    QVERIFY(QTest::qWaitForWindowActive(f.form.get()));

    // Tab from control to control: each one scrolls into view, where it has kept its place.
    const QRect viewport = scroller->viewport()->rect();
    f.form->ComboBox1->setFocus();
    QStringList reached;
    // Sixteen is the number of controls in the tab order from ComboBox1 to Button1, the same as
    // the first sixteen names in focusOrder().
    for (int i = 0; i < 16; ++i) {
        QWidget *w = QApplication::focusWidget();
        QVERIFY(w);
        // When the focus is reported for a combo box's inner editor, the box around it is what
        // must be in view.
        if (qobject_cast<QComboBox *>(w->parentWidget()))
            w = w->parentWidget();
        // The mapping includes the current scroll offset. The whole rectangle must lie inside the
        // viewport, so a control that is only partly visible fails.
        const QRect onScreen(w->mapTo(scroller->viewport(), QPoint()), w->size());
        QVERIFY2(viewport.contains(onScreen), qPrintable(w->objectName()));
        reached << w->objectName();
        // The key goes to whichever widget has the focus at that moment, as it would from a
        // keyboard; this changes with each turn of the loop.
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    }
    QCOMPARE(reached.size(), 16);
    // Scrolling moves the client area under the viewport. A control's position within that area
    // must not have changed.
    QCOMPARE(f.form->Button3->pos(), QPoint(536, 80));

    // The scroll bars reach the far corner: the window's outermost controls come into view.
    scroller->horizontalScrollBar()->setValue(scroller->horizontalScrollBar()->maximum());
    scroller->verticalScrollBar()->setValue(scroller->verticalScrollBar()->maximum());
    for (QWidget *w : {static_cast<QWidget *>(f.form->Button3), // rightmost
                       static_cast<QWidget *>(f.form->GroupBox5)}) { // lowest
        const QRect onScreen(w->mapTo(scroller->viewport(), QPoint()), w->size());
        // QRect::right() is left + width - 1, the last column inside. Strictly less therefore
        // means that at least one more column is visible beyond the control, so its edge is not
        // cut off.
        QVERIFY2(onScreen.right() < viewport.right(), qPrintable(w->objectName()));
        QVERIFY2(onScreen.bottom() < viewport.bottom() || w == f.form->Button3,
                 qPrintable(w->objectName()));
    }
}

void TestWindow::wheelChangesAComboBoxOnlyWithFocus_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("focused");
    QTest::addColumn<QString>("after");

    QTest::newRow("Port, typed device, no focus") << "ComboBox1"
                                                  << "/dev/ttyUSB0" << false << "/dev/ttyUSB0";
    // The typed device is not in the list. With the focus, one notch leads to "COM2", the entry
    // after "COM1" on which the box started, and the typed text is lost; the row above shows that
    // without the focus it stays.
    QTest::newRow("Port, typed device, focus") << "ComboBox1"
                                               << "/dev/ttyUSB0" << true << "COM2";
    QTest::newRow("port BaudRate, no focus") << "ComboBox2"
                                             << "9600" << false << "9600";
    // One notch down goes one entry on in the list, from "9600" at index 3 to "19200" at index 4.
    QTest::newRow("port BaudRate, focus") << "ComboBox2"
                                          << "9600" << true << "19200";
    QTest::newRow("new BaudRate, no focus") << "ComboBox3"
                                            << "9600" << false << "9600";
    QTest::newRow("new BaudRate, focus") << "ComboBox3"
                                         << "9600" << true << "19200";
}

void TestWindow::wheelChangesAComboBoxOnlyWithFocus()
{
    QFETCH(QString, name);
    QFETCH(QString, text);
    QFETCH(bool, focused);
    QFETCH(QString, after);

    auto *combo = f.form->findChild<QComboBox *>(name);
    combo->setEditText(text);
    f.form->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(f.form.get()));
    (focused ? static_cast<QWidget *>(combo) : f.form->Edit4)->setFocus();
    // Waits for the focus to be where the row wants it. In the rows without focus it sits in
    // Edit4, so the box under the pointer has to ignore the wheel.
    QTRY_COMPARE(combo->hasFocus(), focused);

    // One notch down. (The box's own text passes the wheel on to it; Qt passes on only the
    // window system's events, so this goes to the box itself.)
    const QPoint at = combo->rect().center();
    // The angle is counted in eighths of a degree, so -120 is 15 degrees, one step of an ordinary
    // wheel, turned towards the user.
    QWheelEvent notch(at, combo->mapToGlobal(at), QPoint(), QPoint(0, -120), Qt::NoButton,
                      Qt::NoModifier, Qt::NoScrollPhase, false);
    QApplication::sendEvent(combo, &notch);
    QCOMPARE(combo->currentText(), after);
}

void TestWindow::readingsInTheRegionsFormat_data()
{
    QTest::addColumn<QString>("region");
    QTest::addColumn<QString>("temperature");
    QTest::addColumn<QString>("humidity");

    QTest::newRow("C") << "C"
                       << "25.3"
                       << "62.5";
    QTest::newRow("de_DE") << "de_DE"
                           << "25,3"
                           << "62,5";
    // U+066B is the Arabic decimal separator. The row expects the region's separator between ASCII
    // digits, not the region's own digits.
    QTest::newRow("ar_EG, ASCII digits")
        << "ar_EG" << QStringLiteral("25\u066B3") << QStringLiteral("62\u066B5");
}

void TestWindow::readingsInTheRegionsFormat()
{
    QFETCH(QString, region);
    QFETCH(QString, temperature);
    QFETCH(QString, humidity);

    // The window was already made in init(), under the C locale. The row can pass only if the
    // format is looked up when a reading is shown, not once at construction.
    QLocale::setDefault(QLocale(region));
    f.openPort();
    QCOMPARE(f.startAndAwaitRequest().size(), 8);
    f.pty->write(Reply253_625);
    QTRY_COMPARE(f.form->Label1->text(), Success);
    QCOMPARE(f.form->Edit5->text(), temperature);
    QCOMPARE(f.form->Edit9->text(), humidity);
}

void TestWindow::focusOrder()
{
    // Tab order is part of the window's design and differs from the order on screen: Button2 comes
    // before ComboBox3, for example, and Edit5 and Edit9 before Edit4.
    const QStringList expected = {"ComboBox1", "ComboBox2", "Button10", "Button3", "Edit13",
                                  "SpinButton4", "Edit14", "SpinButton3", "Button2", "ComboBox3",
                                  "Button8", "Edit5", "Edit9", "Edit4", "SpinButton1", "Button1",
                                  // then the search's, in the free area
                                  "FindSensorButton", "FindCancelButton", "FindKeepLooking",
                                  "FindAllowance", "FindResults", "TrafficButton", "Chart",
                                  // then the configuration's follow-up, and listening
                                  "FollowSensorButton", "Listen"};
    QStringList order;
    QWidget *w = f.form->ComboBox1;
    // The focus chain is a ring through the window's widgets, so the walk ends when it comes back
    // to its start. The limit of 40 names ends it should the start never come round again.
    // Disabled and hidden controls are listed too, since neither state is looked at.
    do {
        // Widgets that Tab does not stop at are left out, and so are the inner editors of combo
        // and spin boxes, which would otherwise stand in the list beside the box they belong to.
        if (w->focusPolicy() & Qt::TabFocus && w->parentWidget()
            && !qobject_cast<QComboBox *>(w->parentWidget())
            && !qobject_cast<QAbstractSpinBox *>(w->parentWidget())) // the box, not its editor
            order << w->objectName();
        w = w->nextInFocusChain();
    } while (w != f.form->ComboBox1 && order.size() < 40);
    QCOMPARE(order, expected);
}

void TestWindow::facesResolveWithTheirMarks()
{
    // The Windows faces resolve to installed Kai and Ming faces, which have the full-width
    // marks and the degree sign, so none of them is drawn as a box.
    const QFontInfo kai(f.form->Label15->font());
    const QFontInfo song(f.form->Label8->font());
    QVERIFY2(kai.family().contains("UKai"), qPrintable(kai.family()));
    QVERIFY2(song.family().contains("UMing"), qPrintable(song.family()));
    const QFontMetrics metrics(f.form->Label15->font());
    // Asks for the glyph itself: a font of the right family may still lack one of the marks.
    for (const char32_t c : {U'！', U'：', U'℃'})
        QVERIFY(metrics.inFontUcs4(c));
}

void TestWindow::pollShowsTheReading()
{
    f.openPort();
    QTest::mouseClick(f.form->Button8, Qt::LeftButton);
    // Read after the click has been handled, so the timer was already running by then and the
    // measured wait can be slightly under 1000 ms. The check below allows for that with its lower
    // limit of 990.
    const qint64 clickedAt = m_clock.elapsed();
    qint64 at = 0;
    QCOMPARE(awaitRequest(&at).toHex(' '), ReadRequest1.toHex(' '));
    // The first request waits a whole interval.
    QVERIFY2(at - clickedAt >= 990 && at - clickedAt <= 1100,
             qPrintable(QString::number(at - clickedAt)));
    // Sending a request clears the status, and it stays empty until the verdict. Function code 3
    // and the running Timer1 show that a read is what is being awaited.
    QCOMPARE(f.form->Label1->text(), QString());
    QCOMPARE(int(f.form->cycle().LastFunctionCode()), 3);
    QVERIFY(f.form->Timer1->Enabled());

    // The sensor counts in tenths: 253 is shown as 25.3 and 625 as 62.5. The reply also has to
    // stop Timer1, or a failure would follow the success.
    f.pty->write(Reply253_625);
    QTRY_COMPARE(f.form->Label1->text(), Success);
    QCOMPARE(f.form->Edit5->text(), QStringLiteral("25.3"));
    QCOMPARE(f.form->Edit9->text(), QStringLiteral("62.5"));
    QVERIFY(!f.form->Timer1->Enabled());
    // The round trip differs from run to run, so only the words before and after the number are
    // compared.
    QVERIFY2(f.form->Label1->toolTip().startsWith("Success! — round trip ")
                 && f.form->Label1->toolTip().endsWith(" ms · 0 of 1 request failed"),
             qPrintable(f.form->Label1->toolTip()));

    // And again a second later, with a new reading.
    QCOMPARE(awaitRequest().toHex(' '), ReadRequest1.toHex(' '));
    // A whole reply to this read has nine bytes: address, function, byte count, four of data and
    // two of CRC. Keeping seven takes away the CRC, so the status fails and the last good
    // temperature must stay on show.
    f.pty->write(readingReply(1, {-1, 5}).left(7)); // cut short: not a reading
    QTRY_COMPARE(f.form->Label1->text(), Failure);
    QCOMPARE(f.form->Edit5->text(), QStringLiteral("25.3"));
}

void TestWindow::startThenStopWithinASecondSendsNothing()
{
    f.openPort();
    QTest::mouseClick(f.form->Button8, Qt::LeftButton);
    // At 600 ms the first tick, due at 1000 ms, has not come yet. The 1500 ms of listening after
    // the stop reach well past the moment when it would have.
    QTest::qWait(600);
    QTest::mouseClick(f.form->Button1, Qt::LeftButton);
    QCOMPARE(awaitBytes(1, 1500), QByteArray());
    // The status is still the one from before the start: starting and stopping leave it alone, and
    // only a request would have cleared it.
    QCOMPARE(f.form->Label1->text(), QStringLiteral("......"));
}

void TestWindow::startTwiceKeepsTheRhythm()
{
    f.openPort();
    QTest::mouseClick(f.form->Button8, Qt::LeftButton);
    const qint64 clickedAt = m_clock.elapsed();
    // If the second click restarted the interval, the request would come about 1500 ms after the
    // first click, well over the limit of 1100 below.
    QTest::qWait(500);
    QTest::mouseClick(f.form->Button8, Qt::LeftButton);
    qint64 at = 0;
    QCOMPARE(awaitRequest(&at).size(), 8);
    QVERIFY2(at - clickedAt <= 1100, qPrintable(QString::number(at - clickedAt)));
}

void TestWindow::closedPortEndsInFailure()
{
    // init() leaves the port closed, so this request cannot be sent. The status is cleared as for
    // any other, and the failure comes when Timer1 has run its 500 ms; the limit of 700 leaves a
    // little slack.
    QTest::mouseClick(f.form->Button2, Qt::LeftButton);
    QCOMPARE(f.form->Label1->text(), QString());
    QTRY_COMPARE_WITH_TIMEOUT(f.form->Label1->text(), Failure, 700);
    // A request that could not be sent still counts in the tally, both as made and as failed. The
    // status has a full-width exclamation mark here, and the comparison depends on it.
    const QString why = QStringLiteral("Failure！ — the request went nowhere: the port is closed"
                                       " · 1 of 1 request failed");
    QCOMPARE(f.form->Label1->toolTip(), why);
    QCOMPARE(f.form->Label1->accessibleDescription(), why);
}

void TestWindow::unchangedReadingIsNotDrawnAgain()
{
    f.openPort();
    auto *temperaturePaints = new PaintCounter(f.form->Edit5);
    auto *statusPaints = new PaintCounter(f.form->Label1);
    QCOMPARE(f.startAndAwaitRequest().size(), 8);
    f.pty->write(Reply253_625);
    QTRY_COMPARE(f.form->Edit5->text(), QStringLiteral("25.3"));
    // Setting a text only schedules the painting. The first paint must be over before the counts
    // are noted, or it would be taken for one caused by the second reply.
    QTRY_VERIFY(temperaturePaints->count > 0);
    const int temperatureBefore = temperaturePaints->count;
    const int statusBefore = statusPaints->count;

    QCOMPARE(awaitRequest().size(), 8);
    f.pty->write(Reply253_625);
    // These two paints show that the second cycle has run to its end, so the temperature's count
    // is compared after the same reading has arrived again and not before.
    QTRY_VERIFY(statusPaints->count >= statusBefore + 2); // cleared, then "Success!" again
    QCOMPARE(f.form->Label1->text(), Success);
    QCOMPARE(temperaturePaints->count, temperatureBefore);
}

void TestWindow::configurationAnswers_data()
{
    QTest::addColumn<QByteArray>("answer");
    QTest::addColumn<QString>("status");
    QTest::addColumn<QString>("why");

    // What the person reads: the status, and the verdict's words after it.
    const QByteArray request = configurationRequest(1, 1, 9600);
    QTest::newRow("its copy of the request")
        << request << Success << "the sensor sent its copy of the request";
    // Bytes that cannot be read count as success here, because a sensor that has already changed
    // its rate answers in a way the port, still at the old rate, cannot make out. The explanation
    // lists the bytes so that a person can judge.
    QTest::newRow("unreadable bytes")
        << QByteArray::fromHex("8000F8FF00") << Success
        << "5 bytes: 80 00 F8 FF 00 (a sensor answering at its new rate looks like this)";
    // A refusal with a good CRC is the opposite case: it was understood, so it is a failure. 0x06
    // is the function refused and 1 the exception code.
    QTest::newRow("an intact refusal")
        << exceptionReply(1, 0x06, 1) << Failure << "refused: exception 1, illegal function";
}

void TestWindow::configurationAnswers()
{
    QFETCH(QByteArray, answer);
    QFETCH(QString, status);
    QFETCH(QString, why);
    f.openPort();
    QTest::mouseClick(f.form->Button2, Qt::LeftButton);
    QCOMPARE(awaitBytes(11, 2000).toHex(' '), configurationRequest(1, 1, 9600).toHex(' '));
    QCOMPARE(f.form->Label1->text(), QString());
    f.pty->write(answer);
    QTRY_COMPARE(f.form->Label1->text(), status);
    const QString explanation = f.form->Label1->toolTip();
    // Only the beginning is compared, because further words, such as the tally of requests, may
    // follow the verdict.
    QVERIFY2(explanation.startsWith(status + QStringLiteral(" — ") + why), qPrintable(explanation));
    QCOMPARE(f.form->Label1->accessibleDescription(), explanation);
    // An answer to a configuration must never reach the reading boxes, which are still empty in a
    // new window.
    QCOMPARE(f.form->Edit5->text(), QString());
}

void TestWindow::configureWhileAReadIsAwaited()
{
    f.openPort();
    QCOMPARE(f.startAndAwaitRequest().toHex(' '), ReadRequest1.toHex(' '));
    f.pty->write(Reply253_625);
    QTRY_COMPARE(f.form->Edit5->text(), QStringLiteral("25.3"));
    // The second read request is now out and unanswered, which is the state this test is about.
    QCOMPARE(awaitRequest().toHex(' '), ReadRequest1.toHex(' '));
    QTest::mouseClick(f.form->Button1, Qt::LeftButton); // no further poll clears the status
    QTest::mouseClick(f.form->Button2, Qt::LeftButton);
    QCOMPARE(awaitBytes(11, 2000).size(), 11);
    // The read reply that comes now is the configuration's answer; the readings stay.
    f.pty->write(readingReply(1, {300, 400}));
    QTRY_COMPARE(f.form->Label1->text(), Success);
    QCOMPARE(f.form->Edit5->text(), QStringLiteral("25.3"));
    QCOMPARE(f.form->Edit9->text(), QStringLiteral("62.5"));
}

void TestWindow::stopWhileWaitingSaysSo()
{
    f.openPort();
    QCOMPARE(f.startAndAwaitRequest().size(), 8);
    // The request is out and unanswered when polling stops. It counts as made but not as failed,
    // hence "0 of 1" in the explanation.
    QTest::mouseClick(f.form->Button1, Qt::LeftButton);
    QCOMPARE(f.form->Label1->text(), QString()); // no text, as before
    QCOMPARE(f.form->Label1->toolTip(),
             QStringLiteral("Stopped before the reply · 0 of 1 request failed"));
    QCOMPARE(f.form->Label1->accessibleDescription(), f.form->Label1->toolTip());
}

void TestWindow::portConfigureSaysWhereThePortStands()
{
    const QString device = f.pty->slavePath();
    f.openPort();
    QCOMPARE(f.form->Label1->text(), QStringLiteral("......"));
    QCOMPARE(f.form->Label1->toolTip(), device + QStringLiteral(" open at 9600 baud"));
    QCOMPARE(f.form->Label1->accessibleDescription(), f.form->Label1->toolTip());
    // A port that will not open is closed afterwards, and the explanation says so.
    f.form->ComboBox1->setEditText(QStringLiteral("/dev/th-sensor-test-absent"));
    // The earlier device is open at this point. Choosing another one gives it up even though the
    // new one cannot be opened, so the tooltip names the new port as closed.
    QTest::mouseClick(f.form->Button10, Qt::LeftButton);
    QTRY_VERIFY(!errorBoxes().isEmpty());
    QCOMPARE(f.form->Label1->toolTip(), QStringLiteral("/dev/th-sensor-test-absent closed"));
    // Configuring the port touches only the explanation; the status text belongs to requests and
    // keeps its dots.
    QCOMPARE(f.form->Label1->text(), QStringLiteral("......"));
}

void TestWindow::framesOnTheWire_data()
{
    QTest::addColumn<QStringList>("controls");
    QTest::addColumn<QStringList>("texts"); // typed into the controls, in order
    QTest::addColumn<QString>("button");
    QTest::addColumn<QByteArray>("frame");

    const QStringList readBox = {"Edit4"};
    const QStringList configBoxes = {"Edit13", "Edit14", "ComboBox3"};
    // In the read rows only the first byte, the address, and the two CRC bytes at the end differ:
    // 1, 2 and 255 go out as 01, 02 and FF.
    QTest::newRow("read 1") << readBox << QStringList {"1"} << "Button8" << ReadRequest1;
    QTest::newRow("read 2") << readBox << QStringList {"2"} << "Button8"
                            << QByteArray::fromHex("020300000002C438");
    QTest::newRow("read 255") << readBox << QStringList {"255"} << "Button8"
                              << QByteArray::fromHex("FF0300000002D1D5");
    // Eleven bytes, with the old address first. The new address and a code for the rate stand just
    // before the CRC: 02 and 06 in this row, 05 and 03 in the next, for 2 at 9600 and 5 at 1200.
    QTest::newRow("config 1 -> 2 at 9600")
        << configBoxes << QStringList {"1", "2", "9600"} << "Button2"
        << QByteArray::fromHex("0106000000010202 06 A614");
    // "01" typed with its leading zero gives the same byte as "1" in the row above.
    QTest::newRow("config 01 -> 5 at 1200")
        << configBoxes << QStringList {"01", "5", "1200"} << "Button2"
        << QByteArray::fromHex("0106000000010205 03 6427");
}

void TestWindow::framesOnTheWire()
{
    QFETCH(QStringList, controls);
    QFETCH(QStringList, texts);
    QFETCH(QString, button);
    QFETCH(QByteArray, frame);

    f.openPort();
    // The two lists run in parallel: the text at an index goes into the control at the same index,
    // so they must be equally long.
    for (qsizetype i = 0; i < controls.size(); ++i)
        typeInto(f.form->findChild<QWidget *>(controls[i]), texts[i]);
    QTest::mouseClick(f.form->findChild<QPushButton *>(button), Qt::LeftButton);
    QCOMPARE(awaitBytes(int(frame.size()), 2000).toHex(' '), frame.toHex(' '));
    // Start keeps sending once a second. Stopping first means that a byte seen in the next 200 ms
    // can only come from an overlong or repeated frame, not from the next poll.
    QTest::mouseClick(f.form->Button1, Qt::LeftButton);
    QCOMPARE(awaitBytes(1, 200), QByteArray()); // nothing more
}

void TestWindow::errors_data()
{
    QTest::addColumn<QString>("control");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("button");
    QTest::addColumn<QString>("shown");

    QTest::newRow("monitoring address abc") << "Edit4"
                                            << "abc"
                                            << "Button8"
                                            << "'abc' is not a valid integer value.";
    // An address can fail in two ways with different words: "abc" is no number at all, while "300"
    // is one but lies outside 0 to 255. The empty box counts as the first kind.
    QTest::newRow("monitoring address 300") << "Edit4"
                                            << "300"
                                            << "Button8"
                                            << "'300' is not a valid address (0 to 255)";
    QTest::newRow("monitoring address empty") << "Edit4"
                                              << ""
                                              << "Button8"
                                              << "'' is not a valid integer value.";
    QTest::newRow("old address x") << "Edit13"
                                   << "x"
                                   << "Button2"
                                   << "'x' is not a valid integer value.";
    QTest::newRow("new address 256") << "Edit14"
                                     << "256"
                                     << "Button2"
                                     << "'256' is not a valid address (0 to 255)";
    QTest::newRow("new baud 38400") << "ComboBox3"
                                    << "38400"
                                    << "Button2"
                                    << "'38400' is not a valid baud rate (1200, 2400, 4800, 9600 "
                                       "or 19200)";
    QTest::newRow("port baud fast") << "ComboBox2"
                                    << "fast"
                                    << "Button10"
                                    << "'fast' is not a valid integer value.";
    // /dev/null exists and can be opened but is no terminal, so it gives another message than a
    // name without a device. The trailing space is part of the text compared.
    QTest::newRow("port /dev/null") << "ComboBox1"
                                    << "/dev/null"
                                    << "Button10"
                                    << "File handle is not a comm handle ";
    QTest::newRow("port baud 0") << "ComboBox2"
                                 << "0"
                                 << "Button10"
                                 << "'0' is not a valid baud rate.";
    QTest::newRow("port baud -9600") << "ComboBox2"
                                     << "-9600"
                                     << "Button10"
                                     << "'-9600' is not a valid baud rate.";
    // The smallest 32-bit integer still converts, so it must be refused as a rate and not as a
    // number, and its sign must not get lost on the way.
    QTest::newRow("port baud -2147483648") << "ComboBox2"
                                           << "-2147483648"
                                           << "Button10"
                                           << "'-2147483648' is not a valid baud rate.";
    QTest::newRow("port that names no device")
        << "ComboBox1" << thisRunsName(QStringLiteral("ttyNOPE")) << "Button10"
        << "Error opening serial port.";
}

void TestWindow::errors()
{
    QFETCH(QString, control);
    QFETCH(QString, text);
    QFETCH(QString, button);
    QFETCH(QString, shown);

    // The rows for Button10 try to open a port and must begin with it closed. The others need an
    // open port, so that a frame sent by mistake would be seen at the far end.
    const bool portCommand = button == u"Button10";
    // "/dev/null" is every run's: another run opening it at once would hold its lock.
    std::optional<SharedDeviceLock> shared;
    if (portCommand)
        shared.emplace();
    if (!portCommand)
        f.openPort();
    typeInto(f.form->findChild<QWidget *>(control), text);
    QTest::mouseClick(f.form->findChild<QPushButton *>(button), Qt::LeftButton);

    // For Button8 the box comes with the first polling tick, about a second after the click, which
    // is why the wait is longer than one interval.
    QTRY_COMPARE_WITH_TIMEOUT(errorBoxes().size(), 1, 2000);
    QMessageBox *box = errorBoxes().first();
    QCOMPARE(box->text(), shown);
    QCOMPARE(box->windowTitle(), QStringLiteral("tst_window"));
    QCOMPARE(box->icon(), QMessageBox::Critical);
    // Ends the polling that the Button8 rows have started, so that no later tick adds to what is
    // checked below. The click goes straight to the button and works although the modal box is
    // open.
    QTest::mouseClick(f.form->Button1, Qt::LeftButton);

    // Nothing sent, the cycle as it was.
    if (!portCommand) {
        QCOMPARE(awaitBytes(1, 300), QByteArray());
    } else {
        QVERIFY(!f.form->TxComm->IsOpen());
        // The name is recorded even when opening fails, so it tells what was tried and not what is
        // open.
        QCOMPARE(f.form->TxComm->CommName, f.form->ComboBox1->currentText()); // name recorded
    }
    // Zero means that no request was ever made: the bad value was refused before the cycle began,
    // and so the status still has its dots.
    QCOMPARE(int(f.form->cycle().LastFunctionCode()), 0);
    QVERIFY(!f.form->Timer1->Enabled());
    QCOMPARE(f.form->Label1->text(), QStringLiteral("......"));

    // The window keeps working once the box is closed.
    dismissErrorBoxes();
    // Every box that a read depends on is given a good value again, whichever one the row had
    // spoilt, and then a complete request must go out.
    f.form->Edit4->setText("1");
    f.form->ComboBox1->setEditText(f.pty->slavePath());
    f.form->ComboBox2->setEditText("9600");
    QTest::mouseClick(f.form->Button10, Qt::LeftButton);
    QCOMPARE(f.startAndAwaitRequest().toHex(' '), ReadRequest1.toHex(' '));
}

void TestWindow::portListOffersTheDevicesPresent()
{
    // A text that is not in the list, to show that renewing the entries does not replace what the
    // person typed.
    f.form->ComboBox1->setEditText("/dev/typed-by-hand");
    f.form->ComboBox1->showPopup(); // the list is brought up to date as it opens
    QStringList expected;
    for (int i = 1; i <= 12; ++i)
        expected << QStringLiteral("COM%1").arg(i);
    expected << presentSerialDevices();
    QStringList items;
    for (int i = 0; i < f.form->ComboBox1->count(); ++i)
        items << f.form->ComboBox1->itemText(i);
    QCOMPARE(items, expected);
    f.form->ComboBox1->hidePopup();
    QCOMPARE(f.form->ComboBox1->currentText(), QStringLiteral("/dev/typed-by-hand"));
    f.form->ComboBox1->showPopup(); // again: nothing doubles
    QCOMPARE(f.form->ComboBox1->count(), expected.size());
    f.form->ComboBox1->hidePopup();
}

void TestWindow::portToolTipNamesTheDevice_data()
{
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QString>("shown"); // as the tooltip reads on screen
    // COM ports count from one and the devices from zero, so COM1 is ttyS0 and COM12 is ttyS11.
    QTest::newRow("COM1") << "COM1"
                          << "COM1 → /dev/ttyS0";
    QTest::newRow("COM12") << "COM12"
                           << "COM12 → /dev/ttyS11";
    // A bare name is looked for under /dev, while the full path in the next row is used as it is
    // and so needs no arrow.
    QTest::newRow("a name under /dev") << "ttyUSB0"
                                       << "ttyUSB0 → /dev/ttyUSB0";
    QTest::newRow("a stable by-id path, as typed")
        << "/dev/serial/by-id/usb-FTDI_FT232R-if00-port0"
        << "/dev/serial/by-id/usb-FTDI_FT232R-if00-port0";
    QTest::newRow("markup, shown as typed") << "<b>x</b>"
                                            << "<b>x</b> → /dev/<b>x</b>";
    QTest::newRow("a right-to-left override, made visible") << QString(QChar(0x202E)) + "x"
                                                            << "\\u202Ex → /dev/\\u202Ex";
}

void TestWindow::portToolTipNamesTheDevice()
{
    QFETCH(QString, typed);
    QFETCH(QString, shown);
    f.form->ComboBox1->setEditText(typed);
    const QString tip = f.form->ComboBox1->toolTip();
    // A tooltip that Qt would take for markup is rendered first, so the comparison is with what a
    // person sees. For "<b>x</b>" that must be the tags themselves and not a bold x.
    if (Qt::mightBeRichText(tip)) {
        QTextDocument rendered;
        rendered.setHtml(tip);
        QCOMPARE(rendered.toPlainText(), shown);
    } else {
        QCOMPARE(tip, shown);
    }
    // A screen reader hears the text, never the tooltip's markup.
    QAccessibleInterface *box = QAccessible::queryAccessibleInterface(f.form->ComboBox1);
    QVERIFY(box);
    QCOMPARE(box->text(QAccessible::Description), shown);
}

void TestWindow::typedTextIsTheTextUsed_data()
{
    QTest::addColumn<QString>("control");
    QTest::addColumn<QString>("typed");
    // Where the box's own list opens; empty: not checked (the devices present vary).
    QTest::addColumn<QString>("highlighted");
    QTest::addColumn<QString>("button");
    QTest::addColumn<QString>("shown"); // what the error box says; empty: it did what it says

    // Both "1200" and "19200" begin with the typed "1", and the list opens on the first of them.
    // The button must still use "1" and refuse it, not complete it to an entry.
    QTest::newRow("address BaudRate 1")
        << "ComboBox3"
        << "1"
        << "1200"
        << "Button2"
        << "'1' is not a valid baud rate (1200, 2400, 4800, 9600 or 19200)";
    QTest::newRow("address BaudRate 96") << "ComboBox3"
                                         << "96"
                                         << "9600"
                                         << "Button2"
                                         << "'96' is not a valid baud rate (1200, 2400, 4800, "
                                            "9600 or 19200)";
    QTest::newRow("address BaudRate 4800") << "ComboBox3"
                                           << "4800"
                                           << "4800"
                                           << "Button2"
                                           << "";
    // The address box refuses 96, but the port's box is not bound to its list. The port must open
    // at 96 and not at the highlighted 9600.
    QTest::newRow("port BaudRate 96") << "ComboBox2"
                                      << "96"
                                      << "9600"
                                      << "Button10"
                                      << "";
    QTest::newRow("port BaudRate 19200") << "ComboBox2"
                                         << "19200"
                                         << "19200"
                                         << "Button10"
                                         << "";
    QTest::newRow("Port /dev/t") << "ComboBox1"
                                 << "/dev/t"
                                 << ""
                                 << "Button10"
                                 << "Error opening serial port.";
    // No button here: the test only checks that the text is kept, since completing to the entry
    // "COM1" would change its case.
    QTest::newRow("Port com1, case kept") << "ComboBox1"
                                          << "com1"
                                          << ""
                                          << ""
                                          << "";
}

void TestWindow::typedTextIsTheTextUsed()
{
    QFETCH(QString, control);
    QFETCH(QString, typed);
    QFETCH(QString, highlighted);
    QFETCH(QString, button);
    QFETCH(QString, shown);

    // What a row needs beforehand depends on its box: the two rate boxes need a real device named
    // as the port, and the address rate also needs it open, since its request has to arrive.
    if (control != u"ComboBox1")
        f.form->ComboBox1->setEditText(f.pty->slavePath());
    if (control == u"ComboBox3")
        f.openPort();
    auto *combo = f.form->findChild<TComboBox *>(control);
    f.form->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(f.form.get()));
    combo->setFocus();
    QTRY_VERIFY(combo->hasFocus());
    // With the old text selected, the first key replaces it, as when a person types over it. Real
    // key events are needed, because setEditText() would not set off any completion.
    combo->lineEdit()->selectAll();
    QTest::keyClicks(combo->lineEdit(), typed);
    QCOMPARE(combo->currentText(), typed);
    // Completion within the line would leave its addition selected, such as the "00" of "9600"
    // after typing "96". No selection means that nothing was added.
    QCOMPARE(combo->lineEdit()->selectedText(), QString());
    // Nothing opened that would take the next click for itself.
    QCOMPARE(QApplication::activePopupWidget(), nullptr);

    // The box's own list opens on the first entry that begins with the text, and picks
    // nothing until the person picks.
    combo->showPopup();
    QTRY_VERIFY(combo->view()->isVisible());
    if (!highlighted.isEmpty())
        QCOMPARE(combo->view()->currentIndex().data().toString(), highlighted);
    combo->hidePopup();
    QTRY_VERIFY(!combo->view()->isVisible());
    QCOMPARE(combo->currentText(), typed);
    if (button.isEmpty()) {
        // A combo box may put its text right when it loses the focus, so that is tried as well.
        f.form->Edit4->setFocus(); // leaving the box keeps the text too
        QTRY_VERIFY(!combo->hasFocus());
        QCOMPARE(combo->currentText(), typed);
        return;
    }

    // The first click acts, with the text as typed.
    QTest::mouseClick(f.form->findChild<QPushButton *>(button), Qt::LeftButton);
    QCOMPARE(combo->currentText(), typed);
    if (shown.isEmpty() && button == u"Button10") {
        QVERIFY(f.form->TxComm->IsOpen());
        // The rate must be the typed number, for example 96, even though the list had opened on
        // "9600" just before.
        QCOMPARE(f.form->TxComm->BaudRate(), typed.toInt());
        return;
    }
    if (shown.isEmpty()) {
        // The expected frame is built from the same boxes by the program's own function. The
        // result is only a view without bytes of its own, so the buffer is kept in this scope
        // until the comparison is done.
        FrameBuffer expected {};
        const QByteArrayView frame = BuildAddressBaudRequest(
            f.form->Edit13->text(), f.form->Edit14->text(), typed, expected);
        QCOMPARE(awaitBytes(int(frame.size()), 2000), frame.toByteArray());
        QCOMPARE(awaitBytes(1, 300), QByteArray()); // one frame, no more
        QVERIFY(errorBoxes().isEmpty());
        return;
    }
    QTRY_COMPARE_WITH_TIMEOUT(errorBoxes().size(), 1, 2000);
    QCOMPARE(errorBoxes().first()->text(), shown);
    if (button == u"Button10")
        QCOMPARE(f.form->TxComm->CommName, typed);
    else
        QCOMPARE(awaitBytes(1, 300), QByteArray()); // nothing sent
}

void TestWindow::openFailureSaysWhy()
{
    const QString absent = thisRunsName(QStringLiteral("ttyNOPE"));
    f.form->ComboBox1->setEditText(absent);
    QTest::mouseClick(f.form->Button10, Qt::LeftButton);
    QTRY_COMPARE(errorBoxes().size(), 1);
    QMessageBox *box = errorBoxes().first();
    QCOMPARE(box->text(), QStringLiteral("Error opening serial port."));
    // The main text stays general, and the reason stands in the box's second text. It gives the
    // full path: "/dev/" has been put before the bare name typed.
    QVERIFY2(box->informativeText().startsWith("/dev/" + absent + " does not exist."),
             qPrintable(box->informativeText()));
}

void TestWindow::unusualRatesAreTaken_data()
{
    QTest::addColumn<QString>("baud");
    // Neither rate is in the box's list, one lying above its range of 1200 to 19200 and one below.
    QTest::newRow("115200") << "115200";
    QTest::newRow("50") << "50";
}

void TestWindow::unusualRatesAreTaken()
{
    QFETCH(QString, baud);
    f.form->ComboBox1->setEditText(f.pty->slavePath());
    f.form->ComboBox2->setEditText(baud);
    QTest::mouseClick(f.form->Button10, Qt::LeftButton);
    QVERIFY(f.form->TxComm->IsOpen());
    QCOMPARE(f.form->TxComm->BaudRate(), baud.toInt());
    // An error box may open only when the event loop runs, so it gets a moment to appear before
    // the test says there is none.
    QTest::qWait(50);
    QVERIFY(errorBoxes().isEmpty());
}

void TestWindow::oneErrorBoxAtATime()
{
    f.openPort();
    f.form->Edit4->setText("abc");
    QTest::mouseClick(f.form->Button8, Qt::LeftButton);
    // The ticks come at about 1, 2 and 3 seconds, and all three fail on the same text. The box
    // from the first one is still open for the other two, which must not add their own.
    QTest::qWait(3300); // three bad ticks
    QCOMPARE(errorBoxes().size(), 1);
    QVERIFY(f.form->Timer2->Enabled()); // polling goes on
    QCOMPARE(dismissErrorBoxes(), QStringList {"'abc' is not a valid integer value."});
    // Once closed, the next bad tick shows again.
    QTRY_COMPARE_WITH_TIMEOUT(errorBoxes().size(), 1, 1500);
}

void TestWindow::lostPortIsReported()
{
    f.openPort();
    QCOMPARE(f.startAndAwaitRequest().size(), 8);
    // Noted before the hang-up, so that it is the name of the line that was lost.
    const QString device = f.pty->slavePath();
    f.pty->hangUp();
    QTRY_COMPARE_WITH_TIMEOUT(errorBoxes().size(), 1, 2000);
    QVERIFY2(errorBoxes().first()->text().contains(device + " was lost"),
             qPrintable(errorBoxes().first()->text()));
    QVERIFY(!f.form->TxComm->IsOpen());
    // The loss does not stop the polling. The ticks go on against a closed port, which is reported
    // in the status and not by a box.
    dismissErrorBoxes();
    // The following polls fail as with a closed port, and no more boxes come.
    QTRY_COMPARE_WITH_TIMEOUT(f.form->Label1->text(), Failure, 2000);
    // Longer than one interval, so at least one more poll falls within the wait.
    QTest::qWait(1200);
    QVERIFY(errorBoxes().isEmpty());

    // A fresh line and "Configure": polling works again.
    f.pty = std::make_unique<PseudoTerminal>();
    f.openPort();
    // Start is not clicked again: the polling begun before the loss is still running and simply
    // finds an open port at its next tick.
    QCOMPARE(awaitRequest().toHex(' '), ReadRequest1.toHex(' '));
    f.pty->write(Reply253_625);
    QTRY_COMPARE(f.form->Label1->text(), Success);
}

void TestWindow::exitWithThePortNeverOpened()
{
    QTest::mouseClick(f.form->Button3, Qt::LeftButton);
    QVERIFY(!f.form->isVisible());
    QVERIFY(!f.form->TxComm->IsOpen());
}

void TestWindow::exitWhilePollingSendsNothingMore()
{
    f.openPort();
    // The exit is tried at the worst moment, with polling on and a reply still awaited, so both
    // timers have to be stopped.
    QCOMPARE(f.startAndAwaitRequest().size(), 8);
    QTest::mouseClick(f.form->Button3, Qt::LeftButton);
    QVERIFY(!f.form->isVisible());
    QVERIFY(!f.form->TxComm->IsOpen());
    QVERIFY(!f.form->Timer1->Enabled());
    QVERIFY(!f.form->Timer2->Enabled());
    // The wait is longer than the polling interval, so a timer left running would betray itself by
    // a request.
    QCOMPARE(awaitBytes(1, 1500), QByteArray());
    // The device is released: someone else can open it now.
    TComm other;
    other.CommName = f.pty->slavePath();
    other.OpenPort();
    QVERIFY(other.IsOpen());
}

void TestWindow::spinnerSteps_data()
{
    QTest::addColumn<QString>("box");
    QTest::addColumn<QString>("spinner");
    QTest::addColumn<QString>("before");
    QTest::addColumn<bool>("up");
    QTest::addColumn<QString>("after");
    QTest::addColumn<bool>("refused"); // the conversion error shown, the box unchanged

    const struct
    {
        const char *box, *spinner;
    } pairs[] = {{"Edit4", "SpinButton1"}, {"Edit13", "SpinButton4"}, {"Edit14", "SpinButton3"}};
    const struct
    {
        // A number is written back in plain decimal, so "01" becomes "2", and "$10" is read as
        // hexadecimal 16 and becomes "17". The ends 0 and 255 stop a step only from that very
        // value: "300" goes on to "301" and "-5" to "-6". The largest 32-bit integer stays where
        // it is instead of overflowing. An empty text or one with a trailing space does not
        // convert, and it is left alone.
        const char *before;
        bool up;
        const char *after;
        bool refused;
    } steps[] = {{"01", true, "2", false},
                 {"01", false, "0", false},
                 {"255", true, "255", false},
                 {"0", false, "0", false},
                 {"254", true, "255", false},
                 {"1", false, "0", false},
                 {"300", true, "301", false},
                 {"-5", false, "-6", false},
                 {"$10", true, "17", false},
                 {"", true, "", true},
                 {"", false, "", true},
                 {"1 ", true, "1 ", true},
                 {"2147483647", true, "2147483647", false}};
    // Three spinners by thirteen steps make 39 rows. Spinner, text and direction together give
    // each row a name of its own.
    for (const auto &p : pairs) {
        for (const auto &s : steps) {
            QTest::addRow("%s \"%s\" %s", p.spinner, s.before, s.up ? "up" : "down")
                << p.box << p.spinner << s.before << s.up << s.after << s.refused;
        }
    }
}

void TestWindow::spinnerSteps()
{
    QFETCH(QString, box);
    QFETCH(QString, spinner);
    QFETCH(QString, before);
    QFETCH(bool, up);
    QFETCH(QString, after);
    QFETCH(bool, refused);

    auto *edit = f.form->findChild<QLineEdit *>(box);
    auto *spin = f.form->findChild<TSpinButton *>(spinner);
    edit->setText(before);
    up ? clickUp(spin) : clickDown(spin);
    QCOMPARE(edit->text(), after);
    if (refused) {
        QTRY_COMPARE(errorBoxes().size(), 1);
        // The message quotes the text untouched, so "1 " appears with its space.
        QCOMPARE(dismissErrorBoxes(),
                 QStringList {QStringLiteral("'%1' is not a valid integer value.").arg(before)});
    } else {
        // Gives a late box time to show itself; without the wait its absence would prove little.
        QTest::qWait(20);
        QVERIFY(errorBoxes().isEmpty());
    }
}

void TestWindow::spinnerHoldRepeats()
{
    // A one-second hold: steps at 400, 500, ... 1000 ms and one on release: about 8.
    f.form->Edit4->setText("1");
    pressOn(f.form->SpinButton1, UpHalf);
    QCOMPARE(f.form->Edit4->text(), QStringLiteral("1")); // nothing on the press itself
    QTest::qWait(1000);
    releaseOn(f.form->SpinButton1, UpHalf);
    // The box began at 1, so what exceeds it is the number of steps. Seven repeats and the release
    // make eight, and one either way is allowed for the timers.
    const int steps = f.form->Edit4->text().toInt() - 1;
    QVERIFY2(steps >= 7 && steps <= 9, qPrintable(QString::number(steps)));

    // Released off the half: the repeats count, the release does not.
    f.form->Edit13->setText("100");
    // 150 ms is less than the 400 ms before the first repeat, so no step is due from holding. The
    // press was on the lower half and the release on the upper, so the release gives none either
    // and 100 stays.
    pressOn(f.form->SpinButton4, DownHalf);
    QTest::qWait(150);
    releaseOn(f.form->SpinButton4, UpHalf);
    QCOMPARE(f.form->Edit13->text(), QStringLiteral("100"));
}

void TestWindow::spinnerHoldEnds_data()
{
    QTest::addColumn<QString>("cause");
    QTest::addColumn<int>("stepsAfter"); // steps from the moment the hold should end

    // Letting go over the half that was pressed counts as a click, so this is the one cause with a
    // step still to come.
    QTest::newRow("release over the half") << "release" << 1; // the release's own step
    QTest::newRow("error box opens, button still held") << "box held" << 0;
    QTest::newRow("error box opens, release goes to the box") << "box released" << 0;
    QTest::newRow("focus moves to another control") << "focus" << 0;
    QTest::newRow("window hidden and shown again") << "hide" << 0;
}

void TestWindow::spinnerHoldEnds()
{
    QFETCH(QString, cause);
    QFETCH(int, stepsAfter);

    f.openPort();
    QLineEdit *box = f.form->Edit14;
    box->setText("10");
    pressOn(f.form->SpinButton3, UpHalf);
    // From 10 to 12 takes two repeats, which proves that the hold is under way before it is ended.
    QTRY_VERIFY_WITH_TIMEOUT(box->text().toInt() >= 12, 1500); // held: repeating

    const int before = box->text().toInt();
    if (cause == u"release") {
        releaseOn(f.form->SpinButton3, UpHalf);
    } else if (cause.startsWith(u"box")) {
        // The loss arrives on its own through the event loop, so the box opens while the spinner
        // still believes the button is down.
        f.pty->hangUp(); // the port is lost: its report opens a modal box mid-hold
        QTRY_COMPARE(errorBoxes().size(), 1);
        if (cause == u"box released") // where the window system sends it: the spinner never knows
            QTest::mouseRelease(errorBoxes().first()->windowHandle(), Qt::LeftButton, {},
                                QPoint(5, 5));
    } else if (cause == u"focus") {
        f.form->Edit4->setFocus();
    } else if (cause == u"hide") {
        // Hiding has to end the hold for good; showing the window again must not take it up where
        // it stopped.
        f.form->hide();
        f.form->show();
        QVERIFY(QTest::qWaitForWindowExposed(f.form.get()));
    }
    const int ended = box->text().toInt();
    // A repeat may fall between reading the value and the cause taking effect. From 12, a release
    // may thus end at 14 at most and the other causes at 13.
    QVERIFY2(ended - before <= stepsAfter + 1, qPrintable(box->text())); // one tick in flight
    // Nothing steps once the hold is over: not while the box is up, nor after it is closed,
    // nor when the button that was held comes up at last.
    QTest::qWait(500);
    dismissErrorBoxes();
    QTest::qWait(300);
    QCOMPARE(box->text().toInt(), ended);
    // In the other rows the test still holds the button down. Its release comes long after the
    // hold has ended, over the very half that was pressed, and must not count as a click.
    if (cause != u"release" && cause != u"box released")
        releaseOn(f.form->SpinButton3, UpHalf);
    QCOMPARE(box->text().toInt(), ended);

    // Typed text stays, and a click steps once again.
    box->setText("7");
    QTest::qWait(300);
    QCOMPARE(box->text(), QStringLiteral("7"));
    pressOn(f.form->SpinButton3, UpHalf);
    releaseOn(f.form->SpinButton3, UpHalf);
    QCOMPARE(box->text(), QStringLiteral("8"));
}

void TestWindow::spinnerKeys()
{
    TSpinButton *spin = f.form->SpinButton3;
    f.form->Edit14->setText("10");
    QTest::keyClick(spin, Qt::Key_Space); // the up half has the focus at first
    QCOMPARE(f.form->Edit14->text(), QStringLiteral("11"));
    // The arrow keys do two things: they step, and they move the focus to their half. The space
    // bar then steps whichever half has the focus, which is why the same key gives 11 first and 9
    // now.
    QTest::keyClick(spin, Qt::Key_Down);
    QCOMPARE(f.form->Edit14->text(), QStringLiteral("10"));
    QTest::keyClick(spin, Qt::Key_Space); // now the down half
    QCOMPARE(f.form->Edit14->text(), QStringLiteral("9"));
    QTest::keyClick(spin, Qt::Key_Up);
    QTest::keyClick(spin, Qt::Key_Up);
    QCOMPARE(f.form->Edit14->text(), QStringLiteral("11"));
    // The two Up keys have left the focus on the upper half, so the click is what moves it.
    clickDown(spin);
    QCOMPARE(spin->focusedHalf(), TSpinButton::Half::Down);
}

void TestWindow::spinnersAreAccessibleSpinButtons_data()
{
    QTest::addColumn<QString>("spinner");
    QTest::addColumn<QString>("box");
    QTest::addColumn<QString>("name");
    QTest::newRow("SpinButton1") << "SpinButton1"
                                 << "Edit4"
                                 << "Address";
    QTest::newRow("SpinButton4") << "SpinButton4"
                                 << "Edit13"
                                 << "Old Address";
    QTest::newRow("SpinButton3") << "SpinButton3"
                                 << "Edit14"
                                 << "New Address";
}

void TestWindow::spinnersAreAccessibleSpinButtons()
{
    QFETCH(QString, spinner);
    QFETCH(QString, box);
    QFETCH(QString, name);
    QAccessibleInterface *a
        = QAccessible::queryAccessibleInterface(f.form->findChild<TSpinButton *>(spinner));
    QVERIFY(a);
    QCOMPARE(a->role(), QAccessible::SpinBox);
    // A spinner shows no text of its own, so a screen reader needs the name of the box it belongs
    // to, without the label's colon.
    QCOMPARE(a->text(QAccessible::Name), name);
    QAccessibleActionInterface *actions = a->actionInterface();
    QVERIFY(actions);
    QCOMPARE(actions->actionNames(),
             QStringList({QAccessibleActionInterface::increaseAction(),
                          QAccessibleActionInterface::decreaseAction()}));
    auto *edit = f.form->findChild<QLineEdit *>(box);
    edit->setText("7");
    // The actions take the same path as a click: they change the edit box, from 7 to 8 and then by
    // two steps to 6.
    actions->doAction(QAccessibleActionInterface::increaseAction());
    QCOMPARE(edit->text(), QStringLiteral("8"));
    actions->doAction(QAccessibleActionInterface::decreaseAction());
    actions->doAction(QAccessibleActionInterface::decreaseAction());
    QCOMPARE(edit->text(), QStringLiteral("6"));
    // A failing step is reported as a click's is.
    edit->setText("x");
    actions->doAction(QAccessibleActionInterface::increaseAction());
    QTRY_COMPARE(errorBoxes().size(), 1);
    QCOMPARE(dismissErrorBoxes(), QStringList {"'x' is not a valid integer value."});
}

void TestWindow::spinnerErrorStopsTheRepetition()
{
    // The text never changes when the step fails, so the signal is what is counted.
    QSignalSpy steps(f.form->SpinButton1, &TSpinButton::OnUpClick);
    f.form->Edit4->setText("bad");
    pressOn(f.form->SpinButton1, UpHalf);
    // A hold of this length would give about seven repeats and one step on release. Only the first
    // repeat may happen: its error ends the hold, and the release afterwards adds nothing.
    QTest::qWait(1000);
    releaseOn(f.form->SpinButton1, UpHalf);
    QCOMPARE(steps.count(), 1);
    QCOMPARE(f.form->Edit4->text(), QStringLiteral("bad"));
    // Exactly one message in the list also shows that the failing step was reported once.
    QCOMPARE(dismissErrorBoxes(), QStringList {"'bad' is not a valid integer value."});
}

TH_WINDOW_TEST_MAIN(TestWindow)
#include "tst_window.moc"
