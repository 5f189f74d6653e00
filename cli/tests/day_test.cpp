// The day's takings and a customer's receipt, from calls the command line made to the
// simulator and recorded in its journal.

#include <unistd.h>

#include <chrono>

#include "cli/tests/CliFixture.h"
#include "journal/Journal.h"
#include "simulator/GatewaySimulator.h"

namespace paydesk::cli::testing {
namespace {

// Makes payments, a refund and a query through the command line, then checks the summary and the
// receipt built from the journal those calls left. SetUp writes a profile with the demo merchant's
// identity, and Shop wraps each command so that it runs under that profile on the simulator. The
// order counts: the calls and one hand-written entry must be in the journal before the summary is
// asked for, and the receipt needs the refund made first.
class Day : public CliTest {
 protected:
  void SetUp() override {
    CliTest::SetUp();
    const auto folder = home_ / "config" / "paydesk";
    std::filesystem::create_directories(folder);
    const auto merchant = simulator::GatewaySimulator::DemoMerchant();
    // key_file below names this file without a folder, so both are written side by side.
    WriteFile(folder / "shop.key", merchant.key + "\n");
    WriteFile(folder / "profiles.toml",
              "[shop]\nappid = \"" + merchant.appid + "\"\nmch_id = \"" + merchant.mch_id +
                  "\"\nkey_file = \"shop.key\"\nmerchant_name = \"老王便利店\"\n");
  }

  // The chosen profile on the simulator program, with its client certificate.
  static std::vector<std::string> Shop(std::vector<std::string> arguments) {
    // Shop({"summary"}) becomes --profile shop summary, followed by the simulator's remaining
    // flags. The erase relies on --demo being the first of them.
    auto onSimulator = OnSimulator({});
    onSimulator.erase(onSimulator.begin());  // --demo: the profile names the merchant
    arguments.insert(arguments.begin(), {"--profile", "shop"});
    arguments.insert(arguments.end(), onSimulator.begin(), onSimulator.end());
    return arguments;
  }
};

TEST_F(Day, SummaryAndReceiptOfPaymentsARefundAndAnOpenOutcome) {
  const std::string tag = std::to_string(::getpid());
  const std::string code = FreshPaymentCode();
  // The amounts are in yuan: 123 fen and 40 fen, 163 together.
  for (const auto& [order, amount, authCode] :
       {std::tuple{"day_a_" + tag, "1.23", code}, {"day_b_" + tag, "0.40", FreshPaymentCode()}}) {
    const auto paid = Cli(Shop({"micropay", "--body", "测试", "--total-fee", amount, "--auth-code",
                                authCode, "--out-trade-no", order}));
    ASSERT_EQ(paid.exitStatus, 0) << paid.err;
  }
  const auto refund = Cli(Shop({"refund", "--out-trade-no", "day_a_" + tag, "--total-fee", "1.23",
                                "--refund-fee", "0.05", "--out-refund-no", "day_r_" + tag}));
  ASSERT_EQ(refund.exitStatus, 0) << refund.err;
  // The same payment confirmed again by a query: still one payment.
  ASSERT_EQ(Cli(Shop({"orderquery", "--out-trade-no", "day_b_" + tag})).exitStatus, 0);
  {
    // A payment whose answer never came.
    journal::Journal journal(home_ / ".local" / "share" / "paydesk" / "journal.sqlite");
    // The enclosing braces destroy the Journal object before the summary process opens the same
    // file. The entry carries the demo merchant's ids, which the profile uses too.
    journal::Entry lost;
    lost.timeMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
    lost.appid = simulator::GatewaySimulator::DemoMerchant().appid;
    lost.mch_id = simulator::GatewaySimulator::DemoMerchant().mch_id;
    lost.gateway = "https://127.0.0.1:1";
    lost.operation = "/pay/micropay";
    lost.out_trade_no = "day_lost_" + tag;
    // Counted by mistake, this would lift the gross from 163 to 940.
    lost.total_fee = 777;
    lost.outcome = "no_answer";
    lost.message = "timed out";
    journal.Record(lost);
  }

  const nlohmann::json summary = CliJson(Shop({"summary"}), 0);
  // day_b has two journal entries, the payment and its query, but counts once; the lost payment is
  // not counted. Gross is 123 + 40 = 163, and the 5 fen refund leaves 158.
  EXPECT_EQ(summary["total"]["payments"], 2);
  EXPECT_EQ(summary["total"]["gross_fen"], 163);
  EXPECT_EQ(summary["total"]["refunded_fen"], 5);
  EXPECT_EQ(summary["total"]["net_fen"], 158);
  EXPECT_EQ(summary["total"]["net"], "1.58");
  EXPECT_EQ(summary["by_type"]["MICROPAY"]["gross_fen"], 163);
  ASSERT_EQ(summary["open"].size(), 1u);
  EXPECT_EQ(summary["open"][0]["out_trade_no"], "day_lost_" + tag);
  const auto text = Cli(Shop({"summary", "--by", "device"}));
  EXPECT_NE(text.out.find("结果未知 1 笔"), std::string::npos) << text.out;
  EXPECT_NE(text.out.find("中国时间 UTC+8"), std::string::npos) << text.out;

  const std::filesystem::path pdf = home_ / "receipt.pdf";
  const auto receipt = Cli(Shop({"receipt", "--out-trade-no", "day_a_" + tag, "-o", pdf.string()}));
  ASSERT_EQ(receipt.exitStatus, 0) << receipt.err;
  // The skip leaves the test here, so without pdftotext the checks below do not run, those on the
  // JSON receipt included.
  if (::access("/usr/bin/pdftotext", X_OK) != 0) GTEST_SKIP() << "pdftotext (poppler-utils) absent";
  const auto read =
      RunProgram("/usr/bin/pdftotext", {"-layout", pdf.string(), "-"}, Environment(), "");
  ASSERT_EQ(read.exitStatus, 0) << read.err;
  // For an 18-digit code the receipt shows 14 stars and the last four digits.
  for (const std::string& expected :
       {std::string("老王便利店"), "day_a_" + tag, std::string("1.23 元"), std::string("中国时间"),
        std::string(14, '*') + code.substr(14), std::string("-0.05 元"), "day_r_" + tag}) {
    EXPECT_NE(read.out.find(expected), std::string::npos) << expected << "\n" << read.out;
  }
  EXPECT_EQ(read.out.find(code), std::string::npos) << "the whole payment code is on the receipt";
  const nlohmann::json data = CliJson(Shop({"receipt", "--out-trade-no", "day_a_" + tag}), 0);
  EXPECT_FALSE(data["transaction_id"].get<std::string>().empty());
  EXPECT_NE(read.out.find(data["transaction_id"].get<std::string>()), std::string::npos);
  // A payment with no answer gets no receipt.
  EXPECT_EQ(Cli(Shop({"receipt", "--out-trade-no", "day_lost_" + tag})).exitStatus, 1);
}

}  // namespace
}  // namespace paydesk::cli::testing
