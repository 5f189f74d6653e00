#pragma once

#include <functional>

class QPushButton;
class QWidget;

namespace paydesk {

// Enter (Return or the keypad's Enter) in any editable field or drop-down list inside
// container clicks the button that target names at that moment; read-only fields and
// multi-line boxes keep Enter for themselves.
void PressOnEnter(QWidget* container, std::function<QPushButton*()> target);

}  // namespace paydesk
