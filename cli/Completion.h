#pragma once

#include <array>
#include <string>
#include <string_view>

namespace CLI {
class App;
}

namespace paydesk::cli {

inline constexpr std::array<std::string_view, 3> kCompletionShells{"bash", "zsh", "fish"};

// The completion script for `shell` (one of kCompletionShells), made from the command line as
// defined: every command and subcommand with its summary, its options and the global ones, so
// that it cannot fall behind the command table. Values of options complete as file names.
std::string CompletionScript(const CLI::App& root, std::string_view shell);

}  // namespace paydesk::cli
