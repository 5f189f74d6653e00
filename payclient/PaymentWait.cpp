#include "payclient/PaymentWait.h"

#include <array>
#include <optional>
#include <string_view>

#include "payclient/AnswerXml.h"

namespace paydesk {

namespace {

// The gateway's refusal in a signed answer: its err_code, possibly empty. nullopt when the answer
// is not one (not XML, return_code not SUCCESS, result_code not FAIL), or cannot be believed.
std::optional<std::string> SignedRefusal(const CallAnswer& answer) {
  if (answer.kind != CallAnswer::Kind::Refused || answer.distrusted) return std::nullopt;
  try {
    const AnswerXml parsed = AnswerXml::Parse(answer.response);
    // The client checks the signature after return_code and before result_code, so a refusal
    // that reached result_code FAIL was refused on a verified answer.
    if (parsed.SignedValue("return_code") != "SUCCESS") return std::nullopt;
    if (parsed.SignedValue("result_code") != "FAIL") return std::nullopt;
    return std::string(parsed.SignedValue("err_code"));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// An answer with return_code FAIL: the gateway refused the request as such (its signature, its
// format, a field too long), so it did nothing with it.
bool RequestRefused(const CallAnswer& answer) {
  if (answer.kind != CallAnswer::Kind::Refused || answer.distrusted) return false;
  try {
    return AnswerXml::Parse(answer.response).SignedValue("return_code") == "FAIL";
  } catch (const std::exception&) {
    return false;
  }
}

bool OrderNotFound(const CallAnswer& answer) {
  const std::optional<std::string> code = SignedRefusal(answer);
  return code && *code == "ORDERNOTEXIST";
}

// A value of an accepted answer as its signature covers it; empty when absent.
std::string AcceptedValue(const CallAnswer& answer, std::string_view name) {
  if (answer.kind != CallAnswer::Kind::Accepted) return {};
  try {
    return std::string(AnswerXml::Parse(answer.response).SignedValue(name));
  } catch (const std::exception&) {
    return {};
  }
}

}  // namespace

CallAnswer AnswerOfCall(const TWeChatPay& client, bool returned, const PayError* error) {
  const TPayResult result = client.PayResult();
  CallAnswer answer;
  answer.response = result.response;
  if (error == nullptr) {
    answer.kind = returned ? CallAnswer::Kind::Accepted : CallAnswer::Kind::NoAnswer;
    return answer;
  }
  // The request is written last before it is posted: an error before that sent nothing.
  answer.kind = result.request.empty() ? CallAnswer::Kind::NotSent : CallAnswer::Kind::Refused;
  answer.distrusted = error->Kind() == PayErrorKind::AlteredAnswer;
  return answer;
}

PaymentSettlement SettlementOfPayment(const CallAnswer& payment) {
  switch (payment.kind) {
    case CallAnswer::Kind::Accepted:
      return PaymentSettlement::Paid;
    case CallAnswer::Kind::NotSent:
      return PaymentSettlement::Refused;
    case CallAnswer::Kind::NoAnswer:
      return PaymentSettlement::Open;
    case CallAnswer::Kind::Refused:
      break;
  }
  if (RequestRefused(payment)) return PaymentSettlement::Refused;
  const std::optional<std::string> code = SignedRefusal(payment);
  if (!code || code->empty()) return PaymentSettlement::Open;
  static constexpr std::array<std::string_view, 3> kOpenCodes = {"USERPAYING", "SYSTEMERROR",
                                                                 "BANKERROR"};
  for (const std::string_view open : kOpenCodes) {
    if (*code == open) return PaymentSettlement::Open;
  }
  return PaymentSettlement::Refused;
}

PaymentWait::PaymentWait(PaymentWaitSettings settings) : settings_(settings) {}

bool PaymentWait::Done() const {
  return current_.action != Action::Query && current_.action != Action::Reverse;
}

PaymentWait::Step PaymentWait::Next(Step step) {
  current_ = step;
  return step;
}

PaymentWait::Step PaymentWait::Start() {
  if (settings_.interval > settings_.timeout) return Next({Action::Reverse, {}});
  return Next({Action::Query, settings_.interval});
}

PaymentWait::Step PaymentWait::AfterQuery(const CallAnswer& query,
                                          std::chrono::milliseconds elapsed) {
  if (Done() || current_.action != Action::Query) return current_;
  ++queries_;
  if (confirming_) return AfterConfirmingQuery(query);
  if (query.kind == CallAnswer::Kind::Accepted) {
    tradeState_ = AcceptedValue(query, "trade_state");
    if (tradeState_ == "SUCCESS") return Next({Action::Paid, {}});
    if (tradeState_ == "REVOKED" || tradeState_ == "CLOSED") return Next({Action::Closed, {}});
    // Still waiting for the customer, or a state not told: ask again. Any other state (PAYERROR)
    // means the payment failed; the order is reversed so that it ends for certain.
    if (!tradeState_.empty() && tradeState_ != "USERPAYING" && tradeState_ != "NOTPAY") {
      return Next({Action::Reverse, {}});
    }
  }
  // No such order (yet: a payment still on its way to the gateway is not known to it), no answer
  // or a refused query leave the order as open as before.
  if (elapsed + settings_.interval > settings_.timeout) return Next({Action::Reverse, {}});
  return Next({Action::Query, settings_.interval});
}

PaymentWait::Step PaymentWait::AfterConfirmingQuery(const CallAnswer& query) {
  ++confirmQueries_;
  if (query.kind == CallAnswer::Kind::Accepted) {
    tradeState_ = AcceptedValue(query, "trade_state");
    if (tradeState_ == "REVOKED" || tradeState_ == "CLOSED" || tradeState_ == "NOTPAY" ||
        tradeState_ == "PAYERROR") {
      confirming_ = false;
      return Next({Action::Reversed, {}});
    }
    if (!tradeState_.empty()) {
      // Paid or still paying although the reverse answered success: that answer was not this
      // order's. Reverse again while attempts remain.
      confirming_ = false;
      if (reverses_ >= kReverseAttempts) return Next({Action::GiveUp, {}});
      return Next({Action::Reverse, {}});
    }
  }
  if (OrderNotFound(query)) {
    confirming_ = false;
    return Next({Action::NotCreated, {}});
  }
  if (confirmQueries_ >= kConfirmAttempts) {
    confirming_ = false;
    return Next({Action::GiveUp, {}});
  }
  return Next({Action::Query, settings_.interval});
}

PaymentWait::Step PaymentWait::AfterReverse(const CallAnswer& reverse) {
  if (current_.action != Action::Reverse) return current_;
  ++reverses_;
  // The gateway asks with recall Y for the reverse to be repeated.
  if (reverse.kind == CallAnswer::Kind::Accepted && AcceptedValue(reverse, "recall") != "Y") {
    confirming_ = true;
    confirmQueries_ = 0;
    return Next({Action::Query, {}});
  }
  // After the whole wait the gateway still has no such order: the payment never made one. A
  // reverse the merchant asked for earlier may have overtaken a payment on its way.
  if (OrderNotFound(reverse)) {
    if (cancelled_) {
      reverseRefusal_ = "ORDERNOTEXIST";
      return Next({Action::GiveUp, {}});
    }
    return Next({Action::NotCreated, {}});
  }
  if (const std::optional<std::string> code = SignedRefusal(reverse);
      code && *code != "SYSTEMERROR") {
    reverseRefusal_ = *code;
    return Next({Action::GiveUp, {}});
  }
  if (reverse.kind == CallAnswer::Kind::NotSent || RequestRefused(reverse) ||
      reverses_ >= kReverseAttempts) {
    return Next({Action::GiveUp, {}});
  }
  return Next({Action::Reverse, {}});
}

PaymentWait::Step PaymentWait::Cancel() {
  // A reverse, or the query that confirms one, is already under way.
  if (Done() || current_.action == Action::Reverse || confirming_) return current_;
  cancelled_ = true;
  return Next({Action::Reverse, {}});
}

}  // namespace paydesk
