#pragma once

#include <QString>
#include <functional>

class QWidget;

namespace paydesk {

// The one way the window tells the user something or asks a yes-or-no question: a modal box.
// Tests install a sink that records the text and an answerer that replies to questions, so no
// modal loop is needed.
class MessageBox {
 public:
  using Sink = std::function<void(const QString& text)>;
  using Answerer = std::function<bool(const QString& question)>;

  // Where the whole of a shortened text can still be read.
  enum class WholeText { Nowhere, InOutputBox };

  // Texts longer than this are cut: a box of megabytes freezes the window and reads as noise.
  static constexpr qsizetype kMaxShownCharacters = 800;
  static constexpr qsizetype kMaxShownLines = 20;

  explicit MessageBox(QWidget* parent) : parent_(parent) {}

  // Shows the text, shortened to a readable length, with an OK button.
  void Show(const QString& text, WholeText whole = WholeText::Nowhere) const;
  // Asks with Yes and No; true for Yes. No is the default button.
  bool Confirm(const QString& question) const;

  // An empty sink or answerer restores the modal box.
  void SetSink(Sink sink) { sink_ = std::move(sink); }
  void SetAnswerer(Answerer answerer) { answerer_ = std::move(answerer); }

  // The text as the box shows it: at most kMaxShownCharacters characters and kMaxShownLines
  // lines, then a line that says how many characters were left out.
  static QString Shortened(const QString& text, WholeText whole = WholeText::Nowhere);

 private:
  QWidget* parent_;
  Sink sink_;
  Answerer answerer_;
};

}  // namespace paydesk
