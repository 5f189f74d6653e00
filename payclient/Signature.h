#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "payclient/AnswerXml.h"
#include "payclient/ParamList.h"

namespace paydesk {

inline constexpr std::string_view kHmacSha256SignType = "HMAC-SHA256";

// Exactly "HMAC-SHA256" selects HMAC-SHA256; every other text, the empty one included, MD5.
bool IsHmacSha256(std::string_view signType);

// name=value& for each entry in list order, then "key=" and the key. Values are not escaped.
std::string BuildSignString(const ParamList& sortedList, std::string_view key);

// Upper-case hexadecimal signature of a sign string; empty when HMAC-SHA256 is unavailable.
std::string GetSign(std::string_view signString, std::string_view key, std::string_view signType);

// The signature that a set of received fields must carry, as the gateway computes it: every
// field except "sign", its value trimmed of blanks and control characters (so empty ones drop
// out), names in byte order with case kept. Empty when a name occurs twice.
std::string SignatureOfFields(const std::vector<std::pair<std::string, std::string>>& fields,
                              std::string_view key, std::string_view signType);

// Signs a list the way a request is signed: sorted copy, sign string, GetSign.
std::string SignatureOfList(const ParamList& list, std::string_view key, std::string_view signType);

}  // namespace paydesk

namespace paydesk {

// Byte-for-byte comparison whose time does not depend on where the texts differ.
bool SignaturesEqual(std::string_view expected, std::string_view received);

// True when the document's one "sign" field (untrimmed; empty when absent) equals the signature
// of its other fields in the gateway's form (SignatureOfFields), or the signature of those fields
// with their values exactly as received (empty ones left out). False when a name occurs twice.
// Fields must be flat text.
bool HasValidSignature(const AnswerXml& document, std::string_view key, std::string_view signType);

}  // namespace paydesk
