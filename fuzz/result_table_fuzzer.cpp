// The console's two result tables filled from any answer text. A table is laid out exactly when
// the text is well-formed XML; it invents nothing (every value is a field's text as sent or
// shown as yuan); its length is bounded by the answer's; its message is one of the two it knows.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "console/ResultTable.h"
#include "fuzz/FuzzCheck.h"
#include "payclient/Amount.h"
#include "payclient/AnswerXml.h"
#include "payclient/PayError.h"

namespace paydesk::fuzz {
namespace {

// Rows that do not depend on the answer's length: both tables have fewer than this many.
constexpr std::size_t kFixedRows = 32;
// Each coupon numbered in the answer adds at most this many rows.
constexpr std::size_t kRowsPerCoupon = 3;

bool ComesFromAnswer(const AnswerXml& answer, const std::string& value) {
  if (value.empty()) return true;
  for (const auto& field : answer.Fields()) {
    if (field.text == value) return true;
    const std::optional<std::string> yuan = FenToYuanDisplay(field.text);
    if (yuan && *yuan == value) return true;
  }
  return false;
}

void CheckTable(const std::optional<AnswerXml>& answer,
                const std::optional<ResultTableFill>& table) {
  Check(answer.has_value() == table.has_value(),
        "a table is laid out exactly when the answer is well-formed");
  if (!table) return;
  Check(table->message.empty() || table->message == kCommunicationFailedMessage ||
            table->message == kAddRowFailedMessage,
        "a table says an unknown message");
  Check(table->rows.size() < kFixedRows + kRowsPerCoupon * answer->Fields().size(),
        "a table has more rows than its answer can fill");
  for (const ResultRow& row : table->rows) {
    Check(!row.label.empty(), "a row without a label");
    Check(ComesFromAnswer(*answer, row.value), "a row shows a value the answer does not hold");
  }
}

}  // namespace
}  // namespace paydesk::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace paydesk;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::optional<AnswerXml> answer;
  try {
    answer = AnswerXml::Parse(text);
  } catch (const PayError&) {
  }
  fuzz::CheckTable(answer, FillOrderQueryTable(text));
  fuzz::CheckTable(answer, FillRefundQueryTable(text));
  return 0;
}
