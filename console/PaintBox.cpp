/*
 * Hands each paint event to the owner's handler, or draws nothing when none is set.
 */
#include "console/PaintBox.h"

#include <QPainter>

namespace paydesk {

void PaintBox::paintEvent(QPaintEvent* /*event*/) {
  if (!onPaint_) return;
  QPainter canvas(this);
  onPaint_(canvas);
}

}  // namespace paydesk
