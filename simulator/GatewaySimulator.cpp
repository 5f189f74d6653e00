/*
 * Puts the payment gateway rules behind an HTTPS server, with certificates, faults, logging and an
 * optional state file around them. A gateway call runs from its route through Guarded,
 * ServeGateway and Process to GatewayService::Handle, and a fault may replace the answer before
 * Process or change it afterwards. Work on the main order book passes through WithState, so that a
 * state file sees it; the sandbox's book does not. Start builds the server with its routes and may
 * launch a thread that confirms waiting payments, and Stop undoes both under the same lifecycle
 * lock. The public methods at the end are thin calls into Impl, which owns all the state.
 */
#include "simulator/GatewaySimulator.h"

#include <fcntl.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <ctime>
#include <functional>
#include <iomanip>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "simulator/Answers.h"
#include "simulator/Certificates.h"
#include "simulator/ControlApi.h"
#include "simulator/Faults.h"
#include "simulator/GatewayService.h"
#include "simulator/HttpsServer.h"
#include "simulator/SimulatorState.h"

namespace paydesk::simulator {
namespace {

constexpr const char* kXmlType = "text/xml; charset=utf-8";

// An absent header arrives here as empty text and counts as uncompressed. Case is ignored:
// "Identity" passes, "gzip" does not. The copy taken by value is what gets lowered.
bool IsIdentity(std::string encoding) {
  std::transform(encoding.begin(), encoding.end(), encoding.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return encoding.empty() || encoding == "identity";
}

bool IsIp(const std::string& text, int family) {
  // 16 bytes hold the longer of the two forms, an IPv6 address; an IPv4 address fills the first 4.
  std::array<unsigned char, 16> buffer{};
  return inet_pton(family, text.c_str(), buffer.data()) == 1;
}

bool IsWildcard(const std::string& address) { return address == "0.0.0.0" || address == "::"; }

// Only this computer can reach it: 127.0.0.0/8, ::1 or localhost.
bool IsLoopbackAddress(const std::string& address) {
  if (address == "localhost") return true;
  std::array<unsigned char, 16> bytes{};
  if (inet_pton(AF_INET, address.c_str(), bytes.data()) == 1) return bytes[0] == 127;
  return address == "::1";
}

// 128 random bits as 32 hexadecimal digits.
std::string RandomToken() {
  std::array<unsigned char, 16> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1)
    throw std::runtime_error("no random bytes for the control token");
  static constexpr char kHex[] = "0123456789abcdef";
  std::string token;
  // High half first, so the byte 0xA7 becomes "a7" and a leading zero is kept: 16 bytes always
  // give 32 digits.
  for (const unsigned char byte : bytes) {
    token += kHex[byte >> 4];
    token += kHex[byte & 0xF];
  }
  return token;
}

// The names the minted server certificate covers: loopback, and the bound address when it is
// a particular one.
std::vector<std::string> ServerNames(const std::string& bindAddress) {
  std::vector<std::string> names = {"localhost", "127.0.0.1", "::1"};
  const bool ip = IsIp(bindAddress, AF_INET) || IsIp(bindAddress, AF_INET6);
  if (ip && !IsWildcard(bindAddress) &&
      std::find(names.begin(), names.end(), bindAddress) == names.end()) {
    names.push_back(bindAddress);
  }
  return names;
}

// OpenSSL decodes a certificate's extensions on its first use and keeps them in the certificate.
// Done once here, before any connection is served, two handshakes never write them at once.
void CacheExtensionsOfShared(SSL_CTX& context, X509& caCertificate) {
  // Purpose -1 asks for no check at all, only for the extensions to be decoded and kept. The same
  // is then done for the server's own certificate and for each one in its chain, because all
  // connections share them.
  X509_check_purpose(&caCertificate, -1, 0);
  if (X509* own = SSL_CTX_get0_certificate(&context)) X509_check_purpose(own, -1, 0);
  STACK_OF(X509)* chain = nullptr;
  if (SSL_CTX_get0_chain_certs(&context, &chain) == 1 && chain != nullptr) {
    for (int i = 0; i < sk_X509_num(chain); ++i) X509_check_purpose(sk_X509_value(chain, i), -1, 0);
  }
}

int AcceptAnyCertificate(int, X509_STORE_CTX*) {
  // The certificate is requested, not required: the verdict is kept (SSL_get_verify_result)
  // and judged per path, where only "/secapi/" needs it.
  return 1;
}

int NoPassPhrase(char*, int, int, void*) { return 0; }

ClientCertificateStatus CertificateOf(const HttpsRequest& request) {
  ClientCertificateStatus status;
  if (request.ssl == nullptr) return status;
  const X509* peer = SSL_get0_peer_certificate(request.ssl);
  // This must come before the verify result is read: OpenSSL reports X509_V_OK also when the
  // client sent no certificate, which would then look like one issued by the CA. The peer pointer
  // is borrowed from the connection and is not freed here.
  if (peer == nullptr) return status;
  status.presented = true;
  status.issuedByOurCa = SSL_get_verify_result(request.ssl) == X509_V_OK;
  status.commonName = SubjectCommonName(*peer);
  return status;
}

std::string UtcTimeStamp() {
  const auto now = std::chrono::system_clock::now();
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  const auto millis =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm parts{};
  // gmtime_r fills a local value; plain gmtime shares one buffer between threads, and several
  // threads write log lines at once.
  gmtime_r(&seconds, &parts);
  std::ostringstream text;
  text << std::put_time(&parts, "%Y-%m-%dT%H:%M:%S") << '.' << std::setw(3) << std::setfill('0')
       << millis << 'Z';
  return text.str();
}

// Writes the whole content to a file that only its owner can read, or throws. O_NOFOLLOW makes the
// open fail when the last part of the path is a symbolic link, so the content never lands in the
// file a link points to.
void WritePrivateFile(const std::filesystem::path& path, const std::string& content) {
  const int descriptor =
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (descriptor < 0) throw std::runtime_error("cannot write " + path.string());
  // An existing file keeps its mode on open: narrow it before anything secret goes in.
  bool ok = ::fchmod(descriptor, 0600) == 0;
  std::size_t written = 0;
  // write may take only part: of 10 bytes it may accept 4, and the next turn then starts at offset
  // 4 with 6 left. An interrupted call is repeated; any other error, or a count of 0, ends the
  // loop as a failure.
  while (ok && written < content.size()) {
    const ssize_t count = ::write(descriptor, content.data() + written, content.size() - written);
    if (count < 0 && errno == EINTR) continue;
    ok = count > 0;
    if (ok) written += static_cast<std::size_t>(count);
  }
  // close stands on the left of && so that the descriptor is released even after a failed write;
  // its own failure counts too, since a late write error can show up there.
  ok = (::close(descriptor) == 0) && ok;
  if (!ok) throw std::runtime_error("cannot write " + path.string());
}

}  // namespace

// Everything behind GatewaySimulator. Members are built in the order of their declaration, and the
// constructor leans on it: state needs options, and control is given service, faults and the
// finished controlToken. Moving a declaration can therefore hand over something not yet built.
struct GatewaySimulator::Impl {
  explicit Impl(SimulatorOptions chosen)
      : options(std::move(chosen)),
        state(options.stateFile.empty() ? nullptr
                                        : std::make_unique<SimulatorState>(options.stateFile)),
        service(NotifierOptions{options.notifySpeedup, std::chrono::seconds(5),
                                [this](const std::string& line) { LogLine(line); }}),
        controlToken(!options.controlToken.empty()            ? options.controlToken
                     : IsLoopbackAddress(options.bindAddress) ? std::string()
                                                              : RandomToken()),
        control(
            service, faults, [this](const std::function<void()>& work) { WithState(work); },
            controlToken) {
    // True when exactly one of the two is empty. Both empty means that a certificate is minted
    // below.
    if (options.serverCertificateFile.empty() != options.serverKeyFile.empty())
      throw std::runtime_error("give both the server certificate file and its key file, or none");
    // With a state file, the CA's key is read only when something is to be issued: the server
    // certificate is kept beside the file from one run to the next.
    if (state) {
      caPem = state->CaCertificatePem();
      caCertificate = &state->CaCertificate();
    } else {
      ca.emplace("paydesk simulator CA");
      caPem = ca->CertificatePem();
      caCertificate = &ca->CertificateRef();
    }
    // Without a state file this relies on ca having been made just above, because Authority then
    // has nothing to read one from.
    if (options.serverCertificateFile.empty()) {
      const std::vector<std::string> names = ServerNames(options.bindAddress);
      serverCertificate =
          state ? state->ServerCertificate(names) : Authority().IssueServerCertificate(names);
    }
    if (state) state->Attach(service.Orders());
  }

