// SPDX-License-Identifier: MIT
#pragma once

#include <QList>
#include <QStringList>

class QMessageBox;

// The program's error boxes now on screen.
QList<QMessageBox *> errorBoxes();
// Closes every open error box with its OK button; returns their texts.
QStringList dismissErrorBoxes();
