// What an open payment's answers decide: settled or open, and the steps of the wait.

#include "payclient/PaymentWait.h"

#include <gtest/gtest.h>

#include <string>

namespace paydesk {
namespace {

using namespace std::chrono_literals;
using Action = PaymentWait::Action;
using Kind = CallAnswer::Kind;

CallAnswer Answer(Kind kind, std::string response = {}, bool distrusted = false) {
  return CallAnswer{kind, std::move(response), distrusted};
}

std::string Refusal(const std::string& errCode) {
  std::string answer = "<xml><return_code>SUCCESS</return_code><result_code>FAIL</result_code>";
  if (!errCode.empty()) answer += "<err_code><![CDATA[" + errCode + "]]></err_code>";
  return answer + "<sign>X</sign></xml>";
}

std::string Query(const std::string& tradeState) {
  std::string answer = "<xml><return_code>SUCCESS</return_code><result_code>SUCCESS</result_code>";
  if (!tradeState.empty()) answer += "<trade_state>" + tradeState + "</trade_state>";
  return answer + "</xml>";
}

TEST(PaymentSettlement, OnlyASignedRefusalSettlesAPaymentAsRefused) {
  struct Case {
    const char* name;
    CallAnswer payment;
    PaymentSettlement expected;
  };
  const Case cases[] = {
      {"accepted", Answer(Kind::Accepted, Query("")), PaymentSettlement::Paid},
      {"nothing sent", Answer(Kind::NotSent), PaymentSettlement::Refused},
      {"no answer", Answer(Kind::NoAnswer), PaymentSettlement::Open},
      {"balance too low", Answer(Kind::Refused, Refusal("NOTENOUGH")), PaymentSettlement::Refused},
      {"code blank-padded", Answer(Kind::Refused, Refusal(" AUTHCODEEXPIRE\n")),
       PaymentSettlement::Refused},
      {"customer confirming", Answer(Kind::Refused, Refusal("USERPAYING")),
       PaymentSettlement::Open},
      {"system error", Answer(Kind::Refused, Refusal("SYSTEMERROR")), PaymentSettlement::Open},
      {"bank error", Answer(Kind::Refused, Refusal("BANKERROR")), PaymentSettlement::Open},
      {"FAIL without err_code", Answer(Kind::Refused, Refusal("")), PaymentSettlement::Open},
      {"signature not verified", Answer(Kind::Refused, Refusal("NOTENOUGH"), true),
       PaymentSettlement::Open},
      {"return_code FAIL", Answer(Kind::Refused, "<xml><return_code>FAIL</return_code></xml>"),
       PaymentSettlement::Open},
      {"not XML", Answer(Kind::Refused, "<html>busy"), PaymentSettlement::Open},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SettlementOfPayment(c.payment), c.expected) << c.name;
  }
}

TEST(PaymentWait, QueriesEveryIntervalUntilTheTimeoutThenReverses) {
  PaymentWait wait({5s, 45s});
  PaymentWait::Step step = wait.Start();
  std::chrono::milliseconds elapsed{0};
  int queries = 0;
  while (step.action == Action::Query) {
    EXPECT_EQ(step.delay, 5s);
    elapsed += step.delay;
    ++queries;
    // A state not told is not paid either.
    step = wait.AfterQuery(Answer(Kind::Accepted, Query(queries % 2 ? "USERPAYING" : "")), elapsed);
  }
  EXPECT_EQ(queries, 9);
  EXPECT_EQ(step.action, Action::Reverse);
  EXPECT_EQ(wait.AfterReverse(Answer(Kind::Accepted, Query(""))).action, Action::Reversed);
  EXPECT_TRUE(wait.Done());
}

TEST(PaymentWait, AnswersOfAQueryDecideTheNextStep) {
  struct Case {
    const char* name;
    CallAnswer query;
    Action expected;
  };
  const Case cases[] = {
      {"paid", Answer(Kind::Accepted, Query("SUCCESS")), Action::Paid},
      {"closed", Answer(Kind::Accepted, Query("CLOSED")), Action::Closed},
      {"revoked", Answer(Kind::Accepted, Query("REVOKED")), Action::Closed},
      {"payment failed", Answer(Kind::Accepted, Query("PAYERROR")), Action::Reverse},
      {"not paid yet", Answer(Kind::Accepted, Query("NOTPAY")), Action::Query},
      {"no answer", Answer(Kind::NoAnswer), Action::Query},
      {"query refused", Answer(Kind::Refused, Refusal("ORDERNOTEXIST")), Action::Query},
      // SUCCESS in an answer the client refused is not believed.
      {"success unverified", Answer(Kind::Refused, Query("SUCCESS"), true), Action::Query},
  };
  for (const Case& c : cases) {
    PaymentWait wait({5s, 45s});
    wait.Start();
    EXPECT_EQ(wait.AfterQuery(c.query, 5s).action, c.expected) << c.name;
  }
}

TEST(PaymentWait, ReverseIsRepeatedWhileTheGatewayAsksOrDoesNotAnswer) {
  PaymentWait wait({1s, 0s});
  ASSERT_EQ(wait.Start().action, Action::Reverse);  // no time for a query at all
  const std::string recall =
      "<xml><return_code>SUCCESS</return_code><result_code>SUCCESS</result_code>"
      "<recall>Y</recall></xml>";
  EXPECT_EQ(wait.AfterReverse(Answer(Kind::Accepted, recall)).action, Action::Reverse);
  EXPECT_EQ(wait.AfterReverse(Answer(Kind::NoAnswer)).action, Action::Reverse);
  EXPECT_EQ(wait.AfterReverse(Answer(Kind::NoAnswer)).action, Action::GiveUp);

  PaymentWait refused({1s, 0s});
  refused.Start();
  EXPECT_EQ(refused.AfterReverse(Answer(Kind::Refused, Refusal("REVERSE_EXPIRE"))).action,
            Action::GiveUp);
  EXPECT_EQ(refused.ReverseRefusal(), "REVERSE_EXPIRE");
}

TEST(PaymentWait, CancelReversesAtOnceButLeavesAnEndedWaitAlone) {
  PaymentWait wait({5s, 45s});
  wait.Start();
  EXPECT_EQ(wait.Cancel().action, Action::Reverse);
  // The query that was in flight when the merchant cancelled changes nothing.
  EXPECT_EQ(wait.AfterQuery(Answer(Kind::Accepted, Query("USERPAYING")), 5s).action,
            Action::Reverse);
  EXPECT_EQ(wait.AfterReverse(Answer(Kind::Accepted, Query(""))).action, Action::Reversed);
  EXPECT_EQ(wait.Cancel().action, Action::Reversed);
}

}  // namespace
}  // namespace paydesk
