// The program's window driven through its widgets, against a scripted far end of the line.
#include "Crc.h"
#include "ErrorBox.h"
#include "Fonts.h"
#include "RequestCycle.h"
#include "TComm.h"
#include "TSpinButton.h"
#include "TTimer.h"
#include "Unit1.h"
#include "support/ErrorBoxes.h"
#include "support/Fixtures.h"
#include "support/PseudoTerminal.h"

#include <QAbstractButton>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QtTest>

using namespace std::chrono_literals;

namespace {

void clickUp(TSpinButton *s)
{
    QTest::mouseClick(s, Qt::LeftButton, {}, QPoint(10, 5));
}
void clickDown(TSpinButton *s)
{
    QTest::mouseClick(s, Qt::LeftButton, {}, QPoint(10, 20));
}

} // namespace

class TestWindow : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void controls_data();
    void controls();
    void initialState();
    void lists();
    void focusOrder();
    void fontsAndColours();

    void pollShowsTheReading();
    void startThenStopWithinASecondSendsNothing();
    void startTwiceKeepsTheRhythm();
    void lateReplyFailsThenSucceeds();
    void splitReplyIsAFailure();
    void replies_data();
    void replies();
    void configureWhileAReadIsAwaited();
    void configureWhilePolling();
    void configurationReplyIsASuccess();
    void bytesBeforeAnyRequestChangeNothing();
    void stopWhileWaitingGivesNoFailure();
    void closedPortEndsInFailure();

    void framesOnTheWire_data();
    void framesOnTheWire();
    void errors_data();
    void errors();
    void oneErrorBoxAtATime();
    void lostPortIsReported();

    void exitWithThePortNeverOpened();
    void exitWhilePollingSendsNothingMore();

    void spinnerSteps_data();
    void spinnerSteps();
    void spinnerHoldRepeats();
    void spinnerKeys();
    void spinnerErrorStopsTheRepetition();

private:
    void openPort();
    // Waits for `count` bytes at the far end; returns them and when they came.
    QByteArray awaitBytes(int count, int timeoutMs, qint64 *atMs = nullptr);
    QByteArray awaitRequest(qint64 *atMs = nullptr) { return awaitBytes(8, 2000, atMs); }

    std::unique_ptr<PseudoTerminal> m_pty;
    std::unique_ptr<TForm1> m_form;
    QElapsedTimer m_clock;
};

void TestWindow::init()
{
    RegisterFontSubstitutes();
    m_pty = std::make_unique<PseudoTerminal>();
    m_form = std::make_unique<TForm1>();
    ErrorReporter::Instance().SetParentWindow(nullptr);
    m_form->show();
    QVERIFY(QTest::qWaitForWindowExposed(m_form.get()));
    m_clock.start();
}

void TestWindow::cleanup()
{
    dismissErrorBoxes();
    m_form.reset();
    m_pty.reset();
}

void TestWindow::openPort()
{
    m_form->ComboBox1->setEditText(m_pty->slavePath());
    QTest::mouseClick(m_form->Button10, Qt::LeftButton);
    QVERIFY(m_form->TxComm->IsOpen());
}

QByteArray TestWindow::awaitBytes(int count, int timeoutMs, qint64 *atMs)
{
    const QByteArray seen = m_pty->awaitBytes(count, std::chrono::milliseconds(timeoutMs));
    if (atMs)
        *atMs = m_clock.elapsed();
    return seen;
}

