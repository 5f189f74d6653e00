// notify listen as a process on loopback, against hostile and repeated notifications: bodies
// too large, connections that never finish, another merchant's notifications, control
// characters, and the gateway's retries.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "cli/Notification.h"
#include "cli/tests/CliFixture.h"
#include "simulator/NotificationDocuments.h"

namespace paydesk::cli::testing {
namespace {

// Starts the CLI's notification listener as a child process on a free loopback port, posts
// notifications to it, and compares its answers, its printed lines and the recorded history with
// what is expected. SetUp writes a [shop] profile for the same merchant and key that the
// notification builders sign with, so a notification is valid unless a test changes the merchant,
// the key or the fields. A test calls StartListener first, sends its requests to the port that
// returns, and then reads the complete output once the process has ended. RawConnection supplies
// the unfinished requests that an HTTP client would not send.
constexpr const char* kKey = "notifyTestKey0123456789abcdefABC";
// These values must agree with the profile that SetUp writes; otherwise the listener would take
// every notification built here for another merchant's.
const simulator::Merchant kMerchant{"wx0000000000000001", "1900000109", kKey};

// A TCP connection of the test's own to the listener, for requests that no HTTP client sends.
class RawConnection {
 public:
  // SOCK_CLOEXEC keeps the descriptor out of programs started later, which would otherwise hold
  // the connection open after this object closes it.
  explicit RawConnection(int port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A failed socket call leaves fd_ negative; the && then skips connect, and Connected() reports
    // false.
    connected_ = fd_ >= 0 &&
                 ::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  }
  ~RawConnection() {
    if (fd_ >= 0) ::close(fd_);
  }
  // The object owns its descriptor, and a copy would close the same number twice.
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;
  bool Connected() const { return connected_; }
  // The listener may close a connection while the test is still writing to it. Without
  // MSG_NOSIGNAL that write would raise SIGPIPE and end the test program; the result is ignored
  // because such a failure is expected.
  void Send(std::string_view bytes) { (void)::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL); }

 private:
  int fd_;
  bool connected_ = false;
};

class NotifyListenTest : public CliTest {
 protected:
  void SetUp() override {
    CliTest::SetUp();
    const auto folder = home_ / "config" / "paydesk";
    std::filesystem::create_directories(folder);
    WriteFile(folder / "shop.key", std::string(kKey) + "\n");
    WriteFile(folder / "profiles.toml",
              "[shop]\nappid = \"wx0000000000000001\"\nmch_id = 1900000109\n"
              "key_file = \"shop.key\"\n");
  }

  // Starts the listener and gives its port.
  int StartListener(std::vector<std::string> extra = {}) {
    // Port 0 lets the system choose a free port, so the real number has to be read from the
    // banner.
    std::vector<std::string> arguments{"--profile", "shop", "notify", "listen", "--port", "0"};
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    listener_ = std::make_unique<ChildProcess>(kCliProgram, arguments, Environment());
    // The banner is searched only after this text has appeared. Either failure gives -1, so
    // callers assert that the port is above 0 before using it.
    if (!listener_->WaitForOutput("(Ctrl-C stops)", std::chrono::seconds(30))) return -1;
    std::smatch match;
    const std::string banner = listener_->OutSoFar();
    if (!std::regex_search(banner, match, std::regex(R"(127\.0\.0\.1:(\d+))"))) return -1;
    return std::stoi(match.str(1));
  }

  ProcessResult StopListener() {
    // A listener started without --count does not end by itself after a number of notifications,
    // so it is stopped by a signal before its output is collected.
    listener_->Signal(SIGTERM);
    return listener_->Finish(std::chrono::seconds(30));
  }

  static std::string Payment(const std::string& transactionId, const std::string& attach = "b",
                             const simulator::Merchant& merchant = kMerchant) {
    // The order number follows from the transaction number: 4200000001 gives T4200000001. Two
    // calls with equal arguments therefore describe the same payment, which is how the tests
    // imitate a retry.
    return simulator::PaymentNotificationXml(merchant, "",
                                             {{"openid", "oUpF8uMuAJO_M2pxb1Q9zNjWeS6o"},
                                              {"trade_type", "NATIVE"},
                                              {"total_fee", "1"},
                                              {"transaction_id", transactionId},
                                              {"out_trade_no", "T" + transactionId},
                                              {"attach", attach},
                                              {"time_end", "20261216101010"}},
                                             "HMAC-SHA256");
  }

