#include "payclient/Signature.h"

#include <cstdint>

#include "digest/HMAC.h"
#include "digest/MessageDigest_5.h"
#include "payclient/Text.h"

namespace paydesk {

bool IsHmacSha256(std::string_view signType) { return signType == kHmacSha256SignType; }

std::string BuildSignString(const ParamList& sortedList, std::string_view key) {
  std::string text;
  for (const auto& [name, value] : sortedList.Entries()) {
    text.append(name).append("=").append(value).append("&");
  }
  text.append("key=").append(key);
  return text;
}

std::string GetSign(std::string_view signString, std::string_view key, std::string_view signType) {
  if (IsHmacSha256(signType)) return HmacSha256::HMAC_HexStr(key, signString);
  const auto md5 = NewMD5();
  md5->Init();
  md5->Update(reinterpret_cast<const std::uint8_t*>(signString.data()),
              static_cast<std::uint32_t>(signString.size()));
  return md5->AsString();
}

std::string SignatureOfList(const ParamList& list, std::string_view key,
                            std::string_view signType) {
  ParamList sorted = list;
  sorted.Sort();
  return GetSign(BuildSignString(sorted, key), key, signType);
}

std::string SignatureOfFields(const std::vector<std::pair<std::string, std::string>>& fields,
                              std::string_view key, std::string_view signType) {
  ParamList list;
  for (const auto& [name, value] : fields) {
    if (name == "sign") continue;
    list.Put(name, TrimBlanks(value));
  }
  return SignatureOfList(list, key, signType);
}

}  // namespace paydesk

namespace paydesk {

bool SignaturesEqual(std::string_view expected, std::string_view received) {
  if (expected.size() != received.size()) return false;
  unsigned char difference = 0;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    difference |= static_cast<unsigned char>(expected[i] ^ received[i]);
  }
  return difference == 0;
}

}  // namespace paydesk

namespace paydesk {

bool HasValidSignature(const AnswerXml& document, std::string_view key, std::string_view signType) {
  std::vector<std::pair<std::string, std::string>> fields;
  std::string received;
  for (const auto& field : document.Fields()) {
    if (field.name == "sign") {
      received = field.text;
    } else {
      fields.emplace_back(field.name, field.text);
    }
  }
  return SignaturesEqual(SignatureOfFields(fields, key, signType), received);
}

}  // namespace paydesk