void TestWindow::controls_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("parent");
    QTest::addColumn<QRect>("geometry"); // width -1: the label sizes itself
    QTest::addColumn<QString>("text");

    const auto row = [](const char *name, const char *parent, QRect geometry, const QString &text) {
        QTest::newRow(name) << name << parent << geometry << text;
    };
    row("Label27", "Form1", {160, 16, -1, -1}, "Temperature and humidity testing software");
    row("GroupBox3", "Form1", {48, 64, 185, 129}, "Port Configure");
    row("Label11", "GroupBox3", {8, 24, 49, 16}, "Port:");
    row("ComboBox1", "GroupBox3", {88, 24, 73, 22}, "COM1");
    row("Label12", "GroupBox3", {8, 56, -1, -1}, "BaudRate:");
    row("ComboBox2", "GroupBox3", {88, 56, 73, 22}, "9600");
    row("Button10", "GroupBox3", {56, 88, 89, 25}, "Configure");
    row("Button3", "Form1", {536, 80, 75, 33}, "EXIT");
    row("GroupBox2", "Form1", {48, 208, 393, 137},
        "Communication Address and BaduRate Configure  ");
    row("Label16", "GroupBox2", {16, 32, -1, -1}, "Old Address:");
    row("Edit13", "GroupBox2", {136, 32, 41, 24}, "01");
    row("SpinButton4", "GroupBox2", {184, 32, 20, 25}, "");
    row("Label17", "GroupBox2", {16, 64, -1, -1}, "New Address:");
    row("Edit14", "GroupBox2", {136, 64, 41, 24}, "01");
    row("SpinButton3", "GroupBox2", {184, 64, 20, 25}, "");
    row("Label4", "GroupBox2", {16, 96, -1, -1}, "BaudRate:");
    row("ComboBox3", "GroupBox2", {136, 96, 73, 22}, "9600");
    row("Button2", "GroupBox2", {248, 48, 105, 25}, "Configure");
    row("GroupBox1", "Form1", {248, 64, 193, 65}, "Communication State");
    row("Label1", "GroupBox1", {8, 24, 161, 22}, "......");
    row("GroupBox5", "Form1", {48, 360, 393, 233}, "Data monitoring ");
    row("Label8", "GroupBox5", {16, 40, -1, -1}, "Address:");
    row("Edit4", "GroupBox5", {88, 40, 41, 22}, "1");
    row("SpinButton1", "GroupBox5", {128, 40, 20, 25}, "");
    row("Label15", "GroupBox5", {24, 104, -1, -1}, "Temperature： ");
    row("Edit5", "GroupBox5", {144, 104, 57, 22}, "");
    row("Label2", "GroupBox5", {208, 112, -1, -1}, "℃");
    row("Label31", "GroupBox5", {24, 136, -1, -1}, "Humidity:");
    row("Edit9", "GroupBox5", {144, 136, 57, 22}, "");
    row("Label3", "GroupBox5", {208, 144, -1, -1}, "%RH");
    row("Button8", "GroupBox5", {88, 192, 75, 25}, "Start");
    row("Button1", "GroupBox5", {192, 192, 75, 25}, "Stop");
}

void TestWindow::controls()
{
    QFETCH(QString, name);
    QFETCH(QString, parent);
    QFETCH(QRect, geometry);
    QFETCH(QString, text);

    auto *w = m_form->findChild<QWidget *>(name);
    QVERIFY2(w, "no control of that object name");
    QCOMPARE(w->parentWidget()->objectName(), parent);
    QCOMPARE(w->pos(), geometry.topLeft());
    if (geometry.width() >= 0)
        QCOMPARE(w->size(), geometry.size());

    QString shown;
    if (auto *l = qobject_cast<QLabel *>(w))
        shown = l->text();
    else if (auto *b = qobject_cast<QPushButton *>(w))
        shown = b->text();
    else if (auto *g = qobject_cast<QGroupBox *>(w))
        shown = g->title();
    else if (auto *e = qobject_cast<QLineEdit *>(w))
        shown = e->text();
    else if (auto *c = qobject_cast<QComboBox *>(w))
        shown = c->currentText();
    QCOMPARE(shown, text);

    // A label that sizes itself is as wide as its text.
    if (auto *l = qobject_cast<QLabel *>(w); l && geometry.width() < 0)
        QCOMPARE(l->size(), l->sizeHint());
}

