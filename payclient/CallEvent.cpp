/*
 * Copies three values of an answer, each as SignedValue gives it, into strings that a call's
 * record owns itself.
 */
#include "payclient/CallEvent.h"

#include "payclient/AnswerXml.h"

namespace paydesk {

CallEvent::AnswerFields AnswerFieldsOf(const AnswerXml& answer) {
  return CallEvent::AnswerFields{std::string(answer.SignedValue("out_trade_no")),
                                 std::string(answer.SignedValue("transaction_id")),
                                 std::string(answer.SignedValue("err_code"))};
}

}  // namespace paydesk
