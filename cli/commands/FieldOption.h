#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

namespace CLI {
class App;
}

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
