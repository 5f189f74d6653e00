#pragma once

#include <QWidget>
#include <functional>

class QPainter;

namespace paydesk {

// A plain area whose content is drawn by its owner's paint handler.
class PaintBox : public QWidget {
 public:
  using PaintHandler = std::function<void(QPainter& canvas)>;

  explicit PaintBox(QWidget* parent) : QWidget(parent) {}
  void SetOnPaint(PaintHandler handler) { onPaint_ = std::move(handler); }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  PaintHandler onPaint_;
};

}  // namespace paydesk
