#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace paydesk {

inline constexpr std::string_view kCommunicationFailedMessage = "通讯失败！";
inline constexpr std::string_view kAddRowFailedMessage = "添加支付信息失败！";

struct ResultRow {
  std::string label;
  std::string value;
};

// The rows laid out from one answer, and the message to show after them (empty: none).
struct ResultTableFill {
  std::vector<ResultRow> rows;
  std::string message;
};

// The answer to an order query laid out as labelled rows, amounts in yuan. nullopt when the
// text is not well-formed XML: the table then keeps what it shows and nothing is said.
std::optional<ResultTableFill> FillOrderQueryTable(std::string_view answer);

// The answer to a refund query: the order's fields, then those of the last refund listed and
// of its coupon numbered 0.
std::optional<ResultTableFill> FillRefundQueryTable(std::string_view answer);

}  // namespace paydesk
