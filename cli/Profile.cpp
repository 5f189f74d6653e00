#include "cli/Profile.h"

#include <sys/stat.h>

#include <toml++/toml.h>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include "cli/UsageError.h"
#include "payclient/Text.h"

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

// A text entry; an integer is taken as its decimal digits, since merchant numbers look like
// numbers and are easily written without quotes.
std::string TextEntry(const toml::table& section, std::string_view name, const std::string& where) {
  const toml::node* node = section.get(name);
  if (node == nullptr) return {};
  if (const auto text = node->value<std::string>(); text && node->is_string()) return *text;
  if (node->is_integer()) return std::to_string(*node->value<std::int64_t>());
  throw UsageError(where + ": " + std::string(name) + " must be a text");
}

}  // namespace

std::filesystem::path ProfilesPath() {
  const char* config = std::getenv("XDG_CONFIG_HOME");
  const std::filesystem::path base = (config != nullptr && *config == '/')
                                         ? std::filesystem::path(config)
                                         : HomeDirectory() / ".config";
  return base / "paydesk" / "profiles.toml";
}

void RequirePrivateFile(const std::filesystem::path& file, const std::string& what) {
  struct stat status {};
  if (::stat(file.c_str(), &status) != 0) {
    throw UsageError("cannot read " + what + " " + file.string());
  }
  if ((status.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
    throw UsageError(
        "permissions " + ModeText(status.st_mode) + " for " + what + " " + file.string() +
        " are too open: other users could read the API key. Run: chmod 600 " + file.string());
  }
}

std::string ReadKeyFile(const std::filesystem::path& file) {
  RequirePrivateFile(file, "key file");
  std::ifstream in(file, std::ios::binary);
  if (!in) throw UsageError("cannot read key file " + file.string());
  const std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::string key(TrimBlanks(content));
  if (key.empty()) throw UsageError("key file " + file.string() + " is empty");
  return key;
}

std::optional<Merchant> LoadProfile(const std::filesystem::path& file, const std::string& name,
                                    bool mustExist) {
  std::error_code error;
  if (!std::filesystem::exists(file, error)) {
    if (!mustExist) return std::nullopt;
    throw UsageError("no profile file " + file.string() +
                     " (see paydesk-cli --help, section Credentials)");
  }
  RequirePrivateFile(file, "profile file");

  toml::table document;
  try {
    document = toml::parse_file(file.string());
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
  if (const toml::node* journal = section->get("journal")) {
    if (!journal->is_boolean()) throw UsageError(where + ": journal takes true or false");
    merchant.journal = journal->value_or(true);
  }
  merchant.source = "profile [" + name + "] in " + file.string();
  return merchant;
}

}  // namespace paydesk::cli
