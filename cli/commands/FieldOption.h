#pragma once

#include <string>
#include <string_view>

namespace CLI {
class App;
}

namespace paydesk::cli {

// Adds the long option of a gateway field: "out_trade_no" becomes --out-trade-no.
void AddFieldOption(CLI::App& command, std::string& target, std::string_view field,
                    const std::string& help);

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
