#include "simulator/GatewaySignature.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <memory>
#include <stdexcept>

namespace paydesk::simulator {
namespace {

std::string Hex(const unsigned char* bytes, std::size_t count, const char* digits) {
  std::string text;
  text.reserve(count * 2);
  for (std::size_t i = 0; i < count; ++i) {
    text += digits[bytes[i] >> 4];
    text += digits[bytes[i] & 0x0F];
  }
  return text;
}

constexpr const char* kUpper = "0123456789ABCDEF";
constexpr const char* kLower = "0123456789abcdef";

struct DigestFree {
  void operator()(EVP_MD* digest) const { EVP_MD_free(digest); }
};

// MD5 fetched from the provider once: fetched by name at every call, as a one-shot digest does,
// the lookup cost more than the digest of a request.
const EVP_MD& FetchedMd5() {
  static const std::unique_ptr<EVP_MD, DigestFree> md5(EVP_MD_fetch(nullptr, "MD5", nullptr));
  if (!md5) throw std::runtime_error("MD5 is not available");
  return *md5;
}

std::string Md5(std::string_view data, const char* digits) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  if (EVP_Digest(data.data(), data.size(), digest.data(), &length, &FetchedMd5(), nullptr) != 1)
    throw std::runtime_error("MD5 is not available");
  return Hex(digest.data(), length, digits);
}

std::string HmacSha256(std::string_view data, std::string_view key) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> mac{};
  std::size_t length = 0;
  // A one-shot call: no context handle outlives it.
  if (EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA256", nullptr, key.data(), key.size(),
                reinterpret_cast<const unsigned char*>(data.data()), data.size(), mac.data(),
                mac.size(), &length) == nullptr) {
    throw std::runtime_error("HMAC-SHA256 is not available");
  }
  return Hex(mac.data(), length, kUpper);
}

}  // namespace

std::string GatewaySignString(SignedFields fields, std::string_view key) {
  std::erase_if(fields,
                [](const auto& field) { return field.second.empty() || field.first == "sign"; });
  // string_view compares as unsigned char: byte order.
  std::sort(fields.begin(), fields.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  std::size_t length = 4 + key.size();
  for (const auto& [name, value] : fields) length += name.size() + value.size() + 2;
  std::string text;
  text.reserve(length);
  for (const auto& [name, value] : fields) {
    text.append(name);
    text += '=';
    text.append(value);
    text += '&';
  }
  text += "key=";
  text.append(key);
  return text;
}

std::string GatewaySignature(SignedFields fields, std::string_view key, std::string_view signType) {
  const std::string text = GatewaySignString(std::move(fields), key);
  return signType == "HMAC-SHA256" ? HmacSha256(text, key) : Md5(text, kUpper);
}

std::string Md5LowerHex(std::string_view data) { return Md5(data, kLower); }

bool SignaturesMatch(std::string_view expected, std::string_view given) {
  // The length of a signature is no secret: it follows from the sign type.
  return expected.size() == given.size() &&
         CRYPTO_memcmp(expected.data(), given.data(), expected.size()) == 0;
}

}  // namespace paydesk::simulator
