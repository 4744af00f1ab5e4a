// SPDX-License-Identifier: MIT
#pragma once

#include <QRect>

class QWidget;

namespace thsensor {

// Shows a top-level window with its outer edge (title bar and borders included) at `outer`,
// kept on the desktop where that is smaller. A window manager frames a window only after it
// is shown, so the size is made right again once the frame is known.
void showWithOuterGeometry(QWidget *window, const QRect &outer);

} // namespace thsensor
