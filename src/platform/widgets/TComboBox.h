// SPDX-License-Identifier: MIT
#pragma once

#include <QComboBox>

namespace thsensor {

// An editable combo box as on the desktop the program comes from: the mouse wheel changes it
// only while it has the keyboard focus. A stray scroll over it scrolls what lies beneath
// instead of replacing what was typed or picked. Its text is exactly what was typed or picked.
// Typing opens nothing: a list that opened on its own would take the next click to close it,
// so the button clicked after typing would not act. The box's own list (its arrow, F4 or
// Alt+Down) opens on the first entry that begins with what was typed.
class TComboBox : public QComboBox
{
    Q_OBJECT

public:
    explicit TComboBox(QWidget *parent = nullptr);

    void showPopup() override;
    // The tooltip, shown as plain text, and what a screen reader hears as the description.
    void setPlainToolTip(const QString &text);

signals:
    // Just before the list opens, so that it can be brought up to date.
    void popupAboutToShow();

protected:
    void wheelEvent(QWheelEvent *event) override;
};

} // namespace thsensor
