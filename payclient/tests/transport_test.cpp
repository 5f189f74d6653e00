// The HTTPS transport against the gateway simulator on 127.0.0.1, with certificates minted at
// test time, and against small loopback sockets for the peers the simulator cannot play.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <openssl/asn1.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <iomanip>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "OpensslReference.h"
#include "payclient/Transport.h"
#include "simulator/Certificates.h"
#include "simulator/GatewaySimulator.h"

namespace paydesk {
namespace {

using namespace std::chrono_literals;
using simulator::Fault;
using simulator::GatewaySimulator;

// A TCP socket bound to an ephemeral loopback port; closed on destruction.
class LoopbackSocket {
 public:
  LoopbackSocket() : descriptor_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (descriptor_ < 0 ||
        ::bind(descriptor_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::getsockname(descriptor_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      throw std::runtime_error("cannot bind a loopback socket");
    }
    port_ = ntohs(address.sin_port);
  }
  ~LoopbackSocket() { ::close(descriptor_); }
  LoopbackSocket(const LoopbackSocket&) = delete;
  LoopbackSocket& operator=(const LoopbackSocket&) = delete;

  void Listen() { ::listen(descriptor_, 4); }
  int Descriptor() const { return descriptor_; }
  std::string Url(const std::string& scheme, const std::string& path = "/pay/orderquery") const {
    return scheme + "://127.0.0.1:" + std::to_string(port_) + path;
  }

 private:
  int descriptor_;
  std::uint16_t port_ = 0;
};

// Bounded, so that a broken test fails instead of hanging.
bool WaitReadable(int descriptor, std::chrono::milliseconds limit = 5s) {
  pollfd entry{descriptor, POLLIN, 0};
  return ::poll(&entry, 1, static_cast<int>(limit.count())) == 1;
}

int AcceptOne(int listener) {
  return WaitReadable(listener) ? ::accept(listener, nullptr, nullptr) : -1;
}

// Reads one request with its body from a plain-HTTP connection; empty when the peer closed or
// fell silent first.
std::string ReadOneRequest(int connection) {
  std::string request;
  std::size_t expected = std::string::npos;
  while (request.size() < expected && WaitReadable(connection)) {
    char buffer[4096];
    const ssize_t count = ::recv(connection, buffer, sizeof buffer, 0);
    if (count <= 0) return "";
    request.append(buffer, static_cast<std::size_t>(count));
    const auto headerEnd = request.find("\r\n\r\n");
    if (expected == std::string::npos && headerEnd != std::string::npos) {
      const auto at = request.find("Content-Length: ");
      const std::size_t length = at < headerEnd ? std::stoul(request.substr(at + 16)) : 0;
      expected = headerEnd + 4 + length;
    }
  }
  return request.size() == expected ? request : "";
}

void Send(int connection, const std::string& bytes) {
  ::send(connection, bytes.data(), bytes.size(), MSG_NOSIGNAL);
}

constexpr const char* kKeepAliveAnswer = "HTTP/1.1 200 OK\r\nContent-Length: 7\r\n\r\n<xml/>\n";

// Accepts one plain-HTTP connection, reads one request with its body, answers `response` and
// gives back the request as it arrived.
std::string ServeOnePlainRequest(int listener, const std::string& response) {
  const int connection = AcceptOne(listener);
  if (connection < 0) return "no connection";
  std::string request = ReadOneRequest(connection);
  Send(connection, response);
  ::close(connection);
  return request;
}

simulator::SimulatorOptions QuietGateway() {
  simulator::SimulatorOptions options;
  options.logRequests = false;
  return options;
}

// A gateway of the test's own, which no connection kept by an earlier test leads to. The kept
// connections are closed before it stops, so that it need not wait for them to fall idle.
class FreshGateway {
 public:
  FreshGateway() : server_(QuietGateway()) { server_.Start(); }
  ~FreshGateway() { CloseKeptConnections(); }
  FreshGateway(const FreshGateway&) = delete;
  FreshGateway& operator=(const FreshGateway&) = delete;

