/*
 * Starts a program with pipes on its three standard streams and collects what it writes. The
 * constructor forks, executes and feeds the input; after that Pump is the one place that reads,
 * and WaitFor and Finish call it in a loop against their own deadlines. Pump serves both output
 * pipes whichever one is awaited, so a child cannot hang on a full pipe nobody reads. finished_
 * marks the child as reaped, after which its pid is no longer used.
 */
#include "cli/tests/ChildProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <stdexcept>
#include <thread>

namespace paydesk::cli::testing {
namespace {

void CloseIfOpen(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

ChildProcess::ChildProcess(const std::string& program, const std::vector<std::string>& arguments,
                           const std::map<std::string, std::string>& environment,
                           const std::string& input) {
  int inPipe[2], outPipe[2], errPipe[2];
  // Close-on-exec keeps the spare pipe ends out of the new program. Were the child to inherit the
  // write end of its own input, it would never see end of file there.
  if (::pipe2(inPipe, O_CLOEXEC) != 0 || ::pipe2(outPipe, O_CLOEXEC) != 0 ||
      ::pipe2(errPipe, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  std::vector<std::string> argvText{program};
  argvText.insert(argvText.end(), arguments.begin(), arguments.end());
  std::vector<std::string> envText;
  for (const auto& [name, value] : environment) envText.push_back(name + "=" + value);
  // The pointers refer into argvText and envText, which must not change from here on. All of it is
  // built before the fork, so the child need not allocate memory between fork and execve.
  std::vector<char*> argv, envp;
  for (std::string& text : argvText) argv.push_back(text.data());
  for (std::string& text : envText) envp.push_back(text.data());
  argv.push_back(nullptr);
  envp.push_back(nullptr);

  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  // dup2 clears close-on-exec on the copies, so the standard streams survive execve. A program
  // that cannot be executed shows as exit status 127.
  if (pid_ == 0) {
    ::dup2(inPipe[0], STDIN_FILENO);
    ::dup2(outPipe[1], STDOUT_FILENO);
    ::dup2(errPipe[1], STDERR_FILENO);
    ::execve(program.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(inPipe[0]);
  ::close(outPipe[1]);
  ::close(errPipe[1]);
  outFd_ = outPipe[0];
  errFd_ = errPipe[0];
  // Small inputs only: they fit in the pipe, so writing cannot block on a child that is busy.
  std::size_t written = 0;
  while (written < input.size()) {
    const ssize_t n = ::write(inPipe[1], input.data() + written, input.size() - written);
    if (n <= 0) break;
    written += static_cast<std::size_t>(n);
  }
  ::close(inPipe[1]);
}

ChildProcess::~ChildProcess() {
  // An unfinished child is killed before waitpid, which would otherwise block until it ended by
  // itself.
  if (!finished_ && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  CloseIfOpen(outFd_);
  CloseIfOpen(errFd_);
}

bool ChildProcess::Pump(std::chrono::milliseconds wait) {
  std::array<pollfd, 2> fds{pollfd{outFd_, POLLIN, 0}, pollfd{errFd_, POLLIN, 0}};
  if (outFd_ < 0 && errFd_ < 0) return false;
  const int ready = ::poll(fds.data(), fds.size(), static_cast<int>(wait.count()));
  // Time up or a signal: nothing was read, but the pipes are still open, so the caller may go on.
  if (ready <= 0) return true;
  std::array<char, 65536> buffer{};
  const auto drain = [&](pollfd& entry, int& fd, std::string& into) {
    // poll skips negative descriptors, so a closed stream stays in the array harmlessly. POLLHUP
    // can come without POLLIN; the read then returns 0 and closes our end.
    if (fd < 0 || (entry.revents & (POLLIN | POLLHUP | POLLERR)) == 0) return;
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n > 0) {
      into.append(buffer.data(), static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      CloseIfOpen(fd);
    }
  };
  drain(fds[0], outFd_, out_);
  drain(fds[1], errFd_, err_);
  return outFd_ >= 0 || errFd_ >= 0;
}

bool ChildProcess::WaitFor(const std::string& stream, const std::string& text,
                           std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // stream refers to out_ or err_, which Pump extends, so each round searches the new text too.
  // Text that has already arrived counts even with a timeout of zero.
  while (stream.find(text) == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    if (!Pump(std::min(left, std::chrono::milliseconds(100)))) {
      return stream.find(text) != std::string::npos;
    }
  }
  return true;
}

bool ChildProcess::WaitForOutput(const std::string& text, std::chrono::milliseconds timeout) {
  return WaitFor(out_, text, timeout);
}

bool ChildProcess::WaitForError(const std::string& text, std::chrono::milliseconds timeout) {
  return WaitFor(err_, text, timeout);
}

void ChildProcess::Signal(int signal) {
  if (!finished_ && pid_ > 0) ::kill(pid_, signal);
}

ProcessResult ChildProcess::Finish(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  bool killed = false;
  while (Pump(std::chrono::milliseconds(100))) {
    // After the kill the loop goes on until both pipes close, so output written before it is kept.
    if (!killed && std::chrono::steady_clock::now() > deadline) {
      ::kill(pid_, SIGKILL);
      killed = true;
    }
  }
  int status = 0;
  ::waitpid(pid_, &status, 0);
  finished_ = true;
  ProcessResult result;
  // An exit with 2 gives 2; an end by SIGTERM, or a kill at the deadline, gives -1.
  result.exitStatus = (!killed && WIFEXITED(status)) ? WEXITSTATUS(status) : -1;
  result.out = out_;
  result.err = err_;
  return result;
}

ProcessResult RunProgram(const std::string& program, const std::vector<std::string>& arguments,
                         const std::map<std::string, std::string>& environment,
                         const std::string& input, std::chrono::milliseconds timeout) {
  ChildProcess child(program, arguments, environment, input);
  return child.Finish(timeout);
}

}  // namespace paydesk::cli::testing