  // The CA that issues the certificates.
  const CertificateAuthority& Authority() {
    // Without a state file ca exists since the constructor and this changes nothing. With one, the
    // first caller reads the CA while others wait for it. If the reading throws, the flag stays
    // unset and the next call tries again.
    std::call_once(caRead, [this] {
      if (!ca) ca.emplace(state->Ca());
    });
    return *ca;
  }

  // Runs work on the order book; with a state file, on the book as the file has it, keeping what
  // the work changed.
  void WithState(const std::function<void()>& work) {
    // Callers pass lambdas that fill their local variables by reference and read them right after
    // this returns, so the work has to be finished by then. Without a file nothing here joins two
    // book operations into one: another thread may change the book between them.
    if (state)
      state->Apply(work);
    else
      work();
  }

  // Prepares the server's TLS context; the HttpsServer calls it through the callback given in
  // Start. False means that some step failed and the context is not fit for use.
  bool SetUpTls(SSL_CTX& context) {
    SSL_CTX* ctx = &context;
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    SSL_CTX_set_default_passwd_cb(ctx, NoPassPhrase);  // an encrypted key fails, never prompts
    // A minted certificate is set from memory. Otherwise the caller's files are read, the
    // certificate as a chain file, so that intermediate certificates in it are sent to clients as
    // well.
    if (serverCertificate.certificate) {
      if (SSL_CTX_use_certificate(ctx, serverCertificate.certificate.get()) != 1 ||
          SSL_CTX_use_PrivateKey(ctx, serverCertificate.key.get()) != 1) {
        return false;
      }
    } else if (SSL_CTX_use_certificate_chain_file(ctx, options.serverCertificateFile.c_str()) !=
                   1 ||
               SSL_CTX_use_PrivateKey_file(ctx, options.serverKeyFile.c_str(), SSL_FILETYPE_PEM) !=
                   1) {
      return false;
    }
    // A certificate and key that do not belong together end the set-up at this point at the
    // latest, instead of failing at every handshake.
    if (SSL_CTX_check_private_key(ctx) != 1) return false;

    // OpenSSL takes a non-const pointer here. The CA is added twice for two purposes: in the store
    // it lets client chains be verified, and in the client CA list it tells clients which issuer's
    // certificate to offer. The store takes its own reference, so ownership stays with ca or
    // state.
    X509* caX509 = const_cast<X509*>(caCertificate);
    if (X509_STORE_add_cert(SSL_CTX_get_cert_store(ctx), caX509) != 1 ||
        SSL_CTX_add_client_CA(ctx, caX509) != 1) {
      return false;
    }
    // SSL_VERIFY_PEER alone asks for a certificate but lets a client without one connect; the
    // callback does the same for a client whose chain does not verify.
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, AcceptAnyCertificate);
    // Comes after the certificate and chain are loaded, since it reads them back from the context.
    CacheExtensionsOfShared(*ctx, *caX509);
    // Every connection shows its own certificate: no resumed sessions.
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
    SSL_CTX_set_num_tickets(ctx, 0);
    // The cheapest key exchanges that clients offer; the key share of each handshake is all it
    // generates (the server's certificate key is P-256, made once).
    if (SSL_CTX_set1_groups_list(ctx, "X25519:P-256") != 1) return false;
    // A server that asks for client certificates needs a session id context, or OpenSSL rejects an
    // attempt to resume a session with an error. The size less 1 drops the closing zero: 17 bytes,
    // within OpenSSL's limit of 32.
    static constexpr unsigned char kContext[] = "paydesk-simulator";
    SSL_CTX_set_session_id_context(ctx, kContext, sizeof kContext - 1);
    return true;
  }

