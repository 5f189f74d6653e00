#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace paydesk {

// A flat XML answer: the root element and its child elements in document order.
// Parsed strictly (by expat, or by a quick scan where the plain form reads alike): a DOCTYPE is
// refused, no entity of its own is resolved, CDATA content counts as text.
class AnswerXml {
 public:
  struct Field {
    std::string name;
    std::string text;  // character data directly inside the element (text and CDATA)
    bool hasChildElements = false;
  };

  // Throws PayError with the parser's message when the text is not well-formed XML.
  static AnswerXml Parse(std::string_view text);

  const std::string& RootName() const { return rootName_; }
  const std::vector<Field>& Fields() const { return fields_; }
  // The first child of the root with exactly this name, or nullptr.
  const Field* Find(std::string_view name) const;
  // Text of the first field of that name; empty when absent. Throws PayError when the
  // field holds elements in place of text.
  std::string Value(std::string_view name) const;

  // The value of the field as its signature covers it: trimmed of blanks and control
  // characters. Decisions on a verified answer are taken on this value and no other.
  std::string_view SignedValue(std::string_view name) const;

  // Throws PayError unless every field is plain text and no name occurs twice, letter case
  // ignored: with a repeated name, what one reader checks and another acts on could differ.
  void RequireSignableFields() const;

 private:
  std::string rootName_;
  std::vector<Field> fields_;
};

}  // namespace paydesk
