// A state file: what a restart keeps, two simulators sharing one file without losing an update,
// and damaged, foreign, oversized or non-regular files refused and left as they were.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "payclient/Signature.h"
#include "payclient/Transport.h"
#include "simulator/Certificates.h"
#include "simulator/GatewaySimulator.h"
#include "simulator/StateFile.h"
#include "simulator/tests/GatewayTestSupport.h"

namespace paydesk::simulator {
namespace {

using testing::Fields;
using testing::ParseAnswer;
using testing::Value;

// Every character that the file's layout escapes.
constexpr const char* kAttach = "tab\tbreak\ncomma,percent%25 end";

// Signed with the client library's code: signing is not under test here, and the test's own
// reference (the openssl command) does not run on several threads at once.
std::string Signed(Fields fields, const std::string& key) {
  // A caller leaves a field out by passing it empty, as MicroPay does with attach. Dropping such
  // fields first keeps them out of both the XML and the signature.
  std::erase_if(fields, [](const auto& field) { return field.second.empty(); });
  std::string xml = "<xml>";
  for (const auto& [name, value] : fields)
    xml += "<" + name + ">" + testing::EscapeXml(value) + "</" + name + ">";
  // The signature is computed over the plain values while the elements carry the escaped ones, so
  // a value with markup characters verifies only after the receiver has parsed the XML.
  return xml + "<sign>" + SignatureOfFields(fields, key, "") + "</sign></xml>";
}

// Binary mode returns the exact bytes, which the comparisons below rely on. A file that can't be
// opened yields an empty string rather than an error.
std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

// Truncating rewrites an existing file in place and so keeps its permission bits. The temporary
// stream closes at the end of the statement, so the content is written out before the next line
// runs.
void WriteFile(const std::filesystem::path& path, const std::string& content) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

class State : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id plus test name keeps tests running in parallel processes apart. The folder is
    // cleared first because an aborted earlier run with the same id may have left files in it.
    folder_ = std::filesystem::temp_directory_path() /
              ("paydesk-state-" + std::to_string(::getpid()) + "-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(folder_);
    std::filesystem::create_directories(folder_);
    // The parent folder is deliberately not created here: the simulator has to make it, and the
    // restart test checks the mode it gets.
    stateFile_ = folder_ / "made-on-first-use" / "simulator.state";
  }
  void TearDown() override { std::filesystem::remove_all(folder_); }

  // Each call starts a new simulator on the same state file. Ending one and calling again is a
  // restart, while holding two results at once shares the file. An exception from a refused file
  // passes through to the caller, and the refusal tests depend on that.
  std::unique_ptr<GatewaySimulator> Started() const {
    SimulatorOptions options;
    options.logRequests = false;
    options.stateFile = stateFile_;
    auto gateway = std::make_unique<GatewaySimulator>(options);
    gateway->Start();
    return gateway;
  }

  // Posts the demo merchant's signed request; the answer's fields.
  static Fields Post(const GatewaySimulator& gateway, const std::string& path, Fields fields,
                     const CredentialFiles* files = nullptr) {
    const Merchant demo = GatewaySimulator::DemoMerchant();
    fields.insert(fields.begin(),
                  {{"appid", demo.appid}, {"mch_id", demo.mch_id}, {"nonce_str", "n"}});
    TransportSettings settings;
    // Only this simulator's CA is given as trusted, so a successful Post also shows that the
    // server certificate chains to it.
    settings.caBundlePem = gateway.CaCertificatePem();
    settings.totalTimeout = std::chrono::seconds(20);
    // Without files both paths are empty. Refund is the only helper that passes a client
    // certificate.
    const auto result = PostXmlOverHttps(Signed(fields, demo.key), gateway.BaseUrl() + path,
                                         files ? files->clientCertificate.string() : "",
                                         files ? files->clientKey.string() : "", settings);
    // This doesn't stop the helper: after a transport failure the answer is still parsed, and the
    // caller's own check then fails as well.
    EXPECT_EQ(result.failure, "") << path;
    return ParseAnswer(result.answer);
  }
  // Gives "SUCCESS" or the error code, so that a test can compare the outcome in one line. An
  // empty code stands for the one PaysFor derives from the order number.
  static std::string MicroPay(const GatewaySimulator& gateway, const std::string& order,
                              const std::string& fee, const std::string& code = "",
                              const std::string& attach = "") {
    const Fields answer = Post(gateway, "/pay/micropay",
                               {{"body", "b"},
                                {"out_trade_no", order},
                                {"total_fee", fee},
                                {"spbill_create_ip", "127.0.0.1"},
                                {"auth_code", code.empty() ? testing::PaysFor(order) : code},
                                {"attach", attach}});
    return Value(answer, "result_code") == "SUCCESS" ? "SUCCESS" : Value(answer, "err_code");
  }
  // total is the amount of the whole order and fee the part to give back now, both in fen. The
  // result reads as in MicroPay.
  static std::string Refund(const GatewaySimulator& gateway, const CredentialFiles& files,
                            const std::string& order, const std::string& refundNo,
                            const std::string& total, const std::string& fee) {
    const Fields answer = Post(gateway, "/secapi/pay/refund",
                               {{"out_trade_no", order},
                                {"out_refund_no", refundNo},
                                {"total_fee", total},
                                {"refund_fee", fee}},
                               &files);
    return Value(answer, "result_code") == "SUCCESS" ? "SUCCESS" : Value(answer, "err_code");
  }

