/*
 * Keeps merchant profiles as sections of one TOML file and obtains each profile's API key from a
 * key file or from the keyring. Files are opened through OpenRegular, which checks the very
 * descriptor that is read, and a key from either source ends in CheckedKey. Changes are made on
 * the file's text, so that other sections keep their comments and layout; the result is parsed
 * again before ReplacePrivateFile puts it in place. Saving and removing also touch the keyring,
 * and the order of their steps decides what is left after a failure.
 */
#include "cli/Profile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <toml++/toml.h>
#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string_view>
#include <utility>
#include <vector>

#include "cli/CommandLookup.h"
#include "cli/SafeText.h"
#include "cli/UsageError.h"
#include "keyring/Keyring.h"
#include "posix/FileDescriptor.h"

namespace paydesk::cli {
namespace {

std::filesystem::path HomeDirectory() {
  const char* home = std::getenv("HOME");
  // An empty HOME counts as unset, since paths built on it would be relative to the current
  // folder.
  if (home == nullptr || *home == '\0') throw UsageError("HOME is not set");
  return home;
}

// "~/x" is the home folder's x; a relative path is read beside the profile file.
std::filesystem::path ResolvePath(const std::string& text, const std::filesystem::path& base) {
  // Both characters are cut: joined with "/", a rest that still began with a slash would replace
  // the home folder instead of extending it. Beside a base of /etc/x, "a.pem" becomes /etc/x/a.pem
  // and "/a.pem" stays as it is.
  if (text.starts_with("~/")) return HomeDirectory() / text.substr(2);
  const std::filesystem::path path(text);
  return path.is_relative() ? base / path : path;
}

std::string ModeText(mode_t mode) {
  char text[8];
  // The mask drops the kind of file and keeps the permission bits: 0100644 is shown as 0644.
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

std::string KindOf(mode_t mode) {
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISFIFO(mode)) return "a named pipe (FIFO)";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
  return "not a plain file";
}

[[noreturn]] void RefuseKind(const std::filesystem::path& file, const std::string& what,
                             mode_t mode) {
  throw UsageError(what + " " + file.string() + " is " + KindOf(mode) + ", not a regular file");
}

// Opens the file and checks the opened descriptor, so that what is checked is what is read.
// O_NONBLOCK opens a named pipe at once (to refuse it) instead of waiting for a writer; regular
// files read the same with it. -1 when the file does not exist and `mayBeMissing`.
FileDescriptor OpenRegular(const std::filesystem::path& file, const std::string& what,
                           struct stat& status, bool mayBeMissing) {
  FileDescriptor descriptor(::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (descriptor.Get() < 0) {
    // Saved at once, because the stat() below may change errno before the message is written.
    const int error = errno;
    if (error == ENOENT && mayBeMissing) return descriptor;
    // A socket cannot be opened at all: name its kind as for the others.
    struct stat named {};
    // Serves only to word the refusal; nothing is opened or read on the strength of it.
    if (::stat(file.c_str(), &named) == 0 && !S_ISREG(named.st_mode)) {
      RefuseKind(file, what, named.st_mode);
    }
    throw UsageError("cannot read " + what + " " + file.string() + ": " + std::strerror(error));
  }
  if (::fstat(descriptor.Get(), &status) != 0) {
    throw UsageError("cannot read " + what + " " + file.string() + ": " + std::strerror(errno));
  }
  if (!S_ISREG(status.st_mode)) RefuseKind(file, what, status.st_mode);
  return descriptor;
}

void RequirePrivateMode(const struct stat& status, const std::filesystem::path& file,
                        const std::string& what, const std::string& secret) {
  // Any bit for group or others is refused, not just reading: 0640 and 0601 fail, 0600 and 0400
  // pass.
  if ((status.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
    throw UsageError("permissions " + ModeText(status.st_mode) + " for " + what + " " +
                     file.string() + " are too open: other users could read " + secret +
                     ". Run: chmod 600 " + file.string());
  }
}

// Takes the largest unit that divides the limit exactly: 65536 gives "64 KiB", 1500 gives "1500
// bytes".
std::string LimitText(std::size_t limit) {
  if (limit % (1024 * 1024) == 0) return std::to_string(limit / (1024 * 1024)) + " MiB";
  if (limit % 1024 == 0) return std::to_string(limit / 1024) + " KiB";
  return std::to_string(limit) + " bytes";
}

// The whole content of a private regular file of at most `limit` bytes; nullopt when it does
// not exist and `mayBeMissing`.
std::optional<std::string> ReadPrivateFile(const std::filesystem::path& file,
                                           const std::string& what, std::size_t limit,
                                           bool mayBeMissing) {
  struct stat status {};
  const FileDescriptor descriptor = OpenRegular(file, what, status, mayBeMissing);
  // Only a missing file that `mayBeMissing` allows comes back without a descriptor; other failures
  // have thrown.
  if (descriptor.Get() < 0) return std::nullopt;
  RequirePrivateMode(status, file, what, "the API key");
  const auto tooLarge = [&] {
    return UsageError(what + " " + file.string() + " is larger than " + LimitText(limit) +
                      ": not a " + what);
  };
  // Refuses a large file before any of it is read; a file of exactly `limit` bytes passes.
  if (status.st_size < 0 || static_cast<std::uintmax_t>(status.st_size) > limit) throw tooLarge();
  std::string content;
  char buffer[4096];
  for (;;) {
    const ssize_t count = ::read(descriptor.Get(), buffer, sizeof buffer);
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) {
      throw UsageError("cannot read " + what + " " + file.string() + ": " + std::strerror(errno));
    }
    if (count == 0) break;
    content.append(buffer, static_cast<std::size_t>(count));
    if (content.size() > limit) throw tooLarge();  // grown since it was looked at
  }
  return content;
}

// A text entry; an integer is taken as its decimal digits, since merchant numbers look like
// numbers and are easily written without quotes.
std::string TextEntry(const toml::table& section, std::string_view name, const std::string& where) {
  const toml::node* node = section.get(name);
  // A missing entry reads the same as an empty text; callers that must tell them apart ask the
  // section itself.
  if (node == nullptr) return {};
  // The kind is tested as well, so that only an entry written as a text is taken here.
  if (const auto text = node->value<std::string>(); text && node->is_string()) return *text;
  if (node->is_integer()) return std::to_string(*node->value<std::int64_t>());
  throw UsageError(where + ": " + std::string(name) + " must be a text");
}

// Every entry a profile section may hold.
constexpr std::array<std::string_view, 14> kProfileEntries{
    "appid",          "mch_id",     "key_file",      "apiclient_cert", "apiclient_key",
    "ca_file",        "gateway",    "notify_url",    "journal",        "sandbox",
    "backup_gateway", "key_source", "merchant_name", "counter"};

// A mistyped entry would otherwise be left out without a word (a "gatway" would send the calls
// to the simulator), so it is refused, with the entry it most likely meant.
void RefuseUnknownEntries(const toml::table& section, const std::string& where) {
  for (const auto& [entryKey, node] : section) {
    const std::string_view entry = entryKey.str();
    if (std::find(kProfileEntries.begin(), kProfileEntries.end(), entry) != kProfileEntries.end()) {
      continue;
    }
    // The name comes from the file as it was typed, so it goes through TerminalSafe before it is
    // shown.
    std::string message = where + ": unknown key " + TerminalSafe(entry);
    std::string_view nearest;
    std::size_t best = 0;
    for (const std::string_view known : kProfileEntries) {
      const std::size_t distance = EditDistance(entry, known);
      // The first known entry is taken whatever its distance; after that only a smaller one
      // replaces it, so a tie keeps the earlier. "gatway" is one edit from "gateway", which is
      // therefore named.
      if (nearest.empty() || distance < best) {
        nearest = known;
        best = distance;
      }
    }
    // Beyond two edits the nearest entry is more likely a guess than what was meant.
    if (best <= 2) message.append("; the nearest is ").append(nearest);
    message += " (known keys:";
    for (const std::string_view known : kProfileEntries) message.append(" ").append(known);
    throw UsageError(message + ")");
  }
}

toml::table ParseProfiles(const std::string& text, const std::filesystem::path& file) {
  try {
    return toml::parse(text, file.string());
  } catch (const toml::parse_error& parseError) {
    // Gives the position as file:line:column, counted as the parser counts it.
    const auto& begin = parseError.source().begin;
    throw UsageError(file.string() + ":" + std::to_string(begin.line) + ":" +
                     std::to_string(begin.column) + ": " + std::string(parseError.description()));
  }
}

std::string KeySourceOf(const toml::table& section, const std::string& where) {
  const std::string source = TextEntry(section, "key_source", where);
  // A profile without key_source takes its key from a file.
  if (source.empty() || source == "file") return "file";
  if (source != "keyring") {
    throw UsageError(where + ": key_source takes \"keyring\" or \"file\", not " +
                     TerminalSafe(source));
  }
  // The two would name two keys for one profile, so neither is preferred. An empty key_file counts
  // as set too.
  if (section.contains("key_file")) {
    throw UsageError(where + ": key_source = \"keyring\" and key_file are both set: keep one");
  }
  return source;
}

// A profile name is a bare TOML key, so that its section header needs no quoting.
void RequireProfileName(const std::string& name) {
  // The name also becomes part of a file name in SaveProfile, so a slash must not get in, and a
  // dot would make the header [a.b] a table b within a. The ranges are plain ASCII, whatever the
  // locale.
  const bool good =
      !name.empty() && name.size() <= 64 && std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '-' || c == '_';
      });
  if (!good) {
    throw UsageError("profile name " + TerminalSafe(name) +
                     " is not usable: take 1 to 64 letters, digits, '-' or '_'");
  }
}

// Replaces the file by `content` in one step (a file beside it, renamed over it), private from
// its first byte, so that a reader sees the old or the new file and never half of one.
void ReplacePrivateFile(const std::filesystem::path& file, const std::string& content) {
  const std::filesystem::path folder = file.parent_path();
  std::error_code error;
  if (!std::filesystem::exists(folder, error)) {
    // Only a folder made here is given mode 0700; the mode of one that exists is left alone.
    std::filesystem::create_directories(folder, error);
    if (error) {
      throw UsageError("cannot make the folder " + folder.string() + ": " + error.message());
    }
    ::chmod(folder.c_str(), 0700);
  }
  // For profiles.toml this is .profiles.toml.XXXXXX, whose X's mkostemp() fills in as it creates
  // the file with mode 0600. It has to lie in the same folder because rename() cannot cross file
  // systems.
  std::string pattern = (folder / ("." + file.filename().string() + ".XXXXXX")).string();
  FileDescriptor descriptor(::mkostemp(pattern.data(), O_CLOEXEC));
  if (descriptor.Get() < 0) {
    throw UsageError("cannot write beside " + file.string() + ": " + std::strerror(errno));
  }
  // Removes the half-made file and returns the error for the caller to throw. The reason is copied
  // first, since unlink() may change errno.
  const auto fail = [&](const std::string& what) {
    const std::string reason = std::strerror(errno);
    ::unlink(pattern.c_str());
    return UsageError("cannot " + what + " " + file.string() + ": " + reason);
  };
  std::size_t written = 0;
  while (written < content.size()) {
    const ssize_t count =
        ::write(descriptor.Get(), content.data() + written, content.size() - written);
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) throw fail("write");
    // write() may take only a part, so the next call goes on from where this one ended.
    written += static_cast<std::size_t>(count);
  }
  // The content must reach the disk before the rename; otherwise a crash could leave the final
  // name on a file that is still empty. Closing is checked too, because a write error may show
  // only then.
  if (::fsync(descriptor.Get()) != 0 || !descriptor.Close()) throw fail("write");
  if (::rename(pattern.c_str(), file.c_str()) != 0) throw fail("replace");
}