  // The standing fault, in force for every gateway call until it is replaced. raw and fault are
  // never both set: SetFault clears raw, and SetRawAnswer sets the fault to None.
  struct FaultSetting {
    Fault fault = Fault::None;
    std::chrono::milliseconds delay{};
    bool raw = false;
    int rawStatus = 200;
    std::string rawBody;
  };

  // Returns a copy, so the lock is free again before the request is served and a change made
  // meanwhile touches only later requests.
  FaultSetting CurrentFault() const {
    std::lock_guard lock(faultMutex);
    return fault;
  }

  void Log(const HttpsRequest& request, const std::string& mch_id, bool certificate,
           const std::string& outcome, std::chrono::steady_clock::time_point started) {
    if (!options.logRequests) return;
    const double millis =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started)
            .count();
    // The line is put together before the lock is taken, so threads wait for each other only while
    // writing, and lines do not mix.
    std::ostringstream line;
    line << "paydesk-simulator " << UtcTimeStamp() << ' ' << request.method << ' ' << request.path
         << " mch_id=" << (mch_id.empty() ? "-" : mch_id)
         << " cert=" << (certificate ? "yes" : "no") << " -> " << outcome << " (" << std::fixed
         << std::setprecision(1) << millis << " ms)\n";
    std::lock_guard lock(logMutex);
    std::cerr << line.str() << std::flush;
  }

  // For text that comes without a request, such as the Notifier's; it adds the prefix, the time
  // and the line end itself.
  void LogLine(const std::string& text) {
    if (!options.logRequests) return;
    const std::string line = "paydesk-simulator " + UtcTimeStamp() + " " + text + "\n";
    std::lock_guard lock(logMutex);
    std::cerr << line << std::flush;
  }

  static HttpsAnswer XmlAnswer(std::string body, int status = 200) {
    HttpsAnswer answer;
    answer.status = status;
    answer.contentType = kXmlType;
    answer.body = std::move(body);
    return answer;
  }

  // Refuses a request with the gateway's XML error and closes its connection.
  HttpsAnswer Refuse(const HttpsRequest& request, int status, std::string_view returnMsg) {
    HttpsAnswer answer = XmlAnswer(FailAnswerXml(returnMsg), status);
    // ScreenBody refuses before the body has been read. On a connection kept open, the unread
    // bytes would be taken for the start of the next request.
    answer.close = true;
    Log(request, {}, false, "refused: HTTP " + std::to_string(status),
        std::chrono::steady_clock::now());
    return answer;
  }

  // Before any body is read: the gateway takes plain XML. (A body over the cap is the server's to
  // refuse, by its length or, chunked, as it comes.)
  std::optional<HttpsAnswer> ScreenBody(const HttpsRequest& request) {
    if (!IsIdentity(request.Header("Content-Encoding")))
      return Refuse(request, 415, "请求体不能压缩：网关只接受未压缩的XML");
    // No answer means no objection: the server goes on to read the body.
    return std::nullopt;
  }

  HttpsAnswer ServeGateway(const OperationInfo& operation, const HttpsRequest& request,
                           bool sandbox) {
    ++gatewayRequests;
    const auto started = std::chrono::steady_clock::now();
    const ClientCertificateStatus certificate = CertificateOf(request);
    // A fault planned for this path comes before the standing one, which is then ignored for this
    // call. The sandbox route of an operation asks with the same path, so whichever of the two
    // calls arrives first takes the planned fault.
    if (auto planned = faults.Take(operation.path))
      return ServePlanned(*planned, operation, request, certificate, started, sandbox);
    const FaultSetting setting = CurrentFault();
    if (!setting.raw && setting.fault == Fault::Delay) {
      // The connection waits out the delay on a timer; the server serves others meanwhile.
      HttpsAnswer delayed;
      delayed.wait = setting.delay;
      // Runs after this method has returned, so request and certificate are copied; operation may
      // stay a reference because it belongs to Operations(). started is the time of arrival, so a
      // delay of 2000 ms shows in the log as at least 2000 ms. The book is untouched until the
      // wait is over.
      delayed.later = [this, &operation, request, certificate, started, sandbox] {
        return Process(operation, request, certificate, SignMode::Proper, started, sandbox);
      };
      return delayed;
    }
    HttpsAnswer answer;
    std::string outcome;
    // The branches from here to the blank answer never reach Process: the request is not checked
    // and the book stays as it was. They are logged with "-" for mch_id, as the body was not read
    // for one.
    if (setting.raw) {
      answer = XmlAnswer(setting.rawBody, setting.rawStatus);
      outcome = "raw answer, HTTP " + std::to_string(setting.rawStatus);
    } else if (setting.fault == Fault::ServerError) {
      answer = XmlAnswer(FailAnswerXml("系统繁忙，请稍后再试"), 500);
      outcome = "fault: HTTP 500";
    } else if (setting.fault == Fault::Redirect) {
      answer.status = 302;
      answer.headers.emplace_back("Location", "/simulator/moved" + request.path);
      answer.contentType = "text/plain";
      answer.body = "moved";
      outcome = "fault: HTTP 302";
    } else if (setting.fault == Fault::MalformedAnswer) {
      // Stops inside return_msg, with neither that element nor xml closed, although return_code
      // already says SUCCESS: a client must not trust the part it could read.
      answer = XmlAnswer("<xml><return_code><![CDATA[SUCCESS]]></return_code><return_msg>OK");
      outcome = "fault: malformed answer";
    } else if (setting.fault == Fault::BlankAnswer) {
      answer = XmlAnswer(" \r\n\t\n ");
      outcome = "fault: blank answer";
    } else {
      // These two faults spoil only the signature. The request is carried out as usual, so an
      // order may exist in the book although the client has to reject the answer.
      const SignMode mode = setting.fault == Fault::WrongSignature ? SignMode::WrongKey
                            : setting.fault == Fault::NoSignature  ? SignMode::Omit
                                                                   : SignMode::Proper;
      return Process(operation, request, certificate, mode, started, sandbox);
    }
    Log(request, {}, certificate.presented, outcome, started);
    return answer;
  }

  // A fault asked for through the control API, for this one call.
  HttpsAnswer ServePlanned(const PlannedFault& planned, const OperationInfo& operation,
                           const HttpsRequest& request, const ClientCertificateStatus& certificate,
                           std::chrono::steady_clock::time_point started, bool sandbox) {
    // The kinds differ in what happens to the book: CloseConnection leaves it alone, DropAnswer
    // and Delay carry the request out, and ErrorCode has it answered with the planned code and
    // changes nothing.
    switch (planned.kind) {
      case FaultKind::CloseConnection: {
        HttpsAnswer dropped;
        dropped.drop = true;
        Log(request, {}, certificate.presented, "fault: connection closed, request not done",
            started);
        return dropped;
      }
      case FaultKind::DropAnswer: {
        HttpsAnswer answer = Process(operation, request, certificate, SignMode::Proper, started,
                                     sandbox, {}, " (fault: answer dropped)");
        // Set only after Process has run: the book holds the result, but the client never hears of
        // it and has to query the order to learn what happened.
        answer.drop = true;
        return answer;
      }
      case FaultKind::Delay: {
        HttpsAnswer delayed;
        delayed.wait = planned.delay;
        delayed.later = [this, &operation, request, certificate, started, sandbox] {
          return Process(operation, request, certificate, SignMode::Proper, started, sandbox);
        };
        return delayed;
      }
      // Leaves the switch for the call below, which passes errCode on as a view. That is valid
      // because the planned fault lives in ServeGateway until Process has returned.
      case FaultKind::ErrorCode:
        break;
    }
    return Process(operation, request, certificate, SignMode::Proper, started, sandbox,
                   planned.errCode, " (fault asked for)");
  }

  // Has the service carry out one request, then turns its reply into an HTTP answer and a log
  // line. The status is 200 even when the gateway's answer is a FAIL. forcedErrCode goes to the
  // service, while note is only added to the logged outcome.
  HttpsAnswer Process(const OperationInfo& operation, const HttpsRequest& request,
                      const ClientCertificateStatus& certificate, SignMode mode,
                      std::chrono::steady_clock::time_point started, bool sandbox,
                      std::string_view forcedErrCode = {}, std::string_view note = {}) {
    GatewayReply reply;
    if (sandbox)  // the sandbox's book is not the shared one
      reply = service.Handle(operation, request.body, certificate, mode, true, forcedErrCode);
    else
      WithState([&] {
        reply = service.Handle(operation, request.body, certificate, mode, false, forcedErrCode);
      });
    HttpsAnswer answer = XmlAnswer(std::move(reply.body));
    // Empty means the XML type already set by XmlAnswer; a reply that is not XML, such as a bill's
    // text, names its own type.
    if (!reply.contentType.empty()) answer.contentType = reply.contentType;
    std::string outcome = std::move(reply.outcome);
    if (mode != SignMode::Proper)
      outcome += mode == SignMode::Omit ? " (fault: no sign)" : " (fault: wrong sign)";
    outcome += note;
    // Logged after WithState has returned: the state file's lock is no longer held while writing
    // to the log, and the time shown includes reading and saving the file.
    Log(request, reply.mch_id, certificate.presented, outcome, started);
    return answer;
  }

  // Plays the customer who pays an order. Without mch_id the demo merchant is meant. The answer is
  // 404 when MarkPaid finds no such order waiting, so a second scan of a paid order is told the
  // same as a scan of an unknown one.
  HttpsAnswer ServeScan(const HttpsRequest& request) {
    const auto started = std::chrono::steady_clock::now();
    std::string mch_id = request.Param("mch_id");
    if (mch_id.empty()) mch_id = DemoMerchant().mch_id;
    const std::string out_trade_no = request.Param("out_trade_no");
    bool paid = false;
    WithState([&] { paid = service.Orders().MarkPaid(mch_id, out_trade_no); });
    HttpsAnswer answer;
    answer.status = paid ? 200 : 404;
    answer.contentType = "text/plain";
    answer.body = paid ? "paid\n" : "no order waiting for payment\n";
    // An mch_id that belongs to no known merchant is logged as "?", which keeps arbitrary text
    // from the request out of the log.
    Log(request, service.FindMerchant(mch_id) ? mch_id : "?", false,
        paid ? "paid" : "no such order", started);
    return answer;
  }

  // A handler that fails answers 500; a damaged state file, for one, must be seen by whoever
  // runs the simulator.
  HttpsServer::Handler Guarded(HttpsServer::Handler handler) {
    return [this, handler = std::move(handler)](const HttpsRequest& request) {
      try {
        HttpsAnswer answer = handler(request);
        // later runs after this try block has been left, so an exception in it would not be caught
        // here. It is wrapped in a guard of its own, with a copy of the request, and whatever it
        // returns is guarded in the same way.
        if (answer.later)
          answer.later = [this, later = std::move(answer.later), request] {
            return Guarded([&later](const HttpsRequest&) { return later(); })(request);
          };
        return answer;
      } catch (const std::exception& error) {
        // Written even when logRequests is off, since this is a failure and not a request line.
        // The lock ends with the catch block, before the answer is built.
        std::lock_guard lock(logMutex);
        std::cerr << "paydesk-simulator: " << error.what() << std::endl;
      }
      return XmlAnswer(FailAnswerXml("系统错误"), 500);
    };
  }

  // Confirms each USERPAYING micropay once it has waited long enough, until the server stops.
  void ConfirmWaitingPayments(std::chrono::milliseconds after) {
    using Clock = std::chrono::steady_clock;
    // When this thread first saw each waiting order, by mch_id and out_trade_no. It lives only as
    // long as the thread, so after a restart every wait begins anew.
    std::map<std::pair<std::string, std::string>, Clock::time_point> firstSeen;
    std::unique_lock lock(stopMutex);
    while (
        !stopSignal.wait_for(lock, std::chrono::milliseconds(100), [this] { return stopping; })) {
      // stopMutex is let go during the work, so that Stop can set its flag without waiting for the
      // state file.
      lock.unlock();
      std::vector<std::pair<std::string, std::string>> confirmed;
      try {
        WithState([&] {
          const auto now = Clock::now();
          std::map<std::pair<std::string, std::string>, Clock::time_point> waiting;
          for (auto& order : service.Orders().UserPayingOrders()) {
            const auto seen = firstSeen.find(order);
            const auto since = seen == firstSeen.end() ? now : seen->second;
            // An order seen for the first time has waited 0 ms. With after at 250 ms and looks at
            // about 0, 100, 200 and 300 ms, it is confirmed at the fourth. If MarkPaid returns
            // false, the order is kept with its old time and tried again at the next look.
            if (now - since >= after && service.Orders().MarkPaid(order.first, order.second))
              confirmed.push_back(order);
            else
              waiting.emplace(std::move(order), since);
          }
          // Replaced as a whole, so orders that stopped waiting for another reason drop out. If
          // the work throws before this line, the old times stay and no wait starts over.
          firstSeen = std::move(waiting);
        });
      } catch (const std::exception& error) {
        std::lock_guard logLock(logMutex);
        std::cerr << "paydesk-simulator: " << error.what() << std::endl;
      }
      if (options.logRequests) {
        for (const auto& [mch_id, out_trade_no] : confirmed) {
          std::lock_guard logLock(logMutex);
          std::cerr << "paydesk-simulator " << UtcTimeStamp() << " auto-confirm mch_id=" << mch_id
                    << " out_trade_no=" << out_trade_no << " -> paid" << std::endl;
        }
      }
      // wait_for needs the lock held again, both to check stopping and to release it while
      // sleeping.
      lock.lock();
    }
  }

  // Builds the server completely before it listens, so no request meets a missing route. A call
  // while already running does nothing. If Listen throws, server is still null and Start can be
  // called again.
  void Start() {
    std::lock_guard lifecycle(lifecycleMutex);
    if (server) return;
    HttpsLimits limits;
    limits.threads = options.serverThreads;
    limits.maxConnections = options.maxConnections;
    limits.deadline = options.requestDeadline;
    limits.idleTimeout = options.idleTimeout;
    limits.requestsPerConnection = options.requestsPerConnection;
    limits.maxBodyBytes = options.maxRequestBytes;
    auto created = std::make_unique<HttpsServer>(
        [this](SSL_CTX& context) { return SetUpTls(context); }, limits);
    created->SetScreen([this](const HttpsRequest& request) { return ScreenBody(request); });
    created->SetTooLarge(
        [this](const HttpsRequest& request) { return Refuse(request, 413, "请求体过大"); });
    // Each operation gets a real and a sandbox POST route, which differ only in the last argument.
    // The handlers keep a reference to operation, so the elements of Operations() have to outlive
    // the server.
    for (const OperationInfo& operation : Operations()) {
      const std::string path(operation.path);
      created->Route("POST", path, Guarded([this, &operation](const HttpsRequest& request) {
                       return ServeGateway(operation, request, false);
                     }));
      created->Route("POST", std::string(kSandboxPrefix) + path,
                     Guarded([this, &operation](const HttpsRequest& request) {
                       return ServeGateway(operation, request, true);
                     }));
      created->Route("GET", path, [this](const HttpsRequest& request) {
        Log(request, {}, false, "FAIL 请使用post方法", std::chrono::steady_clock::now());
        return XmlAnswer(FailAnswerXml("请使用post方法"));
      });
    }
    created->Route("POST", std::string(kSandboxSignKeyPath),
                   Guarded([this](const HttpsRequest& request) {
                     const auto started = std::chrono::steady_clock::now();
                     GatewayReply reply = service.SandboxSignKey(request.body);
                     Log(request, reply.mch_id, false, reply.outcome, started);
                     return XmlAnswer(std::move(reply.body));
                   }));
    created->Route("POST", std::string(kScanPath),
                   Guarded([this](const HttpsRequest& request) { return ServeScan(request); }));
    control.Install(*created);

    {
      std::lock_guard lock(stopMutex);
      // Left true by an earlier Stop; without this reset a new confirmer thread would end at its
      // first check.
      stopping = false;
    }
    // The port kept is the one Listen reports, not the one in the options, so Port and BaseUrl
    // name what is really in use.
    port.store(created->Listen(options.bindAddress, options.port));
    server = std::move(created);
    if (options.autoConfirmUserPaying) {
      confirmer = std::thread(
          [this, after = *options.autoConfirmUserPaying] { ConfirmWaitingPayments(after); });
    }
  }

  // Does nothing when not running, so the destructor may call it after an explicit Stop. The
  // confirmer is joined with lifecycleMutex held, which works because that thread never takes it;
  // keep it so, or the join would wait forever.
  void Stop() {
    std::lock_guard lifecycle(lifecycleMutex);
    if (!server) return;
    {
      std::lock_guard lock(stopMutex);
      // Changed under stopMutex: otherwise the confirmer could check the flag, miss the
      // notification and sleep out its full 100 ms.
      stopping = true;
    }
    stopSignal.notify_all();
    if (confirmer.joinable()) confirmer.join();
    server->Stop();
    server.reset();
    port.store(0);
  }

  SimulatorOptions options;
  std::unique_ptr<SimulatorState> state;  // null: memory only
  std::once_flag caRead;
  std::optional<CertificateAuthority> ca;  // made at start without a state file, else when needed
  const X509* caCertificate = nullptr;     // owned by ca or by state
  std::string caPem;
  KeyedCertificate serverCertificate;  // empty when files were given
  GatewayService service;
  FaultPlan faults;  // asked for through the control API
  std::string controlToken;
  ControlApi control;

  mutable std::mutex faultMutex;
  FaultSetting fault;

  // Held through the whole of Start and Stop, and while BoundAddress uses the server; it guards
  // server and confirmer.
  std::mutex lifecycleMutex;
  std::unique_ptr<HttpsServer> server;
  std::thread confirmer;  // confirms USERPAYING payments, when asked to
  // 0 while not running. Atomic, so Port needs no lock.
  std::atomic<std::uint16_t> port{0};
  // Counts the calls that reach ServeGateway, real and sandbox, including those answered with a
  // fault; scans and sandbox key requests are not among them.
  std::atomic<std::size_t> gatewayRequests{0};

  std::mutex stopMutex;
  std::condition_variable stopSignal;
  bool stopping = false;

  // Declared after service and so destroyed before it, while the Notifier inside service still
  // logs through LogLine. The destructor of GatewaySimulator therefore stops the notifications
  // first.
  std::mutex logMutex;
};

