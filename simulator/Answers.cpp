/*
 * Turns an ordered list of name and value pairs into one flat XML string. WriteXml does the work;
 * the other writers hand it a root element or a fixed pair of fields. Each field goes out either
 * as bare digits or in CDATA, depending on both its value and its name once the numbering is
 * stripped. Names and the root are written as given, so callers must pass valid element names.
 */
#include "simulator/Answers.h"

#include <algorithm>
#include <array>

namespace paydesk::simulator {
namespace {

constexpr std::array<std::string_view, 12> kIntegerFields = {"total_fee",
                                                             "settlement_total_fee",
                                                             "cash_fee",
                                                             "coupon_fee",
                                                             "coupon_count",
                                                             "refund_fee",
                                                             "settlement_refund_fee",
                                                             "cash_refund_fee",
                                                             "coupon_refund_fee",
                                                             "coupon_refund_count",
                                                             "refund_count",
                                                             "total_refund_count"};

// "refund_fee_3_0" -> "refund_fee": numbered fields carry "_" and digits after their name.
std::string_view BaseName(std::string_view name) {
  // Drops one numeric suffix a round: "coupon_refund_fee_0_0" becomes "coupon_refund_fee_0", then
  // "coupon_refund_fee", where "fee" ends the loop.
  while (true) {
    const auto underscore = name.rfind('_');
    // A trailing underscore has to stop here: all_of is true for an empty suffix, so "fee_" would
    // be cut to "fee".
    if (underscore == std::string_view::npos || underscore + 1 == name.size()) return name;
    const auto suffix = name.substr(underscore + 1);
    if (!std::all_of(suffix.begin(), suffix.end(), [](char c) { return c >= '0' && c <= '9'; }))
      return name;
    name = name.substr(0, underscore);
  }
}

void AppendCdata(std::string& xml, std::string_view value) {
  xml += "<![CDATA[";
  // The cut falls between "]]" and ">": for "a]]>b" the first section holds "a]]" and the second
  // ">b".
  for (std::size_t end; (end = value.find("]]>")) != std::string_view::npos;) {
    xml.append(value.substr(0, end + 2));
    xml += "]]><![CDATA[";
    value.remove_prefix(end + 2);
  }
  xml.append(value);
  xml += "]]>";
}

}  // namespace

bool IsIntegerField(std::string_view name) {
  const auto base = BaseName(name);
  return std::find(kIntegerFields.begin(), kIntegerFields.end(), base) != kIntegerFields.end();
}

std::string WriteAnswerXml(const Fields& fields) { return WriteXml("xml", fields); }

std::string WriteXml(std::string_view root, const Fields& fields) {
  // Room for every field in CDATA, so that the text is not moved as it grows.
  std::size_t length = 2 * root.size() + 5;
  // 17 is 5 for the brackets and slash of both tags plus 12 for the CDATA marks; a split value
  // needs 12 more and may make the string grow.
  for (const auto& [name, value] : fields) length += 2 * name.size() + value.size() + 17;
  std::string xml;
  xml.reserve(length);
  xml.append("<").append(root).append(">");
  for (const auto& [name, value] : fields) {
    xml.append("<").append(name).append(">");
    const bool digits = !value.empty() && std::all_of(value.begin(), value.end(),
                                                      [](char c) { return c >= '0' && c <= '9'; });
    // Both tests count: an amount that is empty or not numeric falls back to CDATA, and an order
    // number made of digits stays text.
    if (digits && IsIntegerField(name))
      xml += value;
    else
      AppendCdata(xml, value);
    xml.append("</").append(name).append(">");
  }
  xml.append("</").append(root).append(">");
  return xml;
}

std::string FailAnswerXml(std::string_view returnMsg) {
  return WriteAnswerXml({{"return_code", "FAIL"}, {"return_msg", std::string(returnMsg)}});
}

}  // namespace paydesk::simulator
