#pragma once

#include <chrono>
#include <cstddef>
#include <string>

namespace paydesk {

struct TransportSettings {
  std::chrono::milliseconds connectTimeout{10'000};  // also bounds the TLS handshake
  std::chrono::milliseconds totalTimeout{30'000};
  std::string caBundleFile;  // trusted roots as a PEM file; empty: the system store
  std::string caBundlePem;   // trusted roots as PEM text; takes precedence over the file
  std::size_t maxAnswerBytes = 4 * 1024 * 1024;  // a larger answer is a failed exchange
};

struct TransportResult {
  std::string answer;   // empty after any failure
  std::string failure;  // empty on success; a short reason such as "connection refused"
  long httpStatus = 0;  // 0 when no status was received
};

// One HTTPS POST of the request XML (sent as UTF-8, "text/xml; charset=utf-8"), presenting the
// client certificate and key when their PEM paths are given. Never throws for a failed exchange:
// every failure, and every status of 400 and above, gives the empty answer and a reason.
// Redirects are not followed. The reason never holds a secret.
TransportResult PostXmlOverHttps(const std::string& requestXml, const std::string& url,
                                 const std::string& certificatePath, const std::string& keyPath,
                                 const TransportSettings& settings);

}  // namespace paydesk
