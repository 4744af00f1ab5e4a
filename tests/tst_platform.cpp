// SPDX-License-Identifier: MIT
// The timer rule, the error box, its plain text and its one-at-a-time rule; the spinner's
// focus mark; what a screen reader takes a window for.
#include "platform/core/Conversions.h"
#include "platform/core/Exceptions.h"
#include "platform/core/TTimer.h"
#include "platform/serial/TComm.h"
#include "platform/widgets/ErrorBox.h"
#include "platform/widgets/TSpinButton.h"
#include "platform/widgets/WindowAccessible.h"
#include "support/ErrorBoxes.h"
#include "support/KnownMessages.h"

#include <QAbstractButton>
#include <QAccessible>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QStyle>
#include <QStyleFactory>
#include <QtTest>

#include <memory>

using namespace thsensor;

using namespace std::chrono_literals;

class TestPlatform : public QObject
{
    Q_OBJECT

private slots:
    void enablingAnEnabledTimerDoesNotRestartIt();
    void enablingADisabledTimerStartsAFullInterval();
    void periodicTicksStayOnTheirGrid();

    void boxText_data();
    void boxText();
    void failingHandlerIsShownInOneBox();
    void reportsWaitTheirTurn_data();
    void reportsWaitTheirTurn();
    void boxShowsMessagesAsPlainText_data();
    void boxShowsMessagesAsPlainText();
    void handlersThatSucceedShowNothing();

    void windowsAreWindowsToScreenReaders();

    void spinnerMarksTheFocusedHalf_data();
    void spinnerMarksTheFocusedHalf();
};

void TestPlatform::enablingAnEnabledTimerDoesNotRestartIt()
{
    TTimer timer(500ms);
    QSignalSpy ticks(&timer, &TTimer::OnTimer);
    QElapsedTimer clock;
    clock.start();
    timer.SetEnabled(true);
    QTimer::singleShot(300, &timer, [&] { timer.SetEnabled(true); });
    QVERIFY(ticks.wait(1000));
    const qint64 at = clock.elapsed();
    QVERIFY2(at >= 495 && at < 600, qPrintable(QString::number(at)));
    QVERIFY(timer.Enabled());
}

void TestPlatform::enablingADisabledTimerStartsAFullInterval()
{
    TTimer timer(300ms);
    QSignalSpy ticks(&timer, &TTimer::OnTimer);
    timer.SetEnabled(false); // disabling a disabled timer changes nothing
    QVERIFY(!timer.Enabled());
    timer.SetEnabled(true);
    QTest::qWait(200);
    timer.SetEnabled(false);
    QElapsedTimer clock;
    clock.start();
    timer.SetEnabled(true);
    QVERIFY(ticks.wait(1000));
    QCOMPARE(ticks.size(), 1);
    const qint64 at = clock.elapsed();
    QVERIFY2(at >= 295 && at < 400, qPrintable(QString::number(at)));
}

void TestPlatform::periodicTicksStayOnTheirGrid()
{
    // A handler that takes 30 ms must not push the next tick back by 30 ms.
    TTimer timer(100ms);
    QElapsedTimer clock;
    std::vector<qint64> at;
    connect(&timer, &TTimer::OnTimer, &timer, [&] {
        at.push_back(clock.nsecsElapsed() / 1000);
        QElapsedTimer busy;
        busy.start();
        while (busy.elapsed() < 30) { }
    });
    clock.start();
    timer.SetEnabled(true);
    QTRY_VERIFY_WITH_TIMEOUT(at.size() >= 20, 5000);
    timer.SetEnabled(false);
    // Drift would make each tick later than the one before by the handler's 30 ms, 450 ms over
    // the run. Compare the median lateness of the first and the last five ticks, so that one
    // tick held up by a busy machine does not count; an overloaded one still moves a few ms.
    const auto medianLateMs = [&](std::size_t from) {
        std::vector<double> late;
        for (std::size_t k = from; k < from + 5; ++k)
            late.push_back(at[k] / 1000.0 - (k + 1) * 100.0);
        std::nth_element(late.begin(), late.begin() + 2, late.end());
        return late[2];
    };
    const double driftMs = medianLateMs(15) - medianLateMs(0);
    QVERIFY2(qAbs(driftMs) <= 15, qPrintable(QStringLiteral("drift %1 ms").arg(driftMs)));
}

