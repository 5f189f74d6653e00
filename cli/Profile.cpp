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
#include <utility>

#include "cli/CommandLookup.h"
#include "cli/SafeText.h"
#include "cli/UsageError.h"
#include "posix/FileDescriptor.h"

namespace paydesk::cli {
namespace {

std::filesystem::path HomeDirectory() {
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') throw UsageError("HOME is not set");
  return home;
}

// "~/x" is the home folder's x; a relative path is read beside the profile file.
std::filesystem::path ResolvePath(const std::string& text, const std::filesystem::path& base) {
  if (text.starts_with("~/")) return HomeDirectory() / text.substr(2);
  const std::filesystem::path path(text);
  return path.is_relative() ? base / path : path;
}

std::string ModeText(mode_t mode) {
  char text[8];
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
    const int error = errno;
    if (error == ENOENT && mayBeMissing) return descriptor;
    // A socket cannot be opened at all: name its kind as for the others.
    struct stat named {};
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
  if ((status.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
    throw UsageError("permissions " + ModeText(status.st_mode) + " for " + what + " " +
                     file.string() + " are too open: other users could read " + secret +
                     ". Run: chmod 600 " + file.string());
  }
}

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
  if (descriptor.Get() < 0) return std::nullopt;
  RequirePrivateMode(status, file, what, "the API key");
  const auto tooLarge = [&] {
    return UsageError(what + " " + file.string() + " is larger than " + LimitText(limit) +
                      ": not a " + what);
  };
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
  if (node == nullptr) return {};
  if (const auto text = node->value<std::string>(); text && node->is_string()) return *text;
  if (node->is_integer()) return std::to_string(*node->value<std::int64_t>());
  throw UsageError(where + ": " + std::string(name) + " must be a text");
}

// Every entry a profile section may hold.
constexpr std::array<std::string_view, 12> kProfileEntries{
    "appid",   "mch_id",     "key_file", "apiclient_cert", "apiclient_key",  "ca_file",
    "gateway", "notify_url", "journal",  "sandbox",        "backup_gateway", "counter"};

// A mistyped entry would otherwise be left out without a word (a "gatway" would send the calls
// to the simulator), so it is refused, with the entry it most likely meant.
void RefuseUnknownEntries(const toml::table& section, const std::string& where) {
  for (const auto& [entryKey, node] : section) {
    const std::string_view entry = entryKey.str();
    if (std::find(kProfileEntries.begin(), kProfileEntries.end(), entry) != kProfileEntries.end()) {
      continue;
    }
    std::string message = where + ": unknown key " + TerminalSafe(entry);
    std::string_view nearest;
    std::size_t best = 0;
    for (const std::string_view known : kProfileEntries) {
      const std::size_t distance = EditDistance(entry, known);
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

}  // namespace

std::filesystem::path ProfilesPath() {
  const char* config = std::getenv("XDG_CONFIG_HOME");
  const std::filesystem::path base = (config != nullptr && *config == '/')
                                         ? std::filesystem::path(config)
                                         : HomeDirectory() / ".config";
  return base / "paydesk" / "profiles.toml";
}

void RequirePrivateFile(const std::filesystem::path& file, const std::string& what,
                        const std::string& secret) {
  struct stat status {};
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
  if (key.ends_with('\n')) key.remove_suffix(1);
  if (key.ends_with('\r')) key.remove_suffix(1);
  if (key.empty()) throw UsageError(where + " is empty");
  if (key.starts_with("\xEF\xBB\xBF")) {
    throw UsageError(where +
                     " begins with a UTF-8 byte order mark: save the key as plain ASCII text");
  }
  for (std::size_t i = 0; i < key.size(); ++i) {
    const auto byte = static_cast<unsigned char>(key[i]);
    if (byte < 0x20 || byte > 0x7E) {
      throw UsageError(where + ": byte " + std::to_string(i + 1) +
                       " of the key is not printable ASCII (an API key is letters and digits; "
                       "the key is not shown)");
    }
  }
  if (key.size() != kApiKeyLength) {
    throw UsageError(where + " holds " + std::to_string(key.size()) +
                     " characters, not an API key: the key is " + std::to_string(kApiKeyLength) +
                     " printable ASCII characters on one line (the content is not shown)");
  }
  return std::string(key);
}

std::string ReadKeyFile(const std::filesystem::path& file) {
  return CheckedKey(*ReadPrivateFile(file, "key file", kKeyFileLimit, false),
                    "key file " + file.string());
}

std::optional<Merchant> LoadProfile(const std::filesystem::path& file, const std::string& name,
                                    bool mustExist) {
  const std::optional<std::string> text =
      ReadPrivateFile(file, "profile file", kProfileFileLimit, true);
  if (!text) {
    if (!mustExist) return std::nullopt;
    throw UsageError("no profile file " + file.string() +
                     " (see paydesk-cli --help, section Credentials)");
  }

  toml::table document;
  try {
    document = toml::parse(*text, file.string());
  } catch (const toml::parse_error& parseError) {
    const auto& begin = parseError.source().begin;
    throw UsageError(file.string() + ":" + std::to_string(begin.line) + ":" +
                     std::to_string(begin.column) + ": " + std::string(parseError.description()));
  }
  const toml::table* section = document[name].as_table();
  if (section == nullptr) {
    if (!mustExist) return std::nullopt;
    throw UsageError("no section [" + name + "] in " + file.string());
  }

  const std::string where = file.string() + " [" + name + "]";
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
  const std::string keyFile = TextEntry(*section, "key_file", where);
  if (keyFile.empty()) throw UsageError(where + ": key_file is missing");
  merchant.key = ReadKeyFile(ResolvePath(keyFile, base));
  for (auto [entry, target] : {std::pair{"apiclient_cert", &merchant.apiclient_cert},
                               std::pair{"apiclient_key", &merchant.apiclient_key},
                               std::pair{"ca_file", &merchant.ca_file}}) {
    const std::string path = TextEntry(*section, entry, where);
    if (!path.empty()) *target = ResolvePath(path, base).string();
  }
  merchant.gateway = TextEntry(*section, "gateway", where);
  merchant.notify_url = TextEntry(*section, "notify_url", where);
  merchant.backup_gateway = TextEntry(*section, "backup_gateway", where);
  if (const toml::node* journal = section->get("journal")) {
    // true or false, or where the journal is: a file or a PostgreSQL address.
    if (journal->is_string()) {
      merchant.journal_place = journal->value_or(std::string());
    } else if (journal->is_boolean()) {
      merchant.journal = journal->value_or(true);
    } else {
      throw UsageError(where + ": journal takes true, false, a file or a postgresql:// address");
    }
  }
  if (section->get("counter") != nullptr) {
    merchant.counter = TextEntry(*section, "counter", where);
  }
  if (const toml::node* sandbox = section->get("sandbox")) {
    if (!sandbox->is_boolean()) throw UsageError(where + ": sandbox takes true or false");
    merchant.sandbox = sandbox->value_or(false);
  }
  merchant.source = "profile [" + name + "] in " + file.string();
  return merchant;
}

}  // namespace paydesk::cli