void TestWindow::initialState()
{
    QCOMPARE(m_form->objectName(), QStringLiteral("Form1"));
    QCOMPARE(m_form->windowTitle(), QStringLiteral("Temperature and humidity testing software"));
    QVERIFY(!m_form->TxComm->IsOpen());
    QVERIFY(!m_form->Timer1->Enabled());
    QVERIFY(!m_form->Timer2->Enabled());
    QCOMPARE(m_form->Timer1->Interval(), 500ms);
    QCOMPARE(m_form->Timer2->Interval(), 1000ms);
    QCOMPARE(int(m_form->Cycle().LastFunctionCode), 0);
    QCOMPARE(m_form->TxComm->CommName, QStringLiteral("COM1"));
    QCOMPARE(m_form->TxComm->BaudRate(), 9600);
    QCOMPARE(m_form->CRC_Check("01 03 00 00 00 02 "), quint16(0x0BC4));
    QCOMPARE(m_form->Edit4->accessibleName(), QStringLiteral("Address"));
    QCOMPARE(m_form->Edit5->accessibleName(), QStringLiteral("Temperature"));
    QCOMPARE(m_form->Edit9->accessibleName(), QStringLiteral("Humidity"));
    QCOMPARE(m_form->SpinButton4->accessibleName(), QStringLiteral("Old Address"));

    // The window resizes without moving its controls.
    m_form->resize(900, 800);
    QCOMPARE(m_form->GroupBox5->geometry(), QRect(48, 360, 393, 233));
    m_form->resize(300, 300);
    QCOMPARE(m_form->Button3->geometry(), QRect(536, 80, 75, 33));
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
    QCOMPARE(items(m_form->ComboBox1), ports);
    QCOMPARE(items(m_form->ComboBox2), bauds);
    QCOMPARE(items(m_form->ComboBox3), bauds);
    for (QComboBox *c : {m_form->ComboBox1, m_form->ComboBox2, m_form->ComboBox3})
        QVERIFY(c->isEditable());
    QCOMPARE(m_form->ComboBox2->currentIndex(), 3);
}

void TestWindow::focusOrder()
{
    const QStringList expected
        = {"ComboBox1", "ComboBox2",   "Button10",    "Button3",   "Edit13",  "SpinButton4",
           "Edit14",    "SpinButton3", "Button2",     "ComboBox3", "Button8", "Edit5",
           "Edit9",     "Edit4",       "SpinButton1", "Button1"};
    QStringList order;
    QWidget *w = m_form->ComboBox1;
    do {
        if (w->focusPolicy() & Qt::TabFocus && w->parentWidget()
            && !qobject_cast<QComboBox *>(w->parentWidget()))
            order << w->objectName();
        w = w->nextInFocusChain();
    } while (w != m_form->ComboBox1 && order.size() < 40);
    QCOMPARE(order, expected);
}

void TestWindow::fontsAndColours()
{
    QCOMPARE(m_form->Label1->palette().color(QPalette::WindowText), QColor(Qt::blue));
    QCOMPARE(m_form->Label16->palette().color(QPalette::WindowText), QColor(Qt::black));
    QCOMPARE(m_form->Button3->font().pixelSize(), 19);
    QCOMPARE(m_form->Label27->font().pixelSize(), 16);
    QVERIFY(m_form->Label27->font().bold());
    QCOMPARE(m_form->Label15->font().family(), KaiTi);
    QCOMPARE(m_form->Label8->font().family(), SongTi);

    // The Windows faces resolve to installed Kai and Ming faces, which have the full-width
    // marks and the degree sign, so none of them is drawn as a box.
    const QFontInfo kai(m_form->Label15->font());
    const QFontInfo song(m_form->Label8->font());
    QVERIFY2(kai.family().contains("UKai"), qPrintable(kai.family()));
    QVERIFY2(song.family().contains("UMing"), qPrintable(song.family()));
    const QFontMetrics metrics(m_form->Label15->font());
    for (const char32_t c : {U'！', U'：', U'℃'})
        QVERIFY(metrics.inFontUcs4(c));
}

void TestWindow::pollShowsTheReading()
{
    openPort();
    QTest::mouseClick(m_form->Button8, Qt::LeftButton);
    const qint64 clickedAt = m_clock.elapsed();
    qint64 at = 0;
    QCOMPARE(awaitRequest(&at).toHex(' '), ReadRequest1.toHex(' '));
    // The first request waits a whole interval.
    QVERIFY2(at - clickedAt >= 990 && at - clickedAt <= 1100,
             qPrintable(QString::number(at - clickedAt)));
    QCOMPARE(m_form->Label1->text(), QString());
    QCOMPARE(int(m_form->Cycle().LastFunctionCode), 3);
    QVERIFY(m_form->Timer1->Enabled());

    m_pty->write(Reply253_625);
    QTRY_COMPARE(m_form->Label1->text(), Success);
    QCOMPARE(m_form->Edit5->text(), QStringLiteral("25.3"));
    QCOMPARE(m_form->Edit9->text(), QStringLiteral("62.5"));
    QVERIFY(!m_form->Timer1->Enabled());

    // And again a second later, with a new reading.
    QCOMPARE(awaitRequest().toHex(' '), ReadRequest1.toHex(' '));
    m_pty->write(QByteArray::fromHex("0103 04 FFFF 0005")); // cut short: not a reading
    QTRY_COMPARE(m_form->Label1->text(), Failure);
    QCOMPARE(m_form->Edit5->text(), QStringLiteral("25.3"));
}

