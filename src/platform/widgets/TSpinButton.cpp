// SPDX-License-Identifier: MIT
#include "platform/widgets/TSpinButton.h"

#include "platform/widgets/ErrorBox.h"

#include <QAccessibleWidget>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QStyle>
#include <QStyleOption>

namespace thsensor {

namespace {

// What a screen reader is told of a spinner: a spin button, named after its box, that can be
// stepped up and down.
class AccessibleSpinButton : public QAccessibleWidget
{
public:
    explicit AccessibleSpinButton(TSpinButton *spinner)
        : QAccessibleWidget(spinner, QAccessible::SpinBox)
    {
    }

    QStringList actionNames() const override { return {increaseAction(), decreaseAction()}; }

    // Names other than these two do nothing. The result of step() is dropped here because a failed
    // handler has already reported its own error.
    void doAction(const QString &actionName) override
    {
        auto *spinner = static_cast<TSpinButton *>(widget());
        if (actionName == increaseAction())
            spinner->step(TSpinButton::Half::Up);
        else if (actionName == decreaseAction())
            spinner->step(TSpinButton::Half::Down);
    }
};

// Qt asks with the object's own class name first, then with each base class name, so a subclass is
// matched once its turn reaches TSpinButton. The name check also guards the cast below, and a null
// answer leaves the object to other factories.
QAccessibleInterface *accessibleSpinButton(const QString &className, QObject *object)
{
    if (className == QLatin1String(TSpinButton::staticMetaObject.className()) && object
        && object->isWidgetType())
        return new AccessibleSpinButton(static_cast<TSpinButton *>(object));
    return nullptr;
}

} // namespace

TSpinButton::TSpinButton(QWidget *parent)
    : QWidget(parent)
{
    // The static local installs the factory once per process, when the first spinner is built; the
    // comma operator only gives it a value to hold.
    static const bool accessible = (QAccessible::installFactory(accessibleSpinButton), true);
    Q_UNUSED(accessible);
    setFocusPolicy(Qt::StrongFocus);
    setAttribute(Qt::WA_Hover);
    m_repeat.setTimerType(Qt::PreciseTimer);
    connect(&m_repeat, &QTimer::timeout, this, &TSpinButton::repeat);
}

QRect TSpinButton::rectOf(Half half) const
{
    // The lower half takes the odd pixel: at height 25 the upper is 12 high and the lower 13, with
    // no gap. halfAt() splits at the same height, so row 11 is Up and row 12 is Down.
    const int top = height() / 2;
    return half == Half::Up ? QRect(0, 0, width(), top) : QRect(0, top, width(), height() - top);
}

TSpinButton::Half TSpinButton::halfAt(const QPoint &pos) const
{
    if (!rect().contains(pos))
        return Half::None;
    return pos.y() < height() / 2 ? Half::Up : Half::Down;
}

void TSpinButton::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    for (const Half half : {Half::Up, Half::Down}) {
        QStyleOptionButton button;
        button.initFrom(this);
        button.rect = rectOf(half);
        const bool sunken = m_pressed == half && m_over;
        button.state |= sunken ? QStyle::State_Sunken : QStyle::State_Raised;
        // initFrom() sets the focus state for the whole widget, so it has to be cleared on the
        // half that doesn't have it.
        if (hasFocus() && m_focused == half)
            button.state |= QStyle::State_HasFocus;
        else
            button.state &= ~QStyle::State_HasFocus;
        style()->drawPrimitive(QStyle::PE_PanelButtonBevel, &button, &painter, this);
        // The focus as the style marks it on a push button: a frame inside the focused half,
        // drawn where the style draws one (Fusion: once the keyboard has moved the focus).
        if (button.state & QStyle::State_HasFocus) {
            QStyleOptionFocusRect focus;
            focus.QStyleOption::operator=(button);
            focus.rect = style()->subElementRect(QStyle::SE_PushButtonFocusRect, &button, this);
            focus.backgroundColor = palette().button().color();
            style()->drawPrimitive(QStyle::PE_FrameFocusRect, &focus, &painter, this);
        }

        QStyleOption arrow;
        arrow.initFrom(this);
        // At the hinted size of 20 by 25 this leaves 10 by 6 for the upper arrow and 10 by 7 for
        // the lower.
        arrow.rect = rectOf(half).adjusted(5, 3, -5, -3);
        if (sunken)
            arrow.rect.translate(1, 1);
        style()->drawPrimitive(half == Half::Up ? QStyle::PE_IndicatorArrowUp
                                                : QStyle::PE_IndicatorArrowDown,
                               &arrow, &painter, this);
    }
}

bool TSpinButton::step(Half half)
{
    return raise(half);
}

