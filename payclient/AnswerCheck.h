#pragma once

#include <string_view>

#include "payclient/AnswerBinding.h"
#include "payclient/AnswerXml.h"

namespace paydesk {

// The client's decisions on a parsed answer, in order: every field plain text with a name of its
// own, return_code SUCCESS, the signature valid, no decisive field moved into another's value,
// the answer that of the request it was bound to, result_code present and SUCCESS. Each decision
// reads the value exactly as the signature covers it. Throws PayError with the message an operation
// reports (of kind AlteredAnswer when the answer cannot be trusted); returns when the answer is
// accepted. With a binding, the answer must also be the answer of that request
// (RequireAnswerOfThisCall), checked once its signature verified and before its result is read.
void AcceptAnswer(const AnswerXml& answer, std::string_view key, std::string_view signType,
                  const AnswerBinding* binding = nullptr);

// True for the names whose values decide what a call did: return_code, result_code, err_code,
// trade_state and refund_status_$n.
bool IsDecisiveField(std::string_view name);

// True for the names of the fields the gateway defines for its answers and notifications,
// numbered ones (refund_fee_$n, coupon_refund_id_$n_$m) included.
bool IsGatewayAnswerField(std::string_view name);

// The sign string joins name=value pairs with "&", so a field deleted from an answer and appended
// as "&name=value" to the value of the field before it leaves the signature valid. Throws
// PayError (AlteredAnswer) when any value holds "&", the name of a field of the gateway's answers
// and "=". A merchant's own text such as an attach of "a=1&b=2" names no such field and passes.
void RefuseMovedFields(const AnswerXml& answer);

// The signed value of a decisive field of an accepted answer; throws PayError (AlteredAnswer)
// when the field is absent or empty, since then the answer does not say what happened.
std::string_view RequireDecisiveField(const AnswerXml& answer, std::string_view name);

}  // namespace paydesk
