#pragma once

#include <QFrame>
#include <QString>
#include <functional>

class QLabel;
class QPushButton;

namespace paydesk {

// A coloured bar above a page's answer that says what happened to the last press, in the
// window itself rather than only in the status bar, with at most one action. Hidden until
// something is to be said.
class NoticeBar : public QFrame {
  Q_OBJECT

 public:
  enum class Kind { Warning, Information };

  explicit NoticeBar(QWidget* parent);

  // Shows the text; an action caption adds a button that runs action and hides the bar.
  void ShowNotice(Kind kind, const QString& text, const QString& actionCaption = {},
                  std::function<void()> action = {});
  void Dismiss();

  QString Text() const;
  Kind CurrentKind() const { return kind_; }
  QPushButton* ActionButton() const { return actionButton_; }

 private:
  QLabel* text_ = nullptr;
  QPushButton* actionButton_ = nullptr;
  std::function<void()> action_;
  Kind kind_ = Kind::Information;
};

}  // namespace paydesk
