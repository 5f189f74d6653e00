#pragma once

#include <string>

namespace paydesk::cli {

// One merchant's credentials and settings, from whichever source the command line chose.
struct Merchant {
  std::string appid;
  std::string mch_id;
  std::string key;  // API key: never printed, never logged
  std::string apiclient_cert;
  std::string apiclient_key;
  std::string gateway;         // "simulator", "production" or an address; empty: not set
  std::string notify_url;      // empty: not set
  std::string backup_gateway;  // the backup domain's address or "none"; empty: not set
  std::string ca_file;         // trusted roots for a real gateway; empty: the system's
  std::string merchant_name;   // the shop's name on receipts; empty: not set
  std::string source;          // where these came from, for messages ("profile shop in FILE")
  bool demo = false;           // the simulator's demo merchant
  bool environment = false;    // from the PAYDESK_* variables
  bool journal = true;         // record calls in the journal ("journal = false" in a profile)
  bool sandbox = false;        // the gateway's sandbox paths ("sandbox = true" in a profile)
  std::string journal_place;   // journal = "PATH" or "postgresql://..."; empty: not set
  std::string counter;         // counter = "3号收银台": this computer's name in the journal
};

}  // namespace paydesk::cli
