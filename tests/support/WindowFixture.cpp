// SPDX-License-Identifier: MIT
#include "support/WindowFixture.h"

#include "platform/widgets/ErrorBox.h"
#include "platform/serial/TComm.h"
#include "support/ErrorBoxes.h"
#include "ui/Fonts.h"

#include <QComboBox>
#include <QLabel>
#include <QPushButton>
#include <QtTest>

using namespace thsensor;

// Drives the program's window as a person would, with clicks and typed text, while a
// pseudo-terminal stands at the far end of the line. setUp() has to come before the other fixture
// methods, since it makes the window and the terminal they use. figureNamed() reports a problem as
// text, so a comparison with the expected figure fails and shows the reason.
QString figureNamed(const QWidget *window, const QString &name)
{
    for (const QLabel *label : window->findChildren<QLabel *>()) {
        if (label->accessibleName() == name) {
            // What is seen is what is heard.
            if (label->accessibleDescription() != label->text())
                return QStringLiteral("heard as ") + label->accessibleDescription();
            return label->text();
        }
    }
    return QStringLiteral("no figure named ") + name;
}

void WindowFixture::setUp()
{
    registerFontSubstitutes();
    pty = std::make_unique<PseudoTerminal>();
    form = std::make_unique<TForm1>();
    ErrorReporter::instance().setParentWindow(nullptr);
    form->resize(669, 672);
    form->show();
    QVERIFY(QTest::qWaitForWindowExposed(form.get()));
}

void WindowFixture::tearDown()
{
    dismissErrorBoxes();
    // The window goes before the terminal, so the far end still exists while the window shuts
    // down.
    form.reset();
    pty.reset();
}

void WindowFixture::openPort(const QString &device)
{
    form->ComboBox1->setEditText(device.isEmpty() ? pty->slavePath() : device);
    form->ComboBox2->setEditText(QStringLiteral("9600"));
    QTest::mouseClick(form->Button10, Qt::LeftButton);
    // A failed check returns from this helper alone; the calling test records the failure but runs
    // on.
    QVERIFY(form->TxComm->IsOpen());
}

QByteArray WindowFixture::startAndAwaitRequest()
{
    QTest::mouseClick(form->Button8, Qt::LeftButton);
    // Fewer than eight bytes in the result means that two seconds passed first.
    return awaitBytes(8, std::chrono::milliseconds(2000));
}

QByteArray WindowFixture::awaitBytes(int count, std::chrono::milliseconds timeout)
{
    return pty->awaitBytes(count, timeout);
}
