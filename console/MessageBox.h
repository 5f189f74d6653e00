#pragma once

#include <QString>
#include <functional>

class QWidget;

namespace paydesk {

// The one way the window tells the user something: a modal box with the text and an OK button.
// Tests install a sink that records the text instead, so no modal loop is needed.
class MessageBox {
 public:
  using Sink = std::function<void(const QString& text)>;

  explicit MessageBox(QWidget* parent) : parent_(parent) {}

  void Show(const QString& text) const;
  // An empty sink restores the modal box.
  void SetSink(Sink sink) { sink_ = std::move(sink); }

 private:
  QWidget* parent_;
  Sink sink_;
};

}  // namespace paydesk
