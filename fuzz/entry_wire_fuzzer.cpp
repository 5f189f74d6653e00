// Batches of calls handed from a command to the journal's courier. Any bytes either are refused
// with JournalError or give calls whose encoding is exactly those bytes: nothing is dropped,
// added or read past the end.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/FuzzCheck.h"
#include "journal/EntryWire.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  std::vector<paydesk::journal::Entry> entries;
  try {
    entries = paydesk::journal::DecodeEntries(bytes);
  } catch (const paydesk::journal::JournalError&) {
    return 0;
  }
  paydesk::fuzz::Check(paydesk::journal::EncodeEntries(entries) == bytes,
                       "a batch taken whose encoding differs from its bytes");
  return 0;
}
