#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

#include "cli/Merchant.h"

namespace paydesk::cli {

// $XDG_CONFIG_HOME/paydesk/profiles.toml, or ~/.config/paydesk/profiles.toml.
std::filesystem::path ProfilesPath();

// The section `name` of the profile file. Refuses (UsageError) a file that other users may read
// or write or that is not a regular file, a missing section, a key file that is missing, empty,
// not private or not printable ASCII, and a file that is not TOML. nullopt when the file does
// not exist and `mustExist` is false.
std::optional<Merchant> LoadProfile(const std::filesystem::path& file, const std::string& name,
                                    bool mustExist);

// Throws UsageError unless the file is a regular file (not a directory, a named pipe or a
// device, which are refused without waiting on them) whose mode keeps its group and other users
// out, as ssh refuses a private key. `secret` names what others could read ("the API key").
void RequirePrivateFile(const std::filesystem::path& file, const std::string& what,
                        const std::string& secret);

// Throws UsageError unless the file is a regular file (the client certificate).
void RequireRegularFile(const std::filesystem::path& file, const std::string& what);

// The API key held in a file (private, as above), without its line break.
std::string ReadKeyFile(const std::filesystem::path& file);

// The key itself, checked: after one trailing line break it must be kApiKeyLength printable
// ASCII characters; otherwise UsageError naming `where` and the length or the faulty byte's
// position. The key is never part of the message.
std::string CheckedKey(std::string_view text, const std::string& where);

// The gateway's API keys are 32 characters.
inline constexpr std::size_t kApiKeyLength = 32;

// Upper bounds of what is read: far above a real key (32 characters) or profile file.
inline constexpr std::size_t kKeyFileLimit = 4096;
inline constexpr std::size_t kProfileFileLimit = 1024 * 1024;

}  // namespace paydesk::cli
