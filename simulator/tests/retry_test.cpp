// Retries as merchants make them: the same request again, in sequence or at the same moment,
// gives what the first one gave and never pays or refunds twice; another request under a used
// number is refused.

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "simulator/tests/GatewayFixture.h"

namespace paydesk::simulator {
namespace {

using testing::Call;
using testing::Fields;
using testing::Has;
using testing::PaysFor;
using testing::Reply;

// Sends a request, sends it again, and compares the second answer with the first and with the
// gateway's own record of the order. AtOnce makes the repeats collide on several threads, while
// the plain calls repeat them one after another. Every scenario takes new numbers from Fresh, so
// what an earlier one did to its order does not reach the next. Refunds, orders, reversals and
// closes each get a test, because they differ in what a repeat may answer.
class Retries : public testing::GatewayFixture {
 protected:
  // Runs the call on several threads at once and gives every reply.
  template <typename Function>
  static std::vector<Reply> AtOnce(int count, Function call) {
    // Sized before any thread starts: each thread writes its own element through a reference,
    // which a growing vector would invalidate.
    std::vector<Reply> replies(static_cast<std::size_t>(count));
    std::vector<std::thread> threads;
    // All threads share the one call object and run it at the same time, so whatever it captures
    // by reference is used concurrently.
    for (auto& reply : replies) threads.emplace_back([&reply, &call] { reply = call(); });
    // Every thread must be joined before replies and call go out of scope, and a std::thread
    // destroyed while still joinable ends the process.
    for (auto& thread : threads) thread.join();
    return replies;
  }
};

TEST_F(Retries, ARefundRepeatedRefundsOnce) {
  const std::string order = Fresh("retry");
  ASSERT_EQ(ErrCode(MicroPay(order, "100")), "SUCCESS");
  // Taken after the payment and compared as a difference, so refunds the gateway already counts do
  // not matter.
  const std::size_t before = gateway_->RefundCount();
  const std::string number = Fresh("rf");

  // The refund number is drawn outside the lambda, so all eight threads send the same refund. In
  // the race further down Fresh is called inside it, and each thread sends a refund of its own.
  const auto replies = AtOnce(8, [&] { return Refund(order, number, "100", "40"); });
  for (const Reply& reply : replies) {
    EXPECT_EQ(ErrCode(reply), "SUCCESS");
    // Any thread may have been the one that made the refund, so the replies are compared with each
    // other and not with a known id.
    EXPECT_EQ(reply["refund_id"], replies.front()["refund_id"]);
    EXPECT_EQ(reply["refund_fee"], "40");
  }
  const Reply later = Refund(order, number, "100", "40");
  EXPECT_EQ(later["refund_id"], replies.front()["refund_id"]);
  // Nine requests in all, eight at once and one later, have added a single refund.
  EXPECT_EQ(gateway_->RefundCount(), before + 1);
  EXPECT_EQ(gateway_->FindOrder(Demo().mch_id, order)->refunded_fee, 40);
  EXPECT_EQ(Send("/pay/refundquery", {{"out_trade_no", order}})["refund_count"], "1");

  // Several different refunds at once: each is made once, and together never beyond the order.
  const auto racing = AtOnce(8, [&] { return Refund(order, Fresh("rf"), "100", "20"); });
  int made = 0;
  for (const Reply& reply : racing) made += ErrCode(reply) == "SUCCESS" ? 1 : 0;
  // 40 of the 100 are already refunded, which leaves 60, so exactly three of the eight refunds of
  // 20 fit: 40 + 3 * 20 = 100.
  EXPECT_EQ(made, 3);
  EXPECT_EQ(gateway_->FindOrder(Demo().mch_id, order)->refunded_fee, 100);
}

TEST_F(Retries, AnOrderRepeatedIsTheSameOrderAndAnotherIsRefused) {
  // An empty auth_code stands for the order's own code that pays (PaysFor).
  const Fields pay = {{"body", "茶"},
                      {"out_trade_no", ""},
                      {"total_fee", "100"},
                      {"spbill_create_ip", "127.0.0.1"},
                      {"auth_code", ""}};
  const Fields place = {{"body", "茶"},
                        {"out_trade_no", ""},
                        {"total_fee", "100"},
                        {"spbill_create_ip", "127.0.0.1"},
                        {"notify_url", "https://notify.example.invalid/n"},
                        {"trade_type", "NATIVE"},
                        {"product_id", "P1"}};
  // Works on a copy, so pay and place stay as they are for the other cases. A field already there
  // is replaced, as total_fee is, and one that is not there is appended, as attach is.
  const auto with = [](Fields fields, const std::string& name, const std::string& value) {
    bool replaced = false;
    for (auto& [field, text] : fields) {
      if (field == name) {
        text = value;
        replaced = true;
      }
    }
    if (!replaced) fields.emplace_back(name, value);
    return fields;
  };
  // Fills in what is known only once the case has its order number. An auth_code the case has set
  // itself is not empty and is left alone.
  const auto forOrder = [&](Fields fields, const std::string& order) {
    fields = with(std::move(fields), "out_trade_no", order);
    for (auto& [field, text] : fields) {
      if (field == "auth_code" && text.empty()) text = PaysFor(order);
    }
    return fields;
  };
  const struct Case {
    const char* what;
    std::string path;
    Fields first;
    Fields again;
    // Used for the repeat only; the first request goes out with the default Call. How a request is
    // signed must not make it a different order.
    std::string signTypeAgain;
    std::string errCode;  // of the repeat
    // nullptr where the repeat is refused or the first answer has no such field to compare.
    const char* same;     // a field that the repeat must answer as the first did
  } cases[] = {
      {"micropay again", "/pay/micropay", pay, pay, "", "SUCCESS", "transaction_id"},
      {"micropay again with another code and sign type", "/pay/micropay", pay,
       with(pay, "auth_code", "104444444444444444"), "HMAC-SHA256", "SUCCESS", "transaction_id"},
      {"micropay after SYSTEMERROR", "/pay/micropay",
       with(pay, "auth_code", std::string(kPaymentCodeSystemError)), pay, "", "SUCCESS", nullptr},
      {"micropay of another amount", "/pay/micropay", pay, with(pay, "total_fee", "101"), "",
       "OUT_TRADE_NO_USED", nullptr},
      {"micropay with another attach", "/pay/micropay", pay, with(pay, "attach", "x"), "",
       "OUT_TRADE_NO_USED", nullptr},
      {"unified order again", "/pay/unifiedorder", place, place, "MD5", "SUCCESS", "code_url"},
      {"unified order with another notify_url", "/pay/unifiedorder", place,
       with(place, "notify_url", "https://notify.example.invalid/m"), "", "OUT_TRADE_NO_USED",
       nullptr},
      {"unified order under a micropay's number", "/pay/micropay", pay, place, "",
       "OUT_TRADE_NO_USED", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string order = Fresh("repeat");
    const Reply first = Send(c.path, forOrder(c.first, order));
    // The order must be on record after the first request even when that was answered with
    // SYSTEMERROR, or the repeat would not be a repeat.
    const auto paid = gateway_->FindOrder(Demo().mch_id, order);
    ASSERT_TRUE(paid.has_value());
    Call call;
    call.signType = c.signTypeAgain;
    // Only the micropay fields hold an auth_code, so the path of the repeat follows from its
    // fields. In the last case this sends a unified order after a micropay.
    const std::string againPath = Has(c.again, "auth_code") ? "/pay/micropay" : "/pay/unifiedorder";
    const Reply again = Send(againPath, forOrder(c.again, order), call);
    EXPECT_EQ(ErrCode(again), c.errCode);
    if (c.same) {
      EXPECT_EQ(again[c.same], first[c.same]);
    }
    const auto after = gateway_->FindOrder(Demo().mch_id, order);
    // Whether the repeat was accepted or refused, the stored order must not change: after a repeat
    // with 101 the amount is still 100.
    EXPECT_EQ(after->transaction_id, paid->transaction_id);
    EXPECT_EQ(after->total_fee, paid->total_fee);
  }

  // A paid QR-code order needs no code any more.
  const std::string scanned = Fresh("repeat");
  ASSERT_EQ(ErrCode(Send("/pay/unifiedorder", with(place, "out_trade_no", scanned))), "SUCCESS");
  ASSERT_TRUE(gateway_->MarkPaid(Demo().mch_id, scanned));
  // The very same fields gave SUCCESS before the payment, so the different answer comes from the
  // order's state alone.
  EXPECT_EQ(ErrCode(Send("/pay/unifiedorder", with(place, "out_trade_no", scanned))), "ORDERPAID");
}

TEST_F(Retries, AReverseOrCloseRepeatedLeavesTheOrderAsTheFirstDid) {
  const std::string paid = Fresh("undo");
  ASSERT_EQ(ErrCode(MicroPay(paid, "10")), "SUCCESS");
  for (const Reply& reply : AtOnce(4, [&] { return Reverse(paid); })) {
    EXPECT_EQ(ErrCode(reply), "SUCCESS");
    // Every reply must say N, the repeats included, so no caller is told to send the reversal
    // again.
    EXPECT_EQ(reply["recall"], "N");
  }
  EXPECT_EQ(ErrCode(Reverse(paid)), "SUCCESS");
  EXPECT_EQ(Query(paid)["trade_state"], "REVOKED");

  const std::string open = Fresh("undo");
  ASSERT_EQ(ErrCode(Native(open, "10")), "SUCCESS");
  // A close differs from a reversal: only the request that closes the order gets SUCCESS, and the
  // others get ORDERCLOSED. Which thread wins is open, so the test counts the successes and
  // expects one.
  int closed = 0;
  for (const Reply& reply : AtOnce(4, [&] { return Close(open); })) {
    const std::string code = ErrCode(reply);
    closed += code == "SUCCESS" ? 1 : 0;
    EXPECT_TRUE(code == "SUCCESS" || code == "ORDERCLOSED") << code;
  }
  EXPECT_EQ(closed, 1);
  EXPECT_EQ(ErrCode(Close(open)), "ORDERCLOSED");
  EXPECT_EQ(Query(open)["trade_state"], "CLOSED");
}

}  // namespace
}  // namespace paydesk::simulator
