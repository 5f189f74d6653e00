/*
 * Shows a coloured line of text with up to two action buttons and sizes itself to the wrapped
 * text. ShowNotice replaces the text, colours and both actions together; Dismiss, also run by a
 * click before its action, empties and hides the bar. The size methods and resizeEvent work
 * together: a new width changes the wrapping, and the layout is then asked for a new height.
 */
#include "console/NoticeBar.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>

namespace paydesk {

NoticeBar::NoticeBar(QWidget* parent) : QFrame(parent) {
  setObjectName(QStringLiteral("NoticeBar"));
  setFrameShape(QFrame::StyledPanel);
  setAutoFillBackground(true);
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(6, 3, 6, 3);
  row->setSpacing(6);
  text_ = new QLabel(this);
  text_->setObjectName(QStringLiteral("NoticeText"));
  text_->setWordWrap(true);
  text_->setTextFormat(Qt::PlainText);
  text_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  row->addWidget(text_, 1);
  actionButton_ = new QPushButton(this);
  actionButton_->setObjectName(QStringLiteral("NoticeAction"));
  actionButton_->hide();
  row->addWidget(actionButton_, 0, Qt::AlignVCenter);
  secondButton_ = new QPushButton(this);
  secondButton_->setObjectName(QStringLiteral("NoticeSecondAction"));
  secondButton_->hide();
  row->addWidget(secondButton_, 0, Qt::AlignVCenter);
  // An action may show another notice here, so it runs on a copy after the bar is hidden.
  connect(actionButton_, &QPushButton::clicked, this, [this] {
    const std::function<void()> action = action_;
    Dismiss();
    if (action) action();
  });
  connect(secondButton_, &QPushButton::clicked, this, [this] {
    const std::function<void()> action = secondAction_;
    Dismiss();
    if (action) action();
  });
  hide();
}

void NoticeBar::ShowNotice(Kind kind, const QString& text, const QString& actionCaption,
                           std::function<void()> action, const QString& secondCaption,
                           std::function<void()> secondAction) {
  kind_ = kind;
  QPalette colours = palette();
  const bool warning = kind == Kind::Warning;
  colours.setColor(QPalette::Window, warning ? QColor(255, 236, 204) : QColor(221, 235, 255));
  colours.setColor(QPalette::WindowText, warning ? QColor(120, 50, 0) : QColor(0, 45, 110));
  setPalette(colours);
  text_->setText(text);
  action_ = std::move(action);
  actionButton_->setText(actionCaption);
  // A button needs both a caption and an action; with one missing it stays hidden, so no button
  // does nothing.
  actionButton_->setVisible(!actionCaption.isEmpty() && action_ != nullptr);
  secondAction_ = std::move(secondAction);
  secondButton_->setText(secondCaption);
  secondButton_->setVisible(!secondCaption.isEmpty() && secondAction_ != nullptr);
  show();
}

// Dropping the actions also releases what they captured, such as a copy of a payment.
void NoticeBar::Dismiss() {
  action_ = nullptr;
  secondAction_ = nullptr;
  actionButton_->hide();
  secondButton_->hide();
  text_->clear();
  hide();
}

QSize NoticeBar::sizeHint() const {
  // Before the first layout the width can be 0, so the frame's own hint stands in.
  const int width = this->width() > 0 ? this->width() : QFrame::sizeHint().width();
  return {QFrame::sizeHint().width(), layout()->heightForWidth(width)};
}

// A minimum width of 0 keeps a long notice from widening the window.
QSize NoticeBar::minimumSizeHint() const { return {0, sizeHint().height()}; }

void NoticeBar::resizeEvent(QResizeEvent* event) {
  QFrame::resizeEvent(event);
  // Asks only when the height is wrong, for example when a narrower bar wraps one line into two;
  // asking at every resize could keep the layout busy.
  if (layout()->heightForWidth(width()) != height()) updateGeometry();
}

// isHidden is true only for a bar hidden itself, so a notice on a tab in the background still
// returns its text.
QString NoticeBar::Text() const { return isHidden() ? QString() : text_->text(); }

}  // namespace paydesk
