// Credentials and the offline commands: sign, verify, notify decrypt and notify listen, each
// checked against values computed at test time with the openssl command.

#include <gtest/gtest.h>
#include <httplib.h>

#include <cstdio>

#include "cli/tests/CliFixture.h"
#include "payclient/tests/OpensslReference.h"

namespace paydesk::cli::testing {
namespace {

constexpr const char* kKey = "cliTestKey0123456789abcdefABCDEF";

// Runs a shell command of the test's own (openssl with test keys only) and gives its output.
std::string Shell(const std::string& command) {
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
  if (!pipe) throw std::runtime_error("cannot run " + command);
  std::string output;
  char buffer[4096];
  while (std::fgets(buffer, sizeof buffer, pipe.get()) != nullptr) output += buffer;
  while (!output.empty() && (output.back() == '\n' || output.back() == '\r')) output.pop_back();
  return output;
}

class CliOfflineTest : public CliTest {
 protected:
  // A private profile [shop] whose key file holds kKey.
  void WriteProfile(mode_t profileMode = 0600, mode_t keyMode = 0600) {
    const auto folder = home_ / "config" / "paydesk";
    std::filesystem::create_directories(folder);
    WriteFile(folder / "shop.key", std::string(kKey) + "\n", keyMode);
    WriteFile(folder / "profiles.toml",
              "[shop]\nappid = \"wx0000000000000001\"\nmch_id = 1900000109\n"
              "key_file = \"shop.key\"\n",
              profileMode);
  }

