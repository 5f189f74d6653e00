#pragma once

#include <string>

#include "payclient/ParamList.h"

namespace paydesk {

// "<xml> " then one element per entry in list order, then "</xml>". "&", "<" and ">" in a
// value are escaped, so the gateway decodes exactly the value that was signed.
std::string BuildRequestXml(const ParamList& list);

}  // namespace paydesk
