// The bill reader on small bills of each type, fed whole and cut into pieces anywhere.

#include "payclient/Bill.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace paydesk {
namespace {

// There are 27 columns, and the rows below must hold as many values. The line end belongs to the
// constant, so a bill is built by plain concatenation.
constexpr const char* kAllHeader =
    "交易时间,公众账号ID,商户号,特约商户号,设备号,微信订单号,商户订单号,用户标识,交易类型,"
    "交易状态,付款银行,货币种类,应结订单金额,代金券金额,微信退款单号,商户退款单号,退款金额,"
    "充值券退款金额,退款类型,退款状态,商品名称,商户数据包,手续费,费率,订单金额,申请退款金额,"
    "费率备注\r\n";
// Seven totals: a count of lines, then six sums in yuan. This second header is what ends the rows
// of a bill.
constexpr const char* kTotalsHeader =
    "总交易单数,应结订单总金额,退款总金额,充值券退款总金额,手续费总金额,订单总金额,"
    "申请退款总金额\r\n";

// What one reading gives: the rows handed to the callback, in order, and the check that Finish
// returns.
struct Parsed {
  std::vector<BillRow> rows;
  BillCheck check;
};

// Whole, then one byte at a time: the two must read alike.
Parsed Parse(const std::string& text) {
  Parsed whole;
  BillParser parser([&whole](const BillRow& row) { whole.rows.push_back(row); });
  parser.Feed(text);
  // Finish has to come after the last Feed: a final line without a line end can be completed only
  // when the input is known to be over.
  whole.check = parser.Finish();

  std::vector<BillRow> bytewise;
  BillParser cut([&bytewise](const BillRow& row) { bytewise.push_back(row); });
  // Single bytes put a cut at every possible place: inside a UTF-8 character, between "\r" and
  // "\n", and between the two quotes of a doubled quote.
  for (const char c : text) cut.Feed(std::string_view(&c, 1));
  const BillCheck check = cut.Finish();
  EXPECT_EQ(bytewise.size(), whole.rows.size());
  // A function that returns a value cannot use ASSERT_EQ, so a difference in size does not stop
  // the run here. The loop therefore bounds the index by both vectors.
  for (std::size_t i = 0; i < bytewise.size() && i < whole.rows.size(); ++i) {
    EXPECT_EQ(bytewise[i].out_trade_no, whole.rows[i].out_trade_no);
    EXPECT_EQ(bytewise[i].body, whole.rows[i].body);
    EXPECT_EQ(bytewise[i].total_fee, whole.rows[i].total_fee);
  }
  EXPECT_EQ(check.Problems(), whole.check.Problems());
  return whole;
}

// One problem per line, each with its line end, so a single comparison covers both the texts and
// their order. An empty string means that the bill adds up.
std::string Problems(const BillCheck& check) {
  std::string all;
  for (const std::string& problem : check.Problems()) all += problem + "\n";
  return all;
}

TEST(BillParser, EachTypeIsReadByItsHeader) {
  // This bill starts with a UTF-8 byte order mark, which must not become part of the first column
  // name. Its fees of 0.07 and -0.01 add up to the 0.06 of the totals line.
  const std::string all =
      std::string("\xEF\xBB\xBF") + kAllHeader +
      "`2026-12-16 09:30:01,`wx01,`1900000109,`0,`dev1,`4200000001,`order_1,`oX1,`MICROPAY,"
      "`SUCCESS,`OTHERS,`CNY,`12.34,`0.00,`0,`0,`0.00,`0.00,`,`,\"`咖啡, 大杯\",`,`0.07,`0.60%,"
      "`12.34,`0.00,`\r\n"
      "`2026-12-16 10:00:00,`wx01,`1900000109,`0,`,`4200000001,`order_1,`oX1,`MICROPAY,`REFUND,"
      "`OTHERS,`CNY,`0.00,`0.00,`5000001,`refund_1,`2.00,`0.00,`ORIGINAL,`SUCCESS,\"`说 "
      "\"\"好\"\"\","
      "`,`-0.01,`0.60%,`0.00,`2.00,`\r\n" +
      kTotalsHeader + "`2,`12.34,`2.00,`0.00,`0.06,`12.34,`2.00\r\n";
  // The same layout restricted to payments, with "\n" line ends and one value spanning lines.
  const std::string success = std::string(kAllHeader) +
                              "`2026-12-16 11:00:00,`wx01,`1900000109,`0,`,`4200000002,`order_2,"
                              "`oX2,`NATIVE,`SUCCESS,`OTHERS,`CNY,`0.5,`0.0,`0,`0,`0,`0,`,`,"
                              "\"`two\nlines\",`,`0,`0.60%,`1,`0,`\n" +
                              kTotalsHeader + "`1,`0.50,`0.00,`0.00,`0.00,`1.00,`0.00\n";
  // Columns in another order, one this reader does not know, others left out.
  const std::string refund =
      "商户退款单号,申请退款金额,交易状态,新的一列,商户订单号,交易时间,订单金额,退款金额\r\n"
      "`refund_9,`100.00,`REFUND,`x,`order_9,`2026-12-16 12:00:00,`0.00,`99.50\r\n" +
      std::string(kTotalsHeader) + "`1,`0.00,`99.50,`0.00,`0.00,`0.00,`100.00\r\n";
  // A bill without rows is still complete when its totals line is there, even if that line has no
  // line end.
  const std::string recharge =
      std::string(kAllHeader) + kTotalsHeader + "`0,`0.00,`0.00,`0.00,`0.00,`0.00,`0.00";

  {
    const Parsed parsed = Parse(all);
    ASSERT_EQ(parsed.rows.size(), 2u);
    const BillRow& paid = parsed.rows[0];
    EXPECT_EQ(paid.line, 2u);
    EXPECT_EQ(paid.trade_time, "2026-12-16 09:30:01");
    EXPECT_EQ(paid.transaction_id, "4200000001");
    EXPECT_EQ(paid.out_trade_no, "order_1");
    // The quotes keep the comma inside the value, and the backtick in front of the text is
    // dropped.
    EXPECT_EQ(paid.body, "咖啡, 大杯");
    EXPECT_EQ(paid.total_fee, 1234);
    EXPECT_EQ(paid.service_fee, 7);
    EXPECT_FALSE(paid.IsRefund());
    const BillRow& refunded = parsed.rows[1];
    EXPECT_TRUE(refunded.IsRefund());
    EXPECT_EQ(refunded.out_refund_no, "refund_1");
    EXPECT_EQ(refunded.refund_fee, 200);
    EXPECT_EQ(refunded.service_fee, -1);
    // A doubled quote inside a quoted value stands for one quote.
    EXPECT_EQ(refunded.body, "说 \"好\"");
    EXPECT_TRUE(parsed.check.totalsLine);
    EXPECT_EQ(Problems(parsed.check), "");
  }
  {
    const Parsed parsed = Parse(success);
    ASSERT_EQ(parsed.rows.size(), 1u);
    EXPECT_EQ(parsed.rows[0].body, "two\nlines");
    // The two order amounts differ in this row, 0.5 and 1 yuan, so a mix-up of their columns would
    // show. One decimal or none is accepted too.
    EXPECT_EQ(parsed.rows[0].settlement_total_fee, 50);
    EXPECT_EQ(parsed.rows[0].total_fee, 100);
    EXPECT_EQ(Problems(parsed.check), "");
  }
  {
    const Parsed parsed = Parse(refund);
    ASSERT_EQ(parsed.rows.size(), 1u);
    EXPECT_TRUE(parsed.rows[0].IsRefund());
    EXPECT_EQ(parsed.rows[0].out_trade_no, "order_9");
    // The amount applied for, 100.00, goes to refund_fee, and the 99.50 of the other refund column
    // to settlement_refund_fee.
    EXPECT_EQ(parsed.rows[0].refund_fee, 10000);
    EXPECT_EQ(parsed.rows[0].settlement_refund_fee, 9950);
    // A column that the header leaves out reads as an empty string, not as an error.
    EXPECT_EQ(parsed.rows[0].transaction_id, "");
    EXPECT_EQ(Problems(parsed.check), "");
  }
  {
    const Parsed parsed = Parse(recharge);
    EXPECT_TRUE(parsed.rows.empty());
    EXPECT_TRUE(parsed.check.totalsLine);
    EXPECT_EQ(Problems(parsed.check), "");
  }
}

// Totals that disagree are collected as problems and do not throw, so the rows remain usable. Each
// case spoils one thing in a bill that is otherwise consistent.
TEST(BillParser, TotalsThatDoNotAddUpAreReported) {
  const std::string row =
      "`2026-12-16 09:30:01,`wx01,`1900000109,`0,`,`4200000001,`order_1,`oX1,`MICROPAY,`SUCCESS,"
      "`OTHERS,`CNY,`1.00,`0.00,`0,`0,`0.00,`0.00,`,`,`b,`,`0.01,`0.60%,`1.00,`0.00,`\r\n";
  struct Case {
    const char* what;
    std::string totals;
    std::string problems;
  };
  const std::vector<Case> cases = {
      {"an amount", std::string(kTotalsHeader) + "`1,`1.00,`0.00,`0.00,`0.01,`1.10,`0.00\r\n",
       "订单总金额: the totals line says 1.10, the lines add up to 1.00\n"},
      {"the count", std::string(kTotalsHeader) + "`2,`1.00,`0.00,`0.00,`0.01,`1.00,`0.00\r\n",
       "总交易单数: the totals line says 2, the lines add up to 1\n"},
      {"no totals line", "", "the bill has no totals line: it may have been cut short\n"},
      {"a totals header alone", kTotalsHeader,
       "the bill has no totals line: it may have been cut short\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Problems(Parse(kAllHeader + row + c.totals).check), c.problems) << c.what;
  }
}

TEST(BillParser, WhatIsNotABillIsRefusedWithItsLine) {
  const std::string row =
      "`2026-12-16 09:30:01,`wx01,`1900000109,`0,`,`4200000001,`order_1,`oX1,`MICROPAY,`SUCCESS,"
      "`OTHERS,`CNY,`1.00,`0.00,`0,`0,`0.00,`0.00,`,`,`b,`,`0.01,`0.60%,`1.00,`0.00,`\r\n";
  const std::string totals =
      std::string(kTotalsHeader) + "`1,`1.00,`0.00,`0.00,`0.01,`1.00,`0.00\r\n";
  struct Case {
    const char* what;
    std::string text;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"empty", "\r\n\r\n", "bill line 3: the bill is empty"},
      {"XML", "<xml><return_code>FAIL</return_code></xml>",
       "bill line 1: the header has no column 交易时间"},
      {"an amount of three decimals",
       kAllHeader + std::string(row).replace(row.find("`1.00"), 5, "`1.005") + totals,
       "bill line 2: 应结订单金额 is not an amount in yuan: '1.005'"},
      {"a value too many", kAllHeader + std::string(row).insert(0, "`x,") + totals,
       "bill line 2: 28 values where the header names 27 columns"},
      {"a line after the totals", kAllHeader + row + totals + row,
       "bill line 5: a line after the totals line"},
      {"a line without end", std::string(2 << 20, 'a'),
       "bill line 1: a line longer than 1 MiB: this is not a bill"},
      {"cut inside quotes", kAllHeader + std::string("`2026-12-16 09:30:01,\"`abc"),
       "bill line 2: the bill ends inside a quoted value"},
  };
  for (const Case& c : cases) {
    BillParser parser([](const BillRow&) {});
    try {
      // The error may come from either call: a bad line can be refused while it is fed, but a bill
      // that stops inside quotes is known to be bad only at the end.
      parser.Feed(c.text);
      parser.Finish();
      ADD_FAILURE() << c.what << ": read";
    } catch (const BillError& error) {
      // Only the start of the message is compared, so it may go on with further detail.
      EXPECT_EQ(std::string(error.what()).rfind(c.message, 0), 0u)
          << c.what << ": " << error.what();
    }
  }
}

// In -5 / 100 the quotient is 0 and loses the sign, so the minus must be written separately.
// INT64_MIN has no positive counterpart in 64 bits, so plain negation would overflow.
TEST(BillParser, FenAsYuan) {
  EXPECT_EQ(FenAsYuan(0), "0.00");
  EXPECT_EQ(FenAsYuan(5), "0.05");
  EXPECT_EQ(FenAsYuan(-5), "-0.05");
  EXPECT_EQ(FenAsYuan(123456), "1234.56");
  EXPECT_EQ(FenAsYuan(INT64_MIN), "-92233720368547758.08");
}

}  // namespace
}  // namespace paydesk
