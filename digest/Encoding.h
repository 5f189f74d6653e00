#pragma once

// Text forms of binary digests, shared by the MD5 and HMAC code.

#include <cstdint>
#include <span>
#include <string>

namespace paydesk {

// Two upper-case hexadecimal digits per byte, high four bits first, no separators.
std::string EncodeUpperHex(std::span<const std::uint8_t> bytes);

// Standard Base64 alphabet with "=" padding (RFC 4648, section 4), on one line.
std::string EncodeBase64(std::span<const std::uint8_t> bytes);

}  // namespace paydesk