// The lines of the section [name] (its header up to the next header) taken out of `text`.
std::string WithoutSection(const std::string& text, const std::string& name) {
  std::istringstream lines(text);
  std::string result;
  std::string line;
  bool inside = false;
  while (std::getline(lines, line)) {
    std::string_view trimmed(line);
    while (!trimmed.empty() && (trimmed.front() == ' ' || trimmed.front() == '\t')) {
      trimmed.remove_prefix(1);
    }
    // A line within a longer value that begins with '[' is taken for a header as well; TextWithout
    // notices a wrong cut by parsing the result.
    if (trimmed.starts_with('[')) {
      std::string_view header = trimmed.substr(1);
      header = header.substr(0, header.find(']'));
      while (!header.empty() && header.back() == ' ') header.remove_suffix(1);
      while (!header.empty() && header.front() == ' ') header.remove_prefix(1);
      // The bare and both quoted spellings match, so [ "shop" ] is found for shop. [shop.x] is
      // not: it stays in the text, and TextWithout then refuses the edit.
      inside = header == name || header == "\"" + name + "\"" || header == "'" + name + "'";
    }
    // getline() drops the line break, so each kept line gets one back, and a last line without one
    // gains it.
    if (!inside) result.append(line).append("\n");
  }
  return result;
}

