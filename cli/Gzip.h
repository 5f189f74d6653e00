#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace paydesk::cli {

// The content of GZIP data (one or more members); nullopt when it is damaged or would inflate
// beyond the limit, which stops a small file from filling the disk.
std::optional<std::string> Gunzip(std::string_view data, std::size_t limit = 1024 * 1024 * 1024);

}  // namespace paydesk::cli
