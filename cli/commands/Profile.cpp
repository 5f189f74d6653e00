/*
 * Lists, saves and removes the merchant profiles kept in the profile file. Add joins its own
 * options with the global ones, makes the file paths absolute and reads the API key apart from the
 * command line, without echo when a person types it. SaveProfile then reports whether the key went
 * to the keyring or to a file, and the text printed follows that. List shows where a key is kept,
 * not the key.
 */
#include <termios.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <filesystem>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>

#include "cli/InputText.h"
#include "cli/Profile.h"
#include "cli/SafeText.h"
#include "cli/Session.h"
#include "cli/UsageError.h"
#include "cli/commands/Commands.h"

namespace paydesk::cli {
namespace {

// Turns the terminal's echo off while it lives, and back on however the reading ends.
class EchoOff {
 public:
  explicit EchoOff(int terminal) : terminal_(terminal) {
    // Without readable settings there is nothing to restore later, so active_ stays false and the
    // destructor leaves the terminal alone.
    if (::tcgetattr(terminal_, &saved_) != 0) return;
    termios quiet = saved_;
    // Only the ECHO bit is cleared. Line editing stays on, so the key still arrives as a whole
    // line and backspace works.
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    // TCSAFLUSH also discards input typed before the switch, so stray earlier keystrokes do not
    // become part of the key.
    active_ = ::tcsetattr(terminal_, TCSAFLUSH, &quiet) == 0;
  }
  ~EchoOff() {
    if (active_) ::tcsetattr(terminal_, TCSAFLUSH, &saved_);
  }
  // A copy would restore the terminal a second time, perhaps while another reading still needs the
  // echo off.
  EchoOff(const EchoOff&) = delete;
  EchoOff& operator=(const EchoOff&) = delete;

 private:
  int terminal_;
  termios saved_{};
  bool active_ = false;
};

// The API key: asked without echo on a terminal, else read from standard input.
std::string ReadKey(const std::string& name) {
  if (::isatty(STDIN_FILENO) != 0) {
    // The prompt goes to the error stream and so stays out of redirected standard output.
    std::cerr << "API key of profile " << name << " (not shown): " << std::flush;
    std::string line;
    {
      // The inner block ends the guard's life right after the line is read, so echo is back before
      // anything else is printed or CheckedKey can throw.
      const EchoOff quiet(STDIN_FILENO);
      std::getline(std::cin, line);
    }
    // The Enter that ended the key was not echoed, so the line break is written here.
    std::cerr << "\n";
    return CheckedKey(line, "the API key typed");
  }
  return CheckedKey(ReadInput("-", kKeyFileLimit), "the API key on standard input");
}

// A path given on the command line, made absolute: the profile is read from any folder.
std::string Absolute(const std::string& path) {
  // Empty means the option was not given and has to stay empty in the saved profile.
  if (path.empty()) return path;
  // Run in /home/shop/bin, "../keys/a.pem" becomes /home/shop/keys/a.pem. The dots are resolved in
  // the text alone, so symbolic links are not followed and the file need not exist.
  return std::filesystem::absolute(path).lexically_normal().string();
}

class ProfileCommand : public Command {
 public:
  void Define(CLI::App& command) override {
    // Exactly one subcommand has to be given; Run relies on this when it takes the remaining case
    // to be remove.
    command.require_subcommand(1);
    list_ = command.add_subcommand("list", "the profiles of the profile file (never their keys)");
    add_ = command.add_subcommand(
        "add",
        "save a profile; its API key goes to the keyring (asked without echo, or read "
        "from standard input)");
    add_->add_option("name", name_, "the profile's name (letters, digits, - and _)")->required();
    add_->add_option("--appid", settings_.appid, "the merchant's appid")->required();
    add_->add_option("--mch-id", settings_.mch_id, "the merchant number")->required();
    remove_ = command.add_subcommand("remove", "delete a profile and its key in the keyring");
    remove_->add_option("name", name_, "the profile's name")->required();
  }

