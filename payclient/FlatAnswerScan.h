#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "payclient/AnswerXml.h"

namespace paydesk {

// The quick reading of an answer in the plain form gateways write: a root element of ASCII
// name without attributes, holding elements of ASCII names whose content is character data
// and CDATA sections, with white space between them. Everything it accepts is well-formed XML
// that expat reads to the same root and fields; anything else (a declaration, a reference,
// a comment, nesting, a carriage return, a control character, ill-formed UTF-8, a name or
// tag of another shape) it declines, leaving the document to expat, which either reads it or
// gives its exact error. Declining is always safe; accepting must never differ from expat.
//
// True and the root and fields filled when the document is of that form; false otherwise,
// with the outputs in an unspecified state.
bool ScanFlatAnswer(std::string_view text, std::string& rootName,
                    std::vector<AnswerXml::Field>& fields);

}  // namespace paydesk
