/*
 * Picks a subcommand by exact name or, when none fits, builds the error text, measuring the typed
 * word against each sibling with an edit distance. The earlier words are echoed as they stand;
 * only the last is screened first, and a word that fails ends the message before any suggestion.
 */
#include "cli/CommandLookup.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <vector>

namespace paydesk::cli {

std::size_t EditDistance(std::string_view from, std::string_view to) {
  std::vector<std::size_t> row(to.size() + 1);
  for (std::size_t j = 0; j <= to.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= from.size(); ++i) {
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= to.size(); ++j) {
      // Saves the previous row's value before it is overwritten; the next column needs it as its
      // diagonal. From "a" to "ab" the row goes from 0 1 2 to 1 0 1, so the distance is 1.
      const std::size_t above = row[j];
      row[j] =
          std::min({row[j] + 1, row[j - 1] + 1, diagonal + (from[i - 1] == to[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[to.size()];
}

namespace {

bool LooksLikeCommandName(std::string_view word) {
  return !word.empty() && word.size() <= 20 && std::all_of(word.begin(), word.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || c == '-';
  });
}

}  // namespace

const CLI::App* FindSubcommand(const CLI::App& parent, std::string_view name) {
  for (const CLI::App* sub : parent.get_subcommands({})) {
    if (sub->get_name() == name) return sub;
  }
  return nullptr;
}

std::string UnknownCommandMessage(const CLI::App& parent, std::span<const std::string> words) {
  std::string message = "unknown command";
  for (std::size_t i = 0; i + 1 < words.size(); ++i) message.append(" ").append(words[i]);
  const std::string_view unknown = words.empty() ? std::string_view() : words.back();
  // An empty word, or no words at all, also ends here.
  if (!LooksLikeCommandName(unknown)) {
    return message + " (the word is not shown: it may be a key typed in the wrong place); see " +
           "paydesk-cli help";
  }
  message.append(" ").append(unknown);
  const CLI::App* nearest = nullptr;
  std::size_t best = 0;
  for (const CLI::App* sub : parent.get_subcommands({})) {
    const std::size_t distance = EditDistance(unknown, sub->get_name());
    // Strictly less, so the earlier subcommand wins a tie.
    if (nearest == nullptr || distance < best) {
      nearest = sub;
      best = distance;
    }
  }
  if (nearest != nullptr) message.append("; the nearest is ").append(nearest->get_name());
  return message + "; see paydesk-cli help";
}

}  // namespace paydesk::cli
