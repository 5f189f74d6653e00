#pragma once

#include <QGroupBox>
#include <QPalette>
#include <functional>

class QCheckBox;
class QLineEdit;
class QPlainTextEdit;
class QStackedWidget;

namespace paydesk {

class NoticeBar;

// The framed "输出XML" group of a page: the page's output box, the notice above it, and a
// toggle that shows the answer indented in a read-only view beside the raw box. The box
// itself always holds the raw answer, which the table buttons parse.
class OutputGroup : public QGroupBox {
  Q_OBJECT

 public:
  // signEdit is the page's sign edit, greyed together with the box while they are stale.
  OutputGroup(QWidget* parent, const char* memoName, QLineEdit* signEdit);

  QPlainTextEdit* Memo() const { return memo_; }
  NoticeBar* Notice() const { return notice_; }
  QCheckBox* IndentToggle() const { return indentToggle_; }
  QPlainTextEdit* IndentedView() const { return indentedView_; }

  // No answer came: the sign edit and the box keep their text, greyed, under a warning
  // that may offer one action.
  void MarkStale(const QString& warning, const QString& actionCaption = {},
                 std::function<void()> action = {}, const QString& secondCaption = {},
                 std::function<void()> secondAction = {});
  // A press for another order has begun: what is shown is greyed, and the notice of the
  // earlier press goes with its actions, which named the earlier order.
  void GreyPrevious();
  // An answer came: normal colours, and no notice of an earlier press.
  void ClearStale();
  bool IsStale() const { return stale_; }

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  void ShowIndented(bool indented);
  void RefreshIndentedView();

  QLineEdit* signEdit_;
  QPlainTextEdit* memo_ = nullptr;
  QPlainTextEdit* indentedView_ = nullptr;
  QStackedWidget* views_ = nullptr;
  NoticeBar* notice_ = nullptr;
  QCheckBox* indentToggle_ = nullptr;
  QPalette memoColours_;
  QPalette signColours_;
  bool stale_ = false;
};

}  // namespace paydesk