  // The req_info of a refund notification made by the openssl command: AES-256-ECB under the
  // lower-case hex MD5 of the key, Base64 on one line.
  std::string EncryptWithOpenssl(const std::string& plain, const std::string& key) {
    const auto keyFile = home_ / "key.txt";
    const auto plainFile = home_ / "plain.xml";
    WriteFile(keyFile, key);
    WriteFile(plainFile, plain);
    const std::string md5 = Shell("openssl dgst -md5 -r '" + keyFile.string() + "' | cut -c1-32");
    std::string hexKey;
    for (const char c : md5) {
      char pair[3];
      std::snprintf(pair, sizeof pair, "%02x", static_cast<unsigned char>(c));
      hexKey += pair;
    }
    return Shell("openssl enc -aes-256-ecb -K " + hexKey + " -base64 -A -in '" +
                 plainFile.string() + "'");
  }
};

TEST_F(CliOfflineTest, KeyOnTheCommandLineIsRefusedAndNeverEchoed) {
  for (const std::vector<std::string>& arguments :
       {std::vector<std::string>{"--key", "s3cretKeyValue", "sign", "a=b"},
        std::vector<std::string>{"orderquery", "--key=s3cretKeyValue", "--out-trade-no", "x"}}) {
    const ProcessResult result = Cli(arguments);
    EXPECT_EQ(result.exitStatus, 2);
    EXPECT_NE(result.err.find("PAYDESK_KEY_FILE"), std::string::npos) << result.err;
    EXPECT_EQ(result.err.find("s3cretKeyValue"), std::string::npos);
    EXPECT_EQ(result.out.find("s3cretKeyValue"), std::string::npos);
  }
}

TEST_F(CliOfflineTest, ProfileAndKeyFileMustBePrivate) {
  struct Case {
    mode_t profileMode;
    mode_t keyMode;
    int status;
  };
  for (const Case& c : {Case{0644, 0600, 2}, Case{0620, 0600, 2}, Case{0600, 0640, 2},
                        Case{0600, 0604, 2}, Case{0600, 0600, 0}, Case{0400, 0400, 0}}) {
    WriteProfile(c.profileMode, c.keyMode);
    const ProcessResult result = Cli({"--profile", "shop", "sign", "a=b"});
    EXPECT_EQ(result.exitStatus, c.status)
        << std::oct << c.profileMode << " " << c.keyMode << ": " << result.err;
    if (c.status != 0) {
      EXPECT_NE(result.err.find("chmod 600"), std::string::npos) << result.err;
    }
    EXPECT_EQ(result.err.find(kKey), std::string::npos);
  }
}

TEST_F(CliOfflineTest, SignMatchesOpensslAndMasksTheKey) {
  WriteProfile();
  const std::string signString = "appid=wx1&body=测试&mch_id=1900000109&nonce_str=n1&key=";
  struct Case {
    const char* signType;
    bool hmac;
  };
  for (const Case& c : {Case{"MD5", false}, Case{"HMAC-SHA256", true}}) {
    const nlohmann::json signed_ =
        CliJson({"--profile", "shop", "sign", "--sign-type", c.signType, "nonce_str=n1",
                 "mch_id=1900000109", "body=测试", "appid=wx1", "empty="},
                0);
    EXPECT_EQ(signed_["sign"], paydesk::testing::OpensslSignature(signString + kKey, kKey, c.hmac))
        << c.signType;
    EXPECT_EQ(signed_["sign_string"], signString + "********");
  }
  // The same fields as an XML document on standard input.
  const ProcessResult fromXml =
      Cli({"--profile", "shop", "sign"},
          "<xml><appid>wx1</appid><body><![CDATA[测试]]></body><mch_id>1900000109</mch_id>"
          "<nonce_str>n1</nonce_str><sign>OLD</sign></xml>");
  EXPECT_EQ(fromXml.exitStatus, 0) << fromXml.err;
  EXPECT_NE(fromXml.out.find("sign: " +
                             paydesk::testing::OpensslSignature(signString + kKey, kKey, false)),
            std::string::npos)
      << fromXml.out;
  EXPECT_EQ(fromXml.out.find(kKey), std::string::npos);
}

TEST_F(CliOfflineTest, VerifyTellsValidFromInvalid) {
  WriteProfile();
  const std::string signString =
      "appid=wx1&mch_id=1900000109&out_trade_no=T1&result_code=SUCCESS&return_code=SUCCESS&"
      "total_fee=1&key=";
  const std::string sign = paydesk::testing::OpensslSignature(signString + kKey, kKey, false);
  const auto notification = [&](const std::string& totalFee, const std::string& signature) {
    return "<xml><return_code><![CDATA[SUCCESS]]></return_code><appid>wx1</appid><mch_id>"
           "1900000109</mch_id><result_code>SUCCESS</result_code><out_trade_no>T1</out_trade_no>"
           "<total_fee>" +
           totalFee + "</total_fee><sign>" + signature + "</sign></xml>";
  };
  struct Case {
    const char* what;
    std::string document;
    int status;
  };
  for (const Case& c : {Case{"as signed", notification("1", sign), 0},
                        Case{"amount changed", notification("100", sign), 4},
                        Case{"no signature", notification("1", ""), 4}}) {
    const ProcessResult result = Cli({"--profile", "shop", "verify"}, c.document);
    EXPECT_EQ(result.exitStatus, c.status) << c.what << ": " << result.out << result.err;
    EXPECT_NE(result.out.find("out_trade_no(商户订单号): T1"), std::string::npos) << result.out;
  }
  const ProcessResult notXml = Cli({"--profile", "shop", "verify"}, "not xml");
  EXPECT_EQ(notXml.exitStatus, 2);
}

TEST_F(CliOfflineTest, NotifyDecryptReadsAReqInfoMadeByOpenssl) {
  WriteProfile();
  const std::string plain =
      "<root><out_refund_no><![CDATA[refund_no_1]]></out_refund_no><refund_status><![CDATA["
      "SUCCESS]]></refund_status><refund_recv_accout><![CDATA[支付用户零钱]]></"
      "refund_recv_accout></root>";
  const std::string reqInfo = EncryptWithOpenssl(plain, kKey);
  const std::string notification =
      "<xml><return_code>SUCCESS</return_code><appid><![CDATA[wx1]]></appid><req_info><![CDATA[" +
      reqInfo + "]]></req_info></xml>";
  const ProcessResult decrypted = Cli({"--profile", "shop", "notify", "decrypt"}, notification);
  EXPECT_EQ(decrypted.exitStatus, 0) << decrypted.err;
  EXPECT_EQ(decrypted.out, plain + "\n");

  const std::string otherKey = EncryptWithOpenssl(plain, "anotherMerchantsKey");
  const ProcessResult refused = Cli({"--profile", "shop", "notify", "decrypt"}, otherKey);
  EXPECT_EQ(refused.exitStatus, 4) << refused.out;
  EXPECT_TRUE(refused.out.empty());
}

TEST_F(CliOfflineTest, NotifyListenVerifiesAndAnswersEachNotification) {
  WriteProfile();
  ChildProcess listener(kCliProgram,
                        {"--profile", "shop", "notify", "listen", "--port", "0", "--count", "2"},
                        Environment());
  ASSERT_TRUE(listener.WaitForOutput("(Ctrl-C stops)", std::chrono::seconds(30)))
      << listener.OutSoFar();
  std::smatch match;
  const std::string banner = listener.OutSoFar();
  ASSERT_TRUE(std::regex_search(banner, match, std::regex(R"(127\.0\.0\.1:(\d+))")));
  const int port = std::stoi(match.str(1));

  const std::string sign = paydesk::testing::OpensslSignature(
      std::string("out_trade_no=T9&return_code=SUCCESS&key=") + kKey, kKey, false);
  httplib::Client client("127.0.0.1", port);
  client.set_read_timeout(std::chrono::seconds(20));
  const auto good = client.Post("/notify",
                                "<xml><return_code>SUCCESS</return_code><out_trade_no>T9</"
                                "out_trade_no><sign>" +
                                    sign + "</sign></xml>",
                                "text/xml");
  ASSERT_TRUE(good);
  EXPECT_EQ(good->body,
            "<xml><return_code><![CDATA[SUCCESS]]></return_code><return_msg><![CDATA[OK]]></"
            "return_msg></xml>");
  const auto forged = client.Post("/notify",
                                  "<xml><return_code>SUCCESS</return_code><out_trade_no>T10</"
                                  "out_trade_no><sign>" +
                                      sign + "</sign></xml>",
                                  "text/xml");
  ASSERT_TRUE(forged);
  EXPECT_NE(forged->body.find("FAIL"), std::string::npos);

  const ProcessResult result = listener.Finish(std::chrono::seconds(30));
  EXPECT_EQ(result.exitStatus, 0) << result.err;
  EXPECT_NE(result.out.find("signature valid"), std::string::npos) << result.out;
  EXPECT_NE(result.out.find("signature INVALID"), std::string::npos) << result.out;
}

}  // namespace
}  // namespace paydesk::cli::testing
