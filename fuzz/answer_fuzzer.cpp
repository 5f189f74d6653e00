// Gateway answers as the client receives them: any bytes at all. A parse either fails with
// PayError or gives a document that writes back to the same root and fields. A signature check
// is fooled by nothing: an answer that verifies is judged exactly as the content it signs (its
// values trimmed, or exactly as received), and
// that content, signed afresh, verifies with the key and with no other key. An accepted answer
// says in its sign string what its fields say: read back pair by pair, the string holds each
// decisive field once, with the field's own value, so no refusal can hide in another value.
// The quick scan of plain answers reads nothing otherwise than expat: whatever it accepts, expat
// accepts with the same root and fields.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fuzz/FlatXml.h"
#include "fuzz/FuzzCheck.h"
#include "payclient/AnswerCheck.h"
#include "payclient/AnswerXml.h"
#include "payclient/FlatAnswerScan.h"
#include "payclient/PayError.h"
#include "payclient/Signature.h"
#include "payclient/Text.h"

namespace paydesk::fuzz {
namespace {

// The seed answers under fuzz/corpus/answer are signed with this key.
constexpr std::string_view kKey = "fuzzAnswerKey0123456789abcdefABC";
constexpr std::string_view kOtherKey = "fuzzAnswerKey0123456789abcdefABD";
constexpr std::string_view kSignTypes[] = {"MD5", kHmacSha256SignType};

using Fields = std::vector<std::pair<std::string, std::string>>;

std::optional<AnswerXml> ParseOrNothing(std::string_view text) {
  try {
    return AnswerXml::Parse(text);
  } catch (const PayError&) {
    return std::nullopt;
  }
}

// What an operation makes of an answer.
bool Accepts(const AnswerXml& answer, std::string_view key, std::string_view signType) {
  try {
    AcceptAnswer(answer, key, signType);
    return true;
  } catch (const PayError&) {
    return false;
  }
}

// The content a signature covers: each field but "sign" with its value trimmed of blanks and
// control characters, empty ones left out, in document order.
Fields SignedContent(const AnswerXml& answer) {
  Fields content;
  for (const auto& field : answer.Fields()) {
    const std::string_view value = TrimBlanks(field.text);
    if (field.name != "sign" && !value.empty()) content.emplace_back(field.name, value);
  }
  return content;
}

std::string LastSign(const AnswerXml& answer) {
  std::string sign;
  for (const auto& field : answer.Fields()) {
    if (field.name == "sign") sign = field.text;
  }
  return sign;
}

AnswerXml ParseWritten(const std::string& xml) {
  std::optional<AnswerXml> parsed = ParseOrNothing(xml);
  Check(parsed.has_value(), "a document written back does not parse");
  return std::move(*parsed);
}

void CheckQuickScanAgreesWithExpat(std::string_view text) {
  std::string root;
  std::vector<AnswerXml::Field> fields;
  if (!ScanFlatAnswer(text, root, fields)) return;
  // A declaration in front is outside the quick scan's form: the text goes to expat.
  const std::optional<AnswerXml> expat =
      ParseOrNothing(std::string("<?xml version=\"1.0\"?>").append(text));
  Check(expat.has_value(), "the quick scan accepts what expat refuses");
  Check(root == expat->RootName(), "the quick scan reads another root");
  Check(fields.size() == expat->Fields().size(), "the quick scan reads another number of fields");
  for (std::size_t i = 0; i < fields.size(); ++i) {
    const AnswerXml::Field& byExpat = expat->Fields()[i];
    Check(fields[i].name == byExpat.name && fields[i].text == byExpat.text &&
              !byExpat.hasChildElements,
          "the quick scan reads a field otherwise");
  }
}

void CheckWritesBack(const AnswerXml& answer) {
  const AnswerXml again = ParseWritten(WriteFlatXml(answer));
  Check(again.RootName() == answer.RootName(), "root name changed when written back");
  Check(again.Fields().size() == answer.Fields().size(), "field count changed when written back");
  for (std::size_t i = 0; i < answer.Fields().size(); ++i) {
    const auto& before = answer.Fields()[i];
    const auto& after = again.Fields()[i];
    Check(before.name == after.name && before.text == after.text &&
              before.hasChildElements == after.hasChildElements,
          "a field changed when written back");
  }
}

// An answer that verifies was signed with the key over its signed content, so the same content
// written plainly, with that signature, must verify and must be judged the same way.
void CheckVerifiedAnswer(const AnswerXml& answer, std::string_view signType) {
  if (!HasValidSignature(answer, kKey, signType)) return;
  Check(!HasValidSignature(answer, kOtherKey, signType), "an answer verifies with two keys");
  Fields plain = SignedContent(answer);
  plain.emplace_back("sign", LastSign(answer));
  AnswerXml canonical = ParseWritten(WriteFlatXml(plain));
  if (!HasValidSignature(canonical, kKey, signType)) {
    // Then it was signed over its values as received, blanks around them included.
    Fields exact;
    for (const auto& field : answer.Fields()) {
      if (field.name != "sign" && !field.text.empty()) exact.emplace_back(field.name, field.text);
    }
    exact.emplace_back("sign", LastSign(answer));
    canonical = ParseWritten(WriteFlatXml(exact));
  }
  Check(HasValidSignature(canonical, kKey, signType),
        "the signed content of a verified answer does not verify on its own");
  if (Accepts(answer, kKey, signType)) {
    Check(Accepts(canonical, kKey, signType),
          "an answer is accepted although the content it signs is not");
  }
}

// The signed string of an accepted answer, cut at every "&" into name=value pairs, must name each
// decisive field exactly as the parsed answer holds it: text moved between fields (a signed
// refusal's result_code appended to the value before it) changes what the pieces say.
void CheckAcceptedSaysWhatItSigns(const AnswerXml& answer, std::string_view signType) {
  if (!Accepts(answer, kKey, signType)) return;
  Fields content = SignedContent(answer);
  std::sort(content.begin(), content.end());
  std::string signString;
  for (const auto& [name, value] : content) signString += name + "=" + value + "&";
  Fields pieces;
  for (std::size_t start = 0; start < signString.size();) {
    const std::size_t end = signString.find('&', start);
    const std::string_view piece = std::string_view(signString).substr(start, end - start);
    const std::size_t equals = piece.find('=');
    if (equals != std::string_view::npos && IsDecisiveField(piece.substr(0, equals))) {
      pieces.emplace_back(piece.substr(0, equals), piece.substr(equals + 1));
    }
    start = end + 1;
  }
  for (const auto& [name, value] : pieces) {
    Check(answer.SignedValue(name) == value, "an accepted answer's sign string says otherwise");
  }
  std::size_t decisive = 0;
  for (const auto& [name, value] : content) decisive += IsDecisiveField(name) ? 1 : 0;
  Check(pieces.size() == decisive, "an accepted answer signs a decisive pair it does not hold");
  Check(answer.SignedValue("result_code") == "SUCCESS" &&
            answer.SignedValue("return_code") == "SUCCESS",
        "an answer is accepted without return_code and result_code SUCCESS");
}

// Whatever the fields hold, signing them gives an answer that verifies with the key only, and
// that a change to one signed value breaks.
void CheckFreshSignature(const AnswerXml& answer, std::string_view signType) {
  // A name that repeats is signed by no one; the first of each name stays.
  Fields content;
  std::set<std::string> names;
  for (auto& entry : SignedContent(answer)) {
    if (names.insert(entry.first).second) content.push_back(std::move(entry));
  }
  Fields signedFields = content;
  signedFields.emplace_back("sign", SignatureOfFields(content, kKey, signType));
  const AnswerXml fresh = ParseWritten(WriteFlatXml(signedFields));
  Check(HasValidSignature(fresh, kKey, signType), "a freshly signed answer does not verify");
  Check(!HasValidSignature(fresh, kOtherKey, signType),
        "a freshly signed answer verifies with another key");
  if (content.empty()) return;
  signedFields.front().second += "0";
  const AnswerXml changed = ParseWritten(WriteFlatXml(signedFields));
  Check(!HasValidSignature(changed, kKey, signType), "a changed signed value still verifies");
}

}  // namespace
}  // namespace paydesk::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace paydesk::fuzz;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  CheckQuickScanAgreesWithExpat(text);
  const std::optional<paydesk::AnswerXml> answer = ParseOrNothing(text);
  if (!answer) return 0;
  CheckWritesBack(*answer);
  for (const std::string_view signType : kSignTypes) {
    CheckVerifiedAnswer(*answer, signType);
    CheckAcceptedSaysWhatItSigns(*answer, signType);
    CheckFreshSignature(*answer, signType);
  }
  return 0;
}