  GatewaySimulator* operator->() { return &server_; }

 private:
  GatewaySimulator server_;
};

class Transport : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    simulator::SimulatorOptions options;
    options.logRequests = false;
    gateway_ = std::make_unique<GatewaySimulator>(options);
    gateway_->Start();
    folder_ = std::filesystem::temp_directory_path() /
              ("paydesk-transport-" + std::to_string(::getpid()));
    files_ = gateway_->WriteClientCredentials(folder_, GatewaySimulator::DemoMerchant().mch_id);
  }
  static void TearDownTestSuite() {
    CloseKeptConnections();
    gateway_.reset();
    std::filesystem::remove_all(folder_);
  }
  void TearDown() override { gateway_->SetFault(Fault::None); }

  static TransportSettings Trusting() {
    TransportSettings settings;
    settings.caBundlePem = gateway_->CaCertificatePem();
    settings.connectTimeout = 5s;
    settings.totalTimeout = 10s;
    return settings;
  }
  static std::string Url(const std::string& path) { return gateway_->BaseUrl() + path; }
  static void Write(const std::filesystem::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
  }

  // A reverse of an order that does not exist, signed with the demo merchant's key: the gateway
  // answers it with result_code FAIL once the request has passed every check.
  static std::string SignedReverse() {
    const auto merchant = GatewaySimulator::DemoMerchant();
    const std::string signString = "appid=" + merchant.appid + "&mch_id=" + merchant.mch_id +
                                   "&nonce_str=n1&out_trade_no=nothing_here&key=" + merchant.key;
    return "<xml> <appid>" + merchant.appid + "</appid><mch_id>" + merchant.mch_id +
           "</mch_id><nonce_str>n1</nonce_str><out_trade_no>nothing_here</out_trade_no><sign>" +
           testing::OpensslSignature(signString, merchant.key, false) + "</sign></xml>";
  }

