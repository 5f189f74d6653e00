#pragma once

#include <QString>
#include <functional>
#include <optional>

class QWidget;

namespace paydesk {

// The one way the window tells the user something or asks a yes-or-no question: a modal box.
// Tests install a sink that records the text and an answerer that replies to questions, so no
// modal loop is needed.
class MessageBox {
 public:
  using Sink = std::function<void(const QString& text)>;
  // Yes (true), No (false), or nullopt for Enter, Escape or closing the box: the safe answer.
  using Answerer = std::function<std::optional<bool>(const QString& question)>;

  // The answer a question gets from Enter, Escape and the box's close button: the one that
  // cannot cost money when the merchant did not read the question.
  enum class SafeAnswer { Yes, No };

  // Where the whole of a shortened text can still be read.
  enum class WholeText { Nowhere, InOutputBox };

  // Texts longer than this are cut: a box of megabytes freezes the window and reads as noise.
  static constexpr qsizetype kMaxShownCharacters = 800;
  static constexpr qsizetype kMaxShownLines = 20;

  explicit MessageBox(QWidget* parent) : parent_(parent) {}

  // Shows the text, shortened to a readable length, with an OK button.
  void Show(const QString& text, WholeText whole = WholeText::Nowhere) const;
  // Asks with Yes and No; true for Yes. The safe answer is the default and the escape button.
  bool Confirm(const QString& question, SafeAnswer safe = SafeAnswer::No) const;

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
