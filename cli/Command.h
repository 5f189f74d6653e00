#pragma once

#include <memory>
#include <span>
#include <string_view>

namespace CLI {
class App;
}

namespace paydesk::cli {

class Session;

// One subcommand: it declares its options on its own part of the command line and runs once
// they are parsed, returning the exit status.
class Command {
 public:
  virtual ~Command() = default;
  virtual void Define(CLI::App& command) = 0;
  virtual int Run(Session& session) = 0;
};

struct CommandEntry {
  std::string_view name;
  std::string_view summary;
  std::unique_ptr<Command> (*make)();
  bool callsGateway = false;  // then what a call needs is made ready as the command starts
};

inline constexpr bool kCallsGateway = true;

// Every subcommand, in the order --help lists them.
std::span<const CommandEntry> CommandTable();

}  // namespace paydesk::cli
