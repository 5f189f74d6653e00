#pragma once

#include <string>

namespace paydesk::cli {

// 32 characters from A-Z, a-z and 0-9, drawn from the system's random source.
std::string MakeNonce();

// The current local time as 17 digits, yyyyMMddHHmmsszzz, as the console numbers its orders;
// callers put "trade_no_" or "refund_no_" in front.
std::string MakeBillNo();

// The first IPv4 address of this computer's host name; "127.0.0.1" when it has none.
std::string LocalIPv4();

}  // namespace paydesk::cli
