#pragma once

#include <memory>
#include <optional>
#include <string>

#include "cli/BuiltInGateway.h"
#include "cli/GlobalOptions.h"
#include "cli/KeptDomainHealth.h"
#include "cli/Merchant.h"
#include "journal/Journal.h"
#include "payclient/WeChatPay.h"

namespace paydesk::cli {

// Whether a command's calls may go to the gateway's /secapi/ paths (refund, reverse), the only
// ones that ask for the merchant's client certificate.
enum class ClientCertificate { Needed, NotNeeded };

// What one run of a command works with: the merchant chosen by the options, the environment or
// the profile file, and the gateway its calls go to. Both are found on first use, so offline
// commands never start a gateway.
class Session {
 public:
  explicit Session(GlobalOptions options);
  ~Session();

  const GlobalOptions& Options() const { return options_; }
  OutputMode Output() const { return options_.Output(); }

  // The merchant in use: --demo or --profile, else PAYDESK_PROFILE or the PAYDESK_* merchant
  // variables, else the profile [default], else the demo merchant when no credential at all is
  // set. Its key is always there; appid and mch_id may be empty when the environment gives the
  // key alone, which is all that the offline commands need. Says on standard error, the first
  // time, which merchant it is and where its key came from. Throws UsageError when the chosen
  // source is incomplete or refused, or when two sources at one level disagree.
  const Merchant& ChosenMerchant();

  // A client for the chosen merchant and gateway; UsageError when the merchant lacks what a call
  // needs (appid, mch_id, private certificate key). Says on standard error, in the readable
  // mode, which gateway it is. The demo merchant's client certificate for the built-in simulator
  // is issued only when the calls may need it.
  std::unique_ptr<TWeChatPay> MakeClient(ClientCertificate certificate);

  // Where the journal is: --journal, else PAYDESK_JOURNAL, else the profile's journal = "...";
  // empty for the user's SQLite file (journal::Journal::DefaultPath).
  std::string JournalPlace();
  // The journal at JournalPlace, its counter name (profile's counter) set, its notices said
  // on standard error. Throws journal::JournalError.
  std::unique_ptr<journal::Journal> OpenJournal(journal::Journal::Closing closing);

  // The built-in simulator, when it is the gateway in use (started by MakeClient).
  BuiltInGateway* BuiltIn() { return builtIn_.get(); }

 private:
  Merchant FindMerchant() const;
  ClientSettings GatewaySettings(std::string& description);

  GlobalOptions options_;
  std::optional<Merchant> merchant_;
  std::unique_ptr<BuiltInGateway> builtIn_;
  std::unique_ptr<KeptDomainHealth> keptHealth_;  // when a backup domain is in use
};

}  // namespace paydesk::cli
