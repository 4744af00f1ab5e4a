// SPDX-License-Identifier: MIT
#include "ui/WindowPlacement.h"

#include <QEvent>
#include <QScreen>
#include <QWidget>

namespace thsensor {

namespace {

QRect onDesktop(const QRect &outer, const QRect &desktop)
{
    QRect frame = outer;
    frame.setSize(frame.size().boundedTo(desktop.size()));
    frame.moveLeft(qBound(desktop.left(), frame.left(), desktop.right() - frame.width() + 1));
    frame.moveTop(qBound(desktop.top(), frame.top(), desktop.bottom() - frame.height() + 1));
    return frame;
}

// Waits for the window manager's frame, then sizes the client so that the frame's outer size
// is the one asked for. Once done, or once the user has resized the window, it lets go.
class FrameFitter : public QObject
{
public:
    FrameFitter(QWidget *window, const QRect &outer)
        : QObject(window)
        , m_window(window)
        , m_outer(outer)
    {
        window->installEventFilter(this);
    }

    bool fit()
    {
        const QSize border = m_window->frameGeometry().size() - m_window->geometry().size();
        if (border.isEmpty())
            return false;
        m_window->resize(m_outer.size() - border);
        m_window->move(m_outer.topLeft()); // a window's position is its frame's
        return true;
    }

    bool eventFilter(QObject *, QEvent *event) override
    {
        switch (event->type()) {
        case QEvent::Move:
        case QEvent::Resize:
        case QEvent::Show:
            if (fit())
                deleteLater();
            break;
        case QEvent::MouseButtonPress:
        case QEvent::KeyPress:
        case QEvent::Close: deleteLater(); break; // the user's own size from now on
        default: break;
        }
        return false;
    }

private:
    QWidget *m_window;
    QRect m_outer;
};

} // namespace

void showWithOuterGeometry(QWidget *window, const QRect &outer)
{
    const QRect frame = onDesktop(outer, window->screen()->availableGeometry());
    window->move(frame.topLeft());
    window->resize(frame.size());
    window->show();
    auto *fitter = new FrameFitter(window, frame);
    if (fitter->fit())
        delete fitter;
}

} // namespace thsensor