void TestPlatform::boxText_data()
{
    QTest::addColumn<QString>("message");
    QTest::addColumn<QString>("shown");
    QTest::newRow("conversion error gets a full stop") << "'abc' is not a valid integer value"
                                                       << "'abc' is not a valid integer value.";
    QTest::newRow("trailing blank: unchanged") << "File handle is not a comm handle "
                                               << "File handle is not a comm handle ";
    QTest::newRow("closing parenthesis sorts before the full stop")
        << "'300' is not a valid address (0 to 255)"
        << "'300' is not a valid address (0 to 255)";
    QTest::newRow("already a full stop") << "Done."
                                         << "Done.";
    QTest::newRow("slash sorts after it") << "a/"
                                          << "a/.";
    QTest::newRow("empty") << ""
                           << "";
}

void TestPlatform::boxText()
{
    QFETCH(QString, message);
    QFETCH(QString, shown);
    QCOMPARE(ErrorReporter::boxText(message), shown);
}

void TestPlatform::failingHandlerIsShownInOneBox()
{
    bool reachedAfterThrow = false;
    const auto failing = [&] {
        throw EConvertError(QStringLiteral("'abc' is not a valid integer value"));
        reachedAfterThrow = true;
    };
    QVERIFY(!runHandler(failing));
    QVERIFY(!reachedAfterThrow);
    QVERIFY(errorBoxes().isEmpty()); // shown from the event loop, not inside the handler

    QTRY_COMPARE(errorBoxes().size(), 1);
    QMessageBox *box = errorBoxes().first();
    QCOMPARE(box->windowTitle(), QStringLiteral("tst_platform"));
    QCOMPARE(box->text(), QStringLiteral("'abc' is not a valid integer value."));
    QCOMPARE(box->icon(), QMessageBox::Critical);
    QCOMPARE(box->standardButtons(), QMessageBox::Ok);
    QVERIFY(box->isModal());
    box->button(QMessageBox::Ok)->click();
    QTRY_VERIFY(errorBoxes().isEmpty());

    QVERIFY(!runHandler([] { throw std::runtime_error("next one"); }));
    QTRY_COMPARE(errorBoxes().size(), 1);
    QCOMPARE(errorBoxes().first()->text(), QStringLiteral("next one."));
    errorBoxes().first()->button(QMessageBox::Ok)->click();
    QTRY_VERIFY(errorBoxes().isEmpty());
}

void TestPlatform::reportsWaitTheirTurn_data()
{
    QTest::addColumn<QStringList>("reported"); // the first opens the box, the rest come while
    QTest::addColumn<QStringList>("shown"); // one box after the other, each closed with OK

    QTest::newRow("a repeat of the open text is dropped")
        << QStringList {"bad tick", "bad tick", "bad tick"} << QStringList {"bad tick."};
    QTest::newRow("another text waits for the box to close")
        << QStringList {"bad address", "port lost"} << QStringList {"bad address.", "port lost."};
    QTest::newRow("each waiting text once, in the order it came")
        << QStringList {"A", "B", "C", "B", "A", "C", "B"} << QStringList {"A.", "B.", "C."};
}

