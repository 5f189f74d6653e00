#pragma once

// Keyed message authentication (RFC 2104) as bytes, hexadecimal text or Base64 text.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "digest/Encoding.h"

namespace paydesk {

// HMAC over SHA-256, computed by OpenSSL.
struct Sha256Tag {
  static constexpr std::size_t kMacSize = 32;

  // The 32-byte MAC, or an empty vector when OpenSSL cannot compute it.
  static std::vector<std::uint8_t> Compute(std::string_view aKey, std::string_view aMessage);
};

// Stateless HMAC functions for one algorithm. Key and message are raw bytes, used unchanged
// (no code-page conversion); a key longer than the hash block is first hashed, per RFC 2104.
// Every result is empty when the algorithm's library cannot compute the MAC.
template <class Algorithm>
class THMACUtils {
 public:
  THMACUtils() = delete;

  static std::vector<std::uint8_t> HMAC(std::string_view aKey, std::string_view aMessage) {
    return Algorithm::Compute(aKey, aMessage);
  }

  // Upper-case hexadecimal, two digits per byte (64 characters for SHA-256).
  static std::string HMAC_HexStr(std::string_view aKey, std::string_view aMessage) {
    return EncodeUpperHex(HMAC(aKey, aMessage));
  }

  // Base64 (RFC 4648), 44 characters for SHA-256.
  static std::string HMAC_Base64(std::string_view aKey, std::string_view aMessage) {
    return EncodeBase64(HMAC(aKey, aMessage));
  }
};

using HmacSha256 = THMACUtils<Sha256Tag>;

}  // namespace paydesk
