/*
 * Prints a completion script for the chosen shell, built from the parent of this command's own
 * CLI::App.
 */
#include <CLI/CLI.hpp>
#include <iostream>

#include "cli/Completion.h"
#include "cli/commands/Commands.h"

namespace paydesk::cli {
namespace {

class CompletionCommand : public Command {
 public:
  void Define(CLI::App& command) override {
    // Run dereferences this pointer, so Define must have been called first on a subcommand, and
    // the parent must outlive this object.
    root_ = command.get_parent();
    command
        .add_option("shell", shell_,
                    "bash, zsh or fish; for example: source <(paydesk-cli completion bash)")
        ->required()
        ->check(CLI::IsMember({"bash", "zsh", "fish"}));
  }

  int Run(Session&) override {
    std::cout << CompletionScript(*root_, shell_);
    return 0;
  }

 private:
  const CLI::App* root_ = nullptr;
  std::string shell_;
};

}  // namespace

std::unique_ptr<Command> MakeCompletionCommand() { return std::make_unique<CompletionCommand>(); }

}  // namespace paydesk::cli