  // A genuine notification whose result_code is deleted and appended as "&result_code=..." to
  // the value sorted before it: the sign string, and so the signature, stay the same.
  static std::string MovedResultCode() {
    const std::string genuine = Payment("4200000005");
    std::smatch result;
    // The CDATA wrapper is optional in the pattern, and group 2 is the bare value in both forms.
    if (!std::regex_search(genuine, result,
                           std::regex("<result_code>(<!\\[CDATA\\[)?(\\w+)"
                                      "(\\]\\]>)?</result_code>"))) {
      throw std::runtime_error("no result_code in " + genuine);
    }
    // Joining the text before and after the match removes the whole element.
    std::string moved = result.prefix().str() + result.suffix().str();
    const std::string number = "T4200000005";
    // The leading T makes the search hit out_trade_no and not transaction_id, which holds the same
    // digits. With a result of SUCCESS the value becomes T4200000005&result_code=SUCCESS, which
    // reads in the sign string just like the two separate fields.
    moved.replace(moved.find(number), number.size(), number + "&result_code=" + result.str(2));
    return moved;
  }

  static std::string Refund(const std::string& outRefundNo) {
    // Only the refund number varies, so a repeated refund is one with the same outRefundNo.
    return simulator::RefundNotificationXml(kMerchant, {{"transaction_id", "4200000001"},
                                                        {"out_trade_no", "T1"},
                                                        {"refund_id", "5030000001"},
                                                        {"out_refund_no", outRefundNo},
                                                        {"refund_status", "SUCCESS"}});
  }

  static httplib::Client Client(int port) {
    httplib::Client client("127.0.0.1", port);
    client.set_connection_timeout(std::chrono::seconds(5));
    client.set_read_timeout(std::chrono::seconds(20));
    return client;
  }