void TestWindow::startThenStopWithinASecondSendsNothing()
{
    openPort();
    QTest::mouseClick(m_form->Button8, Qt::LeftButton);
    QTest::qWait(600);
    QTest::mouseClick(m_form->Button1, Qt::LeftButton);
    QCOMPARE(awaitBytes(1, 1500), QByteArray());
    QCOMPARE(m_form->Label1->text(), QStringLiteral("......"));
}

void TestWindow::startTwiceKeepsTheRhythm()
{
    openPort();
    QTest::mouseClick(m_form->Button8, Qt::LeftButton);
    const qint64 clickedAt = m_clock.elapsed();
    QTest::qWait(500);
    QTest::mouseClick(m_form->Button8, Qt::LeftButton);
    qint64 at = 0;
    QCOMPARE(awaitRequest(&at).size(), 8);
    QVERIFY2(at - clickedAt <= 1100, qPrintable(QString::number(at - clickedAt)));
}

void TestWindow::lateReplyFailsThenSucceeds()
{
    openPort();
    QTest::mouseClick(m_form->Button8, Qt::LeftButton);
    qint64 sentAt = 0;
    QCOMPARE(awaitRequest(&sentAt).size(), 8);
    QTimer::singleShot(600 - int(m_clock.elapsed() - sentAt), m_form.get(),
                       [this] { m_pty->write(Reply253_625); });
    QTRY_COMPARE_WITH_TIMEOUT(m_form->Label1->text(), Failure, 700);
    const qint64 failedAt = m_clock.elapsed() - sentAt;
    QVERIFY2(failedAt >= 480 && failedAt < 600, qPrintable(QString::number(failedAt)));
    QCOMPARE(m_form->Edit5->text(), QString());
    QTest::mouseClick(m_form->Button1, Qt::LeftButton); // no next poll to clear the status
    QTRY_COMPARE_WITH_TIMEOUT(m_form->Label1->text(), Success, 900);
    QCOMPARE(m_form->Edit5->text(), QStringLiteral("25.3"));
}

void TestWindow::splitReplyIsAFailure()
{
    openPort();
    QTest::mouseClick(m_form->Button8, Qt::LeftButton);
    QCOMPARE(awaitRequest().size(), 8);
    m_pty->write(Reply253_625.left(4));
    QTimer::singleShot(250, m_form.get(), [this] { m_pty->write(Reply253_625.mid(4)); });
    QTest::qWait(700); // both halves have closed as bursts by now
    QCOMPARE(m_form->Label1->text(), Failure);
    QCOMPARE(m_form->Edit5->text(), QString());
    QCOMPARE(m_form->Edit9->text(), QString());
}

void TestWindow::replies_data()
{
    QTest::addColumn<QByteArray>("reply");
    QTest::addColumn<QString>("status");
    QTest::addColumn<QString>("temperature");

    QByteArray badCrc = Reply253_625;
    badCrc[8] = char(0x00);
    QTest::newRow("reading") << Reply253_625 << Success << "25.3";
    QTest::newRow("reading after an RS485 echo, one burst")
        << ReadRequest1 + Reply253_625 << Success << "25.3";
    QTest::newRow("exception reply") << QByteArray::fromHex("018302C0F1") << Failure << "typed";
    QTest::newRow("bad CRC") << badCrc << Failure << "typed";
    QTest::newRow("echo of the request alone") << ReadRequest1 << Failure << "typed";
    QTest::newRow("reading from address 2")
        << WithCrc(QByteArray::fromHex("02030400FD0271")) << Failure << "typed";
    QTest::newRow("reading with a byte more") << Reply253_625 + '\x00' << Success << "25.3";
}

