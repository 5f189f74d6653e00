#pragma once

#include <string>
#include <string_view>

#include "payclient/AnswerXml.h"
#include "payclient/ParamList.h"

namespace paydesk {

// What a request named that its answer must repeat. A correctly signed answer of another call
// (another order, merchant, refund or amount), replayed by whoever sits between the client and
// the gateway, says nothing about this call and is refused like an altered one.
struct AnswerBinding {
  std::string operation;  // the gateway's path without the sandbox prefix, such as "/pay/micropay"
  std::string appid;
  std::string mch_id;
  std::string transaction_id;  // the order's identifier as sent: this one when given,
  std::string out_trade_no;    // else this one
  std::string out_refund_no;
  std::string refund_id;
  std::string total_fee;  // in fen, as sent
  std::string refund_fee;

  // The binding of a request to `operation` with these parameters.
  static AnswerBinding OfRequest(std::string_view operation, const ParamList& sent);
};

// Throws PayError (AlteredAnswer) when a signed answer with return_code SUCCESS names another
// merchant, order, refund or amount than the request did, or, when it reports success, leaves
// out an identifier or amount the gateway always echoes for that operation.
void RequireAnswerOfThisCall(const AnswerXml& answer, const AnswerBinding& binding);

}  // namespace paydesk
