#include <CLI/CLI.hpp>
#include <iostream>
#include <span>

#include "cli/CommandLookup.h"
#include "cli/UsageError.h"
#include "cli/commands/Commands.h"

namespace paydesk::cli {
namespace {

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

std::unique_ptr<Command> MakeHelpCommand() { return std::make_unique<HelpCommand>(); }

}  // namespace paydesk::cli