GatewaySimulator::GatewaySimulator(SimulatorOptions options)
    : impl_(std::make_unique<Impl>(std::move(options))) {}

// The server goes first, so that no request can cause a new notification while the Notifier is
// being stopped.
GatewaySimulator::~GatewaySimulator() {
  impl_->Stop();
  impl_->service.StopNotifications();  // while the log it writes to is still there
}

void GatewaySimulator::Start() { impl_->Start(); }
void GatewaySimulator::Stop() { impl_->Stop(); }

std::uint16_t GatewaySimulator::Port() const { return impl_->port.load(); }

std::string GatewaySimulator::BaseUrl() const {
  const std::string& address = impl_->options.bindAddress;
  std::string host = IsWildcard(address) ? "127.0.0.1" : address;
  if (IsIp(host, AF_INET6)) host = "[" + host + "]";
  return "https://" + host + ":" + std::to_string(Port());
}

std::string GatewaySimulator::BoundAddress() const {
  std::lock_guard lifecycle(impl_->lifecycleMutex);
  return impl_->server ? impl_->server->BoundAddress() : std::string();
}

const std::string& GatewaySimulator::CaCertificatePem() const { return impl_->caPem; }

Merchant GatewaySimulator::DemoMerchant() {
  // Published with the simulator: it signs nothing but simulated orders.
  return Merchant{"wx5e1a7b0c9d3f2a64", "1900012345", "8d1f4c2a6b3e9f07a5c1d2e3f4a5b6c7"};
}

