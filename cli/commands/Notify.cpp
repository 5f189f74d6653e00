/*
 * Decrypts a stored refund notification, or receives notifications on a local port and answers
 * them. In the receiver, each body goes through HandleNotification, and its outcome feeds the
 * journal entry, the printed event and the answer returned to the listener. The ledger and the
 * counter are shared by the notifications of one run. The stop signals have to be blocked before
 * the listener is made, and a journal that fails costs only the recording, not the answer.
 */
#include <pthread.h>
#include <signal.h>

#include <CLI/CLI.hpp>
#include <chrono>
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>

#include "cli/CallReport.h"
#include "cli/ExitStatus.h"
#include "cli/InputText.h"
#include "cli/Notification.h"
#include "cli/NotifyListener.h"
#include "cli/RefundInfo.h"
#include "cli/Session.h"
#include "cli/UsageError.h"
#include "cli/commands/Commands.h"
#include "journal/Journal.h"
#include "journal/Notifications.h"

namespace paydesk::cli {
namespace {

// The signals that end the receiver: blocked, and read by the listener as it waits.
sigset_t StopSignals() {
  sigset_t signals;
  // A sigset_t on the stack starts with undefined contents, so it has to be emptied before signals
  // are added.
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  return signals;
}

// The journal that notifications are recorded in; null (and said why) when it cannot be
// written, or when the merchant keeps no journal.
std::unique_ptr<journal::Journal> NotificationJournal(Session& session) {
  // Recording that was switched off, by option or in the merchant's settings, returns null without
  // a message; the two failures below say why.
  if (session.Options().noJournal || !session.ChosenMerchant().journal) return nullptr;
  try {
    auto opened = std::make_unique<journal::Journal>(journal::Journal::DefaultPath(),
                                                     journal::Journal::Closing::KeepLog);
    // A read-only journal opens without an error, so it has to be asked for here; otherwise the
    // trouble would show only when the first notification is recorded.
    if (!opened->ReadOnly()) return opened;
    std::cerr << "journal: read-only (" << opened->Path().string()
              << "); notifications are not recorded\n";
  } catch (const journal::JournalError& error) {
    std::cerr << "journal: " << error.what() << "; notifications are not recorded\n";
  }
  // Listen tests for this null and goes on receiving without a journal.
  return nullptr;
}

// One received notification as the journal keeps it, beside the calls.
journal::Entry NotificationEntry(const NotificationOutcome& outcome, const Merchant& merchant,
                                 const std::string& url, const std::string& body) {
  journal::Entry entry;
  // Wall-clock time in milliseconds since the Unix epoch, taken when the entry is built and not
  // from the notification's own fields.
  entry.timeMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                     std::chrono::system_clock::now().time_since_epoch())
                     .count();
  entry.appid = merchant.appid;
  entry.mch_id = merchant.mch_id;
  // The receiver's own address stands in the gateway field, as no gateway was called.
  entry.gateway = url;
  const NotificationFacts& facts = outcome.facts;
  // A kind other than "pay" and "refund", an empty one included, is filed as the other
  // notification.
  entry.operation = std::string(facts.kind == "pay"      ? journal::kPaymentNotification
                                : facts.kind == "refund" ? journal::kRefundNotification
                                                         : journal::kOtherNotification);
  entry.out_trade_no = facts.out_trade_no;
  entry.transaction_id = facts.transaction_id;
  entry.out_refund_no = facts.out_refund_no;
  entry.total_fee = facts.total_fee;
  entry.refund_fee = facts.refund_fee;
  entry.outcome = outcome.accepted ? "accepted" : "refused";
  // A refusal comes first: a refused notification keeps its reason even if repeatOf is set. An
  // accepted one reads "repeated" with repeatOf set and "new" without it.
  entry.message = !outcome.accepted ? outcome.refusal : outcome.repeatOf ? "repeated" : "new";
  // The request field holds what this program sent, which is the answer, and the response field
  // what it received, which is the notification's body.
  entry.request = outcome.answer;
  entry.response = body;
  return entry;
}

class NotifyCommand : public Command {
 public:
  void Define(CLI::App& command) override {
    // Exactly one subcommand has to be given, so Run may take "not decrypt" to mean listen.
    command.require_subcommand(1);
    decrypt_ = command.add_subcommand("decrypt", "print the plain XML of a refund notification");
    decrypt_->add_option("file", file_,
                         "the notification's XML, or its req_info alone (- or nothing: standard "
                         "input)");
    listen_ = command.add_subcommand(
        "listen", "receive notifications on 127.0.0.1: verify, print and answer each one");
    listen_->add_option("--port", port_, "port to listen on (0: any free port)")
        ->check(CLI::Range(0, 65535));
    // Left at 0, the count never ends the receiver and only a stop signal does.
    listen_->add_option("--count", count_, "stop after this many notifications");
  }

  int Run(Session& session) override {
    if (decrypt_->parsed()) return Decrypt(session);
    return Listen(session);
  }

