// What an open payment's answers decide: settled or open, and the steps of the wait.

#include "payclient/PaymentWait.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace paydesk {
namespace {

using namespace std::chrono_literals;
using Action = PaymentWait::Action;
using Kind = CallAnswer::Kind;

CallAnswer Answer(Kind kind, std::string response = {}, bool distrusted = false) {
  return CallAnswer{kind, std::move(response), distrusted};
}

// Builds a refusal at the second level: return_code says the request was taken, result_code says
// the operation failed. An empty errCode leaves the err_code element out altogether, and CDATA
// carries the code with its blanks intact.
std::string Refusal(const std::string& errCode) {
  std::string answer = "<xml><return_code>SUCCESS</return_code><result_code>FAIL</result_code>";
  if (!errCode.empty()) answer += "<err_code><![CDATA[" + errCode + "]]></err_code>";
  return answer + "<sign>X</sign></xml>";
}

// An empty tradeState leaves the element out, so Query("") also serves as the plain success answer
// to a payment or a reverse.
std::string Query(const std::string& tradeState) {
  std::string answer = "<xml><return_code>SUCCESS</return_code><result_code>SUCCESS</result_code>";
  if (!tradeState.empty()) answer += "<trade_state>" + tradeState + "</trade_state>";
  return answer + "</xml>";
}

// The kind of answer decides first: Accepted is Paid, NotSent is Refused, NoAnswer is Open. A
// Refused answer needs a closer look at its content, and it stays Open whenever the payment could
// still go through, because treating such a payment as refused could lead to charging the customer
// twice.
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
      // The gateway refused the request itself (a field too long): no order exists.
      {"return_code FAIL", Answer(Kind::Refused, "<xml><return_code>FAIL</return_code></xml>"),
       PaymentSettlement::Refused},
      {"without return_code", Answer(Kind::Refused, "<xml><return_msg>x</return_msg></xml>"),
       PaymentSettlement::Open},
      {"not XML", Answer(Kind::Refused, "<html>busy"), PaymentSettlement::Open},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SettlementOfPayment(c.payment), c.expected) << c.name;
  }
}

TEST(PaymentWait, QueriesEveryIntervalUntilTheTimeoutThenReverses) {
  // The first value is the pause before each query, the second the time allowed for querying.
  PaymentWait wait({5s, 45s});
  PaymentWait::Step step = wait.Start();
  std::chrono::milliseconds elapsed{0};
  int queries = 0;
  // Time is simulated by adding up the delays, so nothing sleeps. Queries fall at 5s, 10s and so
  // on; the one at 40s still leaves room for another, and the ninth, at 45s, uses up the timeout
  // and turns the step into a reverse.
  while (step.action == Action::Query) {
    EXPECT_EQ(step.delay, 5s);
    elapsed += step.delay;
    ++queries;
    // A state not told is not paid either.
    step = wait.AfterQuery(Answer(Kind::Accepted, Query(queries % 2 ? "USERPAYING" : "")), elapsed);
  }
  EXPECT_EQ(queries, 9);
  EXPECT_EQ(step.action, Action::Reverse);
  // The reverse's success is believed once a query confirms it.
  const PaymentWait::Step confirm = wait.AfterReverse(Answer(Kind::Accepted, Query("")));
  EXPECT_EQ(confirm.action, Action::Query);
  EXPECT_EQ(confirm.delay, 0s);
  EXPECT_TRUE(wait.Confirming());
  // 50s is past the timeout, yet the confirming query still counts. REVOKED means Reversed here
  // because a reverse came before it; without one the same state ends as Closed.
  EXPECT_EQ(wait.AfterQuery(Answer(Kind::Accepted, Query("REVOKED")), 50s).action,
            Action::Reversed);
  EXPECT_TRUE(wait.Done());
}

// Each case gets a fresh wait and one answer at 5s of 45s, so the timeout plays no part.
// Action::Query as the expected result means the answer decided nothing and polling goes on, while
// PAYERROR moves to the reverse with 40s still left.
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
      {"query refused", Answer(Kind::Refused, Refusal("SYSTEMERROR")), Action::Query},
      // No such order yet: a payment on its way to the gateway is not known to it.
      {"no such order", Answer(Kind::Refused, Refusal("ORDERNOTEXIST")), Action::Query},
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
  // A recall of Y asks for the reverse to be sent again, so even an accepted answer does not lead
  // to the confirming query.
  EXPECT_EQ(wait.AfterReverse(Answer(Kind::Accepted, recall)).action, Action::Reverse);
  EXPECT_EQ(wait.AfterReverse(Answer(Kind::NoAnswer)).action, Action::Reverse);
  // The third reverse without a result ends the wait: one recall and two lost answers.
  EXPECT_EQ(wait.AfterReverse(Answer(Kind::NoAnswer)).action, Action::GiveUp);

  PaymentWait refused({1s, 0s});
  refused.Start();
  // A refusal with this code ends the wait at the first attempt, and the code stays available
  // through ReverseRefusal.
  EXPECT_EQ(refused.AfterReverse(Answer(Kind::Refused, Refusal("REVERSE_EXPIRE"))).action,
            Action::GiveUp);
  EXPECT_EQ(refused.ReverseRefusal(), "REVERSE_EXPIRE");
}

