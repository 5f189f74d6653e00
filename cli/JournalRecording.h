#pragma once

#include <future>
#include <memory>
#include <optional>
#include <string>

#include "journal/Journal.h"
#include "payclient/WeChatPay.h"

namespace paydesk::cli {

// The user's journal of calls, opened on a thread of its own while the command makes ready its
// call (the built-in gateway's start, say): both wait on the disk and on the processor, and the
// machine has more than one core. Destroying it waits for the opening.
class OpeningJournal {
 public:
  OpeningJournal();
  ~OpeningJournal();
  OpeningJournal(const OpeningJournal&) = delete;
  OpeningJournal& operator=(const OpeningJournal&) = delete;

  // Records every exchange of the client in the journal. The opening goes on meanwhile: the
  // first call's record waits for it. A journal that cannot be opened or written is reported on
  // standard error, after the call ("not recorded: read-only" for a read-only one); the calls go
  // on without it. Once only.
  void RecordCallsOf(TWeChatPay& client);

  struct Opened {
    std::unique_ptr<journal::Journal> journal;  // null when it cannot be opened
    std::string problem;                        // the line to print when it is null
  };

 private:
  std::future<Opened> opened_;
};

// The newest refund application with this key that got no answer, as the user's journal has it
// (see journal::Journal::UnansweredRefund). A journal that cannot be read is reported on standard
// error and gives none.
std::optional<journal::Entry> UnansweredRefundInJournal(const journal::RefundKey& key);

}  // namespace paydesk::cli
