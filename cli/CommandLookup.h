#pragma once

#include <span>
#include <string>
#include <string_view>

namespace CLI {
class App;
}

namespace paydesk::cli {

// Edits (insert, delete, replace) from one text to the other.
std::size_t EditDistance(std::string_view from, std::string_view to);

// The subcommand of `parent` with this name; nullptr when there is none.
const CLI::App* FindSubcommand(const CLI::App& parent, std::string_view name);

// "unknown command notify foo; the nearest is listen": `words` are the command's words, the last
// one unknown among the subcommands of `parent`. A word that does not look like a command name
// (anything but lower-case letters and "-", or long) is not repeated: it may be a key typed in
// the wrong place.
std::string UnknownCommandMessage(const CLI::App& parent, std::span<const std::string> words);

}  // namespace paydesk::cli
