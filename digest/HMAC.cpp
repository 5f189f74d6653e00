#include "digest/HMAC.h"

#include <memory>

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/params.h>

namespace paydesk {
namespace {

struct MacDeleter {
  void operator()(EVP_MAC* mac) const { EVP_MAC_free(mac); }
};
struct MacContextDeleter {
  void operator()(EVP_MAC_CTX* context) const { EVP_MAC_CTX_free(context); }
};
using MacHandle = std::unique_ptr<EVP_MAC, MacDeleter>;
using MacContext = std::unique_ptr<EVP_MAC_CTX, MacContextDeleter>;

// Drops what OpenSSL queued about the failure: this thread's error queue is shared with the TLS
// code, which reads it to classify its own failures.
std::vector<std::uint8_t> Unavailable() {
  ERR_clear_error();
  return {};
}

}  // namespace

std::vector<std::uint8_t> Sha256Tag::Compute(std::string_view aKey, std::string_view aMessage) {
  const MacHandle mac(EVP_MAC_fetch(nullptr, OSSL_MAC_NAME_HMAC, nullptr));
  if (!mac) {
    return Unavailable();
  }
  const MacContext context(EVP_MAC_CTX_new(mac.get()));
  if (!context) {
    return Unavailable();
  }
  char digestName[] = OSSL_DIGEST_NAME_SHA2_256;
  const OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digestName, 0),
      OSSL_PARAM_construct_end(),
  };
  // A null key pointer would mean "keep the previous key", so an empty key still gets an
  // address.
  static constexpr unsigned char kNoKeyBytes = 0;
  const auto* key =
      aKey.empty() ? &kNoKeyBytes : reinterpret_cast<const unsigned char*>(aKey.data());
  if (EVP_MAC_init(context.get(), key, aKey.size(), params) != 1) {
    return Unavailable();
  }
  if (!aMessage.empty() &&
      EVP_MAC_update(context.get(), reinterpret_cast<const unsigned char*>(aMessage.data()),
                     aMessage.size()) != 1) {
    return Unavailable();
  }
  std::vector<std::uint8_t> macBytes(kMacSize);
  std::size_t written = 0;
  if (EVP_MAC_final(context.get(), macBytes.data(), &written, macBytes.size()) != 1 ||
      written != kMacSize) {
    return Unavailable();
  }
  return macBytes;
}

}  // namespace paydesk
