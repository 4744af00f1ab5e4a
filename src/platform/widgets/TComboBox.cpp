// SPDX-License-Identifier: MIT
#include "platform/widgets/TComboBox.h"

#include "platform/widgets/PlainText.h"

#include <QAbstractItemView>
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
    // Qt's completer either fills in the rest of the first match ("1" becomes "1200") or
    // offers the matches in a popup that grabs the mouse. Without it, leaving the box also
    // matches entries by exact case only, so "com1" stays "com1".
    setCompleter(nullptr);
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
    // What was typed picks nothing until the person picks it: only the highlight moves.
    const QString typed = currentText();
    const int first = findText(typed, Qt::MatchStartsWith | Qt::MatchCaseSensitive);
    if (typed.isEmpty() || first < 0)
        return;
    const QModelIndex entry = model()->index(first, modelColumn(), rootModelIndex());
    view()->setCurrentIndex(entry);
    view()->scrollTo(entry);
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
