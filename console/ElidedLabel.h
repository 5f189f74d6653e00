#pragma once

#include <QLabel>
#include <QString>

namespace paydesk {

// A one-line label that shows as much of its text as fits, ending in "…" when cut, with the
// whole text (up to a readable length) in its tooltip. It never asks for more width than it
// has, so it cannot push its neighbours aside.
class ElidedLabel : public QLabel {
  Q_OBJECT

 public:
  explicit ElidedLabel(QWidget* parent);

  void SetFullText(const QString& text);
  const QString& FullText() const { return fullText_; }

  QSize minimumSizeHint() const override;
  QSize sizeHint() const override;

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  void Elide();

  QString fullText_;
};

}  // namespace paydesk
