// SPDX-License-Identifier: MIT
#pragma once

#include <QPointer>
#include <QTimer>
#include <QWidget>

#include <chrono>

namespace thsensor {

// An up/down spinner: two arrow halves. A click raises its half's event on release over it;
// holding a half raises it after 400 ms, then every 100 ms, and once more on release. With
// the focus, Up and Down raise their events and Space the focused half's. A handler that
// fails stops the repetition. A hold lasts only while the button is really held on the half:
// it also ends, without a further step, when the spinner loses the mouse or the focus (a
// modal box opens, the window is deactivated or hidden).
class TSpinButton : public QWidget
{
    Q_OBJECT

public:
    enum class Half { None, Up, Down };

    static constexpr std::chrono::milliseconds FirstRepeat {400};
    static constexpr std::chrono::milliseconds NextRepeat {100};

    explicit TSpinButton(QWidget *parent = nullptr);

    Half focusedHalf() const { return m_focused; }
    // One step, as a click on the half would make it (for assistive tools); false when the
    // handler failed.
    bool step(Half half);
    QSize sizeHint() const override { return {20, 25}; }

signals:
    // Bound with connectHandler; a handler that fails ends a hold.
    void OnUpClick();
    void OnDownClick();

protected:
    void paintEvent(QPaintEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    void focusOutEvent(QFocusEvent *event) override;
    void hideEvent(QHideEvent *event) override;
    void changeEvent(QEvent *event) override;
    bool event(QEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    Half halfAt(const QPoint &pos) const;
    QRect rectOf(Half half) const;
    bool raise(Half half);
    void repeat();
    void endHold();
    void watchWindow();

    Half m_pressed = Half::None;
    Half m_focused = Half::Up;
    bool m_over = false; // the pointer is over the pressed half
    QTimer m_repeat;
    QPointer<QWidget> m_watchedWindow; // the window whose modality and activation end a hold
};

} // namespace thsensor
