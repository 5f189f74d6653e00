#pragma once

#include <string_view>

#include "payclient/AnswerXml.h"

namespace paydesk {

// The client's decisions on a parsed answer, in order: every field plain text with a name of its
// own, return_code SUCCESS, the signature valid, result_code not FAIL. Each decision reads the
// value exactly as the signature covers it. Throws PayError with the message an operation
// reports; returns when the answer is accepted.
void AcceptAnswer(const AnswerXml& answer, std::string_view key, std::string_view signType);

}  // namespace paydesk
