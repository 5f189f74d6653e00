/*
 * Keeps the whole text in fullText_ and makes the visible line from it again at each new text or
 * width, so a cut made for a narrow bar is undone when it widens.
 */
#include "console/ElidedLabel.h"

#include <QFontMetrics>

#include "console/MessageBox.h"

namespace paydesk {

ElidedLabel::ElidedLabel(QWidget* parent) : QLabel(parent) {
  setTextFormat(Qt::PlainText);
  setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
}

void ElidedLabel::SetFullText(const QString& text) {
  fullText_ = text;
  setToolTip(text.isEmpty() ? QString() : MessageBox::Shortened(text));
  Elide();
}

// Width 0 lets a layout shrink the label below its text; the height is still QLabel's own.
QSize ElidedLabel::minimumSizeHint() const { return {0, QLabel::minimumSizeHint().height()}; }

QSize ElidedLabel::sizeHint() const { return {0, QLabel::sizeHint().height()}; }

void ElidedLabel::resizeEvent(QResizeEvent* event) {
  QLabel::resizeEvent(event);
  Elide();
}

void ElidedLabel::Elide() {
  // One line in the bar; a very long text is cut before it is measured.
  QString line = fullText_.left(1000);
  line.replace(QLatin1Char('\n'), QLatin1Char(' '));
  setText(fontMetrics().elidedText(line, Qt::ElideRight, width()));
}

}  // namespace paydesk
