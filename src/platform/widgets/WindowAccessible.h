// SPDX-License-Identifier: MIT
#pragma once

namespace thsensor {

// Makes every top-level window that Qt gives no role of its own (a plain widget made a window)
// a window to screen readers, named by its title: otherwise it is a "filler" with no name.
// Once the application object is made (Qt's own interfaces come before it otherwise), before
// the first window is shown; again does nothing.
void installWindowAccessibility();

} // namespace thsensor