void GatewaySimulator::AddMerchant(const Merchant& merchant) {
  if (merchant.appid.empty() || merchant.mch_id.empty() || merchant.key.empty())
    throw std::invalid_argument("a merchant needs an appid, an mch_id and a key");
  impl_->service.AddMerchant(merchant);
}

ClientCredentials GatewaySimulator::IssueClientCredentials(const std::string& mch_id) const {
  // With a state file, the first call may be the one that reads the CA's key.
  const KeyedCertificate issued = impl_->Authority().IssueClientCertificate(mch_id);
  return ClientCredentials{issued.CertificatePem(), issued.PrivateKeyPem()};
}

CredentialFiles GatewaySimulator::WriteClientCredentials(const std::filesystem::path& directory,
                                                         const std::string& mch_id) const {
  // Only a directory made here is narrowed to its owner; one that already exists keeps its
  // permissions.
  if (!std::filesystem::exists(directory)) {
    std::filesystem::create_directories(directory);
    std::filesystem::permissions(directory, std::filesystem::perms::owner_all);
  }
  const ClientCredentials credentials = IssueClientCredentials(mch_id);
  // The names are fixed, so a second call for the same directory replaces the files, also when it
  // is for another mch_id.
  CredentialFiles files{directory / "ca.pem", directory / "apiclient_cert.pem",
                        directory / "apiclient_key.pem"};
  WritePrivateFile(files.caCertificate, impl_->caPem);
  WritePrivateFile(files.clientCertificate, credentials.certificatePem);
  WritePrivateFile(files.clientKey, credentials.privateKeyPem);
  return files;
}

