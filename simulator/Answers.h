#pragma once

// The gateway's answer documents: flat XML under <xml>, text in CDATA sections and integer
// amounts and counts as plain digits, the way the gateway writes them.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace paydesk::simulator {

// Answer fields in document order.
using Fields = std::vector<std::pair<std::string, std::string>>;

// True for the fields the gateway writes as bare integers (amounts and counts, numbered ones
// such as "refund_fee_0" and "coupon_refund_fee_0_0" included).
bool IsIntegerField(std::string_view name);

// "<xml><name><![CDATA[value]]></name>...</xml>" without declaration or line breaks. A "]]>"
// inside a value is split across two sections, so every value survives unchanged.
std::string WriteAnswerXml(const Fields& fields);
// The same under another root element (the refund notification's <root>).
std::string WriteXml(std::string_view root, const Fields& fields);

// The unsigned answer of a refused request: return_code FAIL and the reason.
std::string FailAnswerXml(std::string_view returnMsg);

}  // namespace paydesk::simulator
