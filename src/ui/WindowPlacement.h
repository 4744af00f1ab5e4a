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
// covers none of its controls; on a screen with no such place, where it covers least of them.
// Of places that do that, one clear of `others` (windows already beside it) comes first.
QRect placeBeside(const QRect &main, const QList<QRect> &controls, const QRect &screen, QSize size,
                  QSize smallest, const QList<QRect> &others = {});

// Where the controls of the top-level window `main` are on the desktop: what shows of each.
QList<QRect> controlsOnDesktop(const QWidget &main);

// Shows a window that belongs beside `main`: the first time where placeBeside says, after
// that where the user left it; then raises it and gives it the focus.
void showBeside(QWidget *window, const QWidget &main);

} // namespace thsensor
