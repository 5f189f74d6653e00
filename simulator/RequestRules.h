#pragma once

// What the gateway demands of each operation's request fields: which are required, their
// longest length and their form. Checked after the signature, before any business rule.

#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace paydesk::simulator {

// The fields of one request by name (names are unique; a field with empty text is absent).
using RequestFields = std::map<std::string, std::string, std::less<>>;

// The text of a field, empty when the request does not carry it.
std::string_view FieldValue(const RequestFields& fields, std::string_view name);

enum class Operation {
  MicroPay,
  UnifiedOrder,
  OrderQuery,
  Refund,
  RefundQuery,
  Reverse,
  CloseOrder,
  DownloadBill
};

struct OperationInfo {
  Operation operation;
  std::string_view path;
  bool needsClientCertificate;  // the two "/secapi/" paths
};

// The paths the gateway serves, the bill's included.

std::span<const OperationInfo> Operations();
const OperationInfo* FindOperation(std::string_view path);

// The first rule the request breaks, worded as the gateway's return_msg ("缺少参数body",
// "nonce_str参数长度有误", "total_fee参数格式错误"); nullopt when it keeps them all. Lengths
// count characters, not bytes.
std::optional<std::string> CheckFields(Operation operation, const RequestFields& fields);

// The gateway's rules for single values, also used by the business rules.
bool IsPositiveAmount(std::string_view text);  // fen: 1 to 15 digits, no leading zero
bool IsJsonText(std::string_view text);        // one well-formed JSON value, nothing after it

}  // namespace paydesk::simulator