// The file's text without the section, checked: every other section reads as before.
std::string TextWithout(const std::string& text, const toml::table& document,
                        const std::string& name, const std::filesystem::path& file) {
  std::string rest = WithoutSection(text, name);
  toml::table expected = document;
  expected.erase(name);
  // Compares parsed tables, not text. A subsection left behind or a neighbour's line lost makes
  // them differ, and both callers come here before they change the file or the keyring.
  if (ParseProfiles(rest, file) != expected) {
    throw UsageError(file.string() + " [" + name +
                     "] is written in a form this program does not edit: change it by hand");
  }
  return rest;
}

// TOML's basic string: the settings are paths and addresses, so quotes and backslashes are
// escaped and control characters refused.
std::string Quoted(const std::string& text, std::string_view entry) {
  std::string quoted = "\"";
  for (const char c : text) {
    // The cast matters: where char is signed, the bytes of a UTF-8 letter are negative and would
    // be refused as control characters.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
      throw UsageError(std::string(entry) + " holds a control character");
    }
    // The backslash goes in front of the character itself: a"b is written as "a\"b".
    if (c == '"' || c == '\\') quoted += '\\';
    quoted += c;
  }
  return quoted + "\"";
}

}  // namespace

std::optional<std::string> ReadProfileFile(const std::filesystem::path& file) {
  // A missing file is no error here, since a user may have no profiles yet; each caller decides
  // what that means.
  return ReadPrivateFile(file, "profile file", kProfileFileLimit, true);
}

