#pragma once

#include <string>

namespace paydesk::cli {

enum class OutputMode { Readable, Json, Xml };

// The options every command takes, before or after the command's name.
struct GlobalOptions {
  std::string profile;        // section of the profile file
  bool demo = false;          // the simulator's demo merchant
  std::string gateway;        // "simulator", "production", "sandbox" or an address
  std::string backupGateway;  // the backup domain's address, or "none"
  std::string caFile;         // trusted roots for the gateway
  std::string apiclientCert;
  std::string apiclientKey;
  std::string notifyUrl;      // order notification address of unified orders
  double timeoutSeconds = 0;  // limit of one call to the gateway; 0: the transport's own
  bool noJournal = false;     // record nothing in the journal of calls
  std::string journal;        // the journal's file or PostgreSQL address; empty: the default
  bool sandbox = false;       // the sandbox paths (/sandboxnew/...) of whichever gateway
  bool json = false;
  bool xml = false;
  std::string refusedKey;  // a --key given anyway, only to refuse it

  OutputMode Output() const {
    return json ? OutputMode::Json : xml ? OutputMode::Xml : OutputMode::Readable;
  }
};

}  // namespace paydesk::cli
