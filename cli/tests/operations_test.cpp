// The seven operations from the command line against the simulator program: main paths, exit
// statuses, the three output modes.

#include <gtest/gtest.h>

#include "cli/tests/CliFixture.h"
#include "simulator/GatewaySimulator.h"

namespace paydesk::cli::testing {
namespace {

std::string UniqueNumber(const std::string& tag) {
  static int counter = 0;
  return "cli_" + tag + "_" + std::to_string(::getpid()) + "_" + std::to_string(++counter);
}

TEST_F(CliTest, PaymentQueryRefundAndRefundQueryAreAcceptedAndParse) {
  const std::string tradeNo = UniqueNumber("pay");
  nlohmann::json paid =
      CliJson(OnSimulator({"micropay", "--body", "测试商品", "--total-fee", "0.05", "--auth-code",
                           FreshPaymentCode(), "--out-trade-no", tradeNo}),
              0);
  EXPECT_TRUE(paid["ok"].get<bool>());
  EXPECT_EQ(paid["fields"]["total_fee"], "5");
  EXPECT_EQ(paid["fields"]["out_trade_no"], tradeNo);
  EXPECT_TRUE(paid["generated"].contains("nonce_str"));
  EXPECT_TRUE(paid["generated"].contains("spbill_create_ip"));
  EXPECT_FALSE(paid["generated"].contains("out_trade_no"));  // it was given
  EXPECT_NE(paid["request"].get<std::string>().find("<total_fee>5</total_fee>"), std::string::npos);

  nlohmann::json query = CliJson(OnSimulator({"orderquery", "--out-trade-no", tradeNo}), 0);
  EXPECT_EQ(query["fields"]["trade_state"], "SUCCESS");

  nlohmann::json refund = CliJson(OnSimulator({"refund", "--out-trade-no", tradeNo, "--total-fee",
                                               "0.05", "--refund-fee", "0.02"}),
                                  0);
  const std::string refundNo = refund["generated"]["out_refund_no"];
  EXPECT_TRUE(refundNo.starts_with("refund_no_")) << refundNo;
  EXPECT_EQ(refundNo.size(), std::string("refund_no_").size() + 17);

  nlohmann::json refunds = CliJson(OnSimulator({"refundquery", "--out-refund-no", refundNo}), 0);
  EXPECT_EQ(refunds["fields"]["refund_fee_0"], "2");
}

TEST_F(CliTest, QrOrderIsClosedAndAPaymentReversed) {
  const std::string png = (home_ / "order.png").string();
  nlohmann::json order = CliJson(OnSimulator({"unifiedorder", "--body", "扫码商品", "--total-fee",
                                              "1", "--product-id", "P1", "--qr-png", png}),
                                 0);
  const std::string tradeNo = order["generated"]["out_trade_no"];
  EXPECT_TRUE(tradeNo.starts_with("trade_no_")) << tradeNo;
  const std::string codeUrl = order["fields"]["code_url"];
  ASSERT_FALSE(codeUrl.empty());
  // The saved symbol reads back as code_url.
  const ProcessResult decoded =
      RunProgram("/usr/bin/zbarimg", {"--quiet", "--raw", png}, Environment());
  EXPECT_EQ(decoded.exitStatus, 0) << decoded.err;
  EXPECT_EQ(decoded.out, codeUrl + "\n");

  CliJson(OnSimulator({"closeorder", "--out-trade-no", tradeNo}), 0);

  const std::string paid = UniqueNumber("rev");
  CliJson(OnSimulator({"micropay", "--body", "b", "--total-fee", "0.01", "--auth-code",
                       FreshPaymentCode(), "--out-trade-no", paid}),
          0);
  CliJson(OnSimulator({"reverse", "--out-trade-no", paid}), 0);
  nlohmann::json query = CliJson(OnSimulator({"orderquery", "--out-trade-no", paid}), 0);
  EXPECT_EQ(query["fields"]["trade_state"], "REVOKED");
}

// The half blocks that a terminal shows turned back into modules: two rows per line. In reverse
// video a glyph is a dark module, in plain text a light one.
std::vector<std::vector<bool>> ModulesOfTerminalDrawing(const std::string& text,
                                                        bool reverseVideo) {
  static const std::vector<std::pair<std::string, std::pair<bool, bool>>> kCells = {
      {" ", {false, false}},
      {"\u2580", {true, false}},
      {"\u2584", {false, true}},
      {"\u2588", {true, true}}};
  const std::string start = reverseVideo ? "\x1b[7m" : "";
  const std::string end = reverseVideo ? "\x1b[0m" : "";
  std::vector<std::vector<bool>> rows;
  std::size_t lineStart = 0;
  while (lineStart < text.size()) {
    std::size_t lineEnd = text.find('\n', lineStart);
    if (lineEnd == std::string::npos) lineEnd = text.size();
    std::string line = text.substr(lineStart, lineEnd - lineStart);
    lineStart = lineEnd + 1;
    if (line.ends_with('\r')) line.pop_back();  // script(1) writes CR LF
    if (!line.starts_with(start) || !line.ends_with(end)) continue;
    line = line.substr(start.size(), line.size() - start.size() - end.size());
    std::vector<bool> upper, lower;
    std::size_t at = 0;
    while (at < line.size()) {
      bool matched = false;
      for (const auto& [cell, modules] : kCells) {
        if (line.compare(at, cell.size(), cell) == 0) {
          upper.push_back(modules.first == reverseVideo);
          lower.push_back(modules.second == reverseVideo);
          at += cell.size();
          matched = true;
          break;
        }
      }
      if (!matched) break;
    }
    if (at < line.size() || upper.size() < 21) continue;  // not a line of the symbol
    rows.push_back(upper);
    rows.push_back(lower);
  }
  return rows;
}

TEST_F(CliTest, QrSymbolOnATerminalReadsAsCodeUrl) {
  // `script` gives the program a terminal as standard output. NO_COLOR and TERM=dumb ask for a
  // drawing without any escape.
  struct Case {
    const char* what;
    std::map<std::string, std::string> environment;
    bool reverseVideo;
  };
  for (const Case& c : {Case{"escapes allowed", {{"TERM", "xterm"}}, true},
                        Case{"NO_COLOR", {{"TERM", "xterm"}, {"NO_COLOR", "1"}}, false},
                        Case{"dumb terminal", {{"TERM", "dumb"}}, false}}) {
    SCOPED_TRACE(c.what);
    std::string command = kCliProgram;
    for (const std::string& argument : OnSimulator(
             {"unifiedorder", "--body", "b", "--total-fee", "0.01", "--product-id", "P2"})) {
      command += " '" + argument + "'";
    }
    std::map<std::string, std::string> environment = Environment();
    for (const auto& [name, value] : c.environment) environment[name] = value;
    const ProcessResult shown =
        RunProgram("/usr/bin/script", {"-qec", command, "/dev/null"}, environment);
    ASSERT_EQ(shown.exitStatus, 0) << shown.out << shown.err;
    std::smatch match;
    ASSERT_TRUE(std::regex_search(shown.out, match, std::regex("code_url: (\\S+)")));
    if (!c.reverseVideo) {
      EXPECT_EQ(shown.out.find('\x1b'), std::string::npos) << shown.out;
    }
    const std::vector<std::vector<bool>> modules =
        ModulesOfTerminalDrawing(shown.out, c.reverseVideo);
    ASSERT_GT(modules.size(), 20u) << shown.out;

    // As a greyscale image, 6 pixels per module, for zbarimg.
    constexpr std::size_t kScale = 6;
    const std::size_t width = modules.front().size() * kScale;
    const std::size_t height = modules.size() * kScale;
    std::string image = "P5 " + std::to_string(width) + " " + std::to_string(height) + " 255\n";
    for (std::size_t y = 0; y < height; ++y) {
      for (std::size_t x = 0; x < width; ++x) {
        const auto& row = modules[y / kScale];
        const bool dark = x / kScale < row.size() && row[x / kScale];
        image += static_cast<char>(dark ? 0 : 255);
      }
    }
    WriteFile(home_ / "terminal.pgm", image);
    const ProcessResult decoded = RunProgram(
        "/usr/bin/zbarimg", {"--quiet", "--raw", (home_ / "terminal.pgm").string()}, Environment());
    EXPECT_EQ(decoded.out, match.str(1) + "\n") << decoded.err;
  }

  // Without a terminal nothing is drawn.
  const ProcessResult piped = Cli(
      OnSimulator({"unifiedorder", "--body", "b", "--total-fee", "0.01", "--product-id", "P3"}));
  EXPECT_EQ(piped.out.find("\x1b["), std::string::npos);
}

TEST_F(CliTest, EveryOutcomeHasItsExitStatusAndMessage) {
  struct Case {
    const char* what;
    std::vector<std::string> arguments;
    int status;
    std::string errorEnd;  // how standard error ends
  };
  const std::vector<Case> cases = {
      {"required option missing",
       OnSimulator({"micropay", "--total-fee", "1", "--auth-code", FreshPaymentCode()}), 2,
       "paydesk-cli: --body is required\n"},
      {"amount not a number",
       OnSimulator(
           {"micropay", "--body", "b", "--total-fee", "abc", "--auth-code", FreshPaymentCode()}),
       2,
       "paydesk-cli: --total-fee abc: is not a decimal number (an amount in yuan, such as 0.01 "
       "or 12.5)\n"},
      {"gateway refusal", OnSimulator({"orderquery", "--out-trade-no", "cli_no_such_order"}), 1,
       "(ORDERNOTEXIST)\n"},
      {"no answer",
       {"--demo", "--gateway", "https://127.0.0.1:1", "orderquery", "--out-trade-no", "x"},
       3,
       "connection refused\n"},
      {"unknown option", {"orderquery", "--no-such-option"}, 2, ""},
      {"no command", {}, 2, ""},
      {"bad gateway", {"--gateway", "ftp://x", "orderquery", "--out-trade-no", "x"}, 2, ""},
  };
  for (const Case& c : cases) {
    const ProcessResult result = Cli(c.arguments);
    EXPECT_EQ(result.exitStatus, c.status) << c.what << "\n" << result.out << result.err;
    EXPECT_TRUE(result.err.ends_with(c.errorEnd)) << c.what << ": " << result.err;
  }
}

// A merchant the simulator knows, with a key of the right length that is not its own: the
// gateway answers "签名错误", and the command points at where the key came from.
TEST_F(CliTest, AKeyTheGatewayDoesNotMatchIsToldWithItsSource) {
  const auto demo = simulator::GatewaySimulator::DemoMerchant();
  const auto folder = home_ / "config" / "paydesk";
  std::filesystem::create_directories(folder);
  const std::string wrongKey(32, 'w');
  WriteFile(folder / "shop.key", wrongKey + "\n");
  WriteFile(folder / "profiles.toml", "[shop]\nappid = \"" + demo.appid + "\"\nmch_id = \"" +
                                          demo.mch_id + "\"\nkey_file = \"shop.key\"\n");
  const std::vector<std::string> gateway{
      "--gateway",  simulator_->BaseUrl(), "--ca-file",    simulator_->Ca().string(),
      "orderquery", "--out-trade-no",      "cli_wrong_key"};
  struct Source {
    const char* what;
    std::vector<std::string> arguments;
    std::map<std::string, std::string> environment;
    std::string source;
  };
  const std::vector<Source> sources{
      {"profile",
       {"--profile", "shop"},
       {},
       "profile [shop] in " + (folder / "profiles.toml").string()},
      {"environment",
       {},
       {{"PAYDESK_APPID", demo.appid},
        {"PAYDESK_MCH_ID", demo.mch_id},
        {"PAYDESK_KEY_FILE", (folder / "shop.key").string()}},
       "the environment, key from PAYDESK_KEY_FILE " + (folder / "shop.key").string()},
  };
  for (const Source& source : sources) {
    SCOPED_TRACE(source.what);
    std::vector<std::string> arguments = source.arguments;
    arguments.insert(arguments.end(), gateway.begin(), gateway.end());
    for (const bool json : {false, true}) {
      if (json) arguments.push_back("--json");
      const ProcessResult result = Cli(arguments, {}, source.environment);
      EXPECT_EQ(result.exitStatus, 1) << result.out << result.err;
      EXPECT_TRUE(
          result.err.ends_with("签名错误\nthe API key of this merchant does not match the "
                               "gateway's: check its key file (" +
                               source.source + ")\n"))
          << result.err;
      EXPECT_EQ((result.out + result.err).find(wrongKey), std::string::npos);
    }
  }

  // Another refusal says nothing of the key.
  const ProcessResult other = Cli(OnSimulator({"orderquery", "--out-trade-no", "cli_no_order"}));
  EXPECT_EQ(other.exitStatus, 1) << other.err;
  EXPECT_EQ(other.err.find("API key"), std::string::npos) << other.err;
}

TEST_F(CliTest, XmlModePrintsTheAnswerAsReceivedAndReadableModeLabelsIt) {
  const ProcessResult xml = Cli(OnSimulator({"--xml", "orderquery", "--out-trade-no", "cli_x"}));
  EXPECT_EQ(xml.exitStatus, 1);
  EXPECT_TRUE(xml.out.starts_with("<xml>")) << xml.out;
  EXPECT_TRUE(xml.out.ends_with("</xml>")) << xml.out;

  const ProcessResult readable = Cli(OnSimulator(
      {"micropay", "--body", "b", "--total-fee", "0.01", "--auth-code", FreshPaymentCode()}));
  EXPECT_EQ(readable.exitStatus, 0) << readable.err;
  EXPECT_NE(readable.out.find("total_fee(标价金额): 1  [0.01 元]"), std::string::npos)
      << readable.out;
  EXPECT_NE(readable.out.find("out_trade_no (generated): trade_no_"), std::string::npos);
  EXPECT_NE(readable.err.find("gateway: " + simulator_->BaseUrl()), std::string::npos)
      << readable.err;
}

TEST_F(CliTest, BuiltInSimulatorWorksWithNoSetUp) {
  const ProcessResult paid = Cli({"--json", "micropay", "--body", "b", "--total-fee", "0.01",
                                  "--auth-code", FreshPaymentCode()});
  ASSERT_EQ(paid.exitStatus, 0) << paid.out << paid.err;
  const nlohmann::json answer = nlohmann::json::parse(paid.out);
  const std::string tradeNo = answer["generated"]["out_trade_no"];

  // A second process finds the order only where the simulator keeps its state in a file.
  const ProcessResult query = Cli({"--json", "orderquery", "--out-trade-no", tradeNo});
  if (!std::filesystem::exists(home_ / "state" / "paydesk" / "simulator.state")) {
    GTEST_SKIP() << "this simulator library keeps orders in memory only";
  }
  ASSERT_EQ(query.exitStatus, 0) << query.out << query.err;
  EXPECT_EQ(nlohmann::json::parse(query.out)["fields"]["trade_state"], "SUCCESS");

  // A query goes without the demo merchant's client certificate; a refund (under /secapi/) still
  // gets one, and every process's call is in the journal.
  const ProcessResult refund = Cli({"--json", "refund", "--out-trade-no", tradeNo, "--total-fee",
                                    "0.01", "--refund-fee", "0.01"});
  ASSERT_EQ(refund.exitStatus, 0) << refund.out << refund.err;
  EXPECT_EQ(nlohmann::json::parse(refund.out)["fields"]["refund_fee"], "1");
  const ProcessResult history = Cli({"history", "--csv", "--order", tradeNo});
  ASSERT_EQ(history.exitStatus, 0) << history.err;
  for (const char* operation : {",micropay,", ",orderquery,", ",refund,"})
    EXPECT_NE(history.out.find(operation), std::string::npos) << operation << " not in\n"
                                                              << history.out;
}

}  // namespace
}  // namespace paydesk::cli::testing