std::filesystem::path ProfilesPath() {
  const char* config = std::getenv("XDG_CONFIG_HOME");
  // An empty or relative XDG_CONFIG_HOME is passed over. With an absolute one HOME is not asked
  // for, so it may then be unset.
  const std::filesystem::path base = (config != nullptr && *config == '/')
                                         ? std::filesystem::path(config)
                                         : HomeDirectory() / ".config";
  return base / "paydesk" / "profiles.toml";
}

void RequirePrivateFile(const std::filesystem::path& file, const std::string& what,
                        const std::string& secret) {
  struct stat status {};
  // The file is opened for its checks alone, and the descriptor is given up at the end of the
  // statement.
  static_cast<void>(OpenRegular(file, what, status, false));
  RequirePrivateMode(status, file, what, secret);
}

void RequireRegularFile(const std::filesystem::path& file, const std::string& what) {
  struct stat status {};
  static_cast<void>(OpenRegular(file, what, status, false));
}

std::string CheckedKey(std::string_view text, const std::string& where) {
  // One line break at the end is what an editor or "echo" leaves; nothing else is trimmed.
  std::string_view key = text;
  // In this order both "\n" and "\r\n" go. A second line break stays and is refused below as a
  // byte that is not printable.
  if (key.ends_with('\n')) key.remove_suffix(1);
  if (key.ends_with('\r')) key.remove_suffix(1);
  if (key.empty()) throw UsageError(where + " is empty");
  // Looked for before the single bytes, since "byte 1 is not printable" would puzzle someone whose
  // editor does not show the mark.
  if (key.starts_with("\xEF\xBB\xBF")) {
    throw UsageError(where +
                     " begins with a UTF-8 byte order mark: save the key as plain ASCII text");
  }
  for (std::size_t i = 0; i < key.size(); ++i) {
    const auto byte = static_cast<unsigned char>(key[i]);
    // Space (0x20) to '~' (0x7E) pass; tabs and letters beyond ASCII do not. The message counts
    // from 1 and gives the place, never the byte itself.
    if (byte < 0x20 || byte > 0x7E) {
      throw UsageError(where + ": byte " + std::to_string(i + 1) +
                       " of the key is not printable ASCII (an API key is letters and digits; "
                       "the key is not shown)");
    }
  }
  // Comes last, so that a stray byte is reported by its place and not as a wrong length.
  if (key.size() != kApiKeyLength) {
    throw UsageError(where + " holds " + std::to_string(key.size()) +
                     " characters, not an API key: the key is " + std::to_string(kApiKeyLength) +
                     " printable ASCII characters on one line (the content is not shown)");
  }
  return std::string(key);
}

