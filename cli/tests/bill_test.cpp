// downloadbill against the simulator program, and the GZIP inflation it relies on.

#include <gtest/gtest.h>

#include "cli/Gzip.h"
#include "cli/tests/CliFixture.h"

namespace paydesk::cli::testing {
namespace {

TEST(Gunzip, InflatesWhatTheGzipCommandMadeAndRefusesDamage) {
  const auto folder = MakeFolder("gz");
  WriteFile(folder / "a.txt", "交易时间,商户号\n`2026,`1900000109\n");
  WriteFile(folder / "b.txt", "总交易单数\n`1\n");
  const std::map<std::string, std::string> environment{{"PATH", "/usr/bin:/bin"}};
  const std::string one =
      RunProgram("/bin/sh", {"-c", "gzip -c '" + (folder / "a.txt").string() + "'"}, environment)
          .out;
  const std::string two =
      RunProgram("/bin/sh", {"-c", "gzip -c '" + (folder / "b.txt").string() + "'"}, environment)
          .out;
  std::filesystem::remove_all(folder);

  struct Case {
    const char* what;
    std::string data;
    std::optional<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"one member", one, "交易时间,商户号\n`2026,`1900000109\n"},
      {"two members", one + two, "交易时间,商户号\n`2026,`1900000109\n总交易单数\n`1\n"},
      {"cut short", one.substr(0, one.size() - 6), std::nullopt},
      {"not GZIP", "交易时间", std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(Gunzip(c.data), c.expected) << c.what;
  EXPECT_EQ(Gunzip(one, 4), std::nullopt) << "beyond the limit";
}

TEST_F(CliTest, BillOfADayWithAndWithoutGzip) {
  const nlohmann::json paid = CliJson(OnSimulator({"micropay", "--body", "b", "--total-fee", "0.03",
                                                   "--auth-code", FreshPaymentCode()}),
                                      0);
  const std::string day = paid["fields"]["time_end"].get<std::string>().substr(0, 8);

  const ProcessResult plain = Cli(OnSimulator({"downloadbill", "--date", day}));
  if (plain.exitStatus == 3 && plain.err.find("HTTP status 404") != std::string::npos) {
    GTEST_SKIP() << "this simulator does not serve /pay/downloadbill yet";
  }
  ASSERT_EQ(plain.exitStatus, 0) << plain.err;
  EXPECT_TRUE(plain.out.starts_with("交易时间,")) << plain.out;
  EXPECT_NE(plain.out.find("`" + paid["fields"]["out_trade_no"].get<std::string>()),
            std::string::npos);

  const auto file = home_ / "bill.csv";
  const ProcessResult gzip =
      Cli(OnSimulator({"downloadbill", "--date", day, "--gzip", "-o", file.string()}));
  ASSERT_EQ(gzip.exitStatus, 0) << gzip.err;
  std::ifstream in(file, std::ios::binary);
  const std::string written((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The same bill, unless a payment of another test landed between the two downloads.
  EXPECT_TRUE(written.starts_with("交易时间,")) << written;

  const ProcessResult none = Cli(OnSimulator({"downloadbill", "--date", "20000101"}));
  EXPECT_EQ(none.exitStatus, 1) << none.out;
  EXPECT_FALSE(none.err.empty());
}

}  // namespace
}  // namespace paydesk::cli::testing
