#include "payclient/Signature.h"

#include <algorithm>
#include <cstdint>

#include "digest/HMAC.h"
#include "digest/MessageDigest_5.h"
#include "payclient/Text.h"

namespace paydesk {

namespace {

using NameAndValue = std::pair<std::string_view, std::string_view>;

// "name=value&" for each field in the order given, then "key=" and the key, written once into a
// text of its exact size. nameAndValueOf gives a field's name and value.
template <typename Fields, typename Projection>
std::string JoinForSigning(const Fields& fields, std::string_view key, Projection nameAndValueOf) {
  std::size_t length = key.size() + 4;
  for (const auto& field : fields) {
    const auto [name, value] = nameAndValueOf(field);
    length += name.size() + value.size() + 2;
  }
  std::string text(length, '\0');
  char* out = text.data();
  for (const auto& field : fields) {
    const auto [name, value] = nameAndValueOf(field);
    out = WriteText(out, name);
    *out++ = '=';
    out = WriteText(out, value);
    *out++ = '&';
  }
  WriteText(WriteText(out, "key="), key);
  return text;
}

}  // namespace

bool IsHmacSha256(std::string_view signType) { return signType == kHmacSha256SignType; }

std::string BuildSignString(const ParamList& sortedList, std::string_view key) {
  return JoinForSigning(sortedList.Entries(), key, [](const ParamList::Entry& entry) {
    return NameAndValue(entry.first, entry.second);
  });
}

std::string GetSign(std::string_view signString, std::string_view key, std::string_view signType) {
  if (IsHmacSha256(signType)) return HmacSha256::HMAC_HexStr(key, signString);
  TMD5 md5;  // on the stack: a sign string is digested once, no shared context is needed
  md5.Update(reinterpret_cast<const std::uint8_t*>(signString.data()),
             static_cast<std::uint32_t>(signString.size()));
  return md5.AsString();
}

std::string SignatureOfList(const ParamList& list, std::string_view key,
                            std::string_view signType) {
  ParamList sorted = list;
  sorted.Sort();
  return GetSign(BuildSignString(sorted, key), key, signType);
}

namespace {

// A received field, with the key of its name's first bytes, which settles almost every
// comparison of the sort.
struct FieldView {
  std::uint64_t namePrefix = 0;
  std::string_view name;
  std::string_view value;

  FieldView(std::string_view fieldName, std::string_view fieldValue)
      : namePrefix(NamePrefixKey(fieldName)), name(fieldName), value(fieldValue) {}

  // Byte order of the names; a shorter name that begins a longer one comes first.
  friend bool operator<(const FieldView& a, const FieldView& b) {
    if (a.namePrefix != b.namePrefix) return a.namePrefix < b.namePrefix;
    return a.name < b.name;
  }
};

// The gateway's canonical form of received fields: names in byte order, case kept. Returns
// the empty text when a name occurs twice, since no single value could then be the signed one.
std::string SignatureOfViews(std::vector<FieldView>& fields, std::string_view key,
                             std::string_view signType) {
  std::sort(fields.begin(), fields.end());
  const auto sameName = [](const FieldView& a, const FieldView& b) { return a.name == b.name; };
  if (std::adjacent_find(fields.begin(), fields.end(), sameName) != fields.end()) return {};
  const std::string text = JoinForSigning(
      fields, key, [](const FieldView& field) { return NameAndValue(field.name, field.value); });
  return GetSign(text, key, signType);
}

void AddReceived(std::vector<FieldView>& fields, std::string_view name, std::string_view value) {
  if (name == "sign") return;
  const std::string_view trimmed = TrimBlanks(value);
  if (!trimmed.empty()) fields.emplace_back(name, trimmed);
}

}  // namespace

std::string SignatureOfFields(const std::vector<std::pair<std::string, std::string>>& fields,
                              std::string_view key, std::string_view signType) {
  std::vector<FieldView> views;
  views.reserve(fields.size());
  for (const auto& [name, value] : fields) AddReceived(views, name, value);
  return SignatureOfViews(views, key, signType);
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
  std::vector<FieldView> fields;
  fields.reserve(document.Fields().size());
  std::string_view received;
  std::size_t signCount = 0;
  bool anyBlankAround = false;
  for (const auto& field : document.Fields()) {
    if (field.name == "sign") {
      received = field.text;
      ++signCount;
      continue;
    }
    AddReceived(fields, field.name, field.text);
    anyBlankAround = anyBlankAround || TrimBlanks(field.text).size() != field.text.size();
  }
  if (signCount > 1) return false;
  const std::string expected = SignatureOfViews(fields, key, signType);
  if (expected.empty()) return false;
  if (SignaturesEqual(expected, received)) return true;
  // A signer that keeps the blanks around a value (the gateway signs values as sent) made another,
  // equally valid signature; decisions still read the trimmed values.
  if (!anyBlankAround) return false;
  fields.clear();
  for (const auto& field : document.Fields()) {
    if (field.name != "sign" && !field.text.empty()) fields.emplace_back(field.name, field.text);
  }
  const std::string exact = SignatureOfViews(fields, key, signType);
  return !exact.empty() && SignaturesEqual(exact, received);
}

}  // namespace paydesk