std::string ReadKeyFile(const std::filesystem::path& file) {
  // With `mayBeMissing` false a missing file throws, so there is always a value to dereference.
  return CheckedKey(*ReadPrivateFile(file, "key file", kKeyFileLimit, false),
                    "key file " + file.string());
}

// Gives nullopt only for a missing file or section, and only when `mustExist` is false; a section
// that is there but wrong throws either way.
std::optional<Merchant> LoadProfile(const std::filesystem::path& file, const std::string& name,
                                    bool mustExist) {
  const std::optional<std::string> text = ReadProfileFile(file);
  if (!text) {
    if (!mustExist) return std::nullopt;
    throw UsageError("no profile file " + file.string() +
                     " (see paydesk-cli --help, section Credentials)");
  }

  const toml::table document = ParseProfiles(*text, file);
  // Null both when the name is missing and when it stands for something other than a section.
  const toml::table* section = document[name].as_table();
  if (section == nullptr) {
    if (!mustExist) return std::nullopt;
    throw UsageError("no section [" + name + "] in " + file.string());
  }

  const std::string where = file.string() + " [" + name + "]";
  // Asked before RefuseUnknownEntries, which would refuse "key" as well but without saying where
  // the key belongs.
  if (section->contains("key")) {
    throw UsageError(where +
                     ": write the API key into a file of its own (chmod 600) and name it "
                     "with key_file, not key");
  }
  RefuseUnknownEntries(*section, where);
  const std::filesystem::path base = file.parent_path();
  Merchant merchant;
  merchant.appid = TextEntry(*section, "appid", where);
  merchant.mch_id = TextEntry(*section, "mch_id", where);
  if (KeySourceOf(*section, where) == "keyring") {
    // mch_id has to be read by now, because the keyring finds the key under profile name and
    // mch_id together.
    merchant.key = KeyFromKeyring(name, merchant.mch_id, where);
    merchant.source = "profile [" + name + "] in " + file.string() + ", key from the keyring";
  } else {
    const std::string keyFile = TextEntry(*section, "key_file", where);
    if (keyFile.empty()) throw UsageError(where + ": key_file is missing");
    merchant.key = ReadKeyFile(ResolvePath(keyFile, base));
    merchant.source = "profile [" + name + "] in " + file.string();
  }
  // The three entries differ only in name and target; one that is missing or empty leaves its
  // member as it was.
  for (auto [entry, target] : {std::pair{"apiclient_cert", &merchant.apiclient_cert},
                               std::pair{"apiclient_key", &merchant.apiclient_key},
                               std::pair{"ca_file", &merchant.ca_file}}) {
    const std::string path = TextEntry(*section, entry, where);
    if (!path.empty()) *target = ResolvePath(path, base).string();
  }
  merchant.gateway = TextEntry(*section, "gateway", where);
  merchant.notify_url = TextEntry(*section, "notify_url", where);
  merchant.backup_gateway = TextEntry(*section, "backup_gateway", where);
  merchant.merchant_name = TextEntry(*section, "merchant_name", where);
  if (const toml::node* journal = section->get("journal")) {
    // true or false, or where the journal is: a file or a PostgreSQL address.
    if (journal->is_string()) {
      // A text sets the place and leaves `journal` at its default. The kind has been tested, so
      // the fallback is not reached, here or in the branch below.
      merchant.journal_place = journal->value_or(std::string());
    } else if (journal->is_boolean()) {
      merchant.journal = journal->value_or(true);
    } else {
      throw UsageError(where + ": journal takes true, false, a file or a postgresql:// address");
    }
  }
  // Assigned only when the entry is there; otherwise the member keeps its default.
  if (section->get("counter") != nullptr) {
    merchant.counter = TextEntry(*section, "counter", where);
  }
  if (const toml::node* sandbox = section->get("sandbox")) {
    // Without this test the quoted text "true" would quietly become false through value_or(false).
    if (!sandbox->is_boolean()) throw UsageError(where + ": sandbox takes true or false");
    merchant.sandbox = sandbox->value_or(false);
  }
  return merchant;
}

