// DownloadBill over HTTPS against a loopback server of the test's own that records the request
// and answers fixed bytes: the bill is neither XML nor signed, and may be GZIP.

#include <gtest/gtest.h>
#include <httplib.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "OpensslReference.h"
#include "payclient/WeChatPay.h"
#include "simulator/Certificates.h"

namespace paydesk {
namespace {

constexpr const char* kKey = "billTestKey0123456789abcdefABCDE";

// The constructor returns once the server is running, and the destructor stops it and removes its
// files. The answer, the status and the last request are shared with the server's threads and
// guarded by one mutex.
class BillServer {
 public:
  // The process id in the folder name keeps test processes that run at the same time apart.
  BillServer()
      : folder_(std::filesystem::temp_directory_path() /
                ("paydesk-bill-" + std::to_string(::getpid()))) {
    std::filesystem::create_directories(folder_);
    const simulator::CertificateAuthority authority("paydesk bill test CA");
    const simulator::KeyedCertificate server = authority.IssueServerCertificate({"127.0.0.1"});
    caPem_ = authority.CertificatePem();
    // The server takes paths, not PEM text, so both files must be complete before it is
    // constructed. Each temporary stream closes, and so flushes, at the end of its statement.
    std::ofstream(folder_ / "server.pem") << server.CertificatePem();
    std::ofstream(folder_ / "server.key") << server.PrivateKeyPem();
    server_ = std::make_unique<httplib::SSLServer>((folder_ / "server.pem").c_str(),
                                                   (folder_ / "server.key").c_str());
    server_->Post("/pay/downloadbill",
                  [this](const httplib::Request& request, httplib::Response& response) {
                    const std::lock_guard lock(mutex_);
                    lastRequest_ = request.body;
                    response.status = status_;
                    response.set_content(answer_, "text/plain");
                  });
    // Bound and listening once this returns: connections wait in the backlog until served.
    port_ = server_->bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    // stop() before the loop runs would be lost and the join would wait for ever.
    for (int i = 0; i < 10'000 && !server_->is_running(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  ~BillServer() {
    CloseKeptConnections();  // a kept connection would hold up the stop
    server_->stop();
    // The thread runs the listen loop and uses server_, so it must have ended before the members
    // are destroyed.
    thread_.join();
    std::filesystem::remove_all(folder_);
  }

  // The answer stays in force until the next call. Leaving out the status sets it back to 200, so
  // an earlier 500 does not linger.
  void Answer(std::string bytes, int status = 200) {
    const std::lock_guard lock(mutex_);
    answer_ = std::move(bytes);
    status_ = status;
  }
  std::string LastRequest() const {
    const std::lock_guard lock(mutex_);
    return lastRequest_;
  }
  // The client is given the test's own authority as its CA bundle, because the server certificate
  // is issued by it. The port is the one the system picked when the server was bound.
  ClientSettings Settings() const {
    ClientSettings settings;
    settings.gatewayBaseUrl = "https://127.0.0.1:" + std::to_string(port_);
    settings.transport.caBundlePem = caPem_;
    settings.transport.totalTimeout = std::chrono::seconds(10);
    return settings;
  }

 private:
  std::filesystem::path folder_;
  std::string caPem_;
  std::unique_ptr<httplib::SSLServer> server_;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::string answer_;
  int status_ = 200;
  std::string lastRequest_;
};

// One server serves the whole suite, so its answer and last request carry over from test to test.
// A test therefore sets its answer first and makes clients of its own.
class DownloadBill : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = std::make_unique<BillServer>(); }
  static void TearDownTestSuite() { server_.reset(); }
  static TWeChatPay Client() {
    return TWeChatPay("wxbill0000000001", "1900000109", kKey, "", "", server_->Settings());
  }
  static inline std::unique_ptr<BillServer> server_;
};

TEST_F(DownloadBill, RequestIsSortedSignedAndHoldsOnlyTheGivenFields) {
  server_->Answer("交易时间,公众账号ID\n");
  struct Case {
    std::string billType, tarType, signType;
    std::string signedPairs;  // sorted, without the key
  };
  // Optional arguments that are empty appear neither in the signed text nor in the request. The
  // pairs are sorted by name, and each ends with "&" so that "key=" can be appended directly.
  const std::vector<Case> cases = {
      {"", "", "", "appid=wxbill0000000001&bill_date=20261215&mch_id=1900000109&nonce_str=n1&"},
      {"REFUND", "GZIP", "HMAC-SHA256",
       "appid=wxbill0000000001&bill_date=20261215&bill_type=REFUND&mch_id=1900000109&nonce_str="
       "n1&sign_type=HMAC-SHA256&tar_type=GZIP&"},
  };
  for (const Case& c : cases) {
    TWeChatPay client = Client();
    EXPECT_TRUE(client.DownloadBill("n1", "20261215", c.billType, c.tarType, c.signType));
    // The expected signature comes from the openssl command: MD5 when no type is given,
    // HMAC-SHA256 when it is named.
    const std::string sign =
        testing::OpensslSignature(c.signedPairs + "key=" + kKey, kKey, c.signType == "HMAC-SHA256");
    EXPECT_EQ(client.PayResult().sign, sign);
    std::string xml = "<xml> ";
    std::string pairs = c.signedPairs;
    // Rebuilds the expected body from the same pairs: "bill_date=20261215&" becomes an element
    // bill_date holding 20261215. Since the last pair ends with "&" too, the search always finds
    // one and start ends exactly at the size.
    for (std::size_t start = 0; start < pairs.size();) {
      const std::size_t equals = pairs.find('=', start);
      const std::size_t amp = pairs.find('&', equals);
      const std::string name = pairs.substr(start, equals - start);
      xml += "<" + name + ">" + pairs.substr(equals + 1, amp - equals - 1) + "</" + name + ">";
      start = amp + 1;
    }
    xml += "<sign>" + sign + "</sign></xml>";
    EXPECT_EQ(client.PayResult().request, xml);
    // What the client reports as its request must be what arrived at the server, byte for byte.
    EXPECT_EQ(server_->LastRequest(), xml);
  }
}

TEST_F(DownloadBill, AnswersAreBillsRefusalsOrNothing) {
  // The length is given because the bytes contain zeros, at which a plain C string would end. The
  // bytes ff fe 80 are not valid UTF-8, so any conversion of text would change them.
  const std::string gzipBytes("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03\xff\xfe\x80\x00", 14);
  struct Case {
    const char* what;
    std::string answer;
    int status;
    bool result;
    std::string response;  // expected PayResult().response on true
    std::string error;     // expected message when it throws
  };
  // Text has its invalid bytes replaced by "?", while GZIP is left alone. An XML refusal throws
  // its return_msg; a blank answer or a status of 500 gives false without an exception. The
  // literal with ff is split because the "b" after it would be read as another hex digit.
  const std::vector<Case> cases = {
      {"text bill", "交易时间,商户号\n`2026,`1\n", 200, true, "交易时间,商户号\n`2026,`1\n", ""},
      {"GZIP kept byte for byte", gzipBytes, 200, true, gzipBytes, ""},
      {"text that is not UTF-8",
       "a\xff"
       "b\n",
       200, true, "a?b\n", ""},
      {"refusal",
       "<xml><return_code><![CDATA[FAIL]]></return_code><return_msg><![CDATA[No Bill Exist]]>"
       "</return_msg><error_code><![CDATA[20002]]></error_code></xml>",
       200, false, "", "No Bill Exist"},
      {"blank", " \r\n", 200, false, "", ""},
      {"server error", "<xml/>", 500, false, "", ""},
  };
  for (const Case& c : cases) {
    server_->Answer(c.answer, c.status);
    TWeChatPay client = Client();
    // An expected message marks the cases that must throw; they have no result to compare.
    if (!c.error.empty()) {
      try {
        client.DownloadBill("n1", "20261215", "", "", "");
        ADD_FAILURE() << c.what << ": no error";
      } catch (const PayError& error) {
        EXPECT_EQ(std::string(error.what()), c.error) << c.what;
      }
      continue;
    }
    EXPECT_EQ(client.DownloadBill("n1", "20261215", "", "", ""), c.result) << c.what;
    if (c.result) {
      EXPECT_EQ(client.PayResult().response, c.response) << c.what;
    }
  }
  // A client that has sent nothing yet reports no failure, whatever earlier clients met.
  EXPECT_EQ(Client().LastTransportFailure(), "");
}

TEST_F(DownloadBill, ToASinkTheBillComesInPiecesUnderALimit) {
  // A little over 200,000 bytes: above the limit of 100,000 in one case, below the 1,000,000 of
  // the others, and large enough to arrive in several pieces.
  const std::string bill = "交易时间,商户号\n" + std::string(200'000, 'x') + "\n";
  struct Case {
    const char* what;
    std::string answer;
    std::size_t maxBytes;
    bool sinkAccepts;
    bool result;
    std::string received;  // what the sink was given
    std::string failure;   // LastTransportFailure()
  };
  // Leading blanks must reach the sink as well, even though they have to be passed over to tell a
  // bill from an XML refusal.
  const std::vector<Case> cases = {
      {"whole bill, blanks first", "\r\n" + bill, 1'000'000, true, true, "\r\n" + bill, ""},
      {"larger than the limit", bill, 100'000, true, false, "", "answer larger than 100000 bytes"},
      {"the sink stops it", bill, 1'000'000, false, false, "", "answer could not be stored"},
  };
  for (const Case& c : cases) {
    server_->Answer(c.answer);
    TWeChatPay client = Client();
    std::string received;
    std::size_t pieces = 0;
    const bool result = client.DownloadBillTo(
        "n1", "20261215", "", "", "",
        [&](std::string_view piece) {
          ++pieces;
          received.append(piece);
          // Returning false ends the download, which then counts as a failed transfer with a
          // message of its own.
          return c.sinkAccepts;
        },
        c.maxBytes);
    EXPECT_EQ(result, c.result) << c.what;
    EXPECT_EQ(client.LastTransportFailure(), c.failure) << c.what;
    // The bill goes to the sink alone; PayResult keeps no copy of it, on failure either.
    EXPECT_TRUE(client.PayResult().response.empty()) << c.what;
    // After a failure the sink may already hold part of the bill, so its content is compared only
    // on success.
    if (c.result) {
      EXPECT_EQ(received, c.received) << c.what;
      EXPECT_GT(pieces, 1u) << c.what << ": not passed on as it arrived";
    }
  }

  server_->Answer(
      "<xml><return_code><![CDATA[FAIL]]></return_code><return_msg><![CDATA[No Bill Exist]]>"
      "</return_msg></xml>");
  TWeChatPay client = Client();
  EXPECT_THROW(client.DownloadBillTo(
                   "n1", "20261215", "", "", "", [](std::string_view) { return true; }, 1000),
               PayError);
  // A refusal, unlike a bill, is kept in PayResult, so the caller can still read it after the
  // exception.
  EXPECT_NE(client.PayResult().response.find("No Bill Exist"), std::string::npos);
}

TEST_F(DownloadBill, ChecksComeFirstAndPostNothing) {
  server_->Answer("never asked", 200);
  // The server may still hold a request from an earlier test, so the proof that nothing was posted
  // is that this value does not change.
  const std::string before = server_->LastRequest();
  TWeChatPay client = Client();
  struct Case {
    std::string nonce, date, message;
  };
  // The first case leaves both arguments empty and expects the message about nonce_str, which
  // fixes the order of the checks.
  for (const Case& c :
       {Case{"", "", "nonce_str(随机字符串)为空"}, Case{"n", "", "bill_date(对账单日期)为空"}}) {
    try {
      client.DownloadBill(c.nonce, c.date, "", "", "");
      ADD_FAILURE() << c.message;
    } catch (const PayError& error) {
      EXPECT_EQ(std::string(error.what()), c.message);
    }
  }
  EXPECT_EQ(server_->LastRequest(), before);
  EXPECT_TRUE(client.PayResult().request.empty());
}

}  // namespace
}  // namespace paydesk