// Signals return nothing, so failure is read from the reporter: runHandler counts an error before
// the emit returns, and a changed count means failure. A repeat whose box is dropped still counts.
// Half::None emits nothing and gives true.
bool TSpinButton::raise(Half half)
{
    const int reportsBefore = ErrorReporter::instance().reportCount();
    if (half == Half::Up)
        emit OnUpClick();
    else if (half == Half::Down)
        emit OnDownClick();
    return ErrorReporter::instance().reportCount() == reportsBefore;
}

void TSpinButton::mousePressEvent(QMouseEvent *event)
{
    if (event->button() != Qt::LeftButton)
        return;
    m_pressed = halfAt(event->position().toPoint());
    if (m_pressed == Half::None)
        return;
    m_focused = m_pressed;
    m_over = true;
    // Checked at each press, since the spinner may have moved to another window since the last
    // one.
    watchWindow();
    m_repeat.start(FirstRepeat);
    update();
}

void TSpinButton::mouseMoveEvent(QMouseEvent *event)
{
    const bool over = m_pressed != Half::None && halfAt(event->position().toPoint()) == m_pressed;
    if (over != m_over) {
        m_over = over;
        update();
    }
}

void TSpinButton::mouseReleaseEvent(QMouseEvent *event)
{
    if (event->button() != Qt::LeftButton || m_pressed == Half::None)
        return;
    // The press is cleared before the event is raised, so a handler that opens a box or runs
    // events finds no hold in progress.
    const Half half = m_pressed;
    m_pressed = Half::None;
    m_repeat.stop();
    update();
    // With quick handlers, a 650 ms hold steps at 400, 500 and 600 ms and once more here, four in
    // all.
    if (halfAt(event->position().toPoint()) == half)
        raise(half);
}

void TSpinButton::repeat()
{
    // Shortens the wait after the first tick; the next press starts again from FirstRepeat.
    m_repeat.setInterval(NextRepeat);
    // The release may never reach us (it went to a box that opened meanwhile): trust the
    // button state of the pointer over our own memory of the press.
    if (!(QGuiApplication::mouseButtons() & Qt::LeftButton)) {
        endHold();
        return;
    }
    if (m_pressed == Half::None || !m_over)
        return; // held, but dragged off the half: wait until it comes back
    if (!raise(m_pressed))
        endHold(); // a failed step ends the hold: no more repeats, no step on release
}

// May be called repeatedly or with no hold. Clearing m_pressed is what makes a later release
// return without a step.
void TSpinButton::endHold()
{
    m_repeat.stop();
    if (m_pressed == Half::None)
        return;
    m_pressed = Half::None;
    m_over = false;
    update();
}

void TSpinButton::watchWindow()
{
    QWidget *w = window();
    if (w == m_watchedWindow || w == this)
        return;
    // Without this, the former window would go on sending its events to this filter.
    if (m_watchedWindow)
        m_watchedWindow->removeEventFilter(this);
    m_watchedWindow = w;
    w->installEventFilter(this);
}

bool TSpinButton::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == m_watchedWindow) {
        switch (event->type()) {
        case QEvent::WindowBlocked: // a modal box took the mouse
        case QEvent::WindowDeactivate:
        case QEvent::Hide: endHold(); break;
        default: break;
        }
    }
    // The events are only observed, so the window still handles them itself.
    return QWidget::eventFilter(watched, event);
}

bool TSpinButton::event(QEvent *event)
{
    if (event->type() == QEvent::UngrabMouse)
        endHold();
    return QWidget::event(event);
}

void TSpinButton::focusOutEvent(QFocusEvent *event)
{
    endHold();
    QWidget::focusOutEvent(event);
}

void TSpinButton::hideEvent(QHideEvent *event)
{
    endHold();
    QWidget::hideEvent(event);
}

void TSpinButton::changeEvent(QEvent *event)
{
    // Also arrives when a parent is disabled. A disabled widget gets no mouse release, so the hold
    // must end here.
    if (event->type() == QEvent::EnabledChange && !isEnabled())
        endHold();
    QWidget::changeEvent(event);
}

void TSpinButton::keyPressEvent(QKeyEvent *event)
{
    switch (event->key()) {
    case Qt::Key_Up:
        // Set before raising, so a handler that asks focusedHalf() gets the new half.
        m_focused = Half::Up;
        update();
        raise(Half::Up);
        break;
    case Qt::Key_Down:
        m_focused = Half::Down;
        update();
        raise(Half::Down);
        break;
    // m_focused is never None: it starts as Up, and a press outside both halves returns before
    // changing it.
    case Qt::Key_Space: raise(m_focused); break;
    default: QWidget::keyPressEvent(event);
    }
}

} // namespace thsensor