std::string KeyFromKeyring(const std::string& profile, const std::string& mchId,
                           const std::string& where) {
  if (mchId.empty()) {
    throw UsageError(where + ": mch_id is missing: the keyring keeps the key under it");
  }
  std::optional<std::string> key;
  try {
    key = keyring::LookupKey({profile, mchId});
  } catch (const keyring::Unavailable& unavailable) {
    throw UsageError(where +
                     ": the API key is kept in the keyring (key_source = \"keyring\"), "
                     "but " +
                     unavailable.what());
  }
  // The keyring answered but has no such item, which storing the key again cures; a keyring that
  // does not answer is reported above.
  if (!key) {
    throw UsageError(where + ": the keyring holds no API key for this profile and mch_id " + mchId +
                     ": store it again with: paydesk-cli profile add " + profile);
  }
  // A key from the keyring passes the same checks as one from a file, so the rest of the program
  // sees one form.
  return CheckedKey(*key, "the keyring's key of profile [" + profile + "]");
}

std::filesystem::path ResolveProfilePath(const std::string& text,
                                         const std::filesystem::path& file) {
  return ResolvePath(text, file.parent_path());
}

// Neither fetches a key nor opens a key file, so profiles can still be listed when their keys are
// out of reach.
std::vector<ProfileSummary> ListProfiles(const std::filesystem::path& file) {
  const std::optional<std::string> text = ReadProfileFile(file);
  if (!text) return {};
  const toml::table document = ParseProfiles(*text, file);
  std::vector<ProfileSummary> profiles;
  for (const auto& [key, node] : document) {
    const toml::table* section = node.as_table();
    // Entries outside any section are no profiles and are passed over.
    if (section == nullptr) continue;
    ProfileSummary profile;
    profile.name = std::string(key.str());
    const std::string where = file.string() + " [" + profile.name + "]";
    profile.appid = TextEntry(*section, "appid", where);
    profile.mch_id = TextEntry(*section, "mch_id", where);
    profile.gateway = TextEntry(*section, "gateway", where);
    profile.sandbox =
        section->get("sandbox") != nullptr && section->get("sandbox")->value_or(false);
    if (KeySourceOf(*section, where) == "keyring") {
      profile.keySource = "keyring";
    } else {
      const std::string keyFile = TextEntry(*section, "key_file", where);
      // Only names the place of the key; whether the file exists is not looked at.
      profile.keySource =
          keyFile.empty() ? "none" : "file " + ResolvePath(keyFile, file.parent_path()).string();
    }
    profiles.push_back(std::move(profile));
  }
  // toml++ keeps its tables sorted; the file's order is where each section begins.
  std::sort(profiles.begin(), profiles.end(),
            [&](const ProfileSummary& a, const ProfileSummary& b) {
              // The names were taken from this same document, so the lookup finds a node for each.
              const auto line = [&](const std::string& name) {
                return document[name].node()->source().begin.line;
              };
              return line(a.name) < line(b.name);
            });
  return profiles;
}