  int Run(Session& session) override {
    const std::filesystem::path file = ProfilesPath();
    if (list_->parsed()) return List(session, file);
    if (add_->parsed()) return Add(session, file);
    // The deletion happens inside this statement, and what RemoveProfile returns ends the line.
    std::cout << "removed profile [" << name_ << "] from " << file.string() << ": "
              << RemoveProfile(file, name_) << "\n";
    return 0;
  }

 private:
  static int List(Session& session, const std::filesystem::path& file) {
    const std::vector<ProfileSummary> profiles = ListProfiles(file);
    if (session.Output() == OutputMode::Json) {
      nlohmann::json list = nlohmann::json::array();
      for (const ProfileSummary& profile : profiles) {
        // The "key" member holds the key's source, not the key itself.
        list.push_back({{"name", profile.name},
                        {"appid", profile.appid},
                        {"mch_id", profile.mch_id},
                        {"key", profile.keySource},
                        {"gateway", profile.gateway},
                        {"sandbox", profile.sandbox}});
      }
      std::cout << nlohmann::json{{"file", file.string()}, {"profiles", list}}.dump(
                       2, ' ', false, nlohmann::json::error_handler_t::replace)
                << std::endl;
      return 0;
    }
    // Only the text output treats an empty list as a case of its own; in JSON it is an empty
    // array.
    if (profiles.empty()) {
      std::cout << "no profiles in " << file.string() << " (add one: paydesk-cli profile add NAME "
                << "--appid APPID --mch-id MCH_ID)\n";
      return 0;
    }
    std::cout << "profiles in " << file.string() << ":\n";
    for (const ProfileSummary& profile : profiles) {
      // The values come from the profile file, so each passes through TerminalSafe before it is
      // shown.
      std::cout << "  " << TerminalSafe(profile.name) << "  appid " << TerminalSafe(profile.appid)
                << "  mch_id " << TerminalSafe(profile.mch_id)
                << "  key: " << TerminalSafe(profile.keySource);
      if (!profile.gateway.empty()) std::cout << "  gateway " << TerminalSafe(profile.gateway);
      if (profile.sandbox) std::cout << "  sandbox";
      std::cout << "\n";
    }
    return 0;
  }

  int Add(Session& session, const std::filesystem::path& file) {
    const GlobalOptions& options = session.Options();
    // Only the three file paths depend on the current folder and are made absolute; the addresses
    // are stored as given.
    settings_.apiclient_cert = Absolute(options.apiclientCert);
    settings_.apiclient_key = Absolute(options.apiclientKey);
    settings_.ca_file = Absolute(options.caFile);
    settings_.gateway = options.gateway;
    settings_.backup_gateway = options.backupGateway;
    settings_.notify_url = options.notifyUrl;
    settings_.sandbox = options.sandbox;
    // ReadKey runs before SaveProfile is entered, so a key that CheckedKey rejects by throwing
    // leaves the profile unsaved.
    const SavedKey saved = SaveProfile(file, name_, settings_, ReadKey(name_));
    std::cout << "saved profile [" << name_ << "] in " << file.string() << "\n";
    if (saved.inKeyring) {
      std::cout << "the API key is in the keyring (key_source = \"keyring\")\n";
    } else {
      std::cout << "no keyring answered (" << saved.keyringReason
                << "): the API key is in the file " << saved.keyFile.string()
                << ", readable by you alone (0600)\n";
    }
    return 0;
  }

  CLI::App* list_ = nullptr;
  CLI::App* add_ = nullptr;
  CLI::App* remove_ = nullptr;
  std::string name_;
  // The parser fills appid and mch_id; Add fills the rest from the global options.
  ProfileSettings settings_;
};

}  // namespace

std::unique_ptr<Command> MakeProfileCommand() { return std::make_unique<ProfileCommand>(); }

}  // namespace paydesk::cli
