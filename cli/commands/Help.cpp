#include <CLI/CLI.hpp>
#include <iostream>
#include <span>

#include "cli/CommandLookup.h"
#include "cli/UsageError.h"
#include "cli/commands/Commands.h"

namespace paydesk::cli {
namespace {

// Adds, after a command's own options, the options of the commands above it that it accepts
// too (the program's global options), as gh lists them.
// Whether a command between `command` and `above` (itself included) has an option of the name.
bool Shadowed(const CLI::App& command, const CLI::App& above, const CLI::Option& option) {
  for (const CLI::App* level = &command; level != nullptr && level != &above;
       level = level->get_parent()) {
    for (const std::string& name : option.get_lnames()) {
      if (level->get_option_no_throw("--" + name) != nullptr) return true;
    }
  }
  return false;
}

class InheritedOptionsFormatter : public CLI::Formatter {
 public:
  std::string make_footer(const CLI::App* app) const override {
    std::vector<const CLI::Option*> inherited;
    for (const CLI::App* above = app->get_parent(); above != nullptr; above = above->get_parent()) {
      for (const CLI::Option* option : above->get_options()) {
        // Positionals, the hidden group and the program's own --help and --version stay out.
        if (!option->nonpositional() || option->get_group().empty()) continue;
        if (option == above->get_help_ptr() || option == above->get_version_ptr()) continue;
        // A command's own option of the same name (refund's --notify-url) hides the global one.
        if (Shadowed(*app, *above, *option)) continue;
        inherited.push_back(option);
      }
    }
    std::string text;
    if (!inherited.empty()) {
      text = make_group("Inherited options", false, inherited);
      text.erase(0, text.find_first_not_of('\n'));
      text += "\n";
    }
    return text + CLI::Formatter::make_footer(app);
  }
};

// "paydesk-cli help [COMMAND [SUBCOMMAND]]": the same text as --help, on standard output.
class HelpCommand : public Command {
 public:
  void Define(CLI::App& command) override {
    root_ = command.get_parent();
    command.add_option("command", words_, "the command (and subcommand) to describe");
  }

  int Run(Session&) override {
    const CLI::App* app = root_;
    std::string path = root_->get_name();
    for (std::size_t i = 0; i < words_.size(); ++i) {
      const CLI::App* sub = FindSubcommand(*app, words_[i]);
      if (sub == nullptr) {
        throw UsageError(UnknownCommandMessage(*app, std::span(words_).first(i + 1)));
      }
      path.append(" ").append(sub->get_name());
      app = sub;
    }
    // The formatter, not App::help, which would describe the command being run: help itself.
    std::cout << app->get_formatter()->make_help(app, path, CLI::AppFormatMode::Normal);
    return 0;
  }

 private:
  const CLI::App* root_ = nullptr;
  std::vector<std::string> words_;
};

}  // namespace

std::shared_ptr<CLI::Formatter> MakeHelpFormatter() {
  return std::make_shared<InheritedOptionsFormatter>();
}

std::unique_ptr<Command> MakeHelpCommand() { return std::make_unique<HelpCommand>(); }

}  // namespace paydesk::cli