// The order of steps matters. Input and any existing section are checked before something is
// stored, the key is stored before the profile that refers to it, and a replaced profile's old
// item is deleted last.
SavedKey SaveProfile(const std::filesystem::path& file, const std::string& name,
                     const ProfileSettings& settings, const std::string& key, bool replace) {
  RequireProfileName(name);
  const std::string checkedKey = CheckedKey(key, "the API key");
  if (settings.appid.empty() || settings.mch_id.empty()) {
    throw UsageError("a profile needs appid and mch_id");
  }
  std::string text = ReadProfileFile(file).value_or("");
  // A file that does not parse is refused here, before the keyring or the disk is changed.
  const toml::table document = ParseProfiles(text, file);
  // The key stored for the section replaced, deleted once the new one is saved.
  std::optional<keyring::KeyName> replacedKey;
  if (const toml::table* existing = document[name].as_table()) {
    if (!replace) {
      throw UsageError("profile [" + name + "] exists in " + file.string() +
                       ": remove it first (paydesk-cli profile remove " + name + ")");
    }
    const std::string where = file.string() + " [" + name + "]";
    if (KeySourceOf(*existing, where) == "keyring") {
      replacedKey = keyring::KeyName{name, TextEntry(*existing, "mch_id", where)};
    }
    // The new section is added at the end of what remains, so a replaced profile moves to the end
    // of the file.
    text = TextWithout(text, document, name, file);
  }

  std::string section = "[" + name + "]\n";
  // An empty setting writes no line, which loses nothing: TextEntry reads a missing entry as an
  // empty text.
  const auto entry = [&](std::string_view entryName, const std::string& value) {
    if (!value.empty()) {
      section.append(entryName).append(" = ").append(Quoted(value, entryName)).append("\n");
    }
  };
  entry("appid", settings.appid);
  entry("mch_id", settings.mch_id);

  SavedKey saved;
  try {
    // The keyring is the first choice; only when it is unavailable does the key go into <name>.key
    // beside the profile file.
    keyring::StoreKey({name, settings.mch_id}, checkedKey);
    saved.inKeyring = true;
    section += "key_source = \"keyring\"\n";
  } catch (const keyring::Unavailable& unavailable) {
    saved.keyringReason = unavailable.what();
    saved.keyFile = file.parent_path() / (name + ".key");
    std::error_code ignored;
    // A file of that name may hold another key, so it is overwritten only when the caller asked to
    // replace the profile.
    if (!replace && std::filesystem::exists(saved.keyFile, ignored)) {
      throw UsageError("no keyring answered (" + saved.keyringReason + "), and " +
                       saved.keyFile.string() +
                       " exists already: move it away to keep the key there");
    }
    // The line break makes it an ordinary text file; CheckedKey takes it off again when the key is
    // read.
    ReplacePrivateFile(saved.keyFile, checkedKey + "\n");
    // Only the file's name is written. LoadProfile looks beside the profile file, so the two can
    // be moved together.
    entry("key_file", saved.keyFile.filename().string());
  }
  entry("apiclient_cert", settings.apiclient_cert);
  entry("apiclient_key", settings.apiclient_key);
  entry("ca_file", settings.ca_file);
  entry("gateway", settings.gateway);
  entry("backup_gateway", settings.backup_gateway);
  entry("notify_url", settings.notify_url);
  if (settings.sandbox) section += "sandbox = true\n";

  // Ends a last line that has no break, then puts one blank line before the new section; an empty
  // file begins with the section itself.
  if (!text.empty() && !text.ends_with('\n')) text += '\n';
  if (!text.empty()) text += '\n';
  text += section;
  try {
    ParseProfiles(text, file);  // what is written must read back
    ReplacePrivateFile(file, text);
  } catch (...) {
    // The item is the replaced profile's own when its name and mch_id are the same.
    const bool sameItem = replacedKey && replacedKey->mch_id == settings.mch_id;
    // Takes back the item just stored, since no saved profile refers to it. When it is the
    // replaced profile's own item it stays, because the old section is still in the file and needs
    // it.
    if (saved.inKeyring && !sameItem) {
      try {
        keyring::RemoveKey({name, settings.mch_id});
      } catch (const keyring::Unavailable&) {
        // The profile's failure is what the user needs to hear of.
      }
    }
    throw;
  }
  // The old item goes when the new key lies in a file or under another mch_id. With name and
  // mch_id unchanged, the new key was stored under that very item, and deleting it would lose the
  // key.
  if (replacedKey && (!saved.inKeyring || replacedKey->mch_id != settings.mch_id)) {
    try {
      keyring::RemoveKey(*replacedKey);
    } catch (const keyring::Unavailable&) {
      // The new profile is saved; an old item left in a keyring that went away does no harm.
    }
  }
  return saved;
}