void TestWindow::replies()
{
    QFETCH(QByteArray, reply);
    QFETCH(QString, status);
    QFETCH(QString, temperature);
    openPort();
    m_form->Edit5->setText("typed");
    QTest::mouseClick(m_form->Button8, Qt::LeftButton);
    QCOMPARE(awaitRequest().size(), 8);
    m_pty->write(reply);
    QTRY_COMPARE(m_form->Label1->text(), status);
    QCOMPARE(m_form->Edit5->text(), temperature);
}

void TestWindow::configureWhileAReadIsAwaited()
{
    openPort();
    QTest::mouseClick(m_form->Button8, Qt::LeftButton);
    qint64 sentAt = 0;
    QCOMPARE(awaitRequest(&sentAt).size(), 8);
    QTest::qWait(200);
    QTest::mouseClick(m_form->Button2, Qt::LeftButton);
    QCOMPARE(awaitBytes(11, 1000).toHex(' '),
             QByteArray::fromHex("0106000000010201 06 A6E4").toHex(' '));
    QCOMPARE(int(m_form->Cycle().LastFunctionCode), 6);
    // The poll's deadline holds: "Failure！" 500 ms after the read request, not after Configure.
    QTRY_COMPARE_WITH_TIMEOUT(m_form->Label1->text(), Failure, 600);
    const qint64 failedAt = m_clock.elapsed() - sentAt;
    QVERIFY2(failedAt < 620, qPrintable(QString::number(failedAt)));

    // A read reply now counts as the configuration's answer: success, readings untouched.
    m_pty->write(Reply253_625);
    QTRY_COMPARE(m_form->Label1->text(), Success);
    QCOMPARE(m_form->Edit5->text(), QString());
}

void TestWindow::configureWhilePolling()
{
    openPort();
    QTest::mouseClick(m_form->Button8, Qt::LeftButton);
    QCOMPARE(awaitRequest().size(), 8);
    m_pty->write(Reply253_625);
    QTRY_COMPARE(m_form->Label1->text(), Success);
    QTest::mouseClick(m_form->Button2, Qt::LeftButton);
    QCOMPARE(awaitBytes(11, 500).size(), 11);
    QCOMPARE(int(m_form->Cycle().LastFunctionCode), 6);
    // The next tick makes it a read again, so a late configuration echo is judged as a reading.
    QCOMPARE(awaitRequest().toHex(' '), ReadRequest1.toHex(' '));
    QCOMPARE(int(m_form->Cycle().LastFunctionCode), 3);
    m_pty->write(QByteArray::fromHex("0106000000010201 06 6724").left(11));
    QTRY_COMPARE(m_form->Label1->text(), Failure);
    QCOMPARE(m_form->Edit5->text(), QStringLiteral("25.3"));
}

void TestWindow::configurationReplyIsASuccess()
{
    openPort();
    QTest::mouseClick(m_form->Button2, Qt::LeftButton);
    QCOMPARE(awaitBytes(11, 500).size(), 11);
    QCOMPARE(m_form->Label1->text(), QString());
    m_pty->write("any answer at all");
    QTRY_COMPARE(m_form->Label1->text(), Success);
    QCOMPARE(m_form->Edit5->text(), QString());
}

void TestWindow::bytesBeforeAnyRequestChangeNothing()
{
    openPort();
    int bursts = 0;
    connect(m_form->TxComm, &TComm::OnReceiveData, this, [&] { ++bursts; });
    m_pty->write(Reply253_625);
    QTRY_COMPARE(bursts, 1);
    QCOMPARE(m_form->Label1->text(), QStringLiteral("......"));
    QCOMPARE(m_form->Edit5->text(), QString());
    QCOMPARE(m_form->Edit9->text(), QString());
}

void TestWindow::stopWhileWaitingGivesNoFailure()
{
    openPort();
    QTest::mouseClick(m_form->Button8, Qt::LeftButton);
    QCOMPARE(awaitRequest().size(), 8);
    QTest::mouseClick(m_form->Button1, Qt::LeftButton);
    QVERIFY(!m_form->Timer1->Enabled());
    QTest::qWait(700);
    QCOMPARE(m_form->Label1->text(), QString());
    // A reply that still comes is taken.
    m_pty->write(Reply253_625);
    QTRY_COMPARE(m_form->Label1->text(), Success);
    QCOMPARE(m_form->Edit9->text(), QStringLiteral("62.5"));
}