void GatewaySimulator::SetFault(Fault fault, std::chrono::milliseconds delay) {
  std::lock_guard lock(impl_->faultMutex);
  // Replaces the whole setting, so SetFault with Fault::None also ends a raw answer. The delay
  // matters only with Fault::Delay.
  impl_->fault = Impl::FaultSetting{fault, delay, false, 200, {}};
}

void GatewaySimulator::SetRawAnswer(std::string body, int httpStatus) {
  std::lock_guard lock(impl_->faultMutex);
  impl_->fault = Impl::FaultSetting{Fault::None, {}, true, httpStatus, std::move(body)};
}

bool GatewaySimulator::MarkPaid(const std::string& mch_id, const std::string& out_trade_no) {
  bool paid = false;
  impl_->WithState([&] { paid = impl_->service.Orders().MarkPaid(mch_id, out_trade_no); });
  return paid;
}

std::size_t GatewaySimulator::GatewayRequests() const { return impl_->gatewayRequests.load(); }

std::size_t GatewaySimulator::SandboxKeyRequests() const {
  return impl_->service.SandboxKeyRequests();
}

std::optional<OrderSummary> GatewaySimulator::FindOrder(const std::string& mch_id,
                                                        const std::string& out_trade_no) const {
  std::optional<OrderSummary> found;
  // Reading goes through WithState too: another process may have changed the state file since the
  // book was last loaded. The counts below do the same for that reason.
  impl_->WithState([&] { found = impl_->service.Orders().FindOrder(mch_id, out_trade_no); });
  return found;
}

std::size_t GatewaySimulator::OrderCount() const {
  std::size_t count = 0;
  impl_->WithState([&] { count = impl_->service.Orders().OrderCount(); });
  return count;
}

std::size_t GatewaySimulator::RefundCount() const {
  std::size_t count = 0;
  impl_->WithState([&] { count = impl_->service.Orders().RefundCount(); });
  return count;
}

std::vector<NotificationRecord> GatewaySimulator::Notifications() const {
  // Taken from the Notifier and not from the book, so this needs no WithState.
  return impl_->service.Notifications();
}

const std::string& GatewaySimulator::ControlToken() const { return impl_->controlToken; }

std::string GatewaySimulator::DashboardUrl() const {
  const std::string& token = impl_->controlToken;
  // The token goes into the link because the dashboard is opened from a plain URL; on a loopback
  // address without a chosen token there is none, and the query is left out.
  return BaseUrl() + std::string(kDashboardPath) + (token.empty() ? "" : "?token=" + token);
}

}  // namespace paydesk::simulator
