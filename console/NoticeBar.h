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

  // Shows the text; an action caption adds a button that runs action and hides the bar, a
  // second caption a second such button.
  void ShowNotice(Kind kind, const QString& text, const QString& actionCaption = {},
                  std::function<void()> action = {}, const QString& secondCaption = {},
                  std::function<void()> secondAction = {});
  void Dismiss();

  QString Text() const;
  Kind CurrentKind() const { return kind_; }
  QPushButton* ActionButton() const { return actionButton_; }
  QPushButton* SecondActionButton() const { return secondButton_; }

  // The bar asks for the height its wrapped text needs at the width it has, rather than the
  // height-for-width of its label at its narrowest, which would squeeze the page above it.
  bool hasHeightForWidth() const override { return false; }
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  QLabel* text_ = nullptr;
  QPushButton* actionButton_ = nullptr;
  QPushButton* secondButton_ = nullptr;
  std::function<void()> action_;
  std::function<void()> secondAction_;
  Kind kind_ = Kind::Information;
};

}  // namespace paydesk