void TestWindow::closedPortEndsInFailure()
{
    QTest::mouseClick(m_form->Button2, Qt::LeftButton);
    QCOMPARE(m_form->Label1->text(), QString());
    QTRY_COMPARE_WITH_TIMEOUT(m_form->Label1->text(), Failure, 700);
}

void TestWindow::framesOnTheWire_data()
{
    QTest::addColumn<QString>("edit4"); // empty: the configuration request
    QTest::addColumn<QString>("edit13");
    QTest::addColumn<QString>("edit14");
    QTest::addColumn<QString>("baud");
    QTest::addColumn<QByteArray>("frame");

    QTest::newRow("read 1") << "1"
                            << ""
                            << ""
                            << "" << ReadRequest1;
    QTest::newRow("read 2") << "2"
                            << ""
                            << ""
                            << "" << QByteArray::fromHex("020300000002C438");
    QTest::newRow("read 255") << "255"
                              << ""
                              << ""
                              << "" << QByteArray::fromHex("FF0300000002D1D5");
    QTest::newRow("config 1 -> 2 at 9600")
        << ""
        << "1"
        << "2"
        << "9600" << QByteArray::fromHex("0106000000010202 06 A614");
    QTest::newRow("config 01 -> 5 at 1200")
        << ""
        << "01"
        << "5"
        << "1200" << QByteArray::fromHex("0106000000010205 03 6427");
}

void TestWindow::framesOnTheWire()
{
    QFETCH(QString, edit4);
    QFETCH(QString, edit13);
    QFETCH(QString, edit14);
    QFETCH(QString, baud);
    QFETCH(QByteArray, frame);

    openPort();
    if (!edit4.isEmpty()) {
        m_form->Edit4->setText(edit4);
        QTest::mouseClick(m_form->Button8, Qt::LeftButton);
    } else {
        m_form->Edit13->setText(edit13);
        m_form->Edit14->setText(edit14);
        m_form->ComboBox3->setEditText(baud);
        QTest::mouseClick(m_form->Button2, Qt::LeftButton);
    }
    QCOMPARE(awaitBytes(int(frame.size()), 2000).toHex(' '), frame.toHex(' '));
    QTest::mouseClick(m_form->Button1, Qt::LeftButton);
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
    QTest::newRow("port /dev/null") << "ComboBox1"
                                    << "/dev/null"
                                    << "Button10"
                                    << "File handle is not a comm handle ";
    QTest::newRow("port that names no device") << "ComboBox1"
                                               << "ttyNOPE9"
                                               << "Button10"
                                               << "Error opening serial port.";
}

void TestWindow::errors()
{
    QFETCH(QString, control);
    QFETCH(QString, text);
    QFETCH(QString, button);
    QFETCH(QString, shown);

    const bool portCommand = button == u"Button10";
    if (!portCommand)
        openPort();
    QWidget *w = m_form->findChild<QWidget *>(control);
    if (auto *e = qobject_cast<QLineEdit *>(w))
        e->setText(text);
    else
        qobject_cast<QComboBox *>(w)->setEditText(text);
    QTest::mouseClick(m_form->findChild<QPushButton *>(button), Qt::LeftButton);

    QTRY_COMPARE_WITH_TIMEOUT(errorBoxes().size(), 1, 2000);
    QMessageBox *box = errorBoxes().first();
    QCOMPARE(box->text(), shown);
    QCOMPARE(box->windowTitle(), QStringLiteral("tst_window"));
    QCOMPARE(box->icon(), QMessageBox::Critical);
    QTest::mouseClick(m_form->Button1, Qt::LeftButton);

    // Nothing sent, the cycle as it was.
    if (!portCommand)
        QCOMPARE(awaitBytes(1, 300), QByteArray());
    else
        QVERIFY(!m_form->TxComm->IsOpen());
    QCOMPARE(int(m_form->Cycle().LastFunctionCode), 0);
    QVERIFY(!m_form->Timer1->Enabled());
    QCOMPARE(m_form->Label1->text(), QStringLiteral("......"));

    // The window keeps working once the box is closed.
    dismissErrorBoxes();
    m_form->Edit4->setText("1");
    m_form->ComboBox1->setEditText(m_pty->slavePath());
    m_form->ComboBox2->setEditText("9600");
    QTest::mouseClick(m_form->Button10, Qt::LeftButton);
    QTest::mouseClick(m_form->Button8, Qt::LeftButton);
    QCOMPARE(awaitRequest().toHex(' '), ReadRequest1.toHex(' '));
}

