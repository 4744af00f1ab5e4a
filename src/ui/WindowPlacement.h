// SPDX-License-Identifier: MIT
#pragma once

#include <QList>
#include <QRect>

class QWidget;

namespace thsensor {

// Shows a top-level window with its outer edge (title bar and borders included) at `outer`,
// kept on the desktop where that is smaller. A window manager frames a window only after it
// is shown, so the size is made right again once the frame is known.
void showWithOuterGeometry(QWidget *window, const QRect &outer);

// Where a window of outer size `size` (no smaller than `smallest`) goes beside the main window,
// whose outer frame is `main` and whose controls are at `controls`, on the free part of a
// screen: right of it, else left of it, where there is room; else in the largest place that
// covers none of its controls. Of places that do that, one clear of `others` (windows already
// beside it) comes first, and of those one that leaves room for windows still to come beside
// it (`toCome`, their smallest outer sizes), which counts for more than the side. On a screen
// with no place clear of the controls and the others, it goes where it hides least of them.
QRect placeBeside(const QRect &main, const QList<QRect> &controls, const QRect &screen, QSize size,
                  QSize smallest, const QList<QRect> &others = {}, const QList<QSize> &toCome = {});

// Where the controls of the top-level window `main` are on the desktop: what shows of each.
QList<QRect> controlsOnDesktop(const QWidget &main);

// Shows a window that belongs beside `main`: the first time where placeBeside says, clear of the
// other windows of `main`'s that are shown or were placed, and leaving room for those that have
// not opened yet; after that where the user left it. Then raises it and gives it the focus.
void showBeside(QWidget *window, const QWidget &main);

} // namespace thsensor
