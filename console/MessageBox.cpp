/*
 * Cuts long text to a readable length and puts it, or a yes-or-no question, in a modal box. Show
 * passes its text through Shortened before the sink or the box gets it, so a sink records what the
 * user would see; Confirm passes its question uncut. An installed sink or answerer takes the place
 * of the box.
 */
#include "console/MessageBox.h"

#include <QApplication>
#include <QMessageBox>
#include <algorithm>

namespace paydesk {

QString MessageBox::Shortened(const QString& text, WholeText whole) {
  qsizetype keep = std::min(text.size(), kMaxShownCharacters);
  qsizetype lineBreak = -1;
  // Ends on the twentieth line break, or at -1 when there are fewer. The lower limit wins: 900
  // characters on one line keep 800 and report 100 left out.
  for (qsizetype line = 0; line < kMaxShownLines; ++line) {
    lineBreak = text.indexOf(QLatin1Char('\n'), lineBreak + 1);
    if (lineBreak < 0) break;
  }
  if (lineBreak >= 0) keep = std::min(keep, lineBreak);
  if (keep == text.size()) return text;
  // Never split a character outside the basic plane in two.
  if (keep > 0 && text.at(keep - 1).isHighSurrogate()) --keep;
  const qsizetype omitted = text.size() - keep;
  QString shown = text.left(keep);
  shown += QStringLiteral("\n……（其余 %1 个字符未显示").arg(omitted);
  shown += whole == WholeText::InOutputBox ? QStringLiteral("；完整应答见页面的输出XML框）")
                                           : QStringLiteral("）");
  return shown;
}

void MessageBox::Show(const QString& text, WholeText whole) const {
  const QString shown = Shortened(text, whole);
  if (sink_) {
    sink_(shown);
    return;
  }
  QMessageBox box(QMessageBox::NoIcon, QApplication::applicationDisplayName(), shown,
                  QMessageBox::Ok, parent_);
  // With automatic detection, Qt could read tags in the text as markup and not show them.
  box.setTextFormat(Qt::PlainText);
  box.exec();
}

bool MessageBox::Confirm(const QString& question, SafeAnswer safe) const {
  if (answerer_) return answerer_(question).value_or(safe == SafeAnswer::Yes);
  QMessageBox box(QMessageBox::Question, QApplication::applicationDisplayName(), question,
                  QMessageBox::Yes | QMessageBox::No, parent_);
  box.setTextFormat(Qt::PlainText);
  const QMessageBox::StandardButton safeButton =
      safe == SafeAnswer::Yes ? QMessageBox::Yes : QMessageBox::No;
  box.setDefaultButton(safeButton);
  box.setEscapeButton(safeButton);  // Escape and the close button answer the same
  box.exec();
  return box.clickedButton() == box.button(QMessageBox::Yes);
}

}  // namespace paydesk
