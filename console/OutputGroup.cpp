/*
 * Builds the output group, where a raw text box and a read-only indented copy share one stack. The
 * toggle refills the copy from the box and picks which of the two is in front; while it is on,
 * each change of the raw text refills the copy too. Going stale and becoming current again only
 * swap palettes and dismiss the notice, so the texts stay as they are. The normal colours are
 * saved once, at the end of the constructor, and both states derive from them.
 */
#include "console/OutputGroup.h"

#include <QCheckBox>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QStackedWidget>
#include <QVBoxLayout>

#include "console/IndentedAnswer.h"
#include "console/NoticeBar.h"

namespace paydesk {

namespace {

const QColor kStaleText(150, 150, 150);

// Takes the palette by value, so the saved colours stay normal and greying twice gives the same
// result as greying once.
QPalette Greyed(QPalette colours) {
  colours.setColor(QPalette::Text, kStaleText);
  return colours;
}

}  // namespace

OutputGroup::OutputGroup(QWidget* parent, const char* memoName, QLineEdit* signEdit)
    : QGroupBox(QStringLiteral("输出XML"), parent), signEdit_(signEdit) {
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(4, 2, 4, 4);
  layout->setSpacing(3);

  notice_ = new NoticeBar(this);
  layout->addWidget(notice_);

  memo_ = new QPlainTextEdit(this);
  memo_->setObjectName(QString::fromLatin1(memoName));
  memo_->setLineWrapMode(QPlainTextEdit::WidgetWidth);
  memo_->setTabChangesFocus(true);  // Tab moves on; the answer never holds a typed tab
  indentedView_ = new QPlainTextEdit(this);
  indentedView_->setObjectName(QString::fromLatin1(memoName) + QStringLiteral("_indented"));
  indentedView_->setReadOnly(true);
  indentedView_->setTabChangesFocus(true);
  indentedView_->setLineWrapMode(QPlainTextEdit::WidgetWidth);
  // A few lines are enough for the answer at the window's smallest: the rest of the page keeps
  // its room and the window scrolls only below that.
  for (QPlainTextEdit* box : {memo_, indentedView_}) box->setMinimumHeight(48);
  views_ = new QStackedWidget(this);
  views_->addWidget(memo_);
  views_->addWidget(indentedView_);
  layout->addWidget(views_, 1);

  // The toggle sits in the group's title line, so it costs the answer no height.
  indentToggle_ = new QCheckBox(QStringLiteral("缩进显示"), this);
  indentToggle_->setObjectName(QString::fromLatin1(memoName) + QStringLiteral("_indent"));
  indentToggle_->setToolTip(
      QStringLiteral("每个字段一行地显示应答；输出框中的原始应答不变，“解析XML”仍解析原文"));
  connect(indentToggle_, &QCheckBox::toggled, this, &OutputGroup::ShowIndented);
  // With the toggle off the copy may lag behind the box; ShowIndented refills it before bringing
  // it to the front.
  connect(memo_, &QPlainTextEdit::textChanged, this, [this] {
    if (indentToggle_->isChecked()) RefreshIndentedView();
  });

  memoColours_ = memo_->palette();
  if (signEdit_ != nullptr) signColours_ = signEdit_->palette();
}

void OutputGroup::MarkStale(const QString& warning, const QString& actionCaption,
                            std::function<void()> action, const QString& secondCaption,
                            std::function<void()> secondAction) {
  // Greying dismisses whatever notice is up, so it has to come before ShowNotice, or the new
  // warning would vanish at once.
  GreyPrevious();
  notice_->ShowNotice(NoticeBar::Kind::Warning, warning, actionCaption, std::move(action),
                      secondCaption, std::move(secondAction));
}

void OutputGroup::GreyPrevious() {
  notice_->Dismiss();
  stale_ = true;
  memo_->setPalette(Greyed(memoColours_));
  indentedView_->setPalette(Greyed(memoColours_));
  if (signEdit_ != nullptr) signEdit_->setPalette(Greyed(signColours_));
}

void OutputGroup::ClearStale() {
  notice_->Dismiss();
  stale_ = false;
  memo_->setPalette(memoColours_);
  indentedView_->setPalette(memoColours_);
  if (signEdit_ != nullptr) signEdit_->setPalette(signColours_);
}

void OutputGroup::resizeEvent(QResizeEvent* event) {
  QGroupBox::resizeEvent(event);
  const QSize toggle = indentToggle_->sizeHint();
  // No layout holds the toggle, so it is placed again on each resize: in a group 300 wide, a
  // toggle 80 wide starts at 214 and leaves 6 pixels on the right.
  indentToggle_->setGeometry(width() - toggle.width() - 6, 0, toggle.width(), toggle.height());
  indentToggle_->raise();
}

void OutputGroup::ShowIndented(bool indented) {
  if (indented) RefreshIndentedView();
  views_->setCurrentWidget(indented ? indentedView_ : memo_);
}

void OutputGroup::RefreshIndentedView() {
  const QString raw = memo_->toPlainText();
  const std::optional<QString> indented = IndentedAnswer(raw);
  // Text that yields no indented form is shown raw, so the view is never left with an older
  // answer.
  indentedView_->setPlainText(indented ? *indented : raw);
}

}  // namespace paydesk
