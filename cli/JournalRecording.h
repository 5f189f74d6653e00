#pragma once

#include <future>
#include <memory>
#include <optional>
#include <string>

#include "journal/Journal.h"
#include "journal/Recorder.h"
#include "payclient/WeChatPay.h"

namespace paydesk::cli {

// The user's journal of calls, opened on a thread of its own while the command makes ready its
// call (the built-in gateway's start, say): both wait on the disk and on the processor, and the
// machine has more than one core. Destroying it waits for the opening.
class OpeningJournal {
 public:
  // `place`: a file or a PostgreSQL address, empty for the default file; `counter`: the name
  // of the calls' counter when their request gives none, empty for the host name.
  OpeningJournal(const std::string& place, const std::string& counter);
  ~OpeningJournal();
  OpeningJournal(const OpeningJournal&) = delete;
  OpeningJournal& operator=(const OpeningJournal&) = delete;

  // Records every exchange of the client in the journal. The opening goes on meanwhile: the
  // first call's record waits for it. A journal that cannot be opened or written is reported on
  // standard error, after the call ("not recorded: read-only" for a read-only one); the calls go
  // on without it. Once only.
  void RecordCallsOf(TWeChatPay& client);

  struct Opened {
    // Its writer's thread is started by the opening thread too, during the call rather than
    // after it. Null when the journal cannot be opened.
    std::unique_ptr<journal::Recorder> recorder;
    std::string problem;  // the line to print when it is null
  };

 private:
  std::future<Opened> opened_;
};

// The newest refund application with this key that got no answer, as the user's journal has it
// (see journal::Journal::UnansweredRefund). A journal that cannot be read is reported on standard
// error and gives none.
std::optional<journal::Entry> UnansweredRefundInJournal(const std::string& place,
                                                        const journal::RefundKey& key);

// The journal at `place` (empty: the default file), its counter set and its notices (calls that
// wait for the server, or were sent) said on standard error. Throws journal::JournalError.
std::unique_ptr<journal::Journal> OpenJournalAt(const std::string& place,
                                                const std::string& counter,
                                                journal::Journal::Closing closing);

// The journal at `place` to be read, or null when it is the default file and no call has made it
// yet (nothing to read). Throws journal::JournalError.
std::unique_ptr<journal::Journal> OpenJournalToRead(const std::string& place,
                                                    const std::string& counter);

}  // namespace paydesk::cli
