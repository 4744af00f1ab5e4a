/*
 * Gives a control a background made from what its ancestors draw beneath it. The control is marked
 * opaque, so Qt leaves the background to it, and an event filter draws a cached picture before the
 * control paints itself. Events that may change the picture drop it, and the next paint takes a
 * new one.
 */
#include "Backdrop.h"

#include <QEvent>
#include <QPainter>
#include <QPixmap>
#include <QWidget>

#include <vector>

namespace {

class BackdropPainter : public QObject
{
public:
    explicit BackdropPainter(QWidget *control)
        : QObject(control)
    {
    }

    bool eventFilter(QObject *watched, QEvent *event) override
    {
        auto *control = static_cast<QWidget *>(watched);
        switch (event->type()) {
        case QEvent::Paint:
            if (m_backdrop.isNull())
                m_backdrop = takeBackdrop(control);
            // The temporary painter ends with this statement, leaving the control free to open its
            // own in its paint event.
            QPainter(control).drawPixmap(0, 0, m_backdrop);
            break;
        case QEvent::Move:
            // Qt may have moved the old pixels, backdrop and all, instead of painting anew.
            m_backdrop = QPixmap();
            control->update();
            break;
        case QEvent::Resize:
        case QEvent::ParentChange:
        case QEvent::Show:
        case QEvent::PaletteChange:
        case QEvent::StyleChange:
        case QEvent::FontChange:
        case QEvent::EnabledChange:
        case QEvent::ActivationChange:
        case QEvent::LayoutDirectionChange:
        case QEvent::ScreenChangeInternal: m_backdrop = QPixmap(); break;
        default: break;
        }
        // False passes the event on, so the control still paints, now over the backdrop.
        return false;
    }

private:
    // What the ancestors alone would draw under the control, from the window down.
    static QPixmap takeBackdrop(QWidget *control)
    {
        std::vector<QWidget *> ancestors;
        // Gathers the parents up to and including the window, nearest first, hence the reverse
        // walk below. A control that is itself a window gathers none and gets the plain palette
        // colour.
        for (QWidget *w = control; !w->isWindow(); w = w->parentWidget())
            ancestors.push_back(w->parentWidget());

        const qreal ratio = control->devicePixelRatioF();
        // Sized in device pixels: 100 by 20 at a ratio of 1.5 needs 150 by 30.
        QPixmap backdrop(control->size() * ratio);
        backdrop.setDevicePixelRatio(ratio);
        backdrop.fill(control->palette().color(QPalette::Window));
        for (auto it = ancestors.rbegin(); it != ancestors.rend(); ++it) {
            // The control's rectangle in the ancestor's coordinates. Rendering without the
            // DrawChildren flag keeps the control itself out of its backdrop.
            const QRect area(control->mapTo(*it, QPoint(0, 0)), control->size());
            (*it)->render(&backdrop, QPoint(), QRegion(area), QWidget::DrawWindowBackground);
        }
        return backdrop;
    }

    QPixmap m_backdrop;
};

} // namespace

void PaintOverOwnBackdrop(QWidget *control)
{
    control->setAttribute(Qt::WA_OpaquePaintEvent);
    // The filter is the control's child, so it is deleted with it.
    control->installEventFilter(new BackdropPainter(control));
}
