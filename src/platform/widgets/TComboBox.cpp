// SPDX-License-Identifier: MIT
#include "platform/widgets/TComboBox.h"

#include <QWheelEvent>

namespace thsensor {

TComboBox::TComboBox(QWidget *parent)
    : QComboBox(parent)
{
    // Focus by click or Tab, never by the wheel: the wheel must not grant itself the right to
    // change the box.
    setFocusPolicy(Qt::StrongFocus);
}

void TComboBox::showPopup()
{
    emit popupAboutToShow();
    QComboBox::showPopup();
}

void TComboBox::wheelEvent(QWheelEvent *event)
{
    if (!hasFocus()) {
        event->ignore(); // goes on to the parent
        return;
    }
    QComboBox::wheelEvent(event);
}

} // namespace thsensor
