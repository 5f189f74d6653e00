#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "journal/Journal.h"

namespace paydesk::journal {

// A process of the user's that keeps one connection to a journal's server for the commands that
// record into it. A command lives for one call or two: a connection of its own would cost the
// server (a backend started, the password checked) many times what recording the call costs.
//
// The courier listens on a socket in the user's own folder ($XDG_RUNTIME_DIR/paydesk, else the
// local journal's folder; 0700 either way), named for the server's address and the settings
// that choose the server (libpq's variables, the local journal's place), and serves this user
// only. It writes each batch as the command would have (the spool first, then the batch, or
// into the spool when the server is away) and answers once the server holds it, with the lines
// the command is to say. It ends after a minute without work, or when its socket is taken away.

// The courier's socket and lock file for a server's address, or nullopt when this user has no
// private folder for them (the command then records on its own connection).
struct CourierPlace {
  std::filesystem::path socket;
  std::filesystem::path lock;
};
std::optional<CourierPlace> CourierPlaceFor(const std::string& uri);

// A command's side.
class CourierLine {
 public:
  // `program`: the courier's program, run as `program --journal-courier URI` when none runs.
  CourierLine(std::string uri, std::filesystem::path program);

  // Whether a courier seems to be there (its socket is), without asking it anything.
  bool Present() const;
  // Starts one in the background, in a session of its own, when none runs. Nothing is waited
  // for: a command that starts it records on its own connection; later ones use it.
  void Start() const;

  struct Answer {
    std::vector<std::string> notices;  // lines to say on standard error
    std::string error;                 // not recorded, and why; empty when recorded
  };
  // Hands the calls over and waits for the courier's answer; nullopt when no courier took them
  // (none there, or it went away or kept silent): the caller then records them itself, and a
  // batch the courier had stored after all is stored once, by its record ids.
  std::optional<Answer> Deliver(const std::vector<Entry>& entries) const;

 private:
  std::string uri_;
  std::filesystem::path program_;
  std::optional<CourierPlace> place_;
};

// The courier's own process: serves until idle or displaced; 0 also when another courier for
// this address runs already.
int RunCourier(const std::string& uri);

}  // namespace paydesk::journal