  static inline std::unique_ptr<GatewaySimulator> gateway_;
  static inline std::filesystem::path folder_;
  static inline simulator::CredentialFiles files_;
};

TEST_F(Transport, SuccessfulExchangeHandsBackTheAnswer) {
  const auto result = PostXmlOverHttps("<xml></xml>", Url("/pay/orderquery"), "", "", Trusting());
  EXPECT_EQ(result.failure, "");
  EXPECT_EQ(result.httpStatus, 200);
  EXPECT_NE(result.answer.find("<return_code><![CDATA[FAIL]]></return_code>"), std::string::npos)
      << result.answer;

  // The certificate names localhost as well; trusted roots also come from a file.
  TransportSettings fromFile = Trusting();
  fromFile.caBundlePem.clear();
  fromFile.caBundleFile = files_.caCertificate.string();
  const std::string localhost = "https://localhost:" + std::to_string(gateway_->Port());
  EXPECT_EQ(PostXmlOverHttps("<xml/>", localhost + "/pay/orderquery", "", "", fromFile).failure,
            "");
}

TEST_F(Transport, RequestGoesOutAsGivenWithOurHeaders) {
  LoopbackSocket socket;
  socket.Listen();
  // Long enough that libcurl would otherwise announce "Expect: 100-continue".
  const std::string body = "<xml> <body>咖啡 &amp; 茶</body>" + std::string(3000, 'x') + "</xml>";
  auto request = std::async(std::launch::async, ServeOnePlainRequest, socket.Descriptor(),
                            "HTTP/1.1 200 OK\r\nContent-Length: 7\r\n\r\n<xml/>\n");
  const auto result =
      PostXmlOverHttps(body, socket.Url("http", "/pay/micropay"), "", "", Trusting());
  const std::string seen = request.get();

  EXPECT_EQ(result.answer, "<xml/>\n");
  EXPECT_EQ(seen.rfind("POST /pay/micropay HTTP/1.1\r\n", 0), 0u) << seen;
  EXPECT_NE(seen.find("\r\nContent-Type: text/xml; charset=utf-8\r\n"), std::string::npos) << seen;
  EXPECT_EQ(seen.find("Expect:"), std::string::npos) << seen;
  ASSERT_NE(seen.find("\r\n\r\n"), std::string::npos);
  EXPECT_EQ(seen.substr(seen.find("\r\n\r\n") + 4), body);
}

TEST_F(Transport, ErrorStatusAndRedirectGiveNoAnswer) {
  gateway_->SetFault(Fault::ServerError);
  auto result = PostXmlOverHttps("<xml/>", Url("/pay/orderquery"), "", "", Trusting());
  EXPECT_EQ(result.answer, "");  // the XML body of the 500 is not handed over
  EXPECT_EQ(result.failure, "HTTP status 500");
  EXPECT_EQ(result.httpStatus, 500);

  gateway_->SetFault(Fault::Redirect);
  result = PostXmlOverHttps("<xml/>", Url("/pay/orderquery"), "", "", Trusting());
  EXPECT_EQ(result.answer, "");
  EXPECT_EQ(result.failure, "redirect not followed (HTTP 302)");

  gateway_->SetFault(Fault::None);
  result = PostXmlOverHttps("<xml/>", Url("/no/such/path"), "", "", Trusting());
  EXPECT_EQ(result.answer, "");
  EXPECT_EQ(result.failure, "HTTP status 404");
}

TEST_F(Transport, ServerCertificateMustBeTrustedAndNameTheHost) {
  const simulator::CertificateAuthority stranger("stranger CA");
  TransportSettings other = Trusting();
  other.caBundlePem = stranger.CertificatePem();
  auto result = PostXmlOverHttps("<xml/>", Url("/pay/orderquery"), "", "", other);
  EXPECT_EQ(result.answer, "");
  // OpenSSL's own words for the code, as curl gives them. The simulator sends its CA along.
  EXPECT_EQ(result.failure,
            "certificate verify failed: self-signed certificate in certificate chain");

  TransportSettings system = Trusting();  // the simulator's CA is in no system store
  system.caBundlePem.clear();
  EXPECT_EQ(PostXmlOverHttps("<xml/>", Url("/pay/orderquery"), "", "", system).failure,
            "certificate verify failed: self-signed certificate in certificate chain");

  TransportSettings missingBundle = Trusting();
  missingBundle.caBundlePem.clear();
  missingBundle.caBundleFile = (folder_ / "no-such-bundle.pem").string();
  result = PostXmlOverHttps("<xml/>", Url("/pay/orderquery"), "", "", missingBundle);
  EXPECT_EQ(result.answer, "");
  EXPECT_EQ(result.failure, "trusted root certificates unusable");

  // A trusted CA that vouches for another host name.
  const auto wrongHost = stranger.IssueServerCertificate({"wrong.invalid"});
  Write(folder_ / "wrong-host.pem", wrongHost.CertificatePem());
  Write(folder_ / "wrong-host-key.pem", wrongHost.PrivateKeyPem());
  simulator::SimulatorOptions options;
  options.logRequests = false;
  options.serverCertificateFile = folder_ / "wrong-host.pem";
  options.serverKeyFile = folder_ / "wrong-host-key.pem";
  GatewaySimulator misnamed(options);
  misnamed.Start();
  result = PostXmlOverHttps("<xml/>", misnamed.BaseUrl() + "/pay/orderquery", "", "", other);
  EXPECT_EQ(result.answer, "");
  EXPECT_EQ(result.failure, "certificate does not match the host name");

  // A server that sends its own certificate alone, issued by a CA the client does not know.
  result = PostXmlOverHttps("<xml/>", misnamed.BaseUrl() + "/pay/orderquery", "", "", Trusting());
  EXPECT_EQ(result.failure, "certificate verify failed: unable to get local issuer certificate");
  EXPECT_EQ(result.stage, FailureStage::UntrustedServer);
}

// "2026-12-17 08:00:00 UTC", as the reason gives a certificate's dates.
std::string UtcText(const ASN1_TIME* time) {
  std::tm parts{};
  if (ASN1_TIME_to_tm(time, &parts) != 1) return "unreadable";
  std::ostringstream text;
  text << std::put_time(&parts, "%Y-%m-%d %H:%M:%S") << " UTC";
  return text.str();
}

TEST_F(Transport, CertificateOutsideItsDatesIsRefusedWithTheDates) {
  const simulator::CertificateAuthority authority("dated CA");
  TransportSettings trusting = Trusting();
  trusting.caBundlePem = authority.CertificatePem();
  const simulator::PrivateKey authorityKey =
      simulator::ReadPrivateKeyPem(authority.PrivateKeyPem());
  struct Case {
    const char* what;
    long notBeforeSeconds;  // from now
    long notAfterSeconds;
    const char* reason;
  };
  constexpr long kDay = 24 * 3600;
  const Case cases[] = {
      {"expired", -2 * kDay, -kDay, "certificate has expired"},
      {"not yet valid", kDay, 2 * kDay, "certificate is not yet valid"},
  };
  for (const Case& dated : cases) {
    SCOPED_TRACE(dated.what);
    simulator::KeyedCertificate server = authority.IssueServerCertificate({"127.0.0.1"});
    X509* certificate = server.certificate.get();
    X509_gmtime_adj(X509_getm_notBefore(certificate), dated.notBeforeSeconds);
    X509_gmtime_adj(X509_getm_notAfter(certificate), dated.notAfterSeconds);
    ASSERT_NE(X509_sign(certificate, authorityKey.get(), EVP_sha256()), 0);
    Write(folder_ / "dated.pem", server.CertificatePem());
    Write(folder_ / "dated-key.pem", server.PrivateKeyPem());
    simulator::SimulatorOptions options;
    options.logRequests = false;
    options.serverCertificateFile = folder_ / "dated.pem";
    options.serverKeyFile = folder_ / "dated-key.pem";
    GatewaySimulator gateway(options);
    gateway.Start();

    const auto result =
        PostXmlOverHttps("<xml/>", gateway.BaseUrl() + "/pay/orderquery", "", "", trusting);
    EXPECT_EQ(result.answer, "");
    EXPECT_EQ(result.failure, std::string(dated.reason) + " (valid from " +
                                  UtcText(X509_get0_notBefore(certificate)) + " until " +
                                  UtcText(X509_get0_notAfter(certificate)) + ")");
    EXPECT_EQ(result.stage, FailureStage::UntrustedServer);
    CloseKeptConnections();
  }
}

TEST_F(Transport, ClientCertificateIsPresentedFromTwoPemFiles) {
  const std::string reverse = SignedReverse();
  const auto bare = PostXmlOverHttps(reverse, Url("/secapi/pay/reverse"), "", "", Trusting());
  EXPECT_NE(bare.answer.find("证书"), std::string::npos) << bare.answer;

  const auto presented =
      PostXmlOverHttps(reverse, Url("/secapi/pay/reverse"), files_.clientCertificate.string(),
                       files_.clientKey.string(), Trusting());
  EXPECT_EQ(presented.failure, "");
  EXPECT_NE(presented.answer.find("<err_code><![CDATA[ORDERNOTEXIST]]></err_code>"),
            std::string::npos)
      << presented.answer;
}

TEST_F(Transport, UnusableClientCertificateOrKeyFailsCleanly) {
  auto result =
      PostXmlOverHttps(SignedReverse(), Url("/secapi/pay/reverse"),
                       (folder_ / "missing.pem").string(), files_.clientKey.string(), Trusting());
  EXPECT_EQ(result.answer, "");
  EXPECT_EQ(result.failure, "client certificate or key unusable");

  // A key under a pass phrase: never a prompt, never a hang, just a failed exchange.
  const simulator::CertificateAuthority ca("pass phrase test CA");
  const auto client = ca.IssueClientCertificate("1900012345");
  Write(folder_ / "locked-cert.pem", client.CertificatePem());
  Write(folder_ / "locked-key.pem", client.EncryptedPrivateKeyPem("open sesame"));
  Write(folder_ / "open-key.pem", client.PrivateKeyPem());
  result = PostXmlOverHttps(SignedReverse(), Url("/secapi/pay/reverse"),
                            (folder_ / "locked-cert.pem").string(),
                            (folder_ / "locked-key.pem").string(), Trusting());
  EXPECT_EQ(result.answer, "");
  EXPECT_EQ(result.failure, "client certificate or key unusable");
  EXPECT_EQ(result.failure.find("open sesame"), std::string::npos);

  // The same certificate with its key in the clear is usable (the gateway then refuses it as
  // not its own), so it was the pass phrase that stopped the exchange above.
  result = PostXmlOverHttps(SignedReverse(), Url("/secapi/pay/reverse"),
                            (folder_ / "locked-cert.pem").string(),
                            (folder_ / "open-key.pem").string(), Trusting());
  EXPECT_EQ(result.failure, "");
  EXPECT_NE(result.answer.find("证书"), std::string::npos) << result.answer;
}

TEST_F(Transport, UnreachableOrSilentPeersEndTheExchange) {
  {
    LoopbackSocket closed;  // bound, not listening: the connection is refused
    const auto result = PostXmlOverHttps("<xml/>", closed.Url("https"), "", "", Trusting());
    EXPECT_EQ(result.answer, "");
    EXPECT_EQ(result.failure, "connection refused");
  }
  {
    LoopbackSocket silent;  // accepts into its queue and never says a word
    silent.Listen();
    TransportSettings settings = Trusting();
    settings.totalTimeout = 300ms;
    const auto result = PostXmlOverHttps("<xml/>", silent.Url("https"), "", "", settings);
    EXPECT_EQ(result.answer, "");
    EXPECT_EQ(result.failure, "timed out");
  }
  for (const std::string url : {"file:///etc/hostname", "ftp://127.0.0.1:1/"}) {
    const auto result = PostXmlOverHttps("<xml/>", url, "", "", Trusting());
    EXPECT_EQ(result.answer, "");
    EXPECT_EQ(result.failure, "unsupported protocol") << url;
  }
}

TEST_F(Transport, CancelledExchangeEndsAtOnce) {
  // A request that reached a peer which never answers: only the cancel can end it early.
  LoopbackSocket silent;
  silent.Listen();
  std::atomic<bool> cancel{false};
  TransportSettings settings = Trusting();
  settings.totalTimeout = 60s;
  settings.cancelled = [&cancel] { return cancel.load(); };
  std::thread canceller([&cancel] {
    std::this_thread::sleep_for(200ms);
    cancel = true;
  });
  const auto started = std::chrono::steady_clock::now();
  const auto result = PostXmlOverHttps("<xml/>", silent.Url("http"), "", "", settings);
  const auto took = std::chrono::steady_clock::now() - started;
  canceller.join();
  EXPECT_EQ(result.answer, "");
  EXPECT_EQ(result.failure, "cancelled");
  // A bound, not a speed target: far below the exchange's own limit.
  EXPECT_LT(took, 10s);

  // A cancel that never fires changes nothing.
  settings.cancelled = [] { return false; };
  gateway_->SetRawAnswer("<xml/>");
  EXPECT_EQ(PostXmlOverHttps("<xml/>", Url("/pay/orderquery"), "", "", settings).answer, "<xml/>");
}

TEST_F(Transport, AnswerSizeIsCapped) {
  gateway_->SetRawAnswer(std::string(64, 'a'));
  TransportSettings settings = Trusting();
  settings.maxAnswerBytes = 64;
  EXPECT_EQ(PostXmlOverHttps("<xml/>", Url("/pay/orderquery"), "", "", settings).answer,
            std::string(64, 'a'));

  gateway_->SetRawAnswer(std::string(65, 'a'));
  const auto result = PostXmlOverHttps("<xml/>", Url("/pay/orderquery"), "", "", settings);
  EXPECT_EQ(result.answer, "");
  EXPECT_EQ(result.failure, "answer larger than 64 bytes");
}

TEST_F(Transport, InvalidUtf8InTheAnswerBecomesQuestionMarks) {
  gateway_->SetRawAnswer("<xml><a>\xE6\x94\xAF\xFF\xE4\xB8</a><b>\xC0\xAF</b></xml>");
  const auto result = PostXmlOverHttps("<xml/>", Url("/pay/orderquery"), "", "", Trusting());
  EXPECT_EQ(result.answer,
            "<xml><a>\xE6\x94\xAF?"
            "?</a><b>?"
            "?</b></xml>");
}

TEST_F(Transport, SequentialCallsRideOneConnection) {
  FreshGateway gateway;
  const std::string reverse = SignedReverse();
  TransportSettings settings = Trusting();
  settings.caBundlePem = gateway->CaCertificatePem();
  const auto credentials = gateway->WriteClientCredentials(folder_ / "sequential",
                                                           GatewaySimulator::DemoMerchant().mch_id);
  const std::string certificate = credentials.clientCertificate.string();
  const std::string key = credentials.clientKey.string();

  for (const auto& [path, certificatePath, keyPath] :
       {std::tuple{"/pay/orderquery", "", ""},
        std::tuple{"/secapi/pay/reverse", certificate.c_str(), key.c_str()}}) {
    SCOPED_TRACE(path);
    const std::string url = gateway->BaseUrl() + path;
    const auto first = PostXmlOverHttps(reverse, url, certificatePath, keyPath, settings);
    const auto second = PostXmlOverHttps(reverse, url, certificatePath, keyPath, settings);
    EXPECT_EQ(first.failure, "");
    EXPECT_EQ(second.failure, "");
    EXPECT_EQ(first.newConnections, 1);
    EXPECT_EQ(second.newConnections, 0);  // no second handshake
    EXPECT_EQ(first.answer.find("证书"), std::string::npos) << first.answer;
    EXPECT_EQ(second.answer.find("证书"), std::string::npos) << second.answer;

    CloseKeptConnections();
    const auto afterClosing = PostXmlOverHttps(reverse, url, certificatePath, keyPath, settings);
    EXPECT_EQ(afterClosing.failure, "");
    EXPECT_EQ(afterClosing.newConnections, 1);
  }
}

// One connection after another on a fresh gateway, in order: each exchange either may ride a
// connection that an earlier one left or must open its own, and the gateway's answer tells
// which client certificate it saw on the connection.
TEST_F(Transport, ConnectionIsNeverLentToAnotherCertificateKeyRootsOrHost) {
  FreshGateway gateway;
  const std::string reverse = SignedReverse();
  const std::string mch_id = GatewaySimulator::DemoMerchant().mch_id;
  const auto own = gateway->WriteClientCredentials(folder_ / "own", mch_id);
  const auto other = gateway->WriteClientCredentials(folder_ / "other", "1900000099");
  const std::string ownCertificate = own.clientCertificate.string();
  const std::string ownKey = own.clientKey.string();
  const std::string otherCertificate = other.clientCertificate.string();
  const std::string otherKey = other.clientKey.string();

  TransportSettings trusting = Trusting();
  trusting.caBundlePem = gateway->CaCertificatePem();
  TransportSettings rootsFromFile = trusting;
  rootsFromFile.caBundlePem.clear();
  rootsFromFile.caBundleFile = own.caCertificate.string();
  TransportSettings strangerRoots = trusting;
  strangerRoots.caBundlePem = simulator::CertificateAuthority("stranger CA").CertificatePem();
  const std::string loopback = gateway->BaseUrl();
  const std::string localhost = "https://localhost:" + std::to_string(gateway->Port());

  constexpr const char* kOwnSeen = "ORDERNOTEXIST";  // the merchant's certificate passed
  constexpr const char* kOtherSeen = "商户API证书与mch_id不符";
  constexpr const char* kNoneSeen = "请求没有出示客户端证书";
  struct Step {
    const char* what;
    const std::string& certificate;
    const std::string& key;
    const TransportSettings& settings;
    const std::string& base;
    const char* answerHolds;  // or, when the exchange must fail:
    const char* failure;
    long newConnections;  // -1: not asserted
  };
  const std::string none;
  const Step steps[] = {
      {"own certificate", ownCertificate, ownKey, trusting, loopback, kOwnSeen, "", 1},
      {"own certificate again", ownCertificate, ownKey, trusting, loopback, kOwnSeen, "", 0},
      {"another certificate", otherCertificate, otherKey, trusting, loopback, kOtherSeen, "", 1},
      {"no certificate", none, none, trusting, loopback, kNoneSeen, "", 1},
      {"own certificate with another key", ownCertificate, otherKey, trusting, loopback, "",
       "client certificate or key unusable", -1},
      {"roots that do not trust the gateway", ownCertificate, ownKey, strangerRoots, loopback, "",
       "certificate verify failed: self-signed certificate in certificate chain", -1},
      {"the same roots read from a file", ownCertificate, ownKey, rootsFromFile, loopback, kOwnSeen,
       "", 1},
      {"another host name for the same server", ownCertificate, ownKey, trusting, localhost,
       kOwnSeen, "", 1},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    const auto result = PostXmlOverHttps(reverse, step.base + "/secapi/pay/reverse",
                                         step.certificate, step.key, step.settings);
    EXPECT_EQ(result.failure, step.failure);
    if (*step.failure == '\0') {
      EXPECT_NE(result.answer.find(step.answerHolds), std::string::npos) << result.answer;
    }
    if (step.newConnections >= 0) {
      EXPECT_EQ(result.newConnections, step.newConnections);
    }
  }

  // Another merchant's certificate and key written over the files at the same paths: the
  // connection opened with the old files is not reused.
  std::filesystem::copy_file(other.clientCertificate, own.clientCertificate,
                             std::filesystem::copy_options::overwrite_existing);
  std::filesystem::copy_file(other.clientKey, own.clientKey,
                             std::filesystem::copy_options::overwrite_existing);
  const auto replaced =
      PostXmlOverHttps(reverse, loopback + "/secapi/pay/reverse", ownCertificate, ownKey, trusting);
  EXPECT_NE(replaced.answer.find(kOtherSeen), std::string::npos) << replaced.answer;
  EXPECT_EQ(replaced.newConnections, 1);
}

// The peer reads the second request whole on the kept connection and closes it unanswered: it
// may have acted on it, so the request must not go out again. (libcurl may open the new
// connection for its resend before the resend is refused; nothing is sent on it.)
TEST_F(Transport, RequestThatMayHaveArrivedIsNeverSentAgain) {
  LoopbackSocket socket;
  socket.Listen();
  auto peer = std::async(std::launch::async, [listener = socket.Descriptor()] {
    const int connection = AcceptOne(listener);
    if (connection < 0) return 0;
    int requests = 0;
    if (!ReadOneRequest(connection).empty()) ++requests;
    Send(connection, kKeepAliveAnswer);
    if (!ReadOneRequest(connection).empty()) ++requests;
    ::close(connection);
    return requests;
  });
  TransportSettings settings = Trusting();
  settings.totalTimeout = 5s;
  const std::string url = socket.Url("http", "/pay/micropay");

  const auto first = PostXmlOverHttps("<xml>one</xml>", url, "", "", settings);
  EXPECT_EQ(first.answer, "<xml/>\n");
  const auto second = PostXmlOverHttps("<xml>two</xml>", url, "", "", settings);
  EXPECT_EQ(second.answer, "");
  EXPECT_EQ(second.failure, "connection broken after the request was sent; not sent again");
  EXPECT_EQ(peer.get(), 2);
  if (WaitReadable(socket.Descriptor(), 0ms)) {
    const int opened = ::accept(socket.Descriptor(), nullptr, nullptr);
    char byte = 0;
    EXPECT_TRUE(WaitReadable(opened));
    EXPECT_EQ(::recv(opened, &byte, 1, 0), 0) << "the request went out again";
    ::close(opened);
  }
}

// A kept connection that the peer has closed in the meantime is found dead before anything is
// sent on it, and the request goes out once on a new connection.
TEST_F(Transport, KeptConnectionClosedByThePeerIsReplaced) {
  LoopbackSocket socket;
  socket.Listen();
  std::promise<void> firstClosed;
  auto peer = std::async(std::launch::async, [listener = socket.Descriptor(), &firstClosed] {
    std::vector<std::string> requests;
    for (int connection = 0; connection < 2; ++connection) {
      const int accepted = AcceptOne(listener);
      if (accepted < 0) break;
      requests.push_back(ReadOneRequest(accepted));
      Send(accepted, kKeepAliveAnswer);  // promises to keep the connection, then closes it
      ::close(accepted);
      if (connection == 0) firstClosed.set_value();
    }
    return requests;
  });
  const std::string url = socket.Url("http", "/pay/micropay");

  const auto first = PostXmlOverHttps("<xml>one</xml>", url, "", "", Trusting());
  firstClosed.get_future().wait();
  const auto second = PostXmlOverHttps("<xml>two</xml>", url, "", "", Trusting());
  EXPECT_EQ(first.answer, "<xml/>\n");
  EXPECT_EQ(second.answer, "<xml/>\n");
  EXPECT_EQ(second.failure, "");
  EXPECT_EQ(second.newConnections, 1);
  const auto requests = peer.get();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_NE(requests[0].find("<xml>one</xml>"), std::string::npos) << requests[0];
  EXPECT_NE(requests[1].find("<xml>two</xml>"), std::string::npos) << requests[1];
}

// Threads posting at once each borrow connections of their own and hand them on afterwards.
TEST_F(Transport, ConcurrentCallsKeepConnectionsApartAndStillReuseThem) {
  FreshGateway gateway;
  const std::string reverse = SignedReverse();
  TransportSettings settings = Trusting();
  settings.caBundlePem = gateway->CaCertificatePem();
  const std::string url = gateway->BaseUrl() + "/pay/orderquery";
  constexpr int kThreads = 4;
  constexpr int kCallsEach = 4;
  std::vector<std::future<std::pair<int, long>>> workers;
  for (int thread = 0; thread < kThreads; ++thread) {
    workers.push_back(std::async(std::launch::async, [&] {
      int answered = 0;
      long opened = 0;
      for (int call = 0; call < kCallsEach; ++call) {
        const auto result = PostXmlOverHttps(reverse, url, "", "", settings);
        if (result.failure.empty() && !result.answer.empty()) ++answered;
        opened += result.newConnections;
      }
      return std::pair{answered, opened};
    }));
  }
  int answered = 0;
  long opened = 0;
  for (auto& worker : workers) {
    const auto [workerAnswered, workerOpened] = worker.get();
    answered += workerAnswered;
    opened += workerOpened;
  }
  EXPECT_EQ(answered, kThreads * kCallsEach);
  EXPECT_LE(opened, kThreads * kCallsEach / 2);
}

}  // namespace
}  // namespace paydesk
