#pragma once

#include <string>
#include <string_view>

namespace paydesk::cli {

struct FieldLabel {
  std::string_view label;    // empty when the console has none for the field
  bool amountInFen = false;  // shown in yuan beside the value, as the result tables do
};

// The console's Chinese label of an answer field. Numbered fields ("refund_fee_0",
// "coupon_id_0_1") take the label of their family.
FieldLabel LabelOf(std::string_view field);

}  // namespace paydesk::cli
