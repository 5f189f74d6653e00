#pragma once

#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace paydesk::fuzz {

// A broken invariant stops the run at once, so libFuzzer keeps the input that broke it.
[[noreturn]] inline void Fail(std::string_view what) {
  std::fprintf(stderr, "fuzz invariant broken: %.*s\n", static_cast<int>(what.size()), what.data());
  std::abort();
}

inline void Check(bool holds, std::string_view what) {
  if (!holds) Fail(what);
}

}  // namespace paydesk::fuzz
