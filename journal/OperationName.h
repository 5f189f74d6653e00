#pragma once

#include <string_view>

namespace paydesk::journal {

// The operation's name, the last part of its path: "/secapi/pay/refund" reads "refund".
std::string_view OperationName(std::string_view path);

}  // namespace paydesk::journal
