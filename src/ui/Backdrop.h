#pragma once

class QWidget;

// Lets a control that changes at every poll repaint alone. Normally Qt repaints whatever lies
// beneath a non-opaque control (here its group box, title, frame and all) each time it
// changes; instead the control keeps a picture of its backdrop, taken once and again after
// anything that could change it, and paints that picture before itself. The picture holds
// the control's ancestors only: for controls that no sibling overlaps.
void PaintOverOwnBackdrop(QWidget *control);
