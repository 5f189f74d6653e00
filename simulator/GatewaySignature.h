#pragma once

// The gateway's own request and answer signatures, kept apart from the client's code so that a
// fault in one cannot hide in the other: the names in byte order (ASCII ascending, case counts),
// values exactly as sent, empty values and "sign" left out, each as "name=value&", then
// "key=KEY"; MD5 or, for the sign type "HMAC-SHA256" exactly, HMAC-SHA256 with the key, written
// as upper-case hexadecimal digits.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace paydesk::simulator {

using SignedFields = std::vector<std::pair<std::string_view, std::string_view>>;

std::string GatewaySignString(SignedFields fields, std::string_view key);
std::string GatewaySignature(SignedFields fields, std::string_view key, std::string_view signType);

// Lower-case hexadecimal MD5: of the API key, it keys the refund notifications.
std::string Md5LowerHex(std::string_view data);

// Compares in a time that does not depend on where the texts differ.
bool SignaturesMatch(std::string_view expected, std::string_view given);

}  // namespace paydesk::simulator