 private:
  // Takes either the whole notification or the bare req_info, decrypts it with the chosen
  // merchant's key and prints the plain XML, or its fields as JSON.
  int Decrypt(Session& session) {
    const std::string text = ReadInput(file_);
    std::string reqInfo = text;
    // The character '<' does not occur in Base64, so finding one tells an XML document from a bare
    // req_info.
    if (text.find('<') != std::string::npos) {
      const AnswerXml document = ParseDocument(text, file_);
      const AnswerXml::Field* field = document.Find("req_info");
      if (field == nullptr) throw UsageError("the notification holds no req_info");
      reqInfo = field->text;
    }
    const std::optional<std::string> plain =
        DecryptRefundInfo(reqInfo, session.ChosenMerchant().key);
    if (!plain) {
      // The decryption gives no reason for its failure, only an empty result, so the message names
      // the possible causes together.
      std::cerr << "req_info does not decrypt with this merchant's key to a refund notification: "
                   "not Base64, another merchant's, or damaged\n";
      // JSON output has the same three members on failure as on success, so a script can read ok
      // first and need not treat empty output as a case.
      if (session.Output() == OutputMode::Json) {
        PrintJson({{"ok", false}, {"fields", nlohmann::json::object()}, {"plain", ""}});
      }
      return ToInt(ExitStatus::BadSignature);
    }
    if (session.Output() == OutputMode::Json) {
      nlohmann::json fields = nlohmann::json::object();
      for (const auto& [name, value] : AnswerFields(*plain)) {
        // When a name occurs more than once the first value stays: 1 and then 2 for the same name
        // gives 1. The "plain" member still holds the whole text.
        if (!fields.contains(name)) fields[name] = value;
      }
      PrintJson({{"ok", true}, {"fields", fields}, {"plain", *plain}});
      return 0;
    }
    std::cout << *plain;
    if (!plain->ends_with('\n')) std::cout << "\n";
    return 0;
  }

  // The replace handler puts a replacement character where a string is not valid UTF-8; the
  // library's default would throw. An indent of -1 keeps the object on one line, and std::endl
  // flushes, so a reader on a pipe gets each event at once.
  static void PrintJson(const nlohmann::json& object, int indent = 2) {
    std::cout << object.dump(indent, ' ', false, nlohmann::json::error_handler_t::replace)
              << std::endl;
  }

  int Listen(Session& session) {
    const Merchant& chosen = session.ChosenMerchant();
    const NotificationMerchant merchant{chosen.appid, chosen.mch_id, chosen.key};
    const sigset_t signals = StopSignals();
    // Blocked before the listener and the journal exist: a Ctrl-C during the set-up then stays
    // pending until it is read, instead of killing the process. Threads started later inherit this
    // mask.
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    NotifyListener listener(port_, ListenerLimits{});
    const bool json = session.Output() == OutputMode::Json;
    // Built from the listener's port and not from port_, which may be 0 for a port the system
    // picks.
    const std::string url = "http://127.0.0.1:" + std::to_string(listener.Port()) + "/";
    // JSON Lines: one object per event, so that a script reads each as it comes.
    if (json) {
      PrintJson({{"event", "listening"}, {"url", url}}, -1);
    } else {
      std::cout << "listening on " << url << " (Ctrl-C stops)" << std::endl;
    }
    const std::unique_ptr<journal::Journal> journal = NotificationJournal(session);
    // Lives for this run alone, so it holds nothing of notifications received by an earlier run.
    NotificationLedger ledger;
    long received = 0;
    listener.Serve(
        [&](const std::string& path, const std::string& body) {
          // Numbers start at 1 and count refused notifications too; --count is compared with this
          // same counter.
          ++received;
          const NotificationOutcome outcome = HandleNotification(body, merchant, ledger, received);
          if (journal) {
            // Caught inside the handler so that a failed write neither ends Serve nor keeps the
            // sender from its answer. The next notification tries the journal again.
            try {
              journal->Record(NotificationEntry(outcome, chosen, url, body));
            } catch (const journal::JournalError& error) {
              std::cerr << "journal: " << error.what() << "; this notification is not recorded"
                        << std::endl;
            }
          }
          if (json) {
            PrintJson({{"event", "notification"},
                       {"number", received},
                       {"path", path},
                       {"accepted", outcome.accepted},
                       {"repeat_of", outcome.repeatOf ? nlohmann::json(*outcome.repeatOf)
                                                      : nlohmann::json(nullptr)},
                       {"report", outcome.report},
                       {"answer", outcome.answer}},
                      -1);
          } else {
            // The path comes from the sender, so its control characters are escaped before it
            // reaches the terminal.
            std::cout << "notification " << received << " on " << EscapeControls(path) << ": "
                      << outcome.report << "\nanswered: " << outcome.answer << "\n"
                      << std::endl;
          }
          return outcome.answer;
        },
        [](const std::string& line) { std::cerr << line << std::endl; },
        [&] { return count_ != 0 && received >= count_; }, signals);
    // Refused notifications do not change the exit status: the receiver ends with 0 once Serve
    // returns.
    return 0;
  }

  // Set in Define and owned by the CLI::App, so Run may use them only after Define and while that
  // app lives.
  CLI::App* decrypt_ = nullptr;
  CLI::App* listen_ = nullptr;
  std::string file_;
  int port_ = 0;
  long count_ = 0;
};

}  // namespace

std::unique_ptr<Command> MakeNotifyCommand() { return std::make_unique<NotifyCommand>(); }

}  // namespace paydesk::cli