void TestWindow::oneErrorBoxAtATime()
{
    openPort();
    m_form->Edit4->setText("abc");
    QTest::mouseClick(m_form->Button8, Qt::LeftButton);
    QTest::qWait(3300); // three bad ticks
    QCOMPARE(errorBoxes().size(), 1);
    QVERIFY(m_form->Timer2->Enabled()); // polling goes on
    QCOMPARE(dismissErrorBoxes(), QStringList {"'abc' is not a valid integer value."});
    // Once closed, the next bad tick shows again.
    QTRY_COMPARE_WITH_TIMEOUT(errorBoxes().size(), 1, 1500);
}

void TestWindow::lostPortIsReported()
{
    openPort();
    QTest::mouseClick(m_form->Button8, Qt::LeftButton);
    QCOMPARE(awaitRequest().size(), 8);
    const QString device = m_pty->slavePath();
    m_pty->hangUp();
    QTRY_COMPARE_WITH_TIMEOUT(errorBoxes().size(), 1, 2000);
    QVERIFY2(errorBoxes().first()->text().contains(device + " was lost"),
             qPrintable(errorBoxes().first()->text()));
    QVERIFY(!m_form->TxComm->IsOpen());
    dismissErrorBoxes();
    // The following polls fail as with a closed port, and no more boxes come.
    QTRY_COMPARE_WITH_TIMEOUT(m_form->Label1->text(), Failure, 2000);
    QTest::qWait(1200);
    QVERIFY(errorBoxes().isEmpty());

    // A fresh line and "Configure": polling works again.
    m_pty = std::make_unique<PseudoTerminal>();
    openPort();
    QCOMPARE(awaitRequest().toHex(' '), ReadRequest1.toHex(' '));
    m_pty->write(Reply253_625);
    QTRY_COMPARE(m_form->Label1->text(), Success);
}

void TestWindow::exitWithThePortNeverOpened()
{
    QSignalSpy destroyed(m_form.get(), &QObject::destroyed);
    QTest::mouseClick(m_form->Button3, Qt::LeftButton);
    QVERIFY(!m_form->isVisible());
    QVERIFY(!m_form->TxComm->IsOpen());
}

void TestWindow::exitWhilePollingSendsNothingMore()
{
    openPort();
    QTest::mouseClick(m_form->Button8, Qt::LeftButton);
    QCOMPARE(awaitRequest().size(), 8);
    QTest::mouseClick(m_form->Button3, Qt::LeftButton);
    QVERIFY(!m_form->isVisible());
    QVERIFY(!m_form->TxComm->IsOpen());
    QVERIFY(!m_form->Timer1->Enabled());
    QVERIFY(!m_form->Timer2->Enabled());
    QCOMPARE(awaitBytes(1, 1500), QByteArray());
    // The device is released: someone else can open it now.
    TComm other;
    other.CommName = m_pty->slavePath();
    other.OpenPort();
    QVERIFY(other.IsOpen());
}

