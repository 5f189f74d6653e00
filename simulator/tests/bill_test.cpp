// The day's bill of a merchant: its layout, its lines and totals for a day with payments and
// refunds, its GZIP form (inflated by the gzip command), and the FAIL answers for no bill and a
// bad date.

#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "simulator/ChinaTime.h"
#include "simulator/tests/GatewayFixture.h"
#include "simulator/tests/OpensslCommand.h"

namespace paydesk::simulator {
namespace {

using testing::Call;
using testing::Fields;
using testing::kOther;
using testing::PaysFor;
using testing::Reply;
using testing::Value;

// Makes payments, a refund and a reversal as one merchant, then downloads that merchant's bill and
// checks it column by column. Lines cuts the text at its line breaks, Values cuts a line into
// columns, and the tests pick columns by their position in the header below. The totals are exact,
// so the merchant must have no other trades on this gateway that day. Trades and bill must also
// fall on the same date, which the first test checks before it reads anything.
constexpr std::string_view kHeader =
    "交易时间,公众账号ID,商户号,特约商户号,设备号,微信订单号,商户订单号,用户标识,交易类型,"
    "交易状态,付款银行,货币种类,应结订单金额,代金券金额,微信退款单号,商户退款单号,退款金额,"
    "充值券退款金额,退款类型,退款状态,商品名称,商户数据包,手续费,费率,订单金额,申请退款金额,"
    "费率备注";
constexpr std::string_view kTotalsHeader =
    "总交易单数,应结订单总金额,退款总金额,充值券退款总金额,手续费总金额,订单总金额,申请退款总金额";

// Lines without their "\r\n"; the last line must end with one.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t at = 0;
  // For "a\r\nb\r\n" this gives "a" and "b" and ends with at equal to the size, 6. For "a\r\nb" it
  // gives only "a" and stops at 3 of 4, which the check after the loop reports.
  for (std::size_t end; (end = text.find("\r\n", at)) != std::string::npos; at = end + 2)
    lines.push_back(text.substr(at, end - at));
  EXPECT_EQ(at, text.size()) << "text after the last line break";
  return lines;
}

// The values of one line (RFC 4180 quoting), each with its back-quote removed.
std::vector<std::string> Values(const std::string& line) {
  // Starts with one empty value, so a line without commas still yields one column.
  std::vector<std::string> values(1);
  bool quoted = false;
  for (std::size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    // A doubled quote has to be tested before the single one, or it would close and reopen the
    // quoting and be lost. The field "`x,""y""" opens at the first quote, keeps its comma, turns
    // each pair into one quote and closes at the last, leaving `x,"y".
    if (quoted && c == '"' && i + 1 < line.size() && line[i + 1] == '"') {
      values.back() += '"';
      ++i;
    } else if (c == '"') {
      quoted = !quoted;
    } else if (c == ',' && !quoted) {
      values.emplace_back();
    } else {
      values.back() += c;
    }
  }
  // Back-quotes come off only after the quoting is undone, so it makes no difference whether one
  // stood inside or outside the quotes. Header lines have none and are compared whole instead.
  for (auto& value : values) {
    EXPECT_EQ(value.substr(0, 1), "`") << line;
    value.erase(0, 1);
  }
  return values;
}

class Bills : public testing::GatewayFixture {
 protected:
  static Reply Bill(const Merchant& merchant, const std::string& date, const std::string& type = "",
                    const std::string& tar = "") {
    Call call;
    call.merchant = merchant;
    Fields fields = {{"bill_date", date}};
    // An empty type or tar leaves the parameter out of the request altogether, so the gateway's
    // default is tested rather than an empty value.
    if (!type.empty()) fields.emplace_back("bill_type", type);
    if (!tar.empty()) fields.emplace_back("tar_type", tar);
    return Send("/pay/downloadbill", fields, call);
  }
  static Reply As(const Merchant& merchant, const std::string& path, const Fields& fields,
                  bool certificate = false) {
    // The refund and reverse calls below ask for the certificate; payments and QR orders do not.
    Call call;
    call.merchant = merchant;
    call.certificate = certificate;
    return Send(path, fields, call);
  }
  static Fields Pay(const std::string& order, const std::string& fee, std::string_view code,
                    const std::string& attach = "") {
    Fields fields = {{"body", "茶叶"},
                     {"out_trade_no", order},
                     {"total_fee", fee},
                     {"spbill_create_ip", "127.0.0.1"},
                     {"auth_code", std::string(code)}};
    if (!attach.empty()) fields.emplace_back("attach", attach);
    return fields;
  }
};

TEST_F(Bills, ADayOfPaymentsAndRefundsAddsUp) {
  const std::string before = ChinaTime("%Y%m%d");
  const std::string plain = Fresh("bill"), coupon = Fresh("bill"), scanned = Fresh("bill"),
                    unpaid = Fresh("bill"), reversed = Fresh("bill"), refundNo = Fresh("rf");
  ASSERT_EQ(ErrCode(As(kOther, "/pay/micropay", Pay(plain, "100", PaysFor(plain), "x,\"y\""))),
            "SUCCESS");
  ASSERT_EQ(ErrCode(As(kOther, "/pay/micropay", Pay(coupon, "1000", kPaymentCodeWithCoupon))),
            "SUCCESS");
  ASSERT_EQ(ErrCode(As(kOther, "/secapi/pay/refund",
                       {{"out_trade_no", coupon},
                        {"out_refund_no", refundNo},
                        {"total_fee", "1000"},
                        {"refund_fee", "500"}},
                       true)),
            "SUCCESS");
  // Both QR orders are placed alike, but only the scanned one is marked paid. The other must not
  // appear in the bill at all.
  for (const std::string& order : {scanned, unpaid}) {
    ASSERT_EQ(ErrCode(As(kOther, "/pay/unifiedorder",
                         {{"body", "QR"},
                          {"out_trade_no", order},
                          {"total_fee", "300"},
                          {"spbill_create_ip", "127.0.0.1"},
                          {"notify_url", "https://notify.example.invalid/n"},
                          {"trade_type", "NATIVE"},
                          {"product_id", "P1"}})),
              "SUCCESS");
  }
  ASSERT_TRUE(gateway_->MarkPaid(kOther.mch_id, scanned));
  ASSERT_EQ(ErrCode(As(kOther, "/pay/micropay", Pay(reversed, "50", PaysFor(reversed)))),
            "SUCCESS");
  ASSERT_EQ(ErrCode(As(kOther, "/secapi/pay/reverse", {{"out_trade_no", reversed}}, true)),
            "SUCCESS");
  const std::string today = ChinaTime("%Y%m%d");
  // Trades made on both sides of midnight would be split between two bills, so no fixed totals
  // could hold.
  if (today != before) GTEST_SKIP() << "the day changed while the trades were made";

  const Reply all = Bill(kOther, today);
  const auto lines = Lines(all.transport.answer);
  // Eight lines are the header, five trades, the totals header and the totals. The trades are the
  // plain, coupon, scanned and reversed payments and the one refund.
  ASSERT_EQ(lines.size(), 8u) << all.transport.answer;
  EXPECT_EQ(lines[0], kHeader);
  // In the totals checked next, the order total counts amounts before coupons: 1.00 + 10.00 + 3.00
  // + 0.50 = 14.50. The last value, 5.00, is the refund as requested, before its coupon share is
  // taken off.
  EXPECT_EQ(lines[6], kTotalsHeader);
  // 5 lines; settled 1.00 + 8.00 + 3.00 + 0.50; refunded 5.00 less its coupon share 1.00; fees
  // 0.6 % of each: 0.01 + 0.05 + 0.02 + 0.00, less 0.02 given back by the refund.
  EXPECT_EQ(Values(lines[7]),
            (std::vector<std::string>{"5", "12.50", "4.00", "0.00", "0.06", "14.50", "5.00"}));

  // The coupon order has two lines, its payment and its refund, so the order number alone would
  // let one overwrite the other.
  std::map<std::string, std::vector<std::string>> byTrade;  // state and order number
  std::vector<std::string> times;
  for (std::size_t i = 1; i < 6; ++i) {
    const auto values = Values(lines[i]);
    // Stops the test on a short line, since the checks below index columns up to 25.
    ASSERT_EQ(values.size(), 27u) << lines[i];
    EXPECT_EQ(values[1], kOther.appid);
    EXPECT_EQ(values[2], kOther.mch_id);
    EXPECT_EQ(values[0].size(), 19u) << values[0];  // yyyy-MM-dd HH:mm:ss
    times.push_back(values[0]);
    byTrade[values[9] + " " + values[6]] = values;
  }
  ASSERT_EQ(byTrade.size(), 5u);
  // The times have a fixed width with the largest unit first, so comparing them as text orders
  // them by time. Equal times are accepted.
  EXPECT_TRUE(std::is_sorted(times.begin(), times.end()));
  const auto& paid = byTrade.at("SUCCESS " + plain);
  EXPECT_EQ(paid[21], "x,\"y\"");  // the attach, quoted, one column
  EXPECT_EQ(paid[12], "1.00");
  EXPECT_EQ(paid[14], "0");
  const auto& withCoupon = byTrade.at("SUCCESS " + coupon);
  // The customer paid 8.00 and the coupon 2.00, which together make the order's 10.00.
  EXPECT_EQ(withCoupon[12], "8.00");
  EXPECT_EQ(withCoupon[13], "2.00");
  EXPECT_EQ(withCoupon[24], "10.00");
  EXPECT_EQ(withCoupon[5], gateway_->FindOrder(kOther.mch_id, coupon)->transaction_id);
  const auto& refund = byTrade.at("REFUND " + coupon);
  EXPECT_EQ(refund[15], refundNo);
  // Half of the 10.00 order is refunded, and with it half of the 2.00 coupon, so 5.00 - 1.00 =
  // 4.00 goes back. The fee returned is 0.6 % of that, 0.024, rounded to 0.02.
  EXPECT_EQ(refund[16], "4.00");
  EXPECT_EQ(refund[22], "-0.02");
  EXPECT_EQ(refund[25], "5.00");
  EXPECT_EQ(refund[19], "SUCCESS");
  EXPECT_EQ(byTrade.at("SUCCESS " + scanned)[8], "NATIVE");
  // A reversed payment keeps its line and its amount; only its state changes.
  EXPECT_EQ(byTrade.at("REVOKED " + reversed)[12], "0.50");

  const auto success = Lines(Bill(kOther, today, "SUCCESS").transport.answer);
  ASSERT_EQ(success.size(), 7u);
  // All but the refund line: a SUCCESS bill still includes the reversed payment.
  EXPECT_EQ(Values(success[6])[0], "4");
  const auto refunds = Lines(Bill(kOther, today, "REFUND").transport.answer);
  ASSERT_EQ(refunds.size(), 4u);
  EXPECT_EQ(Values(refunds[1])[15], refundNo);
  // With refunds alone, the payment totals are zero and the fee is negative, as it is only given
  // back.
  EXPECT_EQ(Values(refunds[3]),
            (std::vector<std::string>{"1", "0.00", "4.00", "0.00", "-0.02", "0.00", "5.00"}));

  // The GZIP form inflates to the same text. (Read with a client that keeps the bytes as sent.)
  httplib::SSLClient client("127.0.0.1", gateway_->Port());
  client.set_ca_cert_path(demoFiles_.caCertificate.string());
  client.enable_server_certificate_verification(true);
  // This request bypasses the fixture's Send, so it brings its own identity fields and signature.
  const auto gzip = client.Post("/pay/downloadbill",
                                testing::SignedRequest({{"appid", kOther.appid},
                                                        {"mch_id", kOther.mch_id},
                                                        {"nonce_str", "n"},
                                                        {"bill_date", today},
                                                        {"tar_type", "GZIP"}},
                                                       kOther.key),
                                "text/xml");
  ASSERT_TRUE(gzip) << httplib::to_string(gzip.error());
  EXPECT_EQ(gzip->get_header_value("Content-Type"), "application/x-gzip");
  // The scratch file must outlive the gzip command, which reads it by path.
  const testing::ScratchFile packed(gzip->body);
  EXPECT_EQ(testing::CommandOutput("gzip -dc " + packed.Quoted()), all.transport.answer);

  // Another merchant's bill shows none of these.
  const std::string demoBill = Bill(Demo(), today).transport.answer;
  // Each of the five trade lines carries its merchant number, so a single stray line would be
  // found by this search.
  EXPECT_EQ(demoBill.find(kOther.mch_id), std::string::npos);
}

TEST_F(Bills, NoBillOrABadRequestIsAFailAnswer) {
  // Holds the same day of the next year: 20240510 gives 20250510. On 29 February the result is no
  // real day, which is refused with the same message.
  const std::string tomorrow = [] {
    const std::string today = ChinaTime("%Y%m%d");
    return today.substr(0, 4) == "9999"
               ? today
               : std::to_string(std::stoi(today.substr(0, 4)) + 1) + today.substr(4);
  }();
  // A real past day without trades gets 20002, while a malformed or future date gets 20001. The
  // cases with a bad bill_type or tar_type use a day that has no bill, so they also show that the
  // parameters are checked before the bill is looked up.
  const struct {
    std::string date, type, tar;
    std::string returnMsg, errorCode;
  } cases[] = {
      {"20200101", "", "", "No Bill Exist", "20002"},
      {ChinaTime("%Y%m%d"), "RECHARGE_REFUND", "", "No Bill Exist", "20002"},
      {"20230229", "", "", "invalid bill_date", "20001"},
      {"2023-01-01", "", "", "invalid bill_date", "20001"},
      {"2023011", "", "", "invalid bill_date", "20001"},
      {tomorrow, "", "", "invalid bill_date", "20001"},
      {"20200101", "FAILED", "", "invalid bill_type", "20001"},
      {"20200101", "ALL", "ZIP", "invalid tar_type", "20001"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.date + " " + c.type + " " + c.tar);
    const Reply reply = Bill(kOther, c.date, c.type, c.tar);
    EXPECT_EQ(reply["return_code"], "FAIL") << reply.transport.answer;
    EXPECT_EQ(reply["return_msg"], c.returnMsg);
    EXPECT_EQ(reply["error_code"], c.errorCode);
    // These failures carry no signature, unlike the answers to ordinary trades.
    EXPECT_EQ(reply["sign"], "");
  }
  EXPECT_EQ(Value(testing::ParseAnswer(Bill(kOther, "20200101").transport.answer), "return_msg"),
            "No Bill Exist");
  // Differs from the refused 20230229 only in its year: 2024 has a 29 February, so the date passes
  // and the lookup then finds nothing.
  EXPECT_EQ(Bill(kOther, "20240229")["return_msg"], "No Bill Exist");  // a leap day is a day
}

}  // namespace
}  // namespace paydesk::simulator
