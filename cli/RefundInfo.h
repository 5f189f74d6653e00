#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace paydesk::cli {

// The plain text of a refund notification's req_info: Base64 of AES-256-ECB with PKCS#7
// padding, whose key is the 32 characters of the lower-case hexadecimal MD5 of the API key.
// nullopt when the text is not Base64, does not decrypt under that key (wrong key or damaged
// data: the padding does not check out), or decrypts to anything but a flat XML document whose
// root is <root> (a damaged block).
std::optional<std::string> DecryptRefundInfo(std::string_view reqInfo, std::string_view apiKey);

}  // namespace paydesk::cli
