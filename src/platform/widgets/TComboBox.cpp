// SPDX-License-Identifier: MIT
#include "platform/widgets/TComboBox.h"

#include "platform/widgets/PlainText.h"

#include <QCompleter>
#include <QLineEdit>
#include <QWheelEvent>

namespace thsensor {

TComboBox::TComboBox(QWidget *parent)
    : QComboBox(parent)
{
    // Focus by click or Tab, never by the wheel: the wheel must not grant itself the right to
    // change the box.
    setFocusPolicy(Qt::StrongFocus);
    setEditable(true);
    setInsertPolicy(QComboBox::NoInsert);
    // Qt's own completer fills in the rest of the first match ("1" becomes "1200"), and on
    // leaving the box replaces a text that matches an entry but for case by that entry.
    completer()->setCompletionMode(QCompleter::PopupCompletion);
    completer()->setCaseSensitivity(Qt::CaseSensitive);
}

void TComboBox::setPlainToolTip(const QString &text)
{
    setToolTip(plainToolTip(text));
    setAccessibleDescription(text);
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