void TestPlatform::reportsWaitTheirTurn()
{
    QFETCH(QStringList, reported);
    QFETCH(QStringList, shown);

    ErrorReporter::instance().report(reported.first());
    QTRY_COMPARE(errorBoxes().size(), 1);
    for (const QString &message : reported.mid(1))
        ErrorReporter::instance().report(message);

    QStringList seen;
    while (!errorBoxes().isEmpty()) {
        QCOMPARE(errorBoxes().size(), 1); // never two at once
        seen << dismissErrorBoxes();
        // The next waiting text, if any, opens from the event loop.
        (void)QTest::qWaitFor([] { return !errorBoxes().isEmpty(); }, 200);
    }
    QCOMPARE(seen, shown);
    QVERIFY(ErrorReporter::instance().waiting().isEmpty());
}

void TestPlatform::boxShowsMessagesAsPlainText_data()
{
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QString>("shown");

    // Each would be loaded, blocked on, or turned into other text as rich text.
    QTest::newRow("image of /dev/zero") << "<img src=/dev/zero>"
                                        << "'<img src=/dev/zero>' is not a valid integer value.";
    QTest::newRow("bold") << "<b>1</b>"
                          << "'<b>1</b>' is not a valid integer value.";
    QTest::newRow("entity") << "&lt;"
                            << "'&lt;' is not a valid integer value.";
    QTest::newRow("line break") << "1<br>2"
                                << "'1<br>2' is not a valid integer value.";
    const qsizetype n = MessageQuoteLength;
    QTest::newRow("32767 characters, cut")
        << QString(32767, u'9')
        << QStringLiteral("'%1\u2026' is not a valid integer value.").arg(QString(n, u'9'));
    QTest::newRow("one character too many, cut")
        << QString(n + 1, u'x')
        << QStringLiteral("'%1\u2026' is not a valid integer value.").arg(QString(n, u'x'));
    QTest::newRow("as many as the box shows, whole")
        << QString(n, u'x')
        << QStringLiteral("'%1' is not a valid integer value.").arg(QString(n, u'x'));
    const QString byId
        = QStringLiteral("/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0");
    QTest::newRow("a by-id device path, whole")
        << byId << QStringLiteral("'%1' is not a valid integer value.").arg(byId);
    // Cut between the halves of a character that needs two, the box would show a broken one.
    QTest::newRow("never half a character")
        << QString(n - 1, u'x') + QStringLiteral("\U0001F321\U0001F321")
        << QStringLiteral("'%1\u2026' is not a valid integer value.").arg(QString(n - 1, u'x'));
}

void TestPlatform::boxShowsMessagesAsPlainText()
{
    QFETCH(QString, typed);
    QFETCH(QString, shown);

    QVERIFY(!runHandler([&] { StrToInt(typed); }));
    QTRY_COMPARE(errorBoxes().size(), 1);
    QMessageBox *box = errorBoxes().first();
    QCOMPARE(box->textFormat(), Qt::PlainText);
    auto *label = box->findChild<QLabel *>(QStringLiteral("qt_msgbox_label"));
    QVERIFY(label);
    QCOMPARE(label->textFormat(), Qt::PlainText);
    QCOMPARE(label->text(), shown);
    // A box that fits a small screen, whatever was pasted.
    QVERIFY2(box->sizeHint().width() <= 800, qPrintable(QString::number(box->sizeHint().width())));
    QVERIFY2(box->sizeHint().height() <= 480,
             qPrintable(QString::number(box->sizeHint().height())));
    dismissErrorBoxes();

    // The detail under a message is as plain: a device path is typed too.
    QVERIFY(!runHandler([&] { throw Exception("Error opening serial port", typed); }));
    QTRY_COMPARE(errorBoxes().size(), 1);
    box = errorBoxes().first();
    auto *detail = box->findChild<QLabel *>(QStringLiteral("qt_msgbox_informativelabel"));
    QVERIFY(detail);
    QCOMPARE(detail->textFormat(), Qt::PlainText);
    QCOMPARE(detail->text(), typed);
    QCOMPARE(box->informativeText(), typed);
    dismissErrorBoxes();
}

