// SPDX-License-Identifier: MIT
#pragma once

#include "support/PseudoTerminal.h"
#include "ui/Unit1.h"

#include <QByteArray>
#include <QString>

#include <chrono>
#include <memory>

class QWidget;

// The text of the label in `window` that a screen reader names `name`, as it is seen; a
// label heard otherwise than it reads, or none, says so instead.
QString figureNamed(const QWidget *window, const QString &name);

// The program's window, shown at its size, with a pseudo-terminal for the far end of the
// line. Set up before each test and torn down after it.
class WindowFixture
{
public:
    void setUp();
    void tearDown();

    // Opens `device` (the pseudo-terminal when empty) at 9600 baud with "Configure".
    void openPort(const QString &device = QString());
    // "Start", then the first request as the far end sees it.
    QByteArray startAndAwaitRequest();
    // Waits for `count` bytes at the far end, the event loop running meanwhile.
    QByteArray awaitBytes(int count, std::chrono::milliseconds timeout);

    std::unique_ptr<PseudoTerminal> pty;
    std::unique_ptr<thsensor::TForm1> form;
};
