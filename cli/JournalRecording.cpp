#include "cli/JournalRecording.h"

#include <iostream>
#include <memory>

#include "journal/Journal.h"
#include "journal/Recorder.h"

namespace paydesk::cli {

OpeningJournal::OpeningJournal()
    : opened_(std::async(std::launch::async, [] {
        Opened opened;
        try {
          opened.journal = std::make_unique<journal::Journal>(journal::Journal::DefaultPath(),
                                                              journal::Journal::Closing::KeepLog);
        } catch (const journal::JournalError& error) {
          opened.problem = error.what();  // said by the command's thread, in its place
        }
        return opened;
      })) {}

OpeningJournal::~OpeningJournal() {
  if (opened_.valid()) opened_.wait();
}

void OpeningJournal::RecordCallsOf(TWeChatPay& client) {
  Opened opened = opened_.get();
  if (!opened.journal) {
    std::cerr << "journal: " << opened.problem << "; this call is not recorded\n";
    return;
  }
  // Written on a thread of its own, so that no call waits for the disk; the last call is
  // written when the client goes, before the command ends.
  auto recorder = std::make_shared<journal::Recorder>(
      std::move(opened.journal), [](const std::string& message) {
        std::cerr << "journal: " << message << "; this call is not recorded\n";
      });
  client.SetCallObserver([recorder](const CallEvent& event) { recorder->Add(event); });
}

std::optional<journal::Entry> UnansweredRefundInJournal(const journal::RefundKey& key) {
  try {
    return journal::Journal(journal::Journal::DefaultPath(), journal::Journal::Closing::KeepLog)
        .UnansweredRefund(key);
  } catch (const journal::JournalError& error) {
    std::cerr << "journal: " << error.what() << "; an unanswered refund is not looked for\n";
    return std::nullopt;
  }
}

}  // namespace paydesk::cli
