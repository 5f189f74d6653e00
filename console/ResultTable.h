#pragma once

#include <cstdint>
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
  std::string unit;  // "分" for an amount shown in fen, as the gateway sent it; else empty
};

// The rows laid out from one answer, and the message to show after them (empty: none).
struct ResultTableFill {
  std::vector<ResultRow> rows;
  std::string message;
  // The refund count a refund-query answer gave, once read; the refunds are numbered from 0.
  std::optional<std::int64_t> refundCount;
};

// The answer to an order query laid out as labelled rows, amounts in yuan. nullopt when the
// text is not well-formed XML: the table then keeps what it shows and nothing is said.
std::optional<ResultTableFill> FillOrderQueryTable(std::string_view answer);

// The answer to a refund query: the order's fields, then those of one refund (the last one
// listed unless refundIndex names another) and of its coupon numbered 0.
std::optional<ResultTableFill> FillRefundQueryTable(
    std::string_view answer, std::optional<std::int64_t> refundIndex = std::nullopt);

}  // namespace paydesk
