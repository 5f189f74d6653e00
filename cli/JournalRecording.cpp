#include "cli/JournalRecording.h"

#include <iostream>
#include <memory>

#include "journal/Journal.h"

namespace paydesk::cli {

void RecordCallsInJournal(TWeChatPay& client) {
  std::shared_ptr<journal::Journal> journal;
  try {
    journal = std::make_shared<journal::Journal>(journal::Journal::DefaultPath());
  } catch (const journal::JournalError& error) {
    std::cerr << "journal: " << error.what() << "; this call is not recorded\n";
    return;
  }
  client.SetCallObserver([journal](const CallEvent& event) {
    try {
      journal->Record(journal::EntryOf(event));
    } catch (const journal::JournalError& error) {
      std::cerr << "journal: " << error.what() << "; this call is not recorded\n";
    }
  });
}

std::optional<journal::Entry> UnansweredRefundInJournal(const journal::RefundKey& key) {
  try {
    return journal::Journal(journal::Journal::DefaultPath()).UnansweredRefund(key);
  } catch (const journal::JournalError& error) {
    std::cerr << "journal: " << error.what() << "; an unanswered refund is not looked for\n";
    return std::nullopt;
  }
}

}  // namespace paydesk::cli
