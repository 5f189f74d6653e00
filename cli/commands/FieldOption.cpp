/*
 * Ties the gateway's field names to command-line options, with OptionName as the one place that
 * spells them, so an option and the errors about it agree. The Add helpers and TakesSeconds set up
 * an option and leave CLI11 to fill and check the value during parsing. The Require and Check
 * functions look at values already filled in and report by throwing UsageError.
 */
#include "cli/commands/FieldOption.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "cli/UsageError.h"

namespace paydesk::cli {

std::string OptionName(std::string_view field) {
  std::string name = "--";
  name.append(field);
  std::replace(name.begin(), name.end(), '_', '-');
  return name;
}

void AddFieldOption(CLI::App& command, std::string& target, std::string_view field,
                    const std::string& help) {
  command.add_option(OptionName(field), target, help);
}

void RequireField(const std::string& value, std::string_view field) {
  if (value.empty()) throw UsageError(OptionName(field) + " is required");
}

void CheckField(const std::optional<std::string>& fault, std::string_view field) {
  if (fault) throw UsageError(OptionName(field) + ": " + *fault);
}

void TakesSeconds(CLI::Option& option, double most) {
  // The limit is captured by value because the check runs at parsing, after this function has
  // returned.
  option.check(CLI::Validator(
      [most](std::string& text) -> std::string {
        char* end = nullptr;
        const double seconds = std::strtod(text.c_str(), &end);
        // strtod stops at the first character it can't use, so "5s" leaves end short of the text's
        // end and is refused.
        const bool number = !text.empty() && end == text.c_str() + text.size();
        if (!number || !std::isfinite(seconds) || seconds < 0.001 || seconds > most) {
          return "not seconds from 0.001 to " + std::to_string(most);
        }
        return {};
      },
      ""));
}

// With false, CLI11 counts KB as 1024 bytes too, the same as KiB.
void AddMaxBillSizeOption(CLI::App& command, std::uint64_t& maxBillBytes) {
  command
      .add_option("--max-bill-size", maxBillBytes,
                  "refuse a bill larger than this once inflated (default 512MiB; suffixes KiB, "
                  "MiB, GiB)")
      ->transform(CLI::AsSizeValue(false));
}

void RequireBillSizeLimit(std::uint64_t maxBillBytes) {
  if (maxBillBytes == 0) throw UsageError("--max-bill-size must be more than 0");
}

void RequireOneOf(std::initializer_list<std::pair<const std::string*, std::string_view>> fields) {
  std::string names;
  std::size_t index = 0;
  for (const auto& [value, field] : fields) {
    if (!value->empty()) return;
    // Three fields read "--a, --b or --c": only the last is joined by "or".
    if (index > 0) names += index + 1 == fields.size() ? " or " : ", ";
    names += OptionName(field);
    ++index;
  }
  throw UsageError(names + " is required");
}

}  // namespace paydesk::cli