void TestPlatform::handlersThatSucceedShowNothing()
{
    int runs = 0;
    QVERIFY(runHandler([&] { ++runs; }));
    QTest::qWait(50);
    QCOMPARE(runs, 1);
    QVERIFY(errorBoxes().isEmpty());
    QVERIFY(!ErrorReporter::instance().boxOpen());
}

void TestPlatform::spinnerMarksTheFocusedHalf_data()
{
    QTest::addColumn<QString>("styleName");
    // Fusion marks the focus once the keyboard moved it; Windows marks it always.
    QTest::newRow("Fusion") << "Fusion";
    QTest::newRow("Windows") << "Windows";
}

// Tabbed to, the spinner marks the half the arrow keys and Space act on, in its style's way,
// and nothing else: the other half, its size and its place stay as they were.
void TestPlatform::spinnerMarksTheFocusedHalf()
{
    QFETCH(QString, styleName);
    const std::unique_ptr<QStyle> style(QStyleFactory::create(styleName));
    QVERIFY(style);
    QWidget window;
    auto *edit = new QLineEdit(&window);
    edit->setGeometry(5, 5, 41, 24);
    auto *spinner = new TSpinButton(&window);
    spinner->setStyle(style.get());
    spinner->setGeometry(52, 5, 20, 25);
    window.resize(80, 40);
    window.show();
    window.activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(&window));
    edit->setFocus();
    QTRY_VERIFY(edit->hasFocus());

    const QRect place = spinner->geometry();
    const QRect up(0, 0, 20, 12);
    const QRect down(0, 12, 20, 13);
    const auto image = [spinner] { return spinner->grab().toImage(); };
    const QImage unfocused = image();

    QTest::keyClick(edit, Qt::Key_Tab);
    QTRY_VERIFY(spinner->hasFocus());
    const QImage upFocused = image();
    QVERIFY(upFocused.copy(up) != unfocused.copy(up));
    QCOMPARE(upFocused.copy(down), unfocused.copy(down));

    QTest::keyClick(spinner, Qt::Key_Down);
    QCOMPARE(spinner->focusedHalf(), TSpinButton::Half::Down);
    const QImage downFocused = image();
    QCOMPARE(downFocused.copy(up), unfocused.copy(up));
    QVERIFY(downFocused.copy(down) != unfocused.copy(down));

    QTest::keyClick(spinner, Qt::Key_Tab);
    QTRY_VERIFY(edit->hasFocus());
    QCOMPARE(image(), unfocused);
    QCOMPARE(spinner->geometry(), place);
}

void TestPlatform::windowsAreWindowsToScreenReaders()
{
    installWindowAccessibility();
    installWindowAccessibility(); // twice is once
    QWidget window;
    window.setWindowTitle(QStringLiteral("Traffic"));
    auto *inside = new QWidget(&window);
    auto *beside = new QWidget(&window, Qt::Window);
    beside->setWindowTitle(QStringLiteral("Beside"));
    QDialog dialog(&window);
    dialog.setWindowTitle(QStringLiteral("Asking"));
    QMessageBox box(QMessageBox::Warning, QStringLiteral("Error"), QStringLiteral("Lost"));

    const auto role = [](QObject *o) { return QAccessible::queryAccessibleInterface(o)->role(); };
    const auto name = [](QObject *o) {
        return QAccessible::queryAccessibleInterface(o)->text(QAccessible::Name);
    };
    QCOMPARE(role(&window), QAccessible::Window);
    QCOMPARE(name(&window), QStringLiteral("Traffic"));
    QCOMPARE(role(beside), QAccessible::Window);
    QCOMPARE(name(beside), QStringLiteral("Beside"));
    QCOMPARE(role(inside), QAccessible::Client); // a part of a window is no window
    QCOMPARE(role(&dialog), QAccessible::Dialog); // Qt's own roles stay
    QCOMPARE(name(&dialog), QStringLiteral("Asking"));
    QCOMPARE(role(&box), QAccessible::AlertMessage);
}

TH_WINDOW_TEST_MAIN(TestPlatform)
#include "tst_platform.moc"
