#include "cli/commands/FieldOption.h"

#include <CLI/CLI.hpp>
#include <algorithm>

namespace paydesk::cli {

void AddFieldOption(CLI::App& command, std::string& target, std::string_view field,
                    const std::string& help) {
  std::string name = "--" + std::string(field);
  std::replace(name.begin(), name.end(), '_', '-');
  command.add_option(name, target, help);
}

}  // namespace paydesk::cli
