// SPDX-License-Identifier: MIT
#include "ui/WindowPlacement.h"

#include <QAbstractScrollArea>
#include <QApplication>
#include <QEvent>
#include <QScreen>
#include <QWidget>

#include <algorithm>

namespace thsensor {

namespace {

constexpr int Gap = 8; // between a window and the controls or windows beside it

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

// Whether windows of the outer sizes `toCome` still find room on `screen`, one after another,
// each clear of what is `taken` and of those placed before it.
bool leavesRoom(const QRect &screen, QList<QRect> taken, const QList<QSize> &toCome)
{
    for (const QSize &need : toCome) {
        const QList<QRect> parts = freeParts(screen, taken);
        const auto fits = std::find_if(parts.begin(), parts.end(), [&](const QRect &part) {
            return part.width() >= need.width() && part.height() >= need.height();
        });
        if (fits == parts.end())
            return false;
        taken.append(QRect(fits->topLeft(), need).adjusted(0, 0, Gap, Gap));
    }
    return true;
}

// A room on the screen for the window, the point it goes as near to as the room allows, and
// the least of it that makes the room worth taking.
struct Room
{
    QRect room;
    QPoint nearest;
    QSize least;
};

} // namespace

QRect placeBeside(const QRect &main, const QList<QRect> &controls, const QRect &screen, QSize size,
                  QSize smallest, const QList<QRect> &others, const QList<QSize> &toCome)
{
    constexpr int Narrowest = 480;
    size = size.boundedTo(screen.size());
    smallest = smallest.boundedTo(size);
    const int narrowest = std::max(std::min(Narrowest, size.width()), smallest.width());
    QList<QSize> later;
    for (const QSize &s : toCome)
        later.append(s.boundedTo(screen.size()));

    // What the controls take, as one block; the windows already shown.
    QRect taken;
    for (const QRect &control : controls)
        taken |= control;
    taken = taken.isNull() ? main : taken.adjusted(-Gap, -Gap, Gap, Gap);
    QList<QRect> shown;
    for (const QRect &other : others)
        shown.append(other.adjusted(-Gap, -Gap, Gap, Gap));

    // Where it may go in a part of a room: as near to the room's point as the part allows, or
    // in one of its corners; at the size wanted, or narrowed or lowered so that a window still
    // to come finds the rest of the part.
    const auto placesIn = [&](const QRect &part, const Room &room) {
        const QSize fit = size.boundedTo(part.size());
        QList<QSize> sizes {fit};
        for (const QSize &need : later) {
            const int width = part.width() - Gap - need.width();
            if (width >= room.least.width() && width < fit.width())
                sizes.append(QSize(width, fit.height()));
            const int height = part.height() - Gap - need.height();
            if (height >= room.least.height() && height < fit.height())
                sizes.append(QSize(fit.width(), height));
        }
        QList<QRect> places;
        for (const QSize &s : sizes) {
            places << inRoom(part, s, room.nearest) << QRect(part.topLeft(), s)
                   << inRoom(part, s, part.topRight()) << inRoom(part, s, part.bottomLeft())
                   << inRoom(part, s, part.bottomRight());
        }
        return places;
    };
    // The largest place in the rooms, clear of the windows shown, and where `roomForMore`,
    // one that leaves room for the windows still to come.
    const auto largestIn = [&](const QList<Room> &rooms, bool roomForMore) {
        QRect best;
        qint64 bestArea = 0;
        for (const Room &room : rooms) {
            for (const QRect &part : freeParts(room.room & screen, shown)) {
                if (part.width() < room.least.width() || part.height() < room.least.height())
                    continue;
                for (const QRect &r : placesIn(part, room)) {
                    const qint64 area = qint64(r.width()) * r.height();
                    if (area <= bestArea)
                        continue;
                    const QList<QRect> after {taken, r.adjusted(-Gap, -Gap, Gap, Gap)};
                    if (roomForMore && !leavesRoom(screen, shown + after, later))
                        continue;
                    best = r;
                    bestArea = area;
                }
            }
        }
        return best;
    };

    // Beside it, narrowed to the room there: the whole main window stays in view. Else over
    // the main window, but around its controls: right of them, left of them, below or above
    // them, as the largest of these places that holds the window at its smallest.
    QList<QList<Room>> stages;
    const int right = screen.right() - main.right() - Gap;
    const int left = main.left() - screen.left() - Gap;
    const QSize besideLeast(narrowest, smallest.height());
    if (right >= narrowest)
        stages.append({{QRect(main.right() + 1 + Gap, screen.top(), right, screen.height()),
                        QPoint(main.right() + 1 + Gap, main.top()), besideLeast}});
    if (left >= narrowest)
        stages.append({{QRect(screen.left(), screen.top(), left, screen.height()),
                        QPoint(main.left() - Gap - size.width(), main.top()), besideLeast}});
    const QList<Room> around = {
        {QRect(QPoint(taken.right() + 1, screen.top()), screen.bottomRight()),
         QPoint(taken.right() + 1, main.top()), smallest},
        {QRect(screen.topLeft(), QPoint(taken.left() - 1, screen.bottom())),
         QPoint(taken.left() - size.width(), main.top()), smallest},
        {QRect(QPoint(screen.left(), taken.bottom() + 1), screen.bottomRight()),
         QPoint(main.left(), taken.bottom() + 1), smallest},
        {QRect(screen.topLeft(), QPoint(screen.right(), taken.top() - 1)),
         QPoint(main.left(), taken.top() - size.height()), smallest},
    };
    stages.append(around);
    // Leaving room for the windows to come counts for more than the side it opens on.
    for (const bool roomForMore : {true, false}) {
        if (roomForMore && later.isEmpty())
            continue;
        for (const QList<Room> &rooms : stages) {
            const QRect r = largestIn(rooms, roomForMore);
            if (!r.isNull())
                return r;
        }
    }

    // No room clear of them all: where it hides least of the controls and the other windows,
    // at the size wanted or at its smallest; of places that hide as little, the largest.
    QList<QPoint> points {screen.topLeft(), screen.topRight(), screen.bottomLeft(),
                          screen.bottomRight()};
    for (const QList<Room> &rooms : stages) {
        for (const Room &room : rooms)
            points.append(room.nearest);
    }
    QRect best;
    qint64 bestHidden = 0;
    qint64 bestArea = 0;
    for (const QSize &s : {size, smallest}) {
        for (const QPoint &p : points) {
            // A corner's point is where that corner of the window goes.
            QPoint at = p;
            if (p.x() == screen.right())
                at.rx() -= s.width() - 1;
            if (p.y() == screen.bottom())
                at.ry() -= s.height() - 1;
            const QRect r = inRoom(screen, s, at);
            const qint64 hidden = coveredArea(r, controls) + coveredArea(r, others);
            const qint64 area = qint64(r.width()) * r.height();
            if (best.isNull() || hidden < bestHidden || (hidden == bestHidden && area > bestArea)) {
                best = r;
                bestHidden = hidden;
                bestArea = area;
            }
        }
    }
    return best;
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
        const auto smallestOf = [&border](const QWidget *w) {
            return w->minimumSizeHint().expandedTo(w->minimumSize()) + border;
        };
        const QScreen *screen = main.screen();
        const QRect free = screen ? screen->availableGeometry() : main.frameGeometry();
        // The main window's other windows: where those shown or placed before are, and how
        // small those not yet opened can be.
        QList<QRect> others;
        QList<QSize> toCome;
        for (const QWidget *w : QApplication::topLevelWidgets()) {
            if (w == window || w->parentWidget() != &main || w->windowType() != Qt::Window)
                continue;
            if (w->isVisible() || w->testAttribute(Qt::WA_Moved))
                others.append(w->frameGeometry());
            else
                toCome.append(smallestOf(w));
        }
        const QRect outer
            = placeBeside(main.frameGeometry(), controlsOnDesktop(main), free,
                          window->size() + border, smallestOf(window), others, toCome);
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
