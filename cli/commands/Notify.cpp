#include <pthread.h>
#include <signal.h>

#include <httplib.h>
#include <CLI/CLI.hpp>
#include <atomic>
#include <ctime>
#include <iostream>
#include <mutex>
#include <thread>

#include "cli/ExitStatus.h"
#include "cli/InputText.h"
#include "cli/Notification.h"
#include "cli/RefundInfo.h"
#include "cli/Session.h"
#include "cli/UsageError.h"
#include "cli/commands/Commands.h"

namespace paydesk::cli {
namespace {

// The signals that end the receiver, blocked in every thread and taken by the main one.
sigset_t StopSignals() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  return signals;
}

class NotifyCommand : public Command {
 public:
  void Define(CLI::App& command) override {
    command.require_subcommand(1);
    decrypt_ = command.add_subcommand("decrypt", "print the plain XML of a refund notification");
    decrypt_->add_option("file", file_,
                         "the notification's XML, or its req_info alone (- or nothing: standard "
                         "input)");
    listen_ = command.add_subcommand(
        "listen", "receive notifications on 127.0.0.1: verify, print and answer each one");
    listen_->add_option("--port", port_, "port to listen on (0: any free port)")
        ->check(CLI::Range(0, 65535));
    listen_->add_option("--count", count_, "stop after this many notifications");
  }

  int Run(Session& session) override {
    if (decrypt_->parsed()) return Decrypt(session);
    return Listen(session);
  }

 private:
  int Decrypt(Session& session) {
    const std::string text = ReadInput(file_);
    std::string reqInfo = text;
    if (text.find('<') != std::string::npos) {
      const AnswerXml document = ParseDocument(text, file_);
      const AnswerXml::Field* field = document.Find("req_info");
      if (field == nullptr) throw UsageError("the notification holds no req_info");
      reqInfo = field->text;
    }
    const std::optional<std::string> plain =
        DecryptRefundInfo(reqInfo, session.ChosenMerchant().key);
    if (!plain) {
      std::cerr << "req_info does not decrypt with this merchant's key: not Base64, another "
                   "merchant's, or damaged\n";
      return ToInt(ExitStatus::BadSignature);
    }
    std::cout << *plain;
    if (!plain->ends_with('\n')) std::cout << "\n";
    return 0;
  }

  int Listen(Session& session) {
    const std::string key = session.ChosenMerchant().key;
    const sigset_t signals = StopSignals();
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    httplib::Server server;
    std::mutex outputMutex;
    std::atomic<long> received{0};
    server.Post(".*", [&](const httplib::Request& request, httplib::Response& response) {
      const NotificationOutcome outcome = HandleNotification(request.body, key);
      {
        const std::lock_guard lock(outputMutex);
        std::cout << "notification " << received.load() + 1 << " on " << request.path << ": "
                  << outcome.report << "\nanswered: " << outcome.answer << "\n"
                  << std::endl;
      }
      response.set_content(outcome.answer, "text/xml; charset=utf-8");
      ++received;
    });
    const int port = port_ == 0 ? server.bind_to_any_port("127.0.0.1")
                                : (server.bind_to_port("127.0.0.1", port_) ? port_ : -1);
    if (port < 0) throw UsageError("cannot listen on 127.0.0.1 port " + std::to_string(port_));
    std::thread serving([&server] { server.listen_after_bind(); });
    // A stop before the loop runs would be lost and the join below would wait for ever.
    for (int i = 0; i < 10'000 && !server.is_running(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    {
      const std::lock_guard lock(outputMutex);
      std::cout << "listening on http://127.0.0.1:" << port << "/ (Ctrl-C stops)" << std::endl;
    }

    // Wakes up now and then to see whether enough notifications came.
    const timespec tick{0, 100'000'000};
    while (count_ == 0 || received.load() < count_) {
      if (sigtimedwait(&signals, nullptr, &tick) > 0) break;
    }
    server.stop();
    serving.join();
    return 0;
  }

  CLI::App* decrypt_ = nullptr;
  CLI::App* listen_ = nullptr;
  std::string file_;
  int port_ = 0;
  long count_ = 0;
};

}  // namespace

std::unique_ptr<Command> MakeNotifyCommand() { return std::make_unique<NotifyCommand>(); }

}  // namespace paydesk::cli