void TestWindow::spinnerSteps_data()
{
    QTest::addColumn<QString>("box");
    QTest::addColumn<QString>("spinner");
    QTest::addColumn<QString>("before");
    QTest::addColumn<bool>("up");
    QTest::addColumn<QString>("after"); // "error": the conversion error, box unchanged

    const struct
    {
        const char *box, *spinner;
    } pairs[] = {{"Edit4", "SpinButton1"}, {"Edit13", "SpinButton4"}, {"Edit14", "SpinButton3"}};
    const struct
    {
        const char *before;
        bool up;
        const char *after;
    } steps[] = {{"01", true, "2"},
                 {"01", false, "0"},
                 {"255", true, "255"},
                 {"0", false, "0"},
                 {"254", true, "255"},
                 {"1", false, "0"},
                 {"300", true, "301"},
                 {"-5", false, "-6"},
                 {"$10", true, "17"},
                 {"", true, "error"},
                 {"", false, "error"},
                 {"1 ", true, "error"},
                 {"2147483647", true, "2147483647"}};
    for (const auto &p : pairs) {
        for (const auto &s : steps) {
            QTest::addRow("%s \"%s\" %s", p.spinner, s.before, s.up ? "up" : "down")
                << p.box << p.spinner << s.before << s.up << s.after;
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

    auto *edit = m_form->findChild<QLineEdit *>(box);
    auto *spin = m_form->findChild<TSpinButton *>(spinner);
    edit->setText(before);
    up ? clickUp(spin) : clickDown(spin);
    if (after == u"error") {
        QCOMPARE(edit->text(), before);
        QTRY_COMPARE(errorBoxes().size(), 1);
        QCOMPARE(dismissErrorBoxes(),
                 QStringList {QStringLiteral("'%1' is not a valid integer value.").arg(before)});
    } else {
        QCOMPARE(edit->text(), after);
        QTest::qWait(20);
        QVERIFY(errorBoxes().isEmpty());
    }
}

void TestWindow::spinnerHoldRepeats()
{
    // A one-second hold: steps at 400, 500, ... 1000 ms and one on release: about 8.
    m_form->Edit4->setText("1");
    QTest::mousePress(m_form->SpinButton1, Qt::LeftButton, {}, QPoint(10, 5));
    QCOMPARE(m_form->Edit4->text(), QStringLiteral("1")); // nothing on the press itself
    QTest::qWait(1000);
    QTest::mouseRelease(m_form->SpinButton1, Qt::LeftButton, {}, QPoint(10, 5));
    const int steps = m_form->Edit4->text().toInt() - 1;
    QVERIFY2(steps >= 7 && steps <= 9, qPrintable(QString::number(steps)));

    // Released off the half: the repeats count, the release does not.
    m_form->Edit13->setText("100");
    QTest::mousePress(m_form->SpinButton4, Qt::LeftButton, {}, QPoint(10, 20));
    QTest::qWait(150);
    QTest::mouseRelease(m_form->SpinButton4, Qt::LeftButton, {}, QPoint(10, 5));
    QCOMPARE(m_form->Edit13->text(), QStringLiteral("100"));
}

void TestWindow::spinnerKeys()
{
    TSpinButton *spin = m_form->SpinButton3;
    m_form->Edit14->setText("10");
    QTest::keyClick(spin, Qt::Key_Space); // the up half has the focus at first
    QCOMPARE(m_form->Edit14->text(), QStringLiteral("11"));
    QTest::keyClick(spin, Qt::Key_Down);
    QCOMPARE(m_form->Edit14->text(), QStringLiteral("10"));
    QTest::keyClick(spin, Qt::Key_Space); // now the down half
    QCOMPARE(m_form->Edit14->text(), QStringLiteral("9"));
    QTest::keyClick(spin, Qt::Key_Up);
    QTest::keyClick(spin, Qt::Key_Up);
    QCOMPARE(m_form->Edit14->text(), QStringLiteral("11"));
    clickDown(spin);
    QCOMPARE(spin->FocusedHalf(), TSpinButton::Half::Down);
}

void TestWindow::spinnerErrorStopsTheRepetition()
{
    int steps = 0;
    const std::function<void()> original = m_form->SpinButton1->OnUpClick;
    m_form->SpinButton1->OnUpClick = [&] {
        ++steps;
        original();
    };
    m_form->Edit4->setText("bad");
    QTest::mousePress(m_form->SpinButton1, Qt::LeftButton, {}, QPoint(10, 5));
    QTest::qWait(1000);
    QTest::mouseRelease(m_form->SpinButton1, Qt::LeftButton, {}, QPoint(10, 5));
    QCOMPARE(steps, 1);
    QCOMPARE(m_form->Edit4->text(), QStringLiteral("bad"));
    QCOMPARE(dismissErrorBoxes(), QStringList {"'bad' is not a valid integer value."});
}

QTEST_MAIN(TestWindow)
#include "tst_window.moc"