  std::unique_ptr<ChildProcess> listener_;
};

// The whole body is compared with this text, so any other wording or layout of the answer counts
// as not successful.
constexpr const char* kSuccess =
    "<xml><return_code><![CDATA[SUCCESS]]></return_code><return_msg><![CDATA[OK]]></"
    "return_msg></xml>";

TEST_F(NotifyListenTest, RepeatsOtherMerchantsAndControlCharactersAreReported) {
  const int port = StartListener();
  ASSERT_GT(port, 0) << listener_->OutSoFar();
  // The key is the same, so the signature is valid and only the appid and merchant number show
  // that the notification belongs to someone else.
  const simulator::Merchant otherShop{"wx0000000000000002", "1900000999", kKey};
  struct Case {
    const char* what;
    std::string body;
    bool success;
    std::string printed;  // a line the listener prints about it
  };
  // The cases go to one listener in this order, and the expected lines contain its running number.
  // The refund is number 6 because five bodies precede it; a case inserted above it would shift
  // that number and the ones after it.
  const std::vector<Case> cases = {
      {"payment", Payment("4200000001"), true, "notification 1 on /notify: payment notification"},
      {"the gateway's retry", Payment("4200000001"), true,
       "notification 2 on /notify: REPEAT of notification 1 (same transaction_id 4200000001)"},
      {"another payment", Payment("4200000002"), true, "notification 3 on /notify: payment"},
      {"another merchant's, signed with the same key", Payment("4200000003", "b", otherShop), false,
       "for ANOTHER merchant: appid wx0000000000000002 (this merchant's: "
       "wx0000000000000001), mch_id 1900000999"},
      // XML admits no C0 control but tab and line breaks; the C1 ones pass, and some terminals
      // obey them (U+009B is CSI).
      {"a value holding terminal controls",
       Payment("4200000004",
               "a\xc2\x9b"
               "2J\xc2\x9d"
               "0;owned\xc2\x9c"
               "\tb\nc"),
       true, "attach(附加数据): a\\u009b2J\\u009d0;owned\\u009c\\tb\\nc\n"},
      {"refund", Refund("R1"), true, "notification 6 on /notify: refund notification"},
      {"the refund's retry", Refund("R1"), true,
       "REPEAT of notification 6 (same out_refund_no R1)"},
      {"result_code moved into out_trade_no, the signature still valid", MovedResultCode(), false,
       "notification 8 on /notify: payment notification, signature valid (HMAC-SHA256), but "
       "ALTERED"},
  };
  httplib::Client client = Client(port);
  for (const Case& c : cases) {
    const auto answer = client.Post("/notify", c.body, "text/xml");
    ASSERT_TRUE(answer) << c.what;
    // A rejected notification is also answered with HTTP 200; the refusal is in the body.
    EXPECT_EQ(answer->status, 200) << c.what;
    // Comparing two booleans checks both directions: an accepted body must get exactly kSuccess,
    // and a rejected one must not.
    EXPECT_EQ(answer->body == kSuccess, c.success) << c.what << ": " << answer->body;
  }
  // The printed lines are checked only after the process has ended, when its output is complete.
  const ProcessResult result = StopListener();
  for (const Case& c : cases) {
    EXPECT_NE(result.out.find(c.printed), std::string::npos) << c.what << "\n" << result.out;
  }
  // The escaped form was checked above; this makes sure that the raw bytes of U+009B are not
  // printed as well.
  EXPECT_EQ(result.out.find("\xc2\x9b"), std::string::npos);
}

// Every notification is in the journal beside the calls: a retry as a repeat of the first, one
// that fails its check as refused.
TEST_F(NotifyListenTest, NotificationsAreRecordedOnceAsNewThoughSentTwice) {
  const int port = StartListener();
  ASSERT_GT(port, 0) << listener_->OutSoFar();
  httplib::Client client = Client(port);
  // Appid and merchant number are the shop's own, so only the signature can give this notification
  // away.
  const simulator::Merchant otherKey{kMerchant.appid, kMerchant.mch_id, std::string(32, 'o')};
  for (const std::string& body : {Payment("4200000011"), Payment("4200000011"), Refund("R11"),
                                  Refund("R11"), Payment("4200000012", "b", otherKey)}) {
    ASSERT_TRUE(client.Post("/notify", body, "text/xml"));
  }
  StopListener();

  const ProcessResult history = Cli({"--profile", "shop", "history", "--json"});
  ASSERT_EQ(history.exitStatus, 0) << history.err;
  const nlohmann::json calls = nlohmann::json::parse(history.out);
  std::vector<std::string> seen;  // oldest first
  // The history lists the newest call first, so walking it backwards gives the order of sending.
  for (auto call = calls.rbegin(); call != calls.rend(); ++call) {
    seen.push_back(
        (*call)["operation"].get<std::string>() + " " + (*call)["out_trade_no"].get<std::string>() +
        " " + (*call)["outcome"].get<std::string>() + " " + (*call)["message"].get<std::string>());
  }
  EXPECT_EQ(seen, (std::vector<std::string>{
                      "notify:pay T4200000011 accepted new",
                      "notify:pay T4200000011 accepted repeated",
                      "notify:refund T1 accepted new",
                      "notify:refund T1 accepted repeated",
                      "notify:pay T4200000012 refused 签名失败",
                  }));
  // With five entries and the newest first, index 4 is the first payment. Its total_fee of 1 is
  // one fen, which the text form below shows as 0.01 元.
  EXPECT_EQ(calls[4]["total_fee"], 1);
  const ProcessResult text = Cli({"--profile", "shop", "history"});
  EXPECT_NE(text.out.find("notify:pay  accepted  T4200000011  4200000011  0.01 元  (repeated)"),
            std::string::npos)
      << text.out;
}

TEST_F(NotifyListenTest, LargeBodiesAndSlowConnectionsDoNotHoldUpANotification) {
  // With --count 1 the listener ends by itself after one notification. The oversized request must
  // not use up that count, or the valid one would find nobody listening.
  const int port = StartListener({"--count", "1"});
  ASSERT_GT(port, 0) << listener_->OutSoFar();

  // Twenty connections that send a header and then a byte now and then, as slowly as the
  // listener lets them, and one that sends nothing at all.
  std::vector<std::unique_ptr<RawConnection>> slow;
  for (int i = 0; i < 21; ++i) {
    slow.push_back(std::make_unique<RawConnection>(port));
    ASSERT_TRUE(slow.back()->Connected());
    // Connections 0 to 19 send an unfinished header; number 20 is only opened.
    if (i < 20) slow.back()->Send("POST /notify HTTP/1.1\r\nHost: 127.0.0.1\r\n");
  }
  // Written by the test and read by the dribbler thread, hence atomic.
  std::atomic<bool> dribbling{true};
  std::thread dribbler([&] {
    // At 100 ms a round, 300 rounds limit the thread to about 30 seconds even if the flag is not
    // cleared.
    for (int round = 0; round < 300 && dribbling; ++round) {
      for (int i = 0; i < 20; ++i) slow[static_cast<std::size_t>(i)]->Send("X");
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });

  httplib::Client client = Client(port);
  // Declared larger than a notification may be: refused before the body is read.
  const auto large = client.Post("/notify", std::string(1024 * 1024, 'x'), "text/xml");
  // A valid notification beside them all, answered long before the slow ones' time is up.
  const auto started = std::chrono::steady_clock::now();
  const auto valid = client.Post("/notify", Payment("4200000009"), "text/xml");
  const auto waited = std::chrono::steady_clock::now() - started;
  // The thread is stopped and joined before the first ASSERT below. A failing ASSERT returns from
  // the test, and destroying a thread that is still joinable would terminate the whole program.
  dribbling = false;
  dribbler.join();

  ASSERT_TRUE(large);
  EXPECT_EQ(large->status, 413);
  EXPECT_NE(large->body.find("FAIL"), std::string::npos);
  ASSERT_TRUE(valid);
  EXPECT_EQ(valid->body, kSuccess);
  // A bound, not a speed target: ten seconds is how long the listener gives one connection.
  EXPECT_LT(waited, std::chrono::seconds(5));

  // No signal is sent here: the exit status of 0 shows that the one valid notification ended the
  // listener.
  const ProcessResult result = listener_->Finish(std::chrono::seconds(30));
  EXPECT_EQ(result.exitStatus, 0) << result.err;
  // A refused request is a diagnostic; the notifications are the results.
  EXPECT_NE(result.err.find("refused a request of 1048576 bytes"), std::string::npos) << result.err;
  EXPECT_EQ(result.out.find("refused a request"), std::string::npos) << result.out;
  EXPECT_NE(result.out.find("notification 1 on /notify: payment notification, signature valid"),
            std::string::npos)
      << result.out;
}

TEST_F(NotifyListenTest, APortAlreadyServedIsRefused) {
  const int port = StartListener();
  ASSERT_GT(port, 0) << listener_->OutSoFar();
  // The port is whatever follows the last colon of the base URL.
  const std::string simulatorPort =
      simulator_->BaseUrl().substr(simulator_->BaseUrl().rfind(':') + 1);
  // Another listener's port, and the simulator's: neither may gain a second listener.
  for (const std::string& taken : {std::to_string(port), simulatorPort}) {
    const ProcessResult second =
        Cli({"--profile", "shop", "notify", "listen", "--port", taken, "--count", "1"});
    EXPECT_EQ(second.exitStatus, 2) << second.out << second.err;
    EXPECT_NE(second.err.find("port " + taken + " is in use"), std::string::npos) << second.err;
  }
  // The first listener must still be running and end normally after the attempts on its port.
  EXPECT_EQ(StopListener().exitStatus, 0);
}

TEST(EscapeControls, ShowsControlsAsEscapesAndKeepsText) {
  struct Case {
    std::string text;
    bool keepLineBreaks;
    std::string shown;
  };
  // The line break flag spares \n only: with it, "l1\nl2\r" keeps the line feed but still shows \r
  // as an escape. U+009B is a C1 control and is escaped, while U+00A0 lies just past that range
  // and stays. In "a\xff\xc2" the byte ff cannot occur in UTF-8 and c2 lacks its second byte, so
  // each becomes a question mark.
  const std::vector<Case> cases = {
      {"商户 a&b <x>", false, "商户 a&b <x>"},        {"a\x1b[2Jb\x7f", false, "a\\x1b[2Jb\\x7f"},
      {"l1\nl2\r\t", false, "l1\\nl2\\r\\t"},         {"l1\nl2\r", true, "l1\nl2\\r"},
      {"\xc2\x9b\xc2\xa0", false, "\\u009b\xc2\xa0"}, {"a\xff\xc2", false, "a??"},
  };
  for (const Case& c : cases) EXPECT_EQ(EscapeControls(c.text, c.keepLineBreaks), c.shown);
}

}  // namespace
}  // namespace paydesk::cli::testing
