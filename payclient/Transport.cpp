#include "payclient/Transport.h"

#include <curl/curl.h>
#include <openssl/asn1.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string_view>

#include "payclient/ConnectionPartition.h"
#include "payclient/ConnectionPool.h"
#include "payclient/CurlGlobal.h"
#include "payclient/SendOnceBody.h"
#include "payclient/Utf8.h"

namespace paydesk {
namespace {

// Every C handle of one exchange has one owner.
struct CurlEasyDeleter {
  void operator()(CURL* handle) const noexcept { curl_easy_cleanup(handle); }
};
struct CurlListDeleter {
  void operator()(curl_slist* list) const noexcept { curl_slist_free_all(list); }
};
using CurlEasy = std::unique_ptr<CURL, CurlEasyDeleter>;
using CurlList = std::unique_ptr<curl_slist, CurlListDeleter>;
struct KeptHandleReset {
  CURL* handle;
  ~KeptHandleReset() {
    if (handle != nullptr) curl_easy_reset(handle);
  }
};

struct AnswerSink {
  std::string bytes;
  std::size_t received = 0;
  std::size_t limit = 0;
  bool overflow = false;
  CURL* curl = nullptr;
  const AnswerPieceSink* pieces = nullptr;  // when set, bytes stays empty
};

std::size_t CollectAnswer(char* data, std::size_t size, std::size_t count, void* userdata) {
  auto& sink = *static_cast<AnswerSink*>(userdata);
  const std::size_t length = size * count;
  if (length > sink.limit - sink.received) {
    sink.overflow = true;
    return 0;  // aborts the transfer with CURLE_WRITE_ERROR
  }
  sink.received += length;
  if (sink.pieces == nullptr) {
    sink.bytes.append(data, length);
    return length;
  }
  // The status is known once the body flows; only a successful answer is handed on.
  long status = 0;
  curl_easy_getinfo(sink.curl, CURLINFO_RESPONSE_CODE, &status);
  if (status < 200 || status >= 300) return length;
  try {
    return (*sink.pieces)(std::string_view(data, length)) ? length : 0;
  } catch (...) {
    return 0;  // nothing may unwind through libcurl
  }
}

int AskWhetherCancelled(void* userdata, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  const auto& cancelled = *static_cast<const std::function<bool()>*>(userdata);
  try {
    return cancelled() ? 1 : 0;  // non-zero aborts with CURLE_ABORTED_BY_CALLBACK
  } catch (...) {
    return 1;  // nothing may unwind through libcurl
  }
}

// The validity of the server certificate that failed verification for its dates, in UTC.
struct RefusedDates {
  std::string notBefore;
  std::string notAfter;
};

// "2026-12-17 08:00:00 UTC"; empty when OpenSSL cannot read the time.
std::string UtcText(const ASN1_TIME* time) {
  std::tm parts{};
  if (time == nullptr || ASN1_TIME_to_tm(time, &parts) != 1) return {};
  char text[32];
  if (std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &parts) == 0) return {};
  return text;
}

// OpenSSL's own chain verification, with a note of the dates of a certificate refused for them:
// libcurl gathers no certificate information from a handshake that failed.
int VerifyNotingDates(X509_STORE_CTX* store, void* userdata) {
  const int verdict = X509_verify_cert(store);
  const int error = X509_STORE_CTX_get_error(store);
  if (verdict <= 0 &&
      (error == X509_V_ERR_CERT_HAS_EXPIRED || error == X509_V_ERR_CERT_NOT_YET_VALID)) {
    const X509* certificate = X509_STORE_CTX_get_current_cert(store);
    try {
      auto& dates = *static_cast<RefusedDates*>(userdata);
      dates.notBefore = UtcText(certificate ? X509_get0_notBefore(certificate) : nullptr);
      dates.notAfter = UtcText(certificate ? X509_get0_notAfter(certificate) : nullptr);
    } catch (...) {  // nothing may unwind through OpenSSL; the reason goes without dates
    }
  }
  return verdict;
}

CURLcode InstallDateNote(CURL*, void* sslContext, void* userdata) {
  SSL_CTX_set_cert_verify_callback(static_cast<SSL_CTX*>(sslContext), &VerifyNotingDates, userdata);
  return CURLE_OK;
}

// What is known about a failed exchange, for the one function that words the reason.
struct FailureFacts {
  CURLcode code = CURLE_OK;
  long httpStatus = 0;
  long sslVerifyResult = 0;  // X509_V_OK (0) when the chain itself was trusted
  RefusedDates dates;        // of a certificate refused for its validity dates
  long osErrno = 0;
  bool answerTooLarge = false;
  bool resendRefused = false;
  std::size_t maxAnswerBytes = 0;
};

// " (valid from … until …)", or nothing when the dates are unknown.
std::string ValidityOf(const RefusedDates& dates) {
  if (dates.notBefore.empty() || dates.notAfter.empty()) return {};
  return " (valid from " + dates.notBefore + " until " + dates.notAfter + ")";
}

// The short reason of a failed exchange. Built from codes and numbers only, so it never holds a
// secret (no URL, no body, no path, no pass phrase).
std::string DescribeFailure(const FailureFacts& facts) {
  if (facts.resendRefused) return "connection broken after the request was sent; not sent again";
  switch (facts.code) {
    case CURLE_OK:
      if (facts.httpStatus >= 300 && facts.httpStatus < 400)
        return "redirect not followed (HTTP " + std::to_string(facts.httpStatus) + ")";
      return "unexpected HTTP status " + std::to_string(facts.httpStatus);
    case CURLE_HTTP_RETURNED_ERROR:
      return "HTTP status " + std::to_string(facts.httpStatus);
    case CURLE_WRITE_ERROR:
      if (facts.answerTooLarge)
        return "answer larger than " + std::to_string(facts.maxAnswerBytes) + " bytes";
      return "answer could not be stored";
    case CURLE_COULDNT_CONNECT:
      return facts.osErrno == ECONNREFUSED ? "connection refused" : "could not connect";
    case CURLE_COULDNT_RESOLVE_HOST:
      return "could not resolve host";
    case CURLE_COULDNT_RESOLVE_PROXY:
      return "could not resolve proxy";
    case CURLE_OPERATION_TIMEDOUT:
      return "timed out";
    case CURLE_PEER_FAILED_VERIFICATION:
      // A failed chain leaves OpenSSL's own verdict; the host name is checked by libcurl after
      // OpenSSL has accepted the chain, and libcurl 7.88 then records X509_V_ERR_UNSPECIFIED.
      switch (facts.sslVerifyResult) {
        case X509_V_OK:
        case X509_V_ERR_UNSPECIFIED:
        case X509_V_ERR_HOSTNAME_MISMATCH:
        case X509_V_ERR_IP_ADDRESS_MISMATCH:
          return "certificate does not match the host name";
        // Said apart, with the dates: the fix is a renewed certificate or a right clock.
        case X509_V_ERR_CERT_HAS_EXPIRED:
          return "certificate has expired" + ValidityOf(facts.dates);
        case X509_V_ERR_CERT_NOT_YET_VALID:
          return "certificate is not yet valid" + ValidityOf(facts.dates);
        default:
          // OpenSSL's fixed text for the code, as curl gives it.
          return std::string("certificate verify failed: ") +
                 X509_verify_cert_error_string(facts.sslVerifyResult);
      }
    case CURLE_SSL_CERTPROBLEM:
      return "client certificate or key unusable";
    case CURLE_SSL_CACERT_BADFILE:
      return "trusted root certificates unusable";
    case CURLE_SSL_CONNECT_ERROR:
      return "TLS handshake failed";
    case CURLE_UNSUPPORTED_PROTOCOL:
      return "unsupported protocol";
    case CURLE_URL_MALFORMAT:
      return "malformed address";
    case CURLE_GOT_NOTHING:
      return "empty reply from server";
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_PARTIAL_FILE:
      return "connection broken";
    case CURLE_ABORTED_BY_CALLBACK:
      return "cancelled";
    case CURLE_OUT_OF_MEMORY:
      return "out of memory";
    case CURLE_FAILED_INIT:
      return "HTTP library unavailable";
    default:
      return curl_easy_strerror(facts.code);  // a fixed text of libcurl's
  }
}

// Whether the failed request may have reached the server. A request whose body never left
// cannot have been acted on; once it has, only a refusal by our own side rules that out.
FailureStage StageOf(const FailureFacts& facts, bool bodyHandedOut) {
  if (facts.resendRefused) return FailureStage::MayHaveArrived;
  switch (facts.code) {
    case CURLE_OK:
    case CURLE_HTTP_RETURNED_ERROR:
      return FailureStage::MayHaveArrived;  // an answer came, with a status we do not take
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
      return FailureStage::UntrustedServer;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT:
    case CURLE_SSL_CONNECT_ERROR:
      return FailureStage::NotDelivered;
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
      return bodyHandedOut ? FailureStage::MayHaveArrived : FailureStage::NotDelivered;
    case CURLE_WRITE_ERROR:  // the answer came and we could not keep it
    default:
      return FailureStage::Local;
  }
}

// Sets the options that make the exchange what the gateway expects and nothing more.
CURLcode Configure(CURL* curl, const std::string& url, const std::string& certificatePath,
                   const std::string& keyPath, const TransportSettings& settings,
                   curl_slist* headers, AnswerSink& sink, RefusedDates& dates) {
  const auto set = [&](CURLoption option, auto value) {
    return curl_easy_setopt(curl, option, value);
  };
  for (const CURLcode code : {
           set(CURLOPT_URL, url.c_str()),
           set(CURLOPT_NOSIGNAL, 1L),
           // No base address can make it read a file or speak another protocol.
           set(CURLOPT_PROTOCOLS_STR, "https,http"),
           set(CURLOPT_REDIR_PROTOCOLS_STR, "https,http"),
           set(CURLOPT_FOLLOWLOCATION, 0L),
           set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1)),
           set(CURLOPT_HTTPHEADER, headers),
           // A status of 400 and above ends the exchange without its body.
           set(CURLOPT_FAILONERROR, 1L),
           set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(settings.connectTimeout.count())),
           set(CURLOPT_TIMEOUT_MS, static_cast<long>(settings.totalTimeout.count())),
           set(CURLOPT_MAXAGE_CONN, static_cast<long>(settings.maxIdleBeforeReuse.count())),
           set(CURLOPT_SSL_VERIFYPEER, 1L),
           set(CURLOPT_SSL_VERIFYHOST, 2L),
           // Without a pass phrase set, an encrypted key makes OpenSSL prompt on the terminal.
           set(CURLOPT_KEYPASSWD, ""),
           set(CURLOPT_WRITEFUNCTION, &CollectAnswer),
           set(CURLOPT_WRITEDATA, static_cast<void*>(&sink)),
       }) {
    if (code != CURLE_OK) return code;
  }

  if (!certificatePath.empty()) {
    if (const CURLcode code = set(CURLOPT_SSLCERT, certificatePath.c_str()); code != CURLE_OK)
      return code;
    if (const CURLcode code = set(CURLOPT_SSLCERTTYPE, "PEM"); code != CURLE_OK) return code;
  }
  if (!keyPath.empty()) {
    if (const CURLcode code = set(CURLOPT_SSLKEY, keyPath.c_str()); code != CURLE_OK) return code;
    if (const CURLcode code = set(CURLOPT_SSLKEYTYPE, "PEM"); code != CURLE_OK) return code;
  }

  // Trusted roots: the bundle in memory, else the bundle file, else the system's. A given
  // bundle replaces the system's roots instead of adding to them.
  if (!settings.caBundlePem.empty()) {
    curl_blob blob{const_cast<char*>(settings.caBundlePem.data()), settings.caBundlePem.size(),
                   CURL_BLOB_COPY};
    for (const CURLcode code :
         {set(CURLOPT_CAINFO_BLOB, &blob), set(CURLOPT_CAINFO, static_cast<const char*>(nullptr)),
          set(CURLOPT_CAPATH, static_cast<const char*>(nullptr))}) {
      if (code != CURLE_OK) return code;
    }
  } else if (!settings.caBundleFile.empty()) {
    for (const CURLcode code : {set(CURLOPT_CAINFO, settings.caBundleFile.c_str()),
                                set(CURLOPT_CAPATH, static_cast<const char*>(nullptr))}) {
      if (code != CURLE_OK) return code;
    }
  }
  // A libcurl built on another TLS library has no OpenSSL context: the reason goes without dates.
  if (const CURLcode code = set(CURLOPT_SSL_CTX_FUNCTION, &InstallDateNote); code == CURLE_OK) {
    if (const CURLcode data = set(CURLOPT_SSL_CTX_DATA, static_cast<void*>(&dates));
        data != CURLE_OK)
      return data;
  } else if (code != CURLE_NOT_BUILT_IN && code != CURLE_UNKNOWN_OPTION) {
    return code;
  }
  if (settings.cancelled) {
    for (const CURLcode code :
         {set(CURLOPT_XFERINFOFUNCTION, &AskWhetherCancelled),
          set(CURLOPT_XFERINFODATA,
              const_cast<void*>(static_cast<const void*>(&settings.cancelled))),
          set(CURLOPT_NOPROGRESS, 0L)}) {
      if (code != CURLE_OK) return code;
    }
  }
  return CURLE_OK;
}

