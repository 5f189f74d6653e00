#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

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

// The profile file's text, checked as LoadProfile checks it; nullopt when it does not exist.
std::optional<std::string> ReadProfileFile(const std::filesystem::path& file);

// What `profile list` shows of one section: never a key.
struct ProfileSummary {
  std::string name;
  std::string appid;
  std::string mch_id;
  std::string keySource;  // "keyring", or "file " and the key file's path
  std::string gateway;
  bool sandbox = false;
};

// Every section of the profile file, in the file's order; empty when there is no file.
std::vector<ProfileSummary> ListProfiles(const std::filesystem::path& file);

// What a saved profile holds besides its name and key. Paths are written as given.
struct ProfileSettings {
  std::string appid;
  std::string mch_id;
  std::string apiclient_cert;
  std::string apiclient_key;
  std::string ca_file;
  std::string gateway;
  std::string backup_gateway;
  std::string notify_url;
  bool sandbox = false;
};

// Where SaveProfile put the key.
struct SavedKey {
  bool inKeyring = false;
  std::filesystem::path keyFile;  // when no keyring answered: a private file beside the profiles
  std::string keyringReason;      // why the keyring was not used
};

// Adds the section `name` (letters, digits, '-' and '_') to the profile file, making the file
// (0600) and its folder (0700) when missing. The key goes to the keyring with
// key_source = "keyring"; where no keyring answers, to the file NAME.key (0600) beside the
// profile file, named by key_file. The key is never written into the profile file. UsageError
// when the section exists (unless `replace`: then it is replaced, the rest of the file kept),
// for a bad name, or a key that is not an API key.
SavedKey SaveProfile(const std::filesystem::path& file, const std::string& name,
                     const ProfileSettings& settings, const std::string& key, bool replace = false);

// Deletes the section `name` and, when its key is in the keyring, the keyring's item. The rest of
// the file is kept as written. Returns what became of the key, for the user ("deleted from the
// keyring", "the key file X is left in place"). UsageError when there is no such section.
std::string RemoveProfile(const std::filesystem::path& file, const std::string& name);

// The key the keyring keeps for the profile and merchant number; UsageError, naming `where`,
// when no keyring answers or it holds no such key.
std::string KeyFromKeyring(const std::string& profile, const std::string& mchId,
                           const std::string& where);

// A path written in the profile file: "~/" is the home folder, a relative path is beside the file.
std::filesystem::path ResolveProfilePath(const std::string& text,
                                         const std::filesystem::path& file);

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
