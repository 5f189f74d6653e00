#include "payclient/ParamList.h"

#include <algorithm>
#include <array>
#include <cstdint>

namespace paydesk {
namespace {

// Rank of one byte in the name order: "_", then digits, then letters regardless of case,
// then every other byte by its value (answer element names may hold such bytes).
constexpr int Rank(unsigned char c) {
  if (c == '_') return 0;
  if (c >= '0' && c <= '9') return 1 + (c - '0');
  if (c >= 'a' && c <= 'z') return 11 + (c - 'a');
  if (c >= 'A' && c <= 'Z') return 11 + (c - 'A');
  return 37 + c;
}

// The ranks of all bytes, looked up where a sort would otherwise branch on every byte.
constexpr auto kRanks = [] {
  std::array<std::uint16_t, 256> ranks{};
  for (int c = 0; c < 256; ++c)
    ranks[c] = static_cast<std::uint16_t>(Rank(static_cast<unsigned char>(c)));
  return ranks;
}();

int RankOf(char c) { return kRanks[static_cast<unsigned char>(c)]; }

}  // namespace

int CompareNames(std::string_view first, std::string_view second) {
  const std::size_t common = std::min(first.size(), second.size());
  for (std::size_t i = 0; i < common; ++i) {
    const int difference = RankOf(first[i]) - RankOf(second[i]);
    if (difference != 0) return difference;
  }
  if (first.size() == second.size()) return 0;
  return first.size() < second.size() ? -1 : 1;
}

int CompareParamNames(const ParamList& list, std::size_t first, std::size_t second) {
  return CompareNames(list.Entries()[first].first, list.Entries()[second].first);
}

void ParamList::Put(std::string_view name, std::string_view value) {
  const auto existing = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& entry) {
    return entry.first.size() == name.size() && CompareNames(entry.first, name) == 0;
  });
  if (value.empty()) {
    if (existing != entries_.end()) entries_.erase(existing);
    return;
  }
  if (existing != entries_.end()) {
    existing->second = std::string(value);
  } else {
    entries_.emplace_back(std::string(name), std::string(value));
  }
}

void ParamList::Sort() {
  const auto before = [](const Entry& a, const Entry& b) {
    return CompareNames(a.first, b.first) < 0;
  };
  constexpr std::size_t kShortList = 48;
  if (entries_.size() > kShortList) {
    std::stable_sort(entries_.begin(), entries_.end(), before);
    return;
  }
  // A request holds a few dozen entries at most. Their places are sorted by insertion, which is
  // stable and needs no buffer, and then each entry is moved once, where sorting the entries
  // themselves would move each of them about.
  std::array<std::uint8_t, kShortList> order;
  const std::size_t size = entries_.size();
  for (std::size_t next = 0; next < size; ++next) {
    const auto place = std::upper_bound(order.begin(), order.begin() + next, next,
                                        [&](std::size_t entry, std::uint8_t other) {
                                          return before(entries_[entry], entries_[other]);
                                        });
    std::move_backward(place, order.begin() + next, order.begin() + next + 1);
    *place = static_cast<std::uint8_t>(next);
  }
  std::vector<Entry> sorted;
  sorted.reserve(size);
  for (std::size_t i = 0; i < size; ++i) sorted.push_back(std::move(entries_[order[i]]));
  entries_.swap(sorted);
}

}  // namespace paydesk
