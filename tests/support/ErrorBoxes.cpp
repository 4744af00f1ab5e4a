// SPDX-License-Identifier: MIT
#include "ErrorBoxes.h"

#include <QAbstractButton>
#include <QApplication>
#include <QMessageBox>

// Collects the visible message boxes named ErrorBox from the top-level widgets, so that a test can
// read and dismiss them.
QList<QMessageBox *> errorBoxes()
{
    QList<QMessageBox *> boxes;
    for (QWidget *w : QApplication::topLevelWidgets()) {
        if (auto *box = qobject_cast<QMessageBox *>(w);
            box && box->objectName() == u"ErrorBox" && box->isVisible())
            boxes << box;
    }
    return boxes;
}

QStringList dismissErrorBoxes()
{
    QStringList texts;
    for (QMessageBox *box : errorBoxes()) {
        // The text is read before the click, since the box may be gone after it.
        texts << box->text();
        box->button(QMessageBox::Ok)->click();
    }
    return texts;
}
