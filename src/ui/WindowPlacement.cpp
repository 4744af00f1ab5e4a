// SPDX-License-Identifier: MIT
#include "ui/WindowPlacement.h"

#include <QAbstractScrollArea>
#include <QApplication>
#include <QEvent>
#include <QScreen>
#include <QWidget>

#include <algorithm>
#include <array>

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

// How much of the controls `r` covers.
qint64 coveredArea(const QRect &r, const QList<QRect> &controls)
{
    qint64 covered = 0;
    for (const QRect &control : controls) {
        const QRect both = r & control;
        covered += qint64(both.width()) * both.height();
    }
    return covered;
}

// A window of `size`, narrowed to `room`, as near to `nearest` (its top left) as the room has.
QRect inRoom(const QRect &room, QSize size, QPoint nearest)
{
    QRect r(nearest, size.boundedTo(room.size()));
    r.moveLeft(qBound(room.left(), r.left(), room.right() - r.width() + 1));
    r.moveTop(qBound(room.top(), r.top(), room.bottom() - r.height() + 1));
    return r;
}

// The parts of `room` that none of `others` covers: the largest rectangles left, right,
// above and below each of them, one after another.
QList<QRect> freeParts(const QRect &room, const QList<QRect> &others)
{
    QList<QRect> parts {room};
    for (const QRect &other : others) {
        QList<QRect> next;
        for (const QRect &part : parts) {
            const QRect both = part & other;
            if (both.isEmpty()) {
                next.append(part);
                continue;
            }
            const QRect pieces[] = {
                QRect(part.topLeft(), QPoint(both.left() - 1, part.bottom())),
                QRect(QPoint(both.right() + 1, part.top()), part.bottomRight()),
                QRect(part.topLeft(), QPoint(part.right(), both.top() - 1)),
                QRect(QPoint(part.left(), both.bottom() + 1), part.bottomRight()),
            };
            for (const QRect &piece : pieces) {
                if (piece.isValid())
                    next.append(piece);
            }
        }
        parts = next;
    }
    return parts;
}

} // namespace

QRect placeBeside(const QRect &main, const QList<QRect> &controls, const QRect &screen, QSize size,
                  QSize smallest, const QList<QRect> &others)
{
    constexpr int Gap = 8;
    constexpr int Narrowest = 480;
    size = size.boundedTo(screen.size());
    smallest = smallest.boundedTo(size);
    const int narrowest = std::max(std::min(Narrowest, size.width()), smallest.width());

    // The largest place for it in one of the rooms, each as near to its point as it allows,
    // clear of the windows already beside the main one where that leaves it room enough.
    const auto bestOf = [&](const QList<std::pair<QRect, QPoint>> &rooms, QSize least) {
        for (const QList<QRect> &avoid : {others, QList<QRect>()}) {
            QRect best;
            qint64 bestArea = 0;
            for (const auto &[room, nearest] : rooms) {
                for (const QRect &part : freeParts(room & screen, avoid)) {
                    if (part.width() < least.width() || part.height() < least.height())
                        continue;
                    const QRect r = inRoom(part, size, nearest);
                    const qint64 area = qint64(r.width()) * r.height();
                    if (area > bestArea) {
                        best = r;
                        bestArea = area;
                    }
                }
            }
            if (!best.isNull())
                return best;
        }
        return QRect();
    };

    // Beside it, narrowed to the room there: the whole main window stays in view.
    const int right = screen.right() - main.right() - Gap;
    const int left = main.left() - screen.left() - Gap;
    const QSize besideLeast(narrowest, smallest.height());
    if (right >= narrowest) {
        const QRect r
            = bestOf({{QRect(main.right() + 1 + Gap, screen.top(), right, screen.height()),
                       QPoint(main.right() + 1 + Gap, main.top())}},
                     besideLeast);
        if (!r.isNull())
            return r;
    }
    if (left >= narrowest) {
        const QRect r = bestOf({{QRect(screen.left(), screen.top(), left, screen.height()),
                                 QPoint(main.left() - Gap - size.width(), main.top())}},
                               besideLeast);
        if (!r.isNull())
            return r;
    }

    // Else over the main window, but around its controls: right of them, left of them, below
    // or above them, as the largest of these places that holds the window at its smallest.
    QRect taken;
    for (const QRect &control : controls)
        taken |= control;
    taken = taken.isNull() ? main : taken.adjusted(-Gap, -Gap, Gap, Gap);
    const QRect best = bestOf(
        {
            {QRect(QPoint(taken.right() + 1, screen.top()), screen.bottomRight()),
             QPoint(taken.right() + 1, main.top())},
            {QRect(screen.topLeft(), QPoint(taken.left() - 1, screen.bottom())),
             QPoint(taken.left() - size.width(), main.top())},
            {QRect(QPoint(screen.left(), taken.bottom() + 1), screen.bottomRight()),
             QPoint(main.left(), taken.bottom() + 1)},
            {QRect(screen.topLeft(), QPoint(screen.right(), taken.top() - 1)),
             QPoint(main.left(), taken.top() - size.height())},
        },
        smallest);
    if (!best.isNull())
        return best;

    // No room anywhere: the corner of the screen where it covers least of the controls.
    const std::array<QRect, 4> corners {
        inRoom(screen, size, screen.topRight() - QPoint(size.width() - 1, 0)),
        inRoom(screen, size, screen.topLeft()),
        inRoom(screen, size, screen.bottomRight() - QPoint(size.width() - 1, size.height() - 1)),
        inRoom(screen, size, screen.bottomLeft() - QPoint(0, size.height() - 1)),
    };
    return *std::min_element(corners.begin(), corners.end(), [&](const QRect &a, const QRect &b) {
        return coveredArea(a, controls) < coveredArea(b, controls);
    });
}

QList<QRect> controlsOnDesktop(const QWidget &main)
{
    QList<QRect> controls;
    const QPoint origin = main.mapToGlobal(QPoint());
    for (const QWidget *w : main.findChildren<QWidget *>()) {
        // Plain widgets and scroll areas only hold controls; other windows are not its own.
        if (w->window() != &main || !w->isVisibleTo(&main)
            || w->metaObject() == &QWidget::staticMetaObject
            || qobject_cast<const QAbstractScrollArea *>(w))
            continue;
        QRect shown(w->mapTo(&main, QPoint()), w->size());
        for (const QWidget *p = w->parentWidget(); p && p != &main; p = p->parentWidget())
            shown &= QRect(p->mapTo(&main, QPoint()), p->size());
        shown &= main.rect();
        if (!shown.isEmpty())
            controls.append(shown.translated(origin));
    }
    return controls;
}

void showBeside(QWidget *window, const QWidget &main)
{
    if (!window->testAttribute(Qt::WA_Moved)) {
        // Not yet framed: its frame's size is the main window's, the client's size its own.
        const QSize border = main.frameGeometry().size() - main.geometry().size();
        const QScreen *screen = main.screen();
        const QRect free = screen ? screen->availableGeometry() : main.frameGeometry();
        // The other windows already shown beside it: the traffic view beside the chart.
        QList<QRect> others;
        for (const QWidget *w : QApplication::topLevelWidgets()) {
            if (w != window && w != &main && w->isVisible() && w->parentWidget() == &main)
                others.append(w->frameGeometry());
        }
        const QRect outer = placeBeside(
            main.frameGeometry(), controlsOnDesktop(main), free, window->size() + border,
            window->minimumSizeHint().expandedTo(window->minimumSize()) + border, others);
        showWithOuterGeometry(window, outer);
    } else {
        window->show();
    }
    window->raise();
    window->activateWindow();
}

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