// A loan of the process's connections for this exchange, or none: without one the exchange
// still works, on a connection of its own.
std::optional<ConnectionPool::Lease> BorrowConnections(const std::string& certificatePath,
                                                       const std::string& keyPath,
                                                       const TransportSettings& settings) {
  if (!settings.reuseConnections) return std::nullopt;
  try {
    return ConnectionPool::OfProcess().Borrow(
        ConnectionPartition::Of(certificatePath, keyPath, settings));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

TransportResult Exchange(const std::string& requestXml, const std::string& url,
                         const std::string& certificatePath, const std::string& keyPath,
                         const TransportSettings& settings, const AnswerPieceSink* pieces) {
  TransportResult result;
  FailureFacts facts;
  facts.maxAnswerBytes = settings.maxAnswerBytes;

  // Declared before the easy handle, so that the handle is gone, or reset, before the share
  // returns.
  const std::optional<ConnectionPool::Lease> connections =
      BorrowConnections(certificatePath, keyPath, settings);
  CurlEasy own;
  CURL* kept = connections ? connections->Easy() : nullptr;
  if (kept == nullptr) own.reset(CurlReady() ? curl_easy_init() : nullptr);
  // The kept handle goes back clean: nothing of this exchange (its callbacks' data on this
  // stack, its client certificate) is left set on it.
  const KeptHandleReset resetAfter{kept};
  CURL* const curl = kept ? kept : own.get();
  if (!curl) {
    facts.code = CURLE_FAILED_INIT;
    result.failure = DescribeFailure(facts);
    result.stage = FailureStage::Local;
    return result;
  }
  curl_slist* list = curl_slist_append(nullptr, "Content-Type: text/xml; charset=utf-8");
  CurlList headers(list);
  // An empty "Expect:" stops libcurl from waiting for "100 Continue" on larger bodies.
  if (list) list = curl_slist_append(list, "Expect:");
  if (!list) {
    facts.code = CURLE_OUT_OF_MEMORY;
    result.failure = DescribeFailure(facts);
    result.stage = FailureStage::Local;
    return result;
  }

  AnswerSink sink;
  sink.limit = settings.maxAnswerBytes;
  sink.curl = curl;
  sink.pieces = pieces;
  SendOnceBody body(requestXml);
  facts.code = Configure(curl, url, certificatePath, keyPath, settings, list, sink, facts.dates);
  if (facts.code == CURLE_OK) facts.code = body.AttachTo(curl);
  if (facts.code == CURLE_OK && connections)
    facts.code = curl_easy_setopt(curl, CURLOPT_SHARE, connections->Share());
  if (facts.code == CURLE_OK) facts.code = curl_easy_perform(curl);

  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &facts.httpStatus);
  curl_easy_getinfo(curl, CURLINFO_SSL_VERIFYRESULT, &facts.sslVerifyResult);
  curl_easy_getinfo(curl, CURLINFO_OS_ERRNO, &facts.osErrno);
  curl_easy_getinfo(curl, CURLINFO_NUM_CONNECTS, &result.newConnections);
  facts.answerTooLarge = sink.overflow;
  facts.resendRefused = body.ResendRefused();
  result.httpStatus = facts.httpStatus;

  if (facts.code == CURLE_OK && facts.httpStatus >= 200 && facts.httpStatus < 300) {
    result.answer = settings.keepAnswerBytes ? std::move(sink.bytes)
                                             : ReplaceInvalidUtf8(std::move(sink.bytes));
    return result;
  }
  result.failure = DescribeFailure(facts);
  result.stage = StageOf(facts, body.HandedOut());
  return result;
}

}  // namespace

TransportResult PostXmlOverHttps(const std::string& requestXml, const std::string& url,
                                 const std::string& certificatePath, const std::string& keyPath,
                                 const TransportSettings& settings) {
  return Exchange(requestXml, url, certificatePath, keyPath, settings, nullptr);
}

TransportResult PostXmlOverHttps(const std::string& requestXml, const std::string& url,
                                 const std::string& certificatePath, const std::string& keyPath,
                                 const TransportSettings& settings, const AnswerPieceSink& sink) {
  return Exchange(requestXml, url, certificatePath, keyPath, settings, &sink);
}

void CloseKeptConnections() { ConnectionPool::OfProcess().CloseIdle(); }

}  // namespace paydesk