std::string RemoveProfile(const std::filesystem::path& file, const std::string& name) {
  const std::optional<std::string> text = ReadProfileFile(file);
  if (!text) throw UsageError("no profile file " + file.string());
  const toml::table document = ParseProfiles(*text, file);
  const toml::table* section = document[name].as_table();
  if (section == nullptr) throw UsageError("no section [" + name + "] in " + file.string());
  const std::string where = file.string() + " [" + name + "]";

  // Worked out before the key is touched: a section that cannot be edited throws here, with file
  // and key both unchanged.
  const std::string rest = TextWithout(*text, document, name, file);

  std::string keyFate;
  if (KeySourceOf(*section, where) == "keyring") {
    const std::string mchId = TextEntry(*section, "mch_id", where);
    try {
      // The key goes before the section. If the keyring does not answer, the profile stays and
      // still tells which item is to be deleted; the other way round, a key could be left with no
      // profile to lead to it.
      keyFate = keyring::RemoveKey({name, mchId}) ? "its key is deleted from the keyring"
                                                  : "the keyring held no key for it";
    } catch (const keyring::Unavailable& unavailable) {
      throw UsageError(where + ": the profile is kept, since its key could not be deleted: " +
                       unavailable.what());
    }
  } else {
    const std::string keyFile = TextEntry(*section, "key_file", where);
    // A key file is not deleted; the text returned says where it lies, so that the user can
    // decide.
    keyFate = keyFile.empty()
                  ? "it named no key"
                  : "its key file " + ResolvePath(keyFile, file.parent_path()).string() +
                        " is left in place";
  }
  ReplacePrivateFile(file, rest);
  return keyFate;
}

}  // namespace paydesk::cli
