/*
 * Parses an answer and writes it out again as text for display, one field after another.
 */
#include "console/IndentedAnswer.h"

#include "payclient/AnswerXml.h"
#include "payclient/PayError.h"

namespace paydesk {

std::optional<QString> IndentedAnswer(const QString& answer) {
  std::optional<AnswerXml> parsed;
  try {
    parsed = AnswerXml::Parse(answer.toStdString());
  } catch (const PayError&) {
    // Only a PayError counts as unreadable text; other exceptions reach the caller.
    return std::nullopt;
  }
  const QString root = QString::fromStdString(parsed->RootName());
  QString text = QStringLiteral("<%1>\n").arg(root);
  for (const AnswerXml::Field& field : parsed->Fields()) {
    const QString name = QString::fromStdString(field.name);
    QString value = QString::fromStdString(field.text);
    // A value of several lines stays readable under its name.
    value.replace(QLatin1Char('\n'), QStringLiteral("\n    "));
    // Both arguments go in with one call, so a "%1" inside a value is not replaced.
    text += QStringLiteral("  <%1>%2</%1>\n").arg(name, value);
  }
  text += QStringLiteral("</%1>").arg(root);
  return text;
}

}  // namespace paydesk
