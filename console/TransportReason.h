#pragma once

#include <QString>
#include <string_view>

namespace paydesk {

// The client's short English reason for an exchange that brought no answer ("connection
// refused", "HTTP status 500", ...), said in Chinese for the window. A reason this console
// does not know is shown as it came, behind a Chinese lead-in.
QString ChineseTransportReason(std::string_view reason);

}  // namespace paydesk
