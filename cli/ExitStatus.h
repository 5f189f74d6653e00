#pragma once

namespace paydesk::cli {

// What a script reads from the exit status; the same table stands in --help and the README.
enum class ExitStatus : int {
  Accepted = 0,      // the gateway accepted the call (or the offline command succeeded)
  Refused = 1,       // the gateway or the library refused; its message is on standard error
  Usage = 2,         // the command line, a profile or a file given was wrong
  NoAnswer = 3,      // nothing usable came back; the transport's reason is on standard error
  BadSignature = 4,  // verify: the signature does not match; notify decrypt: req_info damaged
};

constexpr int ToInt(ExitStatus status) { return static_cast<int>(status); }

inline constexpr const char* kExitStatusHelp =
    "Exit status:\n"
    "  0  accepted (the gateway accepted the call; offline commands: done)\n"
    "  1  refused by the gateway or the library (its message on standard error)\n"
    "  2  usage error (options, amounts, unknown command, profile, files)\n"
    "  3  no answer from the gateway, or its TLS certificate refused (the transport's reason\n"
    "     on standard error)\n"
    "  4  signature invalid (verify); req_info that does not decrypt (notify decrypt)\n";

}  // namespace paydesk::cli
