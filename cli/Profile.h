#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "cli/Merchant.h"

namespace paydesk::cli {

// $XDG_CONFIG_HOME/paydesk/profiles.toml, or ~/.config/paydesk/profiles.toml.
std::filesystem::path ProfilesPath();

// The section `name` of the profile file. Refuses (UsageError) a file that other users may read
// or write, a missing section, a key file that is missing, empty or not private, and a file
// that is not TOML. nullopt when the file does not exist and `mustExist` is false.
std::optional<Merchant> LoadProfile(const std::filesystem::path& file, const std::string& name,
                                    bool mustExist);

// Throws UsageError when the file's mode lets its group or other users read or write it, as ssh
// refuses a private key.
void RequirePrivateFile(const std::filesystem::path& file, const std::string& what);

// The API key held in a file (private, as above), without its trailing line break.
std::string ReadKeyFile(const std::filesystem::path& file);

}  // namespace paydesk::cli
