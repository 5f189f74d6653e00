#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace paydesk {

// An ordered list of name=value entries, names unique regardless of case.
// Putting an empty value removes the name, so an empty value is never signed or sent.
class ParamList {
 public:
  using Entry = std::pair<std::string, std::string>;

  void Put(std::string_view name, std::string_view value);
  // Ascending by CompareParamNames.
  void Sort();
  const std::vector<Entry>& Entries() const { return entries_; }
  std::size_t Size() const { return entries_.size(); }

 private:
  std::vector<Entry> entries_;
};

// Order of two parameter names: "_" before digits before letters, letters without regard
// to case, a name before every longer name it begins. Negative, zero or positive.
int CompareNames(std::string_view first, std::string_view second);

// The comparison the sort uses, by positions in the list, first position first.
int CompareParamNames(const ParamList& list, std::size_t first, std::size_t second);

}  // namespace paydesk
