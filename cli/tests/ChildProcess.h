#pragma once

// Runs a program as a child process with pipes on its standard streams, for tests that drive
// paydesk-cli and paydesk-simulator as a user's shell would. Every wait is bounded; a child
// still running when its object goes is killed and reaped.

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include <sys/types.h>

namespace paydesk::cli::testing {

struct ProcessResult {
  int exitStatus = -1;  // -1: killed or ended by a signal
  std::string out;
  std::string err;
};

class ChildProcess {
 public:
  // Starts `program` with `arguments` and exactly the variables of `environment`; `input` is
  // written to its standard input, which is then closed.
  ChildProcess(const std::string& program, const std::vector<std::string>& arguments,
               const std::map<std::string, std::string>& environment,
               const std::string& input = {});
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Reads until standard output holds `text` (true) or the child ends or the time is up (false).
  bool WaitForOutput(const std::string& text, std::chrono::milliseconds timeout);
  const std::string& OutSoFar() const { return out_; }
  // The same for standard error.
  bool WaitForError(const std::string& text, std::chrono::milliseconds timeout);
  const std::string& ErrSoFar() const { return err_; }

  // Sends a signal to the child.
  void Signal(int signal);

  // Reads to the end and reaps the child; kills it when it runs longer than the timeout.
  ProcessResult Finish(std::chrono::milliseconds timeout = std::chrono::seconds(60));

 private:
  // Moves what the pipes hold into out_ and err_, waiting at most `wait`; false once both closed.
  bool Pump(std::chrono::milliseconds wait);
  bool WaitFor(const std::string& stream, const std::string& text,
               std::chrono::milliseconds timeout);

  pid_t pid_ = -1;
  int outFd_ = -1;
  int errFd_ = -1;
  std::string out_;
  std::string err_;
  bool finished_ = false;
};

// Runs a program to its end.
ProcessResult RunProgram(const std::string& program, const std::vector<std::string>& arguments,
                         const std::map<std::string, std::string>& environment,
                         const std::string& input = {},
                         std::chrono::milliseconds timeout = std::chrono::seconds(60));

}  // namespace paydesk::cli::testing
