#pragma once

// Reads a request document as the gateway does, with a reader of its own (not the client's):
// one root element <xml> holding flat elements whose text (CDATA included) is the value. Names
// are case-sensitive and occur once; an empty element is an absent field. A DOCTYPE (the door to
// entity expansion), a nested element, another root or anything not well-formed is refused.

#include <optional>
#include <string_view>

#include "simulator/RequestRules.h"

namespace paydesk::simulator {

// The fields, or nullopt when the document breaks a rule above.
std::optional<RequestFields> ReadRequest(std::string_view body);

// The two readers ReadRequest joins, apart for the tests that hold them to each other. The quick
// one reads only documents written the plain way (`<xml><name>text</name>...</xml>`, the text
// plain or CDATA) and gives nullopt for anything else, which expat then reads in full.
std::optional<RequestFields> ScanPlainRequest(std::string_view body);
std::optional<RequestFields> ReadRequestWithExpat(std::string_view body);

}  // namespace paydesk::simulator
