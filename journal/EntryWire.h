#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "journal/Journal.h"

namespace paydesk::journal {

// Calls as bytes, for a batch handed from one process of the user to another (see
// journal/Courier.h): every field of each entry but its local id, lengths first, so that any
// byte of a field (a NUL, say) comes through as it was.
std::string EncodeEntries(const std::vector<Entry>& entries);

// The calls of EncodeEntries' bytes. Throws JournalError for bytes that are not such a batch
// (cut short, too long, with bytes to spare), never reading past their end. Bytes it takes are
// exactly what EncodeEntries makes of the calls it gives.
std::vector<Entry> DecodeEntries(std::string_view bytes);

}  // namespace paydesk::journal
