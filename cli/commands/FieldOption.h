#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace CLI {
class App;
class Option;
}  // namespace CLI

namespace paydesk::cli {

// Adds the long option of a gateway field: "out_trade_no" becomes --out-trade-no.
void AddFieldOption(CLI::App& command, std::string& target, std::string_view field,
                    const std::string& help);

// The option's name for a gateway field: "out_trade_no" gives "--out-trade-no".
std::string OptionName(std::string_view field);

// Throws UsageError "--body is required" when the field's option was not given (or given empty):
// checked before anything is signed, so that the message names the option, not the XML field.
void RequireField(const std::string& value, std::string_view field);

// As RequireField for identifiers of which one suffices: "--transaction-id or --out-trade-no is
// required".
void RequireOneOf(std::initializer_list<std::pair<const std::string*, std::string_view>> fields);

// Throws UsageError "--auth-code: 4 digits: a payment code is ..." when `fault` (one of the
// gateway's limits of payclient/FieldLimits.h, applied to the value) gives a reason.
void CheckField(const std::optional<std::string>& fault, std::string_view field);

// Makes the option take seconds from 1 ms to `most`: no zero, sign, nan or inf, which would be
// no limit or no time at all.
void TakesSeconds(CLI::Option& option, double most);

// Far above a real day's bill, which a busy merchant counts in tens of MiB: downloadbill and
// reconcile refuse a bill inflated past it (or past --max-bill-size) rather than read on without
// end.
inline constexpr std::uint64_t kDefaultMaxBillBytes = 512ull * 1024 * 1024;

// --max-bill-size, in bytes, with the suffixes KiB, MiB and GiB.
void AddMaxBillSizeOption(CLI::App& command, std::uint64_t& maxBillBytes);
// Throws UsageError for a limit of 0.
void RequireBillSizeLimit(std::uint64_t maxBillBytes);

// The value given, or one made by `make` and recorded under the field's name for the report.
template <typename Make, typename Generated>
std::string GivenOrGenerated(const std::string& given, const char* field, Make make,
                             Generated& generated) {
  if (!given.empty()) return given;
  std::string value = make();
  generated.emplace_back(field, value);
  return value;
}

}  // namespace paydesk::cli
