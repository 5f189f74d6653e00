// Credentials and the offline commands: sign, verify, notify decrypt and notify listen, each
// checked against values computed at test time with the openssl command.

#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <functional>

#include "cli/tests/CliFixture.h"
#include "payclient/tests/OpensslReference.h"

namespace paydesk::cli::testing {
namespace {

// Runs the CLI on commands that need no remote gateway and on command lines it must refuse, and
// compares exit status, standard output and standard error with the expected results. Signatures
// and encrypted refund data come from the openssl command, so the CLI is not checked against its
// own arithmetic. Most tests first write a [shop] profile with WriteProfile or pass credentials in
// the environment, then run the program in the test's home. Exit status 2 stands here for a
// refused usage, credential or input, and 4 for a document that fails its signature or decryption.
// Many tests also search the output for the key, which must not appear.
constexpr const char* kKey = "cliTestKey0123456789abcdefABCDEF";

// Runs a shell command of the test's own (openssl with test keys only) and gives its output.
std::string Shell(const std::string& command) {
  // The deleter closes the pipe on every way out of the function, including an exception while the
  // output grows.
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
  if (!pipe) throw std::runtime_error("cannot run " + command);
  std::string output;
  char buffer[4096];
  while (std::fgets(buffer, sizeof buffer, pipe.get()) != nullptr) output += buffer;
  while (!output.empty() && (output.back() == '\n' || output.back() == '\r')) output.pop_back();
  // Trailing line breaks are gone by now, so the result can be put straight into another command
  // line or document.
  return output;
}

class CliOfflineTest : public CliTest {
 protected:
  // A private profile [shop] whose key file holds kKey.
  void WriteProfile(mode_t profileMode = 0600, mode_t keyMode = 0600) {
    const auto folder = home_ / "config" / "paydesk";
    std::filesystem::create_directories(folder);
    // The key file ends in a line break that is not part of the key. The profile names the file
    // without a folder, and it lies beside profiles.toml.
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
    // The key is written without a line break, because the digest below covers every byte of the
    // file.
    WriteFile(keyFile, key);
    WriteFile(plainFile, plain);
    // With -r openssl prints the digest before the file name, so the first 32 characters are the
    // hex digest.
    const std::string md5 = Shell("openssl dgst -md5 -r '" + keyFile.string() + "' | cut -c1-32");
    std::string hexKey;
    // The cipher key is the 32 characters of the hex text, not the 16 bytes they stand for. As -K
    // itself expects hex, each character is encoded once more: "a" becomes 61, and 32 characters
    // give the 64 digits of a 256-bit key.
    for (const char c : md5) {
      char pair[3];
      std::snprintf(pair, sizeof pair, "%02x", static_cast<unsigned char>(c));
      hexKey += pair;
    }
    // ECB takes no initialisation vector, so none is passed; -A keeps the Base64 on one line.
    return Shell("openssl enc -aes-256-ecb -K " + hexKey + " -base64 -A -in '" +
                 plainFile.string() + "'");
  }
};

// The gateway documentation's own signing example: its fields, key and both signatures. The
// signatures are checked against the openssl command as well.
constexpr const char* kExampleKey = "192006250b4c09247ec02edce69f6a2d";
// The pairs are not in alphabetical order, while the sign string below is. A matching signature
// therefore also shows that the CLI sorts the fields by name.
const std::vector<std::string> kExamplePairs{"appid=wxd930ea5d5a258f4f", "mch_id=10000100",
                                             "device_info=1000", "body=test",
                                             "nonce_str=ibuaiVcKdpRxkhJA"};
// The text stops after "key=" so that each use appends the key itself.
constexpr const char* kExampleSignString =
    "appid=wxd930ea5d5a258f4f&body=test&device_info=1000&mch_id=10000100&nonce_str="
    "ibuaiVcKdpRxkhJA&key=";
constexpr const char* kExampleMd5 = "9A0A8659F005D6984697E2CA0A9CF3B7";
constexpr const char* kExampleHmac =
    "6A9AE1657590FD6257D693A078E1C3E4BB6BA4DC30B23E0EE2496E54170DACD6";

TEST_F(CliOfflineTest, KeyFromTheEnvironmentSignsThePublishedExample) {
  // The reference is tested first: if openssl did not reproduce the published signatures,
  // comparing the CLI with them would prove nothing, so a mismatch ends the test.
  ASSERT_EQ(paydesk::testing::OpensslSignature(kExampleSignString + std::string(kExampleKey),
                                               kExampleKey, false),
            kExampleMd5);
  ASSERT_EQ(paydesk::testing::OpensslSignature(kExampleSignString + std::string(kExampleKey),
                                               kExampleKey, true),
            kExampleHmac);
  const auto keyFile = home_ / "example.key";
  // The CRLF must be stripped when the file is read; as part of the key it would change every
  // signature.
  WriteFile(keyFile, std::string(kExampleKey) + "\r\n");
  // The demo merchant's profile-free default must not win over any of these.
  struct Case {
    const char* what;
    std::map<std::string, std::string> environment;
    const char* source;
  };
  // The first two cases set only a key, which is enough for offline commands. The third names the
  // whole merchant, and the expected text then shows the merchant number as well.
  const Case cases[] = {
      {"key file alone", {{"PAYDESK_KEY_FILE", keyFile.string()}}, "PAYDESK_KEY_FILE"},
      {"key alone", {{"PAYDESK_KEY", kExampleKey}}, "PAYDESK_KEY"},
      {"whole merchant",
       {{"PAYDESK_KEY_FILE", keyFile.string()},
        {"PAYDESK_APPID", "wxd930ea5d5a258f4f"},
        {"PAYDESK_MCH_ID", "10000100"}},
       "merchant: 10000100 (the environment, key from PAYDESK_KEY_FILE"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each source of the key has to produce both signatures, so a mistake in one algorithm is not
    // hidden by the other.
    for (const auto& [signType, expected] :
         {std::pair{"MD5", kExampleMd5}, std::pair{"HMAC-SHA256", kExampleHmac}}) {
      std::vector<std::string> arguments{"sign", "--sign-type", signType};
      arguments.insert(arguments.end(), kExamplePairs.begin(), kExamplePairs.end());
      const ProcessResult result = Cli(arguments, {}, c.environment);
      EXPECT_EQ(result.exitStatus, 0) << result.err;
      EXPECT_NE(result.out.find(std::string("sign: ") + expected), std::string::npos)
          << signType << ": " << result.out;
      // Standard error has to name the variable that supplied the key, and the next check makes
      // sure that the demo merchant is not mentioned.
      EXPECT_NE(result.err.find(c.source), std::string::npos) << result.err;
      EXPECT_EQ(result.err.find("demo"), std::string::npos) << result.err;
      EXPECT_EQ(result.out.find(kExampleKey), std::string::npos);
      EXPECT_EQ(result.err.find(kExampleKey), std::string::npos);
    }
    // verify and notify decrypt take the same key.
    const ProcessResult verified =
        Cli({"verify"},
            "<xml><appid>wxd930ea5d5a258f4f</appid><mch_id>10000100</mch_id><device_info>1000"
            "</device_info><body>test</body><nonce_str>ibuaiVcKdpRxkhJA</nonce_str><sign>" +
                std::string(kExampleMd5) + "</sign></xml>",
            c.environment);
    // The document carries the MD5 signature and no sign_type field, so verify has to find the
    // algorithm without being told.
    EXPECT_EQ(verified.exitStatus, 0) << verified.out << verified.err;
    const std::string plain = "<root><out_refund_no>r1</out_refund_no></root>";
    // The input is the bare Base64 text, without a notification around it.
    const ProcessResult decrypted =
        Cli({"notify", "decrypt"}, EncryptWithOpenssl(plain, kExampleKey), c.environment);
    EXPECT_EQ(decrypted.exitStatus, 0) << decrypted.err;
    EXPECT_EQ(decrypted.out, plain + "\n");
  }
}

TEST_F(CliOfflineTest, ACredentialSetNeverFallsBackToTheDemoMerchant) {
  const auto keyFile = home_ / "example.key";
  WriteFile(keyFile, kExampleKey);
  // The profile exists, so the cases that name it are refused for the conflict and not because the
  // profile cannot be found.
  WriteProfile();
  const std::string key = keyFile.string();
  struct Case {
    const char* what;
    std::vector<std::string> arguments;
    std::map<std::string, std::string> environment;
    const char* message;
  };
  // Offline commands need a key only, gateway calls also need the appid and merchant number. The
  // cases set part of a merchant, or two at once, and expect a message naming the option or
  // variable at fault.
  const Case cases[] = {
      {"merchant number without a key",
       {"sign", "a=b"},
       {{"PAYDESK_MCH_ID", "10000100"}},
       "PAYDESK_MCH_ID is set but there is no API key: set PAYDESK_KEY_FILE"},
      {"appid without a key",
       {"verify"},
       {{"PAYDESK_APPID", "wx1"}},
       "PAYDESK_APPID is set but there is no API key"},
      {"key alone for a gateway call",
       {"orderquery", "--out-trade-no", "T1"},
       {{"PAYDESK_KEY_FILE", key}},
       "PAYDESK_APPID is not set: a call to the gateway needs PAYDESK_APPID, PAYDESK_MCH_ID and "
       "the key"},
      {"no merchant number for a gateway call",
       {"closeorder", "--out-trade-no", "T1"},
       {{"PAYDESK_KEY_FILE", key}, {"PAYDESK_APPID", "wx1"}},
       "PAYDESK_MCH_ID is not set"},
      {"two keys",
       {"sign", "a=b"},
       {{"PAYDESK_KEY_FILE", key}, {"PAYDESK_KEY", kExampleKey}},
       "PAYDESK_KEY_FILE and PAYDESK_KEY are both set"},
      {"profile and key",
       {"sign", "a=b"},
       {{"PAYDESK_PROFILE", "shop"}, {"PAYDESK_KEY_FILE", key}},
       "PAYDESK_PROFILE and PAYDESK_KEY_FILE name two merchants"},
      {"demo and profile",
       {"--demo", "--profile", "shop", "sign", "a=b"},
       {},
       "--demo and --profile name two merchants"},
      {"certificate key option alone",
       {"sign", "a=b", "--apiclient-key", key},
       {},
       "--apiclient-key is set but no merchant is"},
      {"certificate variable alone",
       {"sign", "a=b"},
       {{"PAYDESK_APICLIENT_CERT", key}},
       "PAYDESK_APICLIENT_CERT is set but no merchant is"},
  };
  for (const Case& c : cases) {
    // Every case gets the same small document on standard input, so verify has something to read
    // and its refusal comes from the credentials.
    const ProcessResult result = Cli(c.arguments, "<xml><a>b</a></xml>", c.environment);
    EXPECT_EQ(result.exitStatus, 2) << c.what << ": " << result.out << result.err;
    EXPECT_NE(result.err.find(c.message), std::string::npos) << c.what << ": " << result.err;
    // The word "sign" missing from the output shows that no signature was printed with some other
    // key.
    EXPECT_EQ(result.out.find("sign"), std::string::npos) << c.what << ": " << result.out;
    EXPECT_EQ(result.err.find(kExampleKey), std::string::npos) << c.what;
  }
  // With nothing set at all, the demo merchant still serves, and says so.
  std::filesystem::remove_all(home_ / "config");
  // The configuration folder was removed just before and no variable is passed, so no profile or
  // credential is left to choose.
  const ProcessResult demo = Cli({"sign", "a=b"});
  EXPECT_EQ(demo.exitStatus, 0) << demo.err;
  EXPECT_NE(demo.err.find("the simulator's demo merchant, as no credentials are set"),
            std::string::npos)
      << demo.err;
}

TEST_F(CliOfflineTest, UnexpectedArgumentsAreNamedByPositionOnly) {
  WriteProfile();
  struct Case {
    std::vector<std::string> arguments;
    const char* message;
  };
  // Positions count every word after the program name, options and their values included. In the
  // third case the secret is argument 3, the same text at 5 is the value of --sign-type, and x is
  // 6, hence "3 and 6". The last case counts pairs instead: a=b is pair 1.
  const Case cases[] = {
      {{"orderquery", "--out-trade-no", "T1", "s3cretKeyValue"}, "unexpected argument 4 "},
      {{"s3cretKeyValue", "sign", "a=b"}, "unexpected argument 1 "},
      // The same text as an option's value further on is not taken for it.
      {{"verify", "doc.xml", "s3cretKeyValue", "--sign-type", "s3cretKeyValue", "x"},
       "unexpected arguments 3 and 6 "},
      {{"sign", "a=b", "s3cretKeyValue"}, "pair 2 is not name=value"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> arguments = c.arguments;
    // The profile goes at the end so that it does not shift the positions expected above.
    arguments.insert(arguments.end(), {"--profile", "shop"});
    const ProcessResult result = Cli(arguments);
    EXPECT_EQ(result.exitStatus, 2) << c.message << ": " << result.err;
    EXPECT_NE(result.err.find(c.message), std::string::npos) << result.err;
    // The secret has to stay out of both streams, since an argument in the wrong place may be a
    // key.
    EXPECT_EQ(result.err.find("s3cretKeyValue"), std::string::npos) << result.err;
    EXPECT_EQ(result.out.find("s3cretKeyValue"), std::string::npos) << result.out;
  }
}

// Every mistake of the line is named in this program's words, with exit status 2, before any
// gateway starts or anything is signed, sent or recorded: options by their names, values that
// may be a key by position only, and the gateway's own limits of the fields.
TEST_F(CliOfflineTest, BadUsagesAreNamedBeforeAnythingIsSent) {
  // A well-formed code of 18 digits beginning 13, so a case that leaves it alone is not refused
  // because of it.
  const std::string code = "134567890123456789";
  // Builds a complete micropay line and applies `extra`, read as option and value pairs. Each case
  // thus has one mistake only.
  const auto micropay = [&code](std::vector<std::string> extra) {
    std::vector<std::string> line{"micropay", "--body",      "b", "--total-fee",
                                  "0.01",     "--auth-code", code};
    for (std::size_t i = 0; i + 1 < extra.size(); i += 2) {
      // An option already on the line gets its value replaced. Appending it again would be refused
      // as given more than once, before its value mattered.
      const auto given = std::find(line.begin(), line.end(), extra[i]);
      if (given != line.end()) {
        *(given + 1) = extra[i + 1];
      } else {
        line.insert(line.end(), {extra[i], extra[i + 1]});
      }
    }
    return line;
  };
  // A Chinese character such as this one takes 3 bytes in UTF-8, so 43 of them are 129 bytes, one
  // more than the limit of 128.
  std::string chinese129;
  for (int i = 0; i < 43; ++i) chinese129 += "商";
  struct Case {
    std::vector<std::string> arguments;
    const char* message;  // the start of standard error
  };
  // Many values sit just past a limit: a timeout of 0.0009 against the minimum of 0.001, 33
  // characters against 32, port 99999 against 65535. 1e400 is too large for a double, nan and inf
  // are not usable durations, and 20260229 does not exist because 2026 is no leap year. In the
  // first case --bdy is argument 2, so its value is reported as argument 3 without being shown.
  const Case cases[] = {
      {{"micropay", "--bdy", "s3cretKeyValue", "--total-fee", "0.01"},
       "paydesk-cli: unknown option --bdy; unexpected argument 3 (not shown: it may be a key "
       "typed in the wrong place); see paydesk-cli help micropay"},
      {{"orderquery", "--verbose", "--out-trade-no", "T1"},
       "paydesk-cli: unknown option --verbose; see paydesk-cli help orderquery"},
      {{"orderquery", "--wait", "--out-trade-no", "T1"},
       "paydesk-cli: --wait is not an option of orderquery (micropay takes it)"},
      {{"sign", "--bdy=s3cretKeyValue", "a=b"}, "paydesk-cli: unknown option --bdy; see"},
      {{"-V"}, "paydesk-cli: unknown option -V (the version: --version)"},
      {{"--timeout", "0", "orderquery", "--out-trade-no", "T1"},
       "paydesk-cli: --timeout takes seconds from 0.001 (1 ms) to 86400, such as 30"},
      {{"--timeout", "0.0009", "orderquery", "--out-trade-no", "T1"}, "paydesk-cli: --timeout "},
      {{"--timeout", "nan", "orderquery", "--out-trade-no", "T1"}, "paydesk-cli: --timeout "},
      {{"--timeout", "inf", "orderquery", "--out-trade-no", "T1"}, "paydesk-cli: --timeout "},
      {{"--timeout", "1e400", "orderquery", "--out-trade-no", "T1"}, "paydesk-cli: --timeout "},
      {{"--timeout", "s3cretKeyValue", "orderquery", "--out-trade-no", "T1"},
       "paydesk-cli: --timeout takes seconds"},
      {{"orderquery", "--out-trade-no"}, "paydesk-cli: --out-trade-no needs a value"},
      {{"orderquery", "--out-trade-no", "A", "--out-trade-no", "B"},
       "paydesk-cli: --out-trade-no is given more than once"},
      {{"--json", "--xml", "sign", "a=b"}, "paydesk-cli: --json and --xml do not go together"},
      {{"notify", "listen", "--port", "99999"},
       "paydesk-cli: --port takes a port number from 0 to 65535; see paydesk-cli help notify "
       "listen"},
      {micropay({"--wait-timeout", "nan"}), "paydesk-cli: --wait-timeout takes seconds"},
      {{"reconcile"},
       "paydesk-cli: --date is required: it takes a day written yyyyMMdd, such as 20261216"},
      {{"completion"},
       "paydesk-cli: completion needs the shell, which is bash, zsh or fish; see paydesk-cli "
       "help completion"},
      {micropay({"--auth-code", "1234"}),
       "paydesk-cli: --auth-code: 4 digits: a payment code is 18 digits beginning 10 to 15\n"},
      {micropay({"--auth-code", "134567890123456789134567890123456789"}),
       "paydesk-cli: --auth-code: 36 digits: a payment code is 18 digits beginning 10 to 15 "
       "(two scans run together?)\n"},
      {micropay({"--auth-code", "164567890123456789"}), "paydesk-cli: --auth-code: begins 16: "},
      {micropay({"--auth-code", "13456789012345678x"}),
       "paydesk-cli: --auth-code: not only digits"},
      {micropay({"--body", chinese129}),
       "paydesk-cli: --body: 129 bytes: at most 128 are allowed (a Chinese character takes 3)\n"},
      {micropay({"--device-info", std::string(33, 'D')}),
       "paydesk-cli: --device-info: 33 bytes: at most 32 are allowed\n"},
      {micropay({"--out-trade-no", std::string(33, 'T')}),
       "paydesk-cli: --out-trade-no: 33 characters: at most 32 are allowed\n"},
      {{"unifiedorder", "--body", "b", "--total-fee", "1", "--product-id", "P", "--out-trade-no",
        "T 1"},
       "paydesk-cli: --out-trade-no: character 2 is not allowed: only letters, digits and _-|*@"},
      {{"orderquery", "--out-trade-no", "订单1"}, "paydesk-cli: --out-trade-no: character 1 "},
      {{"closeorder", "--out-trade-no", "T#1"},
       "paydesk-cli: --out-trade-no: character 2 ('#') is not allowed"},
      {{"refund", "--out-trade-no", "T1", "--out-refund-no", "R/1", "--total-fee", "1",
        "--refund-fee", "1"},
       "paydesk-cli: --out-refund-no: character 2 ('/') is not allowed"},
      {{"refundquery", "--out-refund-no", std::string(40, 'R')},
       "paydesk-cli: --out-refund-no: 40 characters"},
      {{"reverse", "--out-trade-no", std::string(33, 'T')}, "paydesk-cli: --out-trade-no: 33 "},
      {{"downloadbill"}, "paydesk-cli: --date is required\n"},
      {{"downloadbill", "--date", "20260229"}, "paydesk-cli: --date: no such day: 20260229\n"},
      {{"downloadbill", "--date", "2026-12-16"},
       "paydesk-cli: --date: not a day written yyyyMMdd, such as 20261216\n"},
      {{"downloadbill", "--date", "20261216", "-o", "/nonexistent-folder/bill.csv"},
       "paydesk-cli: cannot write /nonexistent-folder/bill.csv: No such file or directory\n"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> arguments = c.arguments;
    // With a merchant chosen on every line, missing credentials cannot be the reason for the
    // refusal.
    arguments.push_back("--demo");
    const ProcessResult result = Cli(arguments);
    EXPECT_EQ(result.exitStatus, 2) << c.message << ": " << result.err;
    // The message has to be the very first thing on standard error. An expected text that ends in
    // a line break also fixes where the message stops.
    EXPECT_TRUE(result.err.starts_with(c.message)) << c.message << "\n" << result.err;
    EXPECT_EQ(result.err.find("Run with --help"), std::string::npos) << result.err;
    EXPECT_EQ(result.err.find("s3cretKeyValue"), std::string::npos) << result.err;
    // Scripts read standard output, so a refused line must leave it empty even when --json or
    // --xml was given.
    EXPECT_EQ(result.out, "") << c.message;
  }
  // Neither the built-in gateway nor the journal of calls was ever opened.
  EXPECT_FALSE(std::filesystem::exists(home_ / "state" / "paydesk"));
  // Both places are checked after the whole table, so one case that got as far as writing there
  // makes the test fail.
  EXPECT_FALSE(std::filesystem::exists(home_ / ".local" / "share" / "paydesk" / "journal.sqlite"));
}

// The limits themselves, and the numbers the program makes up, are taken.
TEST_F(CliOfflineTest, FieldsAtTheGatewaysLimitsAreSent) {
  // The body of 42 three-byte characters and two letters hits the limit exactly; one byte more is
  // refused in the test above.
  std::string body;
  for (int i = 0; i < 42; ++i) body += "商";
  body += "ab";  // 128 bytes
  // The first nine characters cover each kind that is allowed: letters, digits and the signs
  // _-|*@. The process id sets runs apart, and the x padding fills the number to 32. With process
  // id 4711 the prefix has 14 characters and 18 are added.
  const std::string tradeNo = "Az09_-|*@" + std::to_string(::getpid()) + "_";
  const nlohmann::json paid =
      CliJson(OnSimulator({"micropay", "--body", body, "--total-fee", "0.01", "--auth-code",
                           FreshPaymentCode(), "--device-info", std::string(32, 'D'),
                           "--out-trade-no", tradeNo + std::string(32 - tradeNo.size(), 'x')}),
              0);
  EXPECT_TRUE(paid["ok"].get<bool>()) << paid.dump();
  const nlohmann::json generated = CliJson(OnSimulator({"micropay", "--body", body, "--total-fee",
                                                        "0.01", "--auth-code", FreshPaymentCode()}),
                                           0);
  // No number was given for this order, so the program made one up. Sending it back through
  // --out-trade-no shows that it passes the program's own check.
  const std::string order = generated["fields"]["out_trade_no"].get<std::string>();
  EXPECT_TRUE(order.starts_with("trade_no_")) << order;
  const nlohmann::json refund =
      CliJson(OnSimulator({"refund", "--out-trade-no", order, "--total-fee", "0.01", "--refund-fee",
                           "0.01"}),
              0);
  // The refund names no refund number either, so this also shows that a generated one is accepted.
  EXPECT_TRUE(refund["ok"].get<bool>()) << refund.dump();
  // The shortest limit of a call is taken, whatever it does to the call.
  const ProcessResult quick = Cli({"--timeout", "0.001", "sign", "a=b"});
  // Signing makes no gateway call, so one millisecond is enough for it to succeed.
  EXPECT_EQ(quick.exitStatus, 0) << quick.err;
}

TEST_F(CliOfflineTest, FilesThatAreNotRegularFilesAreRefusedAtOnce) {
  const auto config = home_ / "config" / "paydesk";
  const auto state = home_ / "state" / "paydesk";
  // ASSERT_EQ needs a function returning void, which this lambda is; a failure leaves the lambda
  // only, and the case then goes on to its own checks.
  const auto fifo = [](const std::filesystem::path& path) {
    std::filesystem::create_directories(path.parent_path());
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0) << path;
  };
  // Only the owner gets access, so the refusal must be for the kind of file and not for
  // permissions that are too open.
  const auto folder = [](const std::filesystem::path& path) {
    std::filesystem::create_directories(path);
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
  };
  // A profile [shop] whose certificate files are named; each case replaces one file.
  const auto profile = [&] {
    // The two entries are appended to the end of the file and therefore still belong to [shop].
    // Appending also keeps the file's private mode.
    WriteProfile();
    WriteFile(config / "cert.pem", "not read");
    WriteFile(config / "key.pem", "not read");
    std::ofstream(config / "profiles.toml", std::ios::app)
        << "apiclient_cert = \"cert.pem\"\napiclient_key = \"key.pem\"\n";
  };
  // The gateway is a loopback address, so even a command that wrongly got past the file checks
  // would send nothing off this machine.
  const std::vector<std::string> shopQuery{"--profile",           "shop", "orderquery",
                                           "--out-trade-no",      "T1",   "--gateway",
                                           "https://127.0.0.1:9/"};
  struct Case {
    const char* what;
    // The setup is stored as a function and run inside the loop, because the home is emptied
    // before each case; files made while the table is built would be lost.
    std::function<void()> make;
    std::vector<std::string> arguments;
    std::map<std::string, std::string> environment;
    std::string message;
  };
  // Directories, pipes and devices are tried for each file the program reads: key, profile,
  // certificate, certificate key and simulator state. Opening a pipe that has no writer would
  // block, which is why the kind has to be checked before any reading.
  const Case cases[] = {
      {"key file a directory",
       [&] { folder(home_ / "k"); },
       {"sign", "a=b"},
       {{"PAYDESK_KEY_FILE", (home_ / "k").string()}},
       "key file " + (home_ / "k").string() + " is a directory, not a regular file"},
      {"key file a FIFO",
       [&] { fifo(home_ / "k"); },
       {"sign", "a=b"},
       {{"PAYDESK_KEY_FILE", (home_ / "k").string()}},
       "is a named pipe (FIFO), not a regular"},
      {"key file a device",
       [] {},
       {"sign", "a=b"},
       {{"PAYDESK_KEY_FILE", "/dev/null"}},
       "key file /dev/null is a device, not a regular file"},
      {"named profile file a FIFO",
       [&] { fifo(config / "profiles.toml"); },
       {"--profile", "shop", "sign", "a=b"},
       {},
       "profile file " + (config / "profiles.toml").string() + " is a named pipe"},
      {"default profile file a directory",
       [&] { folder(config / "profiles.toml"); },
       {"sign", "a=b"},
       {},
       "is a directory, not a regular file"},
      {"profile's key file a FIFO",
       [&] {
         WriteProfile();
         // The regular file goes first, because mkfifo fails when the path already exists.
         std::filesystem::remove(config / "shop.key");
         fifo(config / "shop.key");
       },
       {"--profile", "shop", "sign", "a=b"},
       {},
       "key file " + (config / "shop.key").string() + " is a named pipe"},
      {"certificate key a FIFO",
       [&] {
         // Everything else in the profile is in order, so the certificate key is the one thing
         // left to object to.
         profile();
         std::filesystem::remove(config / "key.pem");
         fifo(config / "key.pem");
       },
       shopQuery,
       {},
       "client certificate key " + (config / "key.pem").string() + " is a named pipe"},
      {"certificate a FIFO",
       [&] {
         // The key file stays regular here, so the message must name the certificate and not its
         // key.
         profile();
         std::filesystem::remove(config / "cert.pem");
         fifo(config / "cert.pem");
       },
       shopQuery,
       {},
       "client certificate " + (config / "cert.pem").string() + " is a named pipe"},
      {"certificate key readable by the group",
       [&] {
         // This is the one case with a regular file: its kind is right and only the mode 0640 is
         // wrong.
         profile();
         ::chmod((config / "key.pem").c_str(), 0640);
       },
       shopQuery,
       {},
       "permissions 0640 for client certificate key " + (config / "key.pem").string() +
           " are too open: other users could read the client certificate's private key. Run: "
           "chmod 600 " +
           (config / "key.pem").string()},
      {"state file a FIFO",
       [&] { fifo(state / "simulator.state"); },
       {"orderquery", "--out-trade-no", "T1"},
       {},
       "simulator.state: is a named pipe (FIFO), not a regular file; left untouched"},
      {"state file a directory",
       [&] { folder(state / "simulator.state"); },
       {"orderquery", "--out-trade-no", "T1"},
       {},
       "is a directory, not a regular file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Cases reuse paths for different kinds of file, such as "k" as a directory and then as a
    // pipe, so each must begin with an empty home.
    std::filesystem::remove_all(home_);
    std::filesystem::create_directories(home_);
    c.make();
    std::map<std::string, std::string> environment = Environment();
    // merge adds only names that are not there yet, so a variable already in Environment() keeps
    // its value.
    environment.merge(std::map<std::string, std::string>(c.environment));
    // Bounded: waiting on a pipe is the fault under test.
    const ProcessResult result =
        RunProgram(kCliProgram, c.arguments, environment, {}, std::chrono::seconds(20));
    EXPECT_EQ(result.exitStatus, 2) << result.out << result.err;
    // The status alone could come from some other refusal; the message ties it to the file that
    // the case replaced.
    EXPECT_NE(result.err.find(c.message), std::string::npos) << result.err;
  }
}

TEST_F(CliOfflineTest, KeysOutsidePrintableAsciiAreRefusedUnshown) {
  struct Case {
    const char* what;
    std::string fileContent;  // empty: the key comes from PAYDESK_KEY
    std::string variable;
    std::string message;
  };
  const auto keyFile = home_ / "bad.key";
  const std::string where = "key file " + keyFile.string();
  // Bytes are counted from 1, so in abc followed by 01 the bad one is byte 4. The literal is split
  // there because d, e and f are hex digits and would be read as part of the escape. The Chinese
  // key fails at byte 1, since its first UTF-8 byte is already outside ASCII.
  const Case cases[] = {
      {"control byte",
       "abc\x01"
       "defSECRETPART\n",
       "",
       where + ": byte 4 of the key is not printable ASCII (an API key is letters and "
               "digits; the key is not shown)"},
      {"Chinese text", "密钥SECRETPART", "", where + ": byte 1 of the key"},
      {"byte order mark",
       "\xEF\xBB\xBF"
       "SECRETPART",
       "", where + " begins with a UTF-8 byte order mark: save the key as plain ASCII text"},
      {"tab in the variable", "", "abc\tSECRETPART", "PAYDESK_KEY: byte 4 of the key"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::map<std::string, std::string> environment;
    // Only one of the two variables is set in each case, as setting both is refused for a
    // different reason.
    if (c.fileContent.empty()) {
      environment["PAYDESK_KEY"] = c.variable;
    } else {
      WriteFile(keyFile, c.fileContent);
      environment["PAYDESK_KEY_FILE"] = keyFile.string();
    }
    const ProcessResult result = Cli({"sign", "a=b"}, {}, environment);
    EXPECT_EQ(result.exitStatus, 2) << result.out << result.err;
    EXPECT_NE(result.err.find(c.message), std::string::npos) << result.err;
    // Every bad key contains this marker, so the message is shown to give the position of the byte
    // without the text around it.
    EXPECT_EQ(result.err.find("SECRETPART"), std::string::npos) << result.err;
    EXPECT_TRUE(result.out.empty()) << result.out;
  }
}

TEST_F(CliOfflineTest, KeyOnTheCommandLineIsRefusedAndNeverEchoed) {
  // Both spellings are tried, with the value as the next word and after an equals sign, and both
  // before and after the command name.
  for (const std::vector<std::string>& arguments :
       {std::vector<std::string>{"--key", "s3cretKeyValue", "sign", "a=b"},
        std::vector<std::string>{"orderquery", "--key=s3cretKeyValue", "--out-trade-no", "x"}}) {
    const ProcessResult result = Cli(arguments);
    EXPECT_EQ(result.exitStatus, 2);
    // The refusal has to point to the variable that can be used instead.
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
  // The first two cases open the profile file, to reading by everyone (0644) and to writing by the
  // group (0620). The next two open the key file to the group (0640) and to others (0604). 0600
  // passes, and so does 0400, which is stricter still.
  for (const Case& c : {Case{0644, 0600, 2}, Case{0620, 0600, 2}, Case{0600, 0640, 2},
                        Case{0600, 0604, 2}, Case{0600, 0600, 0}, Case{0400, 0400, 0}}) {
    WriteProfile(c.profileMode, c.keyMode);
    const ProcessResult result = Cli({"--profile", "shop", "sign", "a=b"});
    EXPECT_EQ(result.exitStatus, c.status)
        << std::oct << c.profileMode << " " << c.keyMode << ": " << result.err;
    // A refusal must also give the command that puts the permissions right.
    if (c.status != 0) {
      EXPECT_NE(result.err.find("chmod 600"), std::string::npos) << result.err;
    }
    // The key stays out of the message whether the file was accepted or refused.
    EXPECT_EQ(result.err.find(kKey), std::string::npos);
  }
}

// A mistyped entry is refused rather than left out (a "gatway" would quietly use the
// simulator), with the entry it most likely meant when one is near.
TEST_F(CliOfflineTest, UnknownProfileKeysAreNamedWithTheNearestKnownOne) {
  const auto file = home_ / "config" / "paydesk" / "profiles.toml";
  struct Case {
    const char* entry;
    std::string message;
  };
  // gatway lacks one letter of gateway and mchid only the underscore of mch_id, so both get a
  // suggestion. Nothing known is close to colour, so that message lists the known keys instead.
  for (const Case& c :
       {Case{"gatway = \"production\"", "unknown key gatway; the nearest is gateway ("},
        Case{"mchid = 1900000109", "unknown key mchid; the nearest is mch_id ("},
        Case{"colour = \"blue\"", "unknown key colour (known keys: appid mch_id key_file"}}) {
    // The profile is written afresh for each case, so the entry appended next is the only wrong
    // one.
    WriteProfile();
    std::ofstream(file, std::ios::app) << c.entry << "\n";
    const ProcessResult result = Cli({"--profile", "shop", "sign", "a=b"});
    EXPECT_EQ(result.exitStatus, 2) << c.entry << ": " << result.err;
    EXPECT_EQ(result.out, "");
    // The message has to open with the file and the section, so that the user knows which of
    // several profiles to correct.
    EXPECT_TRUE(result.err.starts_with("paydesk-cli: " + file.string() + " [shop]: " + c.message))
        << result.err;
  }
}

TEST_F(CliOfflineTest, SignMatchesOpensslAndMasksTheKey) {
  WriteProfile();
  // This is the expected order of fields, sorted by name. The command below gives them in another
  // order and adds "empty=", which does not appear here because a field without a value is not
  // signed.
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
    // The reference is computed over the string with the real key in place, while the CLI prints
    // that string with a mask.
    EXPECT_EQ(signed_["sign"], paydesk::testing::OpensslSignature(signString + kKey, kKey, c.hmac))
        << c.signType;
    // The mask has eight characters whatever the key, so it does not give away the length either.
    EXPECT_EQ(signed_["sign_string"], signString + "********");
  }
  // The same fields as an XML document on standard input.
  const ProcessResult fromXml =
      Cli({"--profile", "shop", "sign"},
          "<xml><appid>wx1</appid><body><![CDATA[测试]]></body><mch_id>1900000109</mch_id>"
          "<nonce_str>n1</nonce_str><sign>OLD</sign></xml>");
  // The old <sign> in the document must be left out of the string, or the signature would differ
  // from the one over the plain pairs.
  EXPECT_EQ(fromXml.exitStatus, 0) << fromXml.err;
  EXPECT_NE(fromXml.out.find("sign: " +
                             paydesk::testing::OpensslSignature(signString + kKey, kKey, false)),
            std::string::npos)
      << fromXml.out;
  EXPECT_EQ(fromXml.out.find(kKey), std::string::npos);
}

TEST_F(CliOfflineTest, VerifyTellsValidFromInvalid) {
  WriteProfile();
  // The fields stand in sorted order here, while the document built below has them in another, as
  // a real notification may.
  const std::string signString =
      "appid=wx1&mch_id=1900000109&out_trade_no=T1&result_code=SUCCESS&return_code=SUCCESS&"
      "total_fee=1&key=";
  const std::string sign = paydesk::testing::OpensslSignature(signString + kKey, kKey, false);
  // Amount and signature can be set independently, so a case can change one and leave the other as
  // it was.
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
  // The signature was made for total_fee=1. With 100 in the document the recomputed value no
  // longer matches and the status is 4; an empty signature is treated the same way.
  for (const Case& c : {Case{"as signed", notification("1", sign), 0},
                        Case{"amount changed", notification("100", sign), 4},
                        Case{"no signature", notification("1", ""), 4}}) {
    const ProcessResult result = Cli({"--profile", "shop", "verify"}, c.document);
    EXPECT_EQ(result.exitStatus, c.status) << c.what << ": " << result.out << result.err;
    // The fields are printed even when the check fails, so the user can see which order the
    // document speaks of.
    EXPECT_NE(result.out.find("out_trade_no(商户订单号): T1"), std::string::npos) << result.out;
  }
  const ProcessResult notXml = Cli({"--profile", "shop", "verify"}, "not xml");
  // Input that cannot be read as XML gives 2, which keeps it apart from a readable document with a
  // bad signature.
  EXPECT_EQ(notXml.exitStatus, 2);

  // What sign signs, verify accepts: a value with blanks around it, signed as it stands.
  const std::string blankAttach =
      "<xml><return_code>SUCCESS</return_code><attach><![CDATA[x ]]></attach><mch_id>1900000109"
      "</mch_id><result_code>SUCCESS</result_code>";
  // The shared text has no closing tag, so it can be closed at once for signing or after a <sign>
  // element for verifying. The attach value ends in a blank: if only one of the two commands
  // trimmed it, their sign strings would differ.
  const ProcessResult signedByCli =
      Cli({"--profile", "shop", "--json", "sign"}, blankAttach + "</xml>");
  ASSERT_EQ(signedByCli.exitStatus, 0) << signedByCli.err;
  const std::string signature = nlohmann::json::parse(signedByCli.out)["sign"];
  const ProcessResult verified =
      Cli({"--profile", "shop", "verify"}, blankAttach + "<sign>" + signature + "</sign></xml>");
  EXPECT_EQ(verified.exitStatus, 0) << verified.out << verified.err;
}

TEST_F(CliOfflineTest, NotifyDecryptReadsAReqInfoMadeByOpenssl) {
  WriteProfile();
  const std::string plain =
      "<root><out_refund_no><![CDATA[refund_no_1]]></out_refund_no><refund_status><![CDATA["
      "SUCCESS]]></refund_status><refund_recv_accout><![CDATA[支付用户零钱]]></"
      "refund_recv_accout></root>";
  // The plain text was encrypted outside the CLI, so decrypting it checks how the key is derived
  // as well as the cipher.
  const std::string reqInfo = EncryptWithOpenssl(plain, kKey);
  const std::string notification =
      "<xml><return_code>SUCCESS</return_code><appid><![CDATA[wx1]]></appid><req_info><![CDATA[" +
      reqInfo + "]]></req_info></xml>";
  const ProcessResult decrypted = Cli({"--profile", "shop", "notify", "decrypt"}, notification);
  EXPECT_EQ(decrypted.exitStatus, 0) << decrypted.err;
  EXPECT_EQ(decrypted.out, plain + "\n");

  // This input is bare Base64 made with a different key; the command must report it with status 4
  // and print no half-decrypted text.
  const std::string otherKey = EncryptWithOpenssl(plain, "anotherMerchantsKey");
  const ProcessResult refused = Cli({"--profile", "shop", "notify", "decrypt"}, otherKey);
  EXPECT_EQ(refused.exitStatus, 4) << refused.out;
  EXPECT_TRUE(refused.out.empty());

  // A damaged first block still passes the padding check (ECB): only the document tells.
  std::string damaged = reqInfo;
  // The replacement always differs from the character it replaces, so the first encrypted byte
  // really changes. ECB decrypts each 16-byte block by itself, so only the first block turns to
  // garbage and the padding in the last one stays intact.
  damaged[0] = damaged[0] == 'A' ? 'B' : 'A';
  const ProcessResult garbled = Cli({"--profile", "shop", "notify", "decrypt"}, damaged);
  EXPECT_EQ(garbled.exitStatus, 4) << garbled.out;
  EXPECT_TRUE(garbled.out.empty()) << garbled.out;
  EXPECT_NE(garbled.err.find("damaged"), std::string::npos) << garbled.err;

  const ProcessResult asJson =
      Cli({"--profile", "shop", "notify", "decrypt", "--json"}, notification);
  EXPECT_EQ(asJson.exitStatus, 0) << asJson.err;
  // With false as the third argument the parser returns a discarded value instead of throwing, so
  // the assertion below can show the output that failed to parse.
  const nlohmann::json decryptedJson = nlohmann::json::parse(asJson.out, nullptr, false);
  ASSERT_TRUE(decryptedJson.is_object()) << asJson.out;
  EXPECT_TRUE(decryptedJson["ok"].get<bool>());
  // The same text is offered whole in "plain" and split by name in "fields".
  EXPECT_EQ(decryptedJson["plain"], plain);
  EXPECT_EQ(decryptedJson["fields"]["refund_recv_accout"], "支付用户零钱");
}

TEST_F(CliOfflineTest, NotifyListenVerifiesAndAnswersEachNotification) {
  WriteProfile();
  // The count of 2 covers both requests below, so the forged notification has to be counted too or
  // the listener would not end by itself.
  ChildProcess listener(kCliProgram,
                        {"--profile", "shop", "notify", "listen", "--port", "0", "--count", "2"},
                        Environment());
  // The port is read only after this text has appeared, when the address has been printed.
  ASSERT_TRUE(listener.WaitForOutput("(Ctrl-C stops)", std::chrono::seconds(30)))
      << listener.OutSoFar();
  std::smatch match;
  const std::string banner = listener.OutSoFar();
  ASSERT_TRUE(std::regex_search(banner, match, std::regex(R"(127\.0\.0\.1:(\d+))")));
  const int port = std::stoi(match.str(1));

  // The string holds the document's two fields in sorted order, followed by the key.
  const std::string sign = paydesk::testing::OpensslSignature(
      std::string("out_trade_no=T9&return_code=SUCCESS&key=") + kKey, kKey, false);
  httplib::Client client("127.0.0.1", port);
  client.set_read_timeout(std::chrono::seconds(20));
  // The document has just the fields that were signed, so a valid signature alone is enough for
  // the success answer.
  const auto good = client.Post("/notify",
                                "<xml><return_code>SUCCESS</return_code><out_trade_no>T9</"
                                "out_trade_no><sign>" +
                                    sign + "</sign></xml>",
                                "text/xml");
  ASSERT_TRUE(good);
  EXPECT_EQ(good->body,
            "<xml><return_code><![CDATA[SUCCESS]]></return_code><return_msg><![CDATA[OK]]></"
            "return_msg></xml>");
  // The signature belongs to order T9 but the document says T10, so it no longer fits.
  const auto forged = client.Post("/notify",
                                  "<xml><return_code>SUCCESS</return_code><out_trade_no>T10</"
                                  "out_trade_no><sign>" +
                                      sign + "</sign></xml>",
                                  "text/xml");
  ASSERT_TRUE(forged);
  // The sender learns of the refusal from the body.
  EXPECT_NE(forged->body.find("FAIL"), std::string::npos);

  // No signal is sent: the listener ends by itself after the second notification, and with status
  // 0 although one of them was forged.
  const ProcessResult result = listener.Finish(std::chrono::seconds(30));
  EXPECT_EQ(result.exitStatus, 0) << result.err;
  EXPECT_NE(result.out.find("signature valid"), std::string::npos) << result.out;
  EXPECT_NE(result.out.find("signature INVALID"), std::string::npos) << result.out;
}

}  // namespace
}  // namespace paydesk::cli::testing
