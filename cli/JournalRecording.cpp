#include "cli/JournalRecording.h"

#include <iostream>
#include <memory>

#include "journal/Journal.h"
#include "journal/Recorder.h"

namespace paydesk::cli {
namespace {

std::string NotRecorded(const std::string& why) {
  return "journal: " + why + "; this call is not recorded";
}

// A journal the user made read-only, or one on a read-only disk, is read by history and
// reconcile; a call goes on without recording, and says so without calling it damaged.
std::string NotRecordedReadOnly(const std::string& where) {
  return "journal: not recorded: read-only (" + where + ")";
}

void TellNotRecorded(const std::string& why) { std::cerr << NotRecorded(why) << "\n"; }

}  // namespace

std::unique_ptr<journal::Journal> OpenJournalAt(const std::string& place,
                                                const std::string& counter,
                                                journal::Journal::Closing closing) {
  auto opened = std::make_unique<journal::Journal>(
      place.empty() ? journal::Journal::DefaultPath() : std::filesystem::path(place), closing);
  opened->SetCounter(counter);
  opened->SetNotice([](const std::string& line) { std::cerr << line << "\n"; });
  return opened;
}

std::unique_ptr<journal::Journal> OpenJournalToRead(const std::string& place,
                                                    const std::string& counter) {
  std::error_code absent;
  if (place.empty() && !std::filesystem::exists(journal::Journal::DefaultPath(), absent)) {
    return nullptr;
  }
  return OpenJournalAt(place, counter, journal::Journal::Closing::KeepLog);
}

OpeningJournal::OpeningJournal(const std::string& place, const std::string& counter)
    : opened_(std::async(std::launch::async, [place, counter] {
        // At normal priority the opening held a processor that the call's two sides, waking in
        // turn, then waited for: the call took 1.8 ms longer.
        journal::TakeOnlyIdleTime();
        Opened opened;
        try {
          std::unique_ptr<journal::Journal> journal =
              OpenJournalAt(place, counter, journal::Journal::Closing::KeepLog);
          if (journal->ReadOnly()) {
            opened.problem = NotRecordedReadOnly(journal->Path().string());
            return opened;
          }
          // The command records a call or two and ends: the user's courier keeps the server's
          // connection for every command.
          std::error_code unknown;
          const std::filesystem::path self =
              std::filesystem::read_symlink("/proc/self/exe", unknown);
          if (!unknown) journal->UseCourier(self);
          // A server's connection is made while the call runs, not after it. One that fails is
          // said by the record, which then goes to the spool at once.
          try {
            journal->Connect();
          } catch (const journal::JournalError&) {
          }
          // Written on a thread of its own, so that no call waits for the disk; the last call
          // is written when the client goes, before the command ends.
          opened.recorder =
              std::make_unique<journal::Recorder>(std::move(journal), &TellNotRecorded);
        } catch (const journal::ReadOnlyJournal& error) {
          opened.problem = NotRecordedReadOnly(error.what());
        } catch (const journal::JournalError& error) {
          opened.problem = NotRecorded(error.what());  // said by the command's thread, in its place
        }
        return opened;
      })) {}

OpeningJournal::~OpeningJournal() {
  if (opened_.valid()) opened_.wait();
}

namespace {

// The journal's side of a client: the journal is first wanted when a call is over, so that its
// opening goes on during the call.
class Recording {
 public:
  explicit Recording(std::future<OpeningJournal::Opened> opened) : opened_(std::move(opened)) {}

  void Add(const CallEvent& event) {
    if (opened_.valid()) {
      OpeningJournal::Opened opened = opened_.get();
      if (!opened.recorder) {
        std::cerr << opened.problem << "\n";
        return;
      }
      recorder_ = std::move(opened.recorder);
    }
    if (recorder_) recorder_->Add(event);
  }

 private:
  std::future<OpeningJournal::Opened> opened_;
  std::unique_ptr<journal::Recorder> recorder_;
};

}  // namespace

void OpeningJournal::RecordCallsOf(TWeChatPay& client) {
  auto recording = std::make_shared<Recording>(std::move(opened_));
  client.SetCallObserver([recording](const CallEvent& event) { recording->Add(event); });
}

std::optional<journal::Entry> UnansweredRefundInJournal(const std::string& place,
                                                        const journal::RefundKey& key) {
  try {
    return OpenJournalAt(place, {}, journal::Journal::Closing::KeepLog)->UnansweredRefund(key);
  } catch (const journal::JournalError& error) {
    std::cerr << "journal: " << error.what() << "; an unanswered refund is not looked for\n";
    return std::nullopt;
  }
}

}  // namespace paydesk::cli