TEST(PaymentWait, CancelReversesAtOnceButLeavesAnEndedWaitAlone) {
  PaymentWait wait({5s, 45s});
  wait.Start();
  // Cancel replaces the pending query with a reverse, though none of the 45s has been used.
  EXPECT_EQ(wait.Cancel().action, Action::Reverse);
  // The query that was in flight when the merchant cancelled changes nothing.
  EXPECT_EQ(wait.AfterQuery(Answer(Kind::Accepted, Query("USERPAYING")), 5s).action,
            Action::Reverse);
  EXPECT_EQ(wait.AfterReverse(Answer(Kind::Accepted, Query(""))).action, Action::Query);
  // Cancelling while the reverse is confirmed changes nothing either.
  EXPECT_EQ(wait.Cancel().action, Action::Query);
  // While a reverse is being confirmed, NOTPAY shows that no money was taken and ends the wait as
  // Reversed. Before a reverse, the same state just means querying again.
  EXPECT_EQ(wait.AfterQuery(Answer(Kind::Accepted, Query("NOTPAY")), 6s).action, Action::Reversed);
  // After the end, Cancel returns the final action again instead of starting another reverse.
  EXPECT_EQ(wait.Cancel().action, Action::Reversed);
}

// A reverse's answer names no order: one replayed from another call must not tell the cashier
// that a customer who paid was not charged.
TEST(PaymentWait, AReverseThatAnswersSuccessIsConfirmedByAQuery) {
  const CallAnswer reversed = Answer(Kind::Accepted, Query(""));
  struct Case {
    const char* name;
    std::vector<CallAnswer> confirmations;
    Action expected;
  };
  // The confirming query decides, not the reverse's own success. A state that is paid or may yet
  // be paid sends the wait back to the reverse, whereas a lost or unverified answer repeats the
  // query, until the third such answer gives up.
  const Case cases[] = {
      {"revoked", {Answer(Kind::Accepted, Query("REVOKED"))}, Action::Reversed},
      {"closed", {Answer(Kind::Accepted, Query("CLOSED"))}, Action::Reversed},
      {"paid after all: reverse again",
       {Answer(Kind::Accepted, Query("SUCCESS"))},
       Action::Reverse},
      {"still paying: reverse again",
       {Answer(Kind::Accepted, Query("USERPAYING"))},
       Action::Reverse},
      {"no such order", {Answer(Kind::Refused, Refusal("ORDERNOTEXIST"))}, Action::NotCreated},
      {"one lost, then revoked",
       {Answer(Kind::NoAnswer), Answer(Kind::Accepted, Query("REVOKED"))},
       Action::Reversed},
      {"success unverified, then never confirmed",
       {Answer(Kind::Refused, Query("REVOKED"), true), Answer(Kind::NoAnswer),
        Answer(Kind::NoAnswer)},
       Action::GiveUp},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PaymentWait wait({1s, 0s});
    wait.Start();
    PaymentWait::Step step = wait.AfterReverse(reversed);
    for (const CallAnswer& confirmation : c.confirmations) {
      // Every listed confirmation must have been asked for; this also proves that a lost answer
      // leads to another query rather than to an early end.
      ASSERT_EQ(step.action, Action::Query);
      step = wait.AfterQuery(confirmation, 1s);
    }
    EXPECT_EQ(step.action, c.expected);
  }

  // A reverse that keeps answering success while the order stays paid ends given up.
  PaymentWait wait({1s, 0s});
  wait.Start();
  // Starts as Reverse so that the loop is entered. Each round is one reverse answered with success
  // and one query that still finds the order paid, which uses up one attempt.
  PaymentWait::Step step{Action::Reverse, {}};
  // The bound keeps the test finite if the wait failed to give up; the check after the loop then
  // reports it.
  for (int i = 0; i < PaymentWait::kReverseAttempts && step.action == Action::Reverse; ++i) {
    ASSERT_EQ(wait.AfterReverse(reversed).action, Action::Query);
    step = wait.AfterQuery(Answer(Kind::Accepted, Query("SUCCESS")), 1s);
  }
  EXPECT_EQ(step.action, Action::GiveUp);
}

TEST(PaymentWait, ARequestRefusedAsSuchOrAnUnknownOrderEndsTheWait) {
  PaymentWait wait({1s, 0s});
  wait.Start();
  // The querying time was over before this reverse, so an unknown order is taken as one that was
  // not created.
  EXPECT_EQ(wait.AfterReverse(Answer(Kind::Refused, Refusal("ORDERNOTEXIST"))).action,
            Action::NotCreated);
  EXPECT_TRUE(wait.Done());

  // Reversed at the merchant's word before the wait was over: the payment may still arrive.
  PaymentWait cancelled({5s, 45s});
  cancelled.Start();
  cancelled.Cancel();
  EXPECT_EQ(cancelled.AfterReverse(Answer(Kind::Refused, Refusal("ORDERNOTEXIST"))).action,
            Action::GiveUp);

  PaymentWait refused({1s, 0s});
  refused.Start();
  // return_code FAIL rejects the reverse request itself and says nothing about the order, so the
  // wait gives up instead of reporting NotCreated. For the payment call the same return_code
  // settles as Refused, since there it means that no order came about.
  EXPECT_EQ(refused
                .AfterReverse(Answer(Kind::Refused,
                                     "<xml><return_code>FAIL</return_code>"
                                     "<return_msg>签名错误</return_msg></xml>"))
                .action,
            Action::GiveUp);
}

}  // namespace
}  // namespace paydesk
