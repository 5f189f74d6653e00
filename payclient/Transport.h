#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace paydesk {

struct TransportSettings {
  std::chrono::milliseconds connectTimeout{10'000};  // also bounds the TLS handshake
  std::chrono::milliseconds totalTimeout{30'000};
  std::string caBundleFile;  // trusted roots as a PEM file; empty: the system store
  std::string caBundlePem;   // trusted roots as PEM text; takes precedence over the file
  std::size_t maxAnswerBytes = 4 * 1024 * 1024;  // a larger answer is a failed exchange
  // Keep the connection open for later exchanges of the process (see PostXmlOverHttps).
  bool reuseConnections = true;
  // A kept connection idle for longer is closed instead of reused: well before a server or a
  // middlebox drops it without telling.
  std::chrono::seconds maxIdleBeforeReuse{30};
  // The answer's bytes as received, for answers that need not be text (a compressed bill);
  // otherwise ill-formed UTF-8 is replaced.
  bool keepAnswerBytes = false;
  // Asked while the exchange runs, several times a second even when no byte moves; true ends
  // it at once with the failure "cancelled" (the request may still have reached the gateway).
  // Called on the exchange's thread.
  std::function<bool()> cancelled;
};

// Where a failed exchange stopped, as far as a repeat of the request elsewhere is concerned.
enum class FailureStage {
  None,  // no failure
  // The request cannot have reached the server: its name did not resolve, the connection was
  // refused or timed out, the TLS handshake failed for another reason than the server's
  // certificate, or the connection broke before any byte of the body had left.
  NotDelivered,
  // The request may have reached the server: no answer in time, the connection lost after the
  // body had left, or an answer with an error status.
  MayHaveArrived,
  // The server's certificate did not verify: the peer may be an impostor.
  UntrustedServer,
  // Ours, not the server's: an unusable client certificate or trusted roots, a malformed
  // address, an answer too large or refused by its sink, no memory.
  Local,
};

struct TransportResult {
  std::string answer;   // empty after any failure
  std::string failure;  // empty on success; a short reason such as "connection refused"
  FailureStage stage = FailureStage::None;
  long httpStatus = 0;      // 0 when no status was received
  long newConnections = 0;  // connections this exchange opened; 0 when it reused one
};

// One HTTPS POST of the request XML (sent as UTF-8, "text/xml; charset=utf-8"), presenting the
// client certificate and key when their PEM paths are given. Never throws for a failed exchange:
// every failure, and every status of 400 and above, gives the empty answer and a reason.
// Redirects are not followed. The reason never holds a secret.
//
// Connections and TLS sessions are kept for the whole process, so that later exchanges skip the
// handshakes; an exchange only rides a connection opened for the same host, port, client
// certificate, key and trusted roots. When a kept connection dies under a request, the request
// is sent again on a new connection only if libcurl had not yet taken any byte of its body, so
// a request that may have reached the gateway is never repeated: the exchange fails instead.
// May be called from several threads at once.
TransportResult PostXmlOverHttps(const std::string& requestXml, const std::string& url,
                                 const std::string& certificatePath, const std::string& keyPath,
                                 const TransportSettings& settings);

// Receives the pieces of a 2xx answer as they arrive; false stops the exchange.
using AnswerPieceSink = std::function<bool(std::string_view)>;

// PostXmlOverHttps for answers too large to hold (a bill): the answer's bytes, as received, go
// to `sink` piece by piece and the result's answer stays empty. settings.maxAnswerBytes still
// bounds what is accepted. A sink that answers false (or throws) fails the exchange with "answer
// could not be stored"; the body of any other status never reaches the sink.
TransportResult PostXmlOverHttps(const std::string& requestXml, const std::string& url,
                                 const std::string& certificatePath, const std::string& keyPath,
                                 const TransportSettings& settings, const AnswerPieceSink& sink);

// Closes the connections kept for later exchanges (an exchange under way keeps its own), for a
// process that is about to stop a server it talks to: the server then need not wait for them to
// fall idle. Later exchanges open new connections.
void CloseKeptConnections();

}  // namespace paydesk