  std::filesystem::path folder_;
  std::filesystem::path stateFile_;
};

TEST_F(State, RestartKeepsEveryOrderRefundAndTheCa) {
  const Merchant demo = GatewaySimulator::DemoMerchant();
  std::string caPem;
  std::vector<std::pair<std::string, OrderSummary>> before;
  CredentialFiles files;
  {
    // This simulator lives only to the end of the block. It must be gone before the next one
    // starts, so that later answers can come only from the file.
    const auto gateway = Started();
    caPem = gateway->CaCertificatePem();
    files = gateway->WriteClientCredentials(folder_ / "certs", demo.mch_id);
    // One order in each state worth keeping: paid in full, still waiting for the user, and paid
    // partly by coupon with an attach text full of characters that need escaping.
    ASSERT_EQ(MicroPay(*gateway, "paid", "500"), "SUCCESS");
    ASSERT_EQ(MicroPay(*gateway, "waiting", "7", std::string(kPaymentCodeUserPaying)),
              "USERPAYING");
    ASSERT_EQ(MicroPay(*gateway, "coupon", "100", std::string(kPaymentCodeWithCoupon), kAttach),
              "SUCCESS");
    ASSERT_EQ(Refund(*gateway, files, "paid", "r1", "500", "120"), "SUCCESS");
    ASSERT_EQ(Refund(*gateway, files, "paid", "r2", "500", "30"), "SUCCESS");
    for (const char* order : {"paid", "waiting", "coupon"})
      before.emplace_back(order, *gateway->FindOrder(demo.mch_id, order));
  }
  struct stat status {};
  ASSERT_EQ(::stat(stateFile_.c_str(), &status), 0);
  // The mask drops the file type bits. Owner-only access matters because the state file holds the
  // CA's private key.
  EXPECT_EQ(status.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(stateFile_.parent_path().c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0700u);

  const auto gateway = Started();
  EXPECT_EQ(gateway->CaCertificatePem(), caPem);
  EXPECT_EQ(gateway->OrderCount(), 3u);
  EXPECT_EQ(gateway->RefundCount(), 2u);
  for (const auto& [order, summary] : before) {
    SCOPED_TRACE(order);
    const auto after = gateway->FindOrder(demo.mch_id, order);
    ASSERT_TRUE(after.has_value());
    EXPECT_EQ(after->trade_state, summary.trade_state);
    EXPECT_EQ(after->transaction_id, summary.transaction_id);
    EXPECT_EQ(after->total_fee, summary.total_fee);
    EXPECT_EQ(after->coupon_fee, summary.coupon_fee);
    EXPECT_EQ(after->refunded_fee, summary.refunded_fee);
    EXPECT_EQ(after->refund_count, summary.refund_count);
  }
  // The gateway answers from the kept book, and the certificate from the first run still counts.
  const Fields refunds = Post(*gateway, "/pay/refundquery", {{"out_trade_no", "paid"}});
  EXPECT_EQ(Value(refunds, "refund_count"), "2");
  // Refunds are numbered from 0, so suffix _1 is the second one made. This checks that their order
  // survives, not just their count.
  EXPECT_EQ(Value(refunds, "out_refund_no_1"), "r2");
  EXPECT_EQ(Value(Post(*gateway, "/pay/orderquery", {{"out_trade_no", "coupon"}}), "attach"),
            kAttach);
  EXPECT_EQ(Refund(*gateway, files, "paid", "r1", "500", "120"), "SUCCESS");  // the same refund
  // Of 500 fen, 120 and 30 are already refunded, which leaves 350, so 351 is one fen too many. Had
  // the restart lost r1 and r2, only the r1 repeated above would count, 380 would be left and this
  // refund would pass.
  EXPECT_EQ(Refund(*gateway, files, "paid", "r3", "500", "351"), "INVALID_REQUEST");
  // The order has to come back as still waiting, with enough kept about it to be settled after the
  // restart.
  EXPECT_TRUE(gateway->MarkPaid(demo.mch_id, "waiting"));
  EXPECT_EQ(MicroPay(*gateway, "new", "1"), "SUCCESS");
  // Entry 0 is the order "paid". A restarted simulator must not hand out a transaction id that a
  // kept order already has.
  EXPECT_NE(gateway->FindOrder(demo.mch_id, "new")->transaction_id,
            before[0].second.transaction_id);
}

// The server's certificate is kept beside the state file and served again while it chains to
// the kept CA and covers every name; anything else found there is replaced by a new one. The
// client verifies the server against the CA every time.
TEST_F(State, TheServerCertificateIsKeptAndReplacedWhenItWouldNotDo) {
  // The suffix is added to the whole file name, giving simulator.state.server.pem, and does not
  // replace the extension.
  const std::filesystem::path kept = stateFile_.string() + ".server.pem";
  {
    const auto gateway = Started();
    ASSERT_EQ(MicroPay(*gateway, "kept", "3"), "SUCCESS");
  }
  const std::string first = ReadFile(kept);
  struct stat status {};
  ASSERT_EQ(::stat(kept.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0600u);
  {
    const auto gateway = Started();
    EXPECT_EQ(Value(Post(*gateway, "/pay/orderquery", {{"out_trade_no", "kept"}}), "trade_state"),
              "SUCCESS");
  }
  EXPECT_EQ(ReadFile(kept), first);  // served again, not issued anew

  // The kept CA, as the state file holds it, and another.
  const std::string state = ReadFile(stateFile_);
  const auto block = [&state](const std::string& kind) {
    // Cuts out the first PEM block of the given kind, both marker lines included. The end marker
    // is searched for from the start of the block, so another block earlier in the file can't
    // match.
    const std::string begin = "-----BEGIN " + kind + "-----", end = "-----END " + kind + "-----\n";
    const auto from = state.find(begin);
    return state.substr(from, state.find(end, from) + end.size() - from);
  };
  // Rebuilding the kept CA lets the test issue certificates that chain correctly, so that a case
  // can be wrong in one chosen respect only.
  const CertificateAuthority ours(KeyedCertificate{ReadCertificatePem(block("CERTIFICATE")),
                                                   ReadPrivateKeyPem(block("PRIVATE KEY"))});
  const CertificateAuthority other("another CA");
  const std::vector<std::string> names = {"localhost", "127.0.0.1", "::1"};
  const KeyedCertificate right = ours.IssueServerCertificate(names);
  const KeyedCertificate foreign = other.IssueServerCertificate(names);
  const KeyedCertificate elsewhere = ours.IssueServerCertificate({"example.test"});
  struct Case {
    const char* what;
    std::string content;
    mode_t mode;
  };
  // Apart from the first, each case spoils a single property. The last one holds a matching
  // certificate and key from the right CA for the right names, so its mode alone must cause the
  // replacement.
  const Case cases[] = {
      {"not a certificate", "-----BEGIN CERTIFICATE-----\nMIIB\n", 0600},
      {"issued by another CA", foreign.CertificatePem() + foreign.PrivateKeyPem(), 0600},
      {"for other names", elsewhere.CertificatePem() + elsewhere.PrivateKeyPem(), 0600},
      {"with another key", right.CertificatePem() + foreign.PrivateKeyPem(), 0600},
      {"readable by others", right.CertificatePem() + right.PrivateKeyPem(), 0644},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WriteFile(kept, c.content);
    // WriteFile keeps the mode of the file it overwrites, so the mode is set for each case.
    // Otherwise a case could be rejected for its permissions instead of its content.
    ASSERT_EQ(::chmod(kept.c_str(), c.mode), 0);
    const auto gateway = Started();
    // The answer proves two things: the replacement certificate passes the client's check against
    // the kept CA, and replacing it did not cost the stored order.
    EXPECT_EQ(Value(Post(*gateway, "/pay/orderquery", {{"out_trade_no", "kept"}}), "trade_state"),
              "SUCCESS");
    EXPECT_NE(ReadFile(kept), c.content);
    ASSERT_EQ(::stat(kept.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0600u);
  }
}

TEST_F(State, TwoSimulatorsOnOneFileLoseNothing) {
  const Merchant demo = GatewaySimulator::DemoMerchant();
  const auto first = Started();
  const auto second = Started();
  // Equal CAs show that the second simulator took over the file's CA instead of making its own.
  // The client certificate issued by the first is then good for both.
  ASSERT_EQ(first->CaCertificatePem(), second->CaCertificatePem());
  const CredentialFiles files = first->WriteClientCredentials(folder_ / "certs", demo.mch_id);
  ASSERT_EQ(MicroPay(*first, "shared", "10"), "SUCCESS");

  // Each pays orders of its own and refunds the shared order a fen at a time, at once.
  constexpr int kEach = 15;
  std::atomic<int> refunded{0};
  const auto work = [&](const GatewaySimulator& gateway, const std::string& name) {
    // Each thread tries 15 refunds of 1 fen, 30 in all against an order of 10 fen, so exactly 10
    // may succeed. If one simulator overwrote the other's update, more would succeed or orders
    // would go missing.
    for (int i = 0; i < kEach; ++i) {
      EXPECT_EQ(MicroPay(gateway, name + std::to_string(i), "1"), "SUCCESS");
      // The thread's name is part of the refund number, so no two attempts share one. A shared
      // number would be taken as a repeat of the same refund.
      if (Refund(gateway, files, "shared", name + "_r" + std::to_string(i), "10", "1") ==
          "SUCCESS") {
        ++refunded;
      }
    }
  };
  // std::thread copies its arguments, so the simulators are passed by reference wrapper.
  std::thread one(work, std::cref(*first), "one");
  std::thread two(work, std::cref(*second), "two");
  one.join();
  two.join();

  EXPECT_EQ(refunded.load(), 10);  // the order's whole amount, and not a fen more
  for (const GatewaySimulator* gateway : {first.get(), second.get()}) {
    // Two times 15 orders plus the shared one makes 31, and each simulator must also count those
    // paid through the other.
    EXPECT_EQ(gateway->OrderCount(), 2u * kEach + 1);
    EXPECT_EQ(gateway->RefundCount(), 10u);
    EXPECT_EQ(gateway->FindOrder(demo.mch_id, "shared")->refunded_fee, 10);
  }
}

TEST_F(State, APaymentCodeSpentInOneSimulatorIsSpentInTheOther) {
  const auto first = Started();
  const auto second = Started();
  const std::string code = testing::PaysFor("spent");
  ASSERT_EQ(MicroPay(*first, "spent", "10", code), "SUCCESS");
  // The code belongs to the order that spent it. A different order is turned down whichever
  // simulator it goes to, while repeating the original order succeeds.
  EXPECT_EQ(MicroPay(*second, "other", "10", code), "AUTHCODEEXPIRE");
  EXPECT_EQ(MicroPay(*second, "spent", "10", code), "SUCCESS");  // the same payment, repeated
  EXPECT_EQ(MicroPay(*first, "other", "10", code), "AUTHCODEEXPIRE");
}

TEST_F(State, DamagedOrForeignFilesAreRefusedAndLeftUntouched) {
  std::string good;
  {
    const auto gateway = Started();
    ASSERT_EQ(MicroPay(*gateway, "kept", "3"), "SUCCESS");
  }
  good = ReadFile(stateFile_);
  const auto body = good.find("orders\n");
  ASSERT_NE(body, std::string::npos);
  std::string edited = good;
  // Flips one bit 20 bytes on from the start of the "orders" line. The length stays the same, so
  // only the checksum can reveal the change.
  edited[body + 20] ^= 1;

  struct Case {
    const char* what;
    std::string content;
    const char* reason;
  };
  // Each case is meant to stop at a different check. The other version changes only the first
  // line, 40 bytes end within the head, and losing the last 10 bytes leaves the head whole, so
  // there the checksum has to object.
  const Case cases[] = {
      {"empty", "", "not a paydesk-simulator state file"},
      {"foreign", "-----BEGIN CERTIFICATE-----\nMIIB\n", "not a paydesk-simulator state file"},
      {"another version", "paydesk-simulator state v2\n" + good.substr(good.find('\n') + 1),
       "not a paydesk-simulator state file"},
      {"cut in its head", good.substr(0, 40), "truncated"},
      {"truncated", good.substr(0, good.size() - 10), "checksum does not match"},
      {"edited", edited, "checksum does not match"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WriteFile(stateFile_, c.content);
    try {
      Started();
      ADD_FAILURE() << "a damaged state file was taken";
    } catch (const std::runtime_error& error) {
      // The message must name the file, give the reason and say that nothing was changed.
      const std::string message = error.what();
      EXPECT_NE(message.find(stateFile_.string()), std::string::npos) << message;
      EXPECT_NE(message.find(c.reason), std::string::npos) << message;
      EXPECT_NE(message.find("left untouched"), std::string::npos) << message;
    }
    EXPECT_EQ(ReadFile(stateFile_), c.content);
  }

  // Damaged under a running simulator: its requests fail, the file stays as it is.
  WriteFile(stateFile_, good);
  const auto gateway = Started();
  WriteFile(stateFile_, edited);
  const Merchant demo = GatewaySimulator::DemoMerchant();
  TransportSettings settings;
  settings.caBundlePem = gateway->CaCertificatePem();
  // Sent directly because Post expects the transport to succeed, while here the HTTP failure is
  // the expected result.
  const auto result = PostXmlOverHttps(Signed({{"appid", demo.appid},
                                               {"mch_id", demo.mch_id},
                                               {"nonce_str", "n"},
                                               {"out_trade_no", "kept"}},
                                              demo.key),
                                       gateway->BaseUrl() + "/pay/orderquery", "", "", settings);
  EXPECT_EQ(result.failure, "HTTP status 500");
  EXPECT_EQ(ReadFile(stateFile_), edited);
}

TEST_F(State, FilesThatAreNotRegularOrTooLargeAreRefusedUnread) {
  // No simulator has run yet in this test, so the folder has to be made by hand before the cases
  // can put anything in it.
  std::filesystem::create_directories(stateFile_.parent_path());
  struct Case {
    const char* what;
    std::function<void()> make;
    const char* reason;
  };
  // All cases use the same path, so each is built by a function that runs in its turn, once the
  // previous one has been removed.
  const Case cases[] = {
      {"a directory", [&] { std::filesystem::create_directory(stateFile_); },
       "is a directory, not a regular file"},
      {"a named pipe", [&] { ASSERT_EQ(::mkfifo(stateFile_.c_str(), 0600), 0); },
       "is a named pipe (FIFO), not a regular file"},
      {"a symbolic link",
       [&] {
         // The link points to an existing regular file, so the refusal has to be about the link
         // and not a missing target.
         WriteFile(folder_ / "elsewhere", "x");
         std::filesystem::create_symlink(folder_ / "elsewhere", stateFile_);
       },
       "is a symbolic link"},
      // Sparse: no disk is spent, and reading it would take gigabytes of memory.
      {"3 GiB",
       [&] {
         WriteFile(stateFile_, "");
         // The ull suffix is needed: 3 << 30 is 3221225472, more than a 32-bit int can hold. That
         // is 48 times the limit of 64 MiB.
         std::filesystem::resize_file(stateFile_, 3ull << 30);
       },
       "larger than 64 MiB"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Removes a directory as well as a file, and for a symbolic link only the link itself, not
    // what it points to.
    std::filesystem::remove_all(stateFile_);
    c.make();
    // symlink_status reports the link itself where status would follow it, so the comparison at
    // the end notices a link replaced by a file.
    const auto kind = std::filesystem::symlink_status(stateFile_).type();
    // Opening a pipe for reading can block until a writer comes, so the start runs on its own
    // thread and the test can stop waiting after 20 seconds. The async policy guarantees that
    // thread; a deferred call would not run until asked for its result.
    auto started = std::async(std::launch::async, [this]() -> std::string {
      try {
        Started();
        return "taken";
      } catch (const StateFileError& error) {
        return error.what();
      }
    });
    if (started.wait_for(std::chrono::seconds(20)) == std::future_status::timeout) {
      ADD_FAILURE() << "still waiting on the file";
      // A writer lets a reader stuck on the pipe go on, so that the test can end.
      const int writer = ::open(stateFile_.c_str(), O_WRONLY | O_NONBLOCK);
      started.wait();
      if (writer >= 0) ::close(writer);
      continue;
    }
    // If the file was accepted this is "taken", which contains none of the expected parts, so the
    // checks below fail.
    const std::string message = started.get();
    EXPECT_NE(message.find(stateFile_.string()), std::string::npos) << message;
    EXPECT_NE(message.find(c.reason), std::string::npos) << message;
    EXPECT_NE(message.find("left untouched"), std::string::npos) << message;
    EXPECT_EQ(std::filesystem::symlink_status(stateFile_).type(), kind);
  }
  // Files are removed at the start of a pass, so the one from the last case is still here and must
  // have its full size.
  EXPECT_EQ(std::filesystem::file_size(stateFile_), 3ull << 30);
}

}  // namespace
}  // namespace paydesk::simulator
