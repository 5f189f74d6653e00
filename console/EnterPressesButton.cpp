/*
 * Installs one event filter on the fields of a container and turns Enter into a click on a button.
 * The button is asked for at each press of Enter, so the target may change after the filter is
 * set.
 */
#include "console/EnterPressesButton.h"

#include <QAbstractItemView>
#include <QComboBox>
#include <QEvent>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPushButton>

namespace paydesk {

namespace {

class EnterFilter : public QObject {
 public:
  EnterFilter(QObject* parent, std::function<QPushButton*()> target)
      : QObject(parent), target_(std::move(target)) {}

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() != QEvent::KeyPress) return QObject::eventFilter(watched, event);
    const auto* key = static_cast<QKeyEvent*>(event);
    if (key->key() != Qt::Key_Return && key->key() != Qt::Key_Enter) return false;
    if (const auto* list = qobject_cast<QComboBox*>(watched); list && list->view()->isVisible()) {
      return false;  // Enter chooses the item in an open list
    }
    QPushButton* button = target_();
    // isVisibleTo the window is false for a button on a page that is not showing; Enter is then
    // left to the field.
    if (button == nullptr || !button->isEnabled() || !button->isVisibleTo(button->window())) {
      return false;
    }
    button->click();
    return true;
  }

 private:
  std::function<QPushButton*()> target_;
};

}  // namespace

// The fields are looked up once, so one added to the container later is not covered. The container
// owns the filter.
void PressOnEnter(QWidget* container, std::function<QPushButton*()> target) {
  auto* filter = new EnterFilter(container, std::move(target));
  for (QLineEdit* edit : container->findChildren<QLineEdit*>()) {
    // A combo box's own line edit is covered by the combo box.
    if (!edit->isReadOnly() && qobject_cast<QComboBox*>(edit->parentWidget()) == nullptr) {
      edit->installEventFilter(filter);
    }
  }
  for (QComboBox* list : container->findChildren<QComboBox*>()) list->installEventFilter(filter);
}

}  // namespace paydesk
