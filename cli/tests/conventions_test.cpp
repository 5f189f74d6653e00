// What a shell user relies on: usage errors with exit status 2 that name the option, amounts
// checked before anything is signed, --version and help, JSON from every command, completion
// scripts, key files that hold keys, and the network's failures told as curl tells them.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <set>
#include <thread>

#include "cli/Command.h"
#include "cli/QrCode.h"
#include "cli/tests/CliFixture.h"
#include "simulator/Certificates.h"
#include "simulator/GatewaySimulator.h"

namespace paydesk::cli::testing {
namespace {

// The key file test counts on this length: its expected messages speak of 31, 33 and 55
// characters.
constexpr const char* kKey = "conventionsKey0123456789abcdefAB";  // 32 characters

struct UsageCase {
  std::vector<std::string> arguments;
  // Looked for as a substring, so a case may give just the part that matters to it.
  std::string message;  // on standard error
};

// Each line must be refused with exit status 2 before anything is signed or sent: nothing on
// standard output, and the message naming what is wrong.
void ExpectUsageErrors(const std::function<ProcessResult(const std::vector<std::string>&)>& run,
                       const std::vector<UsageCase>& cases) {
  for (const UsageCase& c : cases) {
    // The joined line serves only as the label of a failure; the program gets the arguments one by
    // one.
    std::string line;
    for (const std::string& argument : c.arguments) line.append(argument).append(" ");
    SCOPED_TRACE(line);
    const ProcessResult result = run(c.arguments);
    EXPECT_EQ(result.exitStatus, 2) << result.out << result.err;
    EXPECT_NE(result.err.find(c.message), std::string::npos) << result.err;
    EXPECT_TRUE(result.out.empty()) << result.out;
    // XML on standard error is taken as the sign that a request was built, which a usage error
    // must come before.
    EXPECT_EQ(result.err.find("<xml>"), std::string::npos) << "a request was made";
  }
}

// The position of the payment code, index 4, is part of the contract: the loop over good amounts
// overwrites it there.
std::vector<std::string> Micropay(const std::string& totalFee) {
  return {"micropay", "--body", "b", "--auth-code", "134567890123456789", "--total-fee", totalFee};
}

TEST_F(CliTest, BadAmountsAreRefusedNamingTheOption) {
  // The limit is 2147483647 fen, the largest signed 32-bit number, so 21474836.48 is the first
  // amount above it. The amount of twenty digits does not fit 64 bits either and must still be
  // told as too large, not wrap round to something acceptable. The negative amount is joined with
  // an equals sign so that it cannot be taken for an option of its own.
  const std::vector<UsageCase> cases = {
      {Micropay("1.239"), "--total-fee 1.239: has more than two decimals"},
      {Micropay("0.001"), "--total-fee 0.001: has more than two decimals"},
      {Micropay("0"), "--total-fee 0: is zero"},
      {Micropay("0.00"), "--total-fee 0.00: is zero"},
      {{"micropay", "--body", "b", "--auth-code", "134567890123456789", "--total-fee=-1"},
       "--total-fee -1: is negative"},
      {Micropay("1e3"), "--total-fee 1e3: has an exponent"},
      {Micropay("100000000"), "--total-fee 100000000: is above the gateway's limit 21474836.47"},
      {Micropay("21474836.48"), "is above the gateway's limit"},
      {Micropay("99999999999999999999"), "is above the gateway's limit"},
      {Micropay("abc"), "--total-fee abc: is not a decimal number"},
      {Micropay("1."), "is not a decimal number"},
      {Micropay(".5"), "is not a decimal number"},
      {Micropay("1,5"), "is not a decimal number"},
      {Micropay("+1"), "is not a decimal number"},
      {Micropay(" 1"), "is not a decimal number"},
      {{"unifiedorder", "--body", "b", "--product-id", "P", "--total-fee", "0.001"},
       "--total-fee 0.001"},
      {{"refund", "--out-trade-no", "T", "--total-fee", "1", "--refund-fee", "0.005"},
       "--refund-fee 0.005: has more than two decimals"},
      {{"refund", "--out-trade-no", "T", "--total-fee", "1e2", "--refund-fee", "1"},
       "--total-fee 1e2"},
  };
  // The lines are aimed at a running simulator, so an amount let through by mistake would reach a
  // gateway able to answer it and the exit status would differ from 2.
  ExpectUsageErrors([this](const auto& arguments) { return Cli(OnSimulator(arguments)); }, cases);

  // The limits themselves pass, and are sent in fen.
  for (const std::string amount : {"0.01", "12.5", "007", "21474836.47"}) {
    SCOPED_TRACE(amount);
    std::vector<std::string> arguments = Micropay(amount);
    // These payments are really made, so the fixed code from Micropay gives way to a fresh one for
    // each amount.
    arguments[4] = FreshPaymentCode();
    const nlohmann::json paid = CliJson(OnSimulator(arguments), 0);
    EXPECT_TRUE(paid["ok"].get<bool>()) << paid.dump();
  }
}

TEST_F(CliTest, UsageErrorsNameTheOptionOrCommand) {
  // Some cases guard a particular order or comparison. The host 127.0.0.1.example.com only begins
  // like a loopback address, so comparing prefixes would wrongly accept it. The missing CA file
  // and client certificate must be found before a connection is tried, since a network failure
  // would end with status 3 and not 2. An empty --body counts as a missing one.
  const std::vector<UsageCase> cases = {
      {{"micropay", "--total-fee", "1", "--auth-code", "134567890123456789"},
       "paydesk-cli: --body is required"},
      {{"micropay", "--body", "b", "--auth-code", "134567890123456789"}, "--total-fee is required"},
      {{"micropay", "--body", "b", "--total-fee", "1"}, "--auth-code is required"},
      {{"micropay", "--body", "", "--total-fee", "1", "--auth-code", "1"}, "--body is required"},
      {{"unifiedorder", "--body", "b", "--total-fee", "1"}, "--product-id is required"},
      {{"orderquery"}, "--transaction-id or --out-trade-no is required"},
      {{"reverse"}, "--transaction-id or --out-trade-no is required"},
      {{"closeorder"}, "--out-trade-no is required"},
      {{"refund", "--total-fee", "1", "--refund-fee", "1"},
       "--transaction-id or --out-trade-no is required"},
      {{"refund", "--out-trade-no", "T", "--total-fee", "1"}, "--refund-fee is required"},
      {{"refundquery"},
       "--transaction-id, --out-trade-no, --out-refund-no or --refund-id is required"},
      {{"micropy"}, "paydesk-cli: unknown command micropy; the nearest is micropay"},
      {{"foo"}, "unknown command foo; the nearest is "},
      {{"--json", "refnud", "--out-trade-no", "T"},
       "unknown command refnud; the nearest is refund"},
      {{"notify", "decrpyt"}, "unknown command notify decrpyt; the nearest is decrypt"},
      {{"help", "orderqeury"}, "unknown command orderqeury; the nearest is orderquery"},
      {{"completion", "tcsh"}, "paydesk-cli: completion: the shell is bash, zsh or fish"},
      {{}, "paydesk-cli: a command is required: micropay, unifiedorder, "},
      {{"notify"},
       "paydesk-cli notify: a command is required: decrypt, listen; see paydesk-cli "
       "help notify"},
      {{"--timeout", "0", "orderquery", "--out-trade-no", "T"}, "--timeout"},
      {{"--timeout", "soon", "orderquery", "--out-trade-no", "T"}, "--timeout"},
      {{"orderquery", "--out-trade-no", "T", "--gateway", "http://192.0.2.1:8080"},
       "--gateway: plain http:// is refused except for this computer"},
      {{"orderquery", "--out-trade-no", "T", "--gateway", "http://127.0.0.1.example.com"},
       "plain http:// is refused"},
      {{"orderquery", "--out-trade-no", "T", "--gateway", "https://127.0.0.1:9", "--ca-file",
        "/nonexistent/ca.pem"},
       "trusted root certificates (--ca-file) /nonexistent/ca.pem"},
      {{"orderquery", "--out-trade-no", "T", "--apiclient-cert", "/nonexistent/cert.pem",
        "--apiclient-key", "/nonexistent/key.pem"},
       "client certificate /nonexistent/cert.pem"},
  };
  ExpectUsageErrors(
      [this](const auto& arguments) {
        // The option goes in front of each line, so the case with no arguments runs as --demo
        // alone and still has to be told that a command is required.
        std::vector<std::string> line{"--demo"};
        line.insert(line.end(), arguments.begin(), arguments.end());
        return Cli(line);
      },
      cases);

  // A word that may be a key typed in the wrong place is not repeated.
  const ProcessResult secret = Cli({"s3cretKeyValue"});
  // The mistyped commands above are repeated in the message to help the user. This word must be
  // refused with the same status but without appearing anywhere on standard error.
  EXPECT_EQ(secret.exitStatus, 2);
  EXPECT_NE(secret.err.find("unknown command"), std::string::npos) << secret.err;
  EXPECT_EQ(secret.err.find("s3cretKeyValue"), std::string::npos) << secret.err;
}

TEST_F(CliTest, VersionAndHelpAnswerOnStandardOutput) {
  // The blank at the end of each name makes the check ask for the whole program name with
  // something after it.
  for (const auto& [program, name] : {std::pair{kCliProgram, "paydesk-cli "},
                                      std::pair{kSimulatorProgram, "paydesk-simulator "}}) {
    const ProcessResult version = RunProgram(program, {"--version"}, Environment());
    EXPECT_EQ(version.exitStatus, 0) << version.err;
    EXPECT_TRUE(version.out.starts_with(name)) << version.out;
    EXPECT_TRUE(version.out.ends_with("\nMIT licence\n")) << version.out;
  }

  const ProcessResult general = Cli({"--help"});
  const ProcessResult help = Cli({"help"});
  EXPECT_EQ(help.exitStatus, 0) << help.err;
  EXPECT_EQ(help.out, general.out);
  EXPECT_NE(help.out.find("JSON output"), std::string::npos);
  // One plain command and one nested command: for the second, help notify decrypt must print the
  // same text as notify decrypt --help.
  for (const std::vector<std::string>& command :
       {std::vector<std::string>{"micropay"}, std::vector<std::string>{"notify", "decrypt"}}) {
    std::vector<std::string> withFlag = command;
    withFlag.push_back("--help");
    std::vector<std::string> asHelp{"help"};
    asHelp.insert(asHelp.end(), command.begin(), command.end());
    const ProcessResult flag = Cli(withFlag);
    const ProcessResult topic = Cli(asHelp);
    EXPECT_EQ(topic.exitStatus, 0) << topic.err;
    EXPECT_EQ(topic.out, flag.out);
  }
  EXPECT_NE(Cli({"help", "micropay"}).out.find("--total-fee"), std::string::npos);

  // A command's help lists the global options it takes too, after its own and once each: the
  // command's own --notify-url stands for the global one.
  const std::string refund = Cli({"refund", "--help"}).out;
  // The checks below compare positions in the text, and a search that starts at inherited sees
  // only what follows that heading.
  const std::size_t own = refund.find("--refund-fee");
  const std::size_t inherited = refund.find("\nInherited options:\n");
  ASSERT_NE(inherited, std::string::npos) << refund;
  // If --refund-fee were missing, own would be npos, the largest value of its type, and this check
  // would fail as well.
  EXPECT_LT(own, inherited);
  EXPECT_LT(inherited, refund.find("\nExit status:"));
  EXPECT_NE(refund.find("--gateway", inherited), std::string::npos) << refund;
  EXPECT_NE(refund.find("--json", inherited), std::string::npos) << refund;
  EXPECT_EQ(refund.find("--notify-url", inherited), std::string::npos) << refund;
  EXPECT_EQ(refund.find("--version"), std::string::npos) << refund;
  EXPECT_EQ(general.out.find("Inherited options"), std::string::npos);
}

// Runs bash completion for the words typed so far (the last one being completed).
std::string BashCompletes(const std::string& script, const std::string& typed) {
  // Does by hand what bash does before it calls a completion function: fills COMP_WORDS, sets
  // COMP_CWORD to the index of the last word, and afterwards reads COMPREPLY, printed here one
  // entry to a line. For "paydesk-cli notify de" there are three words and the index is 2. The
  // typed text becomes part of the shell source, so '' in it stands for an empty word about to be
  // completed.
  const std::string command = script + "\nCOMP_WORDS=(" + typed +
                              ")\nCOMP_CWORD=$((${#COMP_WORDS[@]} - 1))\n"
                              "_paydesk_cli\nprintf '%s\\n' \"${COMPREPLY[@]}\"\n";
  return RunProgram("/bin/bash", {"--norc", "-c", command}, {{"PATH", "/usr/bin:/bin"}}).out;
}

TEST_F(CliTest, CompletionScriptsComeFromTheCommandTable) {
  const ProcessResult bash = Cli({"completion", "bash"});
  ASSERT_EQ(bash.exitStatus, 0) << bash.err;
  EXPECT_EQ(BashCompletes(bash.out, "paydesk-cli micropay --total"), "--total-fee\n");
  // The value shop must be skipped as belonging to --profile; taken for the command, it would
  // leave micr without a completion.
  EXPECT_EQ(BashCompletes(bash.out, "paydesk-cli --profile shop micr"), "micropay\n");
  EXPECT_EQ(BashCompletes(bash.out, "paydesk-cli notify de"), "decrypt\n");
  EXPECT_EQ(BashCompletes(bash.out, "paydesk-cli help orderq"), "orderquery\n");
  EXPECT_EQ(BashCompletes(bash.out, "paydesk-cli completion z"), "zsh\n");
  EXPECT_EQ(BashCompletes(bash.out, "paydesk-cli sign --jso"), "--json\n");  // a global option
  // Every command of the table is offered first.
  const std::string commands = BashCompletes(bash.out, "paydesk-cli ''");
  // Compares with the table compiled into the test, so a command added there without completion
  // fails here. The line break is part of the search so that refundquery does not count as refund.
  for (const CommandEntry& entry : CommandTable()) {
    EXPECT_NE(commands.find(std::string(entry.name) + "\n"), std::string::npos) << entry.name;
  }
  // The blank after the name keeps longer options that begin with --key from matching.
  EXPECT_EQ(bash.out.find("--key "), std::string::npos) << "the refused option is not offered";

  // Values of a fixed set, the profile file's sections (read when completing), files for -o.
  const auto config = home_ / "config" / "paydesk";
  std::filesystem::create_directories(config);
  // Only shop and test-2 are profiles to be offered. The blanks inside the brackets and the
  // comment behind them must not get in the way, and the nested table and the array of tables must
  // be left out.
  WriteFile(config / "profiles.toml",
            "[shop]\nappid = \"wx1\"\n\n[ test-2 ]  # the sandbox\n[shop.sub]\n[[list]]\n");
  // Gives the completion of bill.c a file to find.
  WriteFile(home_ / "bill.csv", "");
  const std::string bill = (home_ / "bill.c").string();
  struct Completes {
    std::string typed;
    std::string offered;
  };
  // The whole output is compared, so one candidate too many or a different order fails too.
  for (const Completes& c : {
           Completes{"paydesk-cli sign --sign-type ''", "MD5\nHMAC-SHA256\n"},
           Completes{"paydesk-cli micropay --sign-type H", "HMAC-SHA256\n"},
           Completes{"paydesk-cli --gateway ''", "simulator\nproduction\nsandbox\n"},
           Completes{"paydesk-cli downloadbill --type RE", "REFUND\nRECHARGE_REFUND\n"},
           Completes{"paydesk-cli --profile ''", "shop\ntest-2\n"},
           Completes{"paydesk-cli downloadbill -o " + bill, (home_ / "bill.csv").string() + "\n"},
       }) {
    // The same steps as in BashCompletes, but run under the fixture's environment, since the
    // script has to find the profile file in the test's home folder.
    const std::string command = bash.out + "\nCOMP_WORDS=(" + c.typed +
                                ")\nCOMP_CWORD=$((${#COMP_WORDS[@]} - 1))\n"
                                "_paydesk_cli\nprintf '%s\\n' \"${COMPREPLY[@]}\"\n";
    EXPECT_EQ(RunProgram("/bin/bash", {"--norc", "-c", command}, Environment()).out, c.offered)
        << c.typed;
  }

  const ProcessResult zsh = Cli({"completion", "zsh"});
  ASSERT_EQ(zsh.exitStatus, 0);
  EXPECT_TRUE(zsh.out.starts_with("#compdef paydesk-cli\n"));
  // The mark (needed) comes with the description of an option the command cannot do without, here
  // and in the fish script.
  EXPECT_NE(zsh.out.find("'--total-fee:amount in yuan, e.g. 0.01 (needed)'"), std::string::npos);

  const ProcessResult fish = Cli({"completion", "fish"});
  ASSERT_EQ(fish.exitStatus, 0);
  EXPECT_NE(fish.out.find("complete -c paydesk-cli -n '__fish_seen_subcommand_from micropay' -l "
                          "total-fee -r -F -d 'amount in yuan, e.g. 0.01 (needed)'\n"),
            std::string::npos)
      << fish.out;
  for (const char* shell : {"zsh", "fish"}) {
    const std::string program = std::string("/usr/bin/") + shell;
    // A shell that is not installed is passed over, so the syntax check runs only where it can.
    if (!std::filesystem::exists(program)) continue;
    const ProcessResult script = Cli({"completion", shell});
    const auto file = home_ / (std::string("completion.") + shell);
    WriteFile(file, script.out);
    // With -n the shell reads the script without running it, so only its syntax is judged.
    const ProcessResult syntax = RunProgram(program, {"-n", file.string()}, Environment());
    EXPECT_EQ(syntax.exitStatus, 0) << shell << ": " << syntax.err;
  }
}

// One JSON text on standard output for every command of the table but help and completion.
TEST_F(CliTest, EveryCommandPrintsJson) {
  // Names of the commands exercised so far. The loop at the end holds them against the command
  // table, so a command added to the table needs a run in this test.
  std::set<std::string> covered;
  // Adds --json, runs the command under the fixture's own environment and returns the parsed
  // output. Commands that need another environment, or may end with more than one status, are run
  // directly and enter their names in covered themselves.
  const auto json = [&](const std::string& command, std::vector<std::string> arguments, int status,
                        const std::string& input = {}) {
    covered.insert(command);
    arguments.push_back("--json");
    const ProcessResult result = Cli(arguments, input);
    EXPECT_EQ(result.exitStatus, status) << command << result.out << result.err;
    // Parsing without exceptions lets a failure name the command and show what it printed.
    nlohmann::json parsed = nlohmann::json::parse(result.out, nullptr, false);
    EXPECT_FALSE(parsed.is_discarded()) << command << ": " << result.out;
    return parsed;
  };

  // The process id keeps the order numbers of separate test processes apart.
  const std::string tradeNo = "cli_json_" + std::to_string(::getpid());
  const nlohmann::json paid =
      json("micropay",
           OnSimulator({"micropay", "--body", "b", "--total-fee", "0.02", "--auth-code",
                        FreshPaymentCode(), "--out-trade-no", tradeNo}),
           0);
  // The gateway's fields are text and count in fen: 0.02 yuan is "2".
  EXPECT_EQ(paid["fields"]["total_fee"], "2");
  EXPECT_EQ(json("orderquery", OnSimulator({"orderquery", "--out-trade-no", tradeNo}),
                 0)["fields"]["trade_state"],
            "SUCCESS");
  const nlohmann::json refund = json("refund",
                                     OnSimulator({"refund", "--out-trade-no", tradeNo,
                                                  "--total-fee", "0.02", "--refund-fee", "0.01"}),
                                     0);
  // No --out-refund-no was given, so the program made one up and has to report it, as the user
  // needs it to ask about the refund later.
  EXPECT_TRUE(refund["generated"].contains("out_refund_no"));
  json("refundquery", OnSimulator({"refundquery", "--out-trade-no", tradeNo}), 0);
  // The reversal gets a payment of its own, because the first one is partly refunded and is still
  // needed for the receipt further down.
  const std::string reversed = "cli_json_rev_" + std::to_string(::getpid());
  json("micropay",
       OnSimulator({"micropay", "--body", "b", "--total-fee", "0.01", "--auth-code",
                    FreshPaymentCode(), "--out-trade-no", reversed}),
       0);
  json("reverse", OnSimulator({"reverse", "--out-trade-no", reversed}), 0);
  const nlohmann::json order = json(
      "unifiedorder",
      OnSimulator({"unifiedorder", "--body", "b", "--total-fee", "0.01", "--product-id", "P"}), 0);
  // unifiedorder was run without an order number, so the one to close is read from what it
  // reported as generated.
  json("closeorder",
       OnSimulator(
           {"closeorder", "--out-trade-no", order["generated"]["out_trade_no"].get<std::string>()}),
       0);
  const std::string day = paid["fields"]["time_end"].get<std::string>().substr(0, 8);
  const nlohmann::json bill = json("downloadbill", OnSimulator({"downloadbill", "--date", day}), 0);
  EXPECT_TRUE(bill["bill"].is_string());
  json("history", {"history", "--demo"}, 0);
  EXPECT_TRUE(json("summary", OnSimulator({"summary"}), 0).is_object());
  EXPECT_EQ(json("receipt", OnSimulator({"receipt", "--out-trade-no", tradeNo}), 0)["out_trade_no"],
            tradeNo);
  {
    // Agreement is the reconcile tests' matter: here only the form of its answer.
    covered.insert("reconcile");
    // Run outside the helper, which accepts one exact status: here 0 and 1 are both proper
    // answers.
    const ProcessResult reconciled = Cli(OnSimulator({"reconcile", "--date", day, "--json"}));
    EXPECT_TRUE(reconciled.exitStatus == 0 || reconciled.exitStatus == 1) << reconciled.err;
    EXPECT_TRUE(nlohmann::json::parse(reconciled.out, nullptr, false).is_object())
        << reconciled.out;
  }

  // sign, verify and notify are given their key through PAYDESK_KEY and not through --demo.
  const std::map<std::string, std::string> keyOnly{{"PAYDESK_KEY", kKey}};
  covered.insert("sign");
  const ProcessResult signedPairs = Cli({"sign", "a=1", "b=2", "--json"}, {}, keyOnly);
  ASSERT_EQ(signedPairs.exitStatus, 0) << signedPairs.err;
  const nlohmann::json signature = nlohmann::json::parse(signedPairs.out);
  // The string that was signed may be shown, but the key at its end appears as eight stars
  // whatever its real length.
  EXPECT_EQ(signature["sign_string"], "a=1&b=2&key=********");
  // Whose key signed is said on standard error, never the key.
  EXPECT_NE(signedPairs.err.find("key from PAYDESK_KEY"), std::string::npos) << signedPairs.err;
  EXPECT_EQ(signedPairs.err.find(kKey), std::string::npos);

  covered.insert("verify");
  // Built from the signature just printed, over the same pairs a=1 and b=2, so verify checks the
  // work of sign. The same document later serves as the notification that the listener must
  // accept.
  const std::string document =
      "<xml><a>1</a><b>2</b><sign>" + signature["sign"].get<std::string>() + "</sign></xml>";
  const ProcessResult valid = Cli({"verify", "--json"}, document, keyOnly);
  EXPECT_EQ(valid.exitStatus, 0) << valid.err;
  EXPECT_TRUE(nlohmann::json::parse(valid.out)["valid"].get<bool>());
  const ProcessResult invalid =
      Cli({"verify", "--json"}, "<xml><a>1</a><sign>0000</sign></xml>", keyOnly);
  // Status 4 tells a signature that does not match from a usage error (2) and a network failure
  // (3), and the JSON object is still printed.
  EXPECT_EQ(invalid.exitStatus, 4);
  EXPECT_FALSE(nlohmann::json::parse(invalid.out)["valid"].get<bool>());
  EXPECT_NE(invalid.err.find("signature INVALID"), std::string::npos) << invalid.err;

  // profile list: the saved merchants, never a key.
  EXPECT_TRUE(json("profile", {"profile", "list"}, 0)["profiles"].is_array());

  // notify decrypt: a req_info that does not decrypt gives the object with ok false.
  covered.insert("notify");
  const ProcessResult undecrypted = Cli({"notify", "decrypt", "--json"}, "AAAA", keyOnly);
  EXPECT_EQ(undecrypted.exitStatus, 4);
  EXPECT_FALSE(nlohmann::json::parse(undecrypted.out)["ok"].get<bool>());

  // notify listen: one object per line.
  std::map<std::string, std::string> environment = Environment();
  // merge moves entries out of its source, so it gets a copy and keyOnly stays whole. A name
  // already in the environment would keep its value there.
  environment.merge(std::map<std::string, std::string>(keyOnly));
  // Port 0 lets the system pick a free port, and --count 1 makes the listener end by itself after
  // one notification, which Finish relies on.
  ChildProcess listener(kCliProgram, {"notify", "listen", "--json", "--port", "0", "--count", "1"},
                        environment);
  // The first complete line says that the program is listening and where. Posting before it has
  // appeared could meet a closed port.
  ASSERT_TRUE(listener.WaitForOutput("}\n", std::chrono::seconds(30))) << listener.ErrSoFar();
  const nlohmann::json listening = nlohmann::json::parse(listener.OutSoFar());
  EXPECT_EQ(listening["event"], "listening");
  const std::string url = listening["url"];
  httplib::Client client("127.0.0.1", std::stoi(url.substr(url.rfind(':') + 1)));
  client.set_connection_timeout(5);
  client.set_read_timeout(5);
  const auto posted = client.Post("/notify", document, "text/xml");
  ASSERT_TRUE(posted);
  const ProcessResult listened = listener.Finish(std::chrono::seconds(30));
  EXPECT_EQ(listened.exitStatus, 0) << listened.err;
  // Skips the line about listening. What remains must parse as a single JSON text, so a further
  // object after the notification would fail the test.
  const std::string second = listened.out.substr(listened.out.find('\n') + 1);
  const nlohmann::json notification = nlohmann::json::parse(second, nullptr, false);
  ASSERT_TRUE(notification.is_object()) << listened.out;
  EXPECT_EQ(notification["event"], "notification");
  EXPECT_TRUE(notification["accepted"].get<bool>()) << notification.dump();

  for (const CommandEntry& entry : CommandTable()) {
    if (entry.name == "help" || entry.name == "completion") continue;
    EXPECT_TRUE(covered.contains(std::string(entry.name))) << entry.name << " is not covered";
  }
}

// A gateway of the test's own on loopback HTTPS whose certificate has expired: minted as the
// simulator's certificates are, then dated into the past and signed again by its CA.
class ExpiredGateway {
 public:
  explicit ExpiredGateway(const std::filesystem::path& folder) : folder_(folder) {
    const simulator::CertificateAuthority authority("paydesk expired gateway CA");
    simulator::KeyedCertificate server = authority.IssueServerCertificate({"127.0.0.1"});
    // Borrowed from server, which keeps ownership, so the changes made through this pointer are in
    // the PEM text written below.
    X509* certificate = server.certificate.get();
    // The offsets count in seconds from now: the certificate became valid two days ago and ended
    // one day ago, whatever the date of the test run.
    X509_gmtime_adj(X509_getm_notBefore(certificate), -2 * 24 * 3600);
    X509_gmtime_adj(X509_getm_notAfter(certificate), -24 * 3600);
    const simulator::PrivateKey authorityKey =
        simulator::ReadPrivateKeyPem(authority.PrivateKeyPem());
    // Changing the dates voids the signature the certificate was issued with. Without a new one
    // the client would complain of a bad signature before the expiry could be seen. X509_sign
    // returns 0 when it fails.
    if (X509_sign(certificate, authorityKey.get(), EVP_sha256()) == 0) {
      throw std::runtime_error("cannot sign the expired certificate");
    }
    WriteFile(folder_ / "ca.pem", authority.CertificatePem());
    WriteFile(folder_ / "server.pem", server.CertificatePem());
    WriteFile(folder_ / "server.key", server.PrivateKeyPem());
    server_ = std::make_unique<httplib::SSLServer>((folder_ / "server.pem").c_str(),
                                                   (folder_ / "server.key").c_str());
    // Reached only if a client accepts the expired certificate; it then gets an answer without any
    // fields and cannot report the expiry the test looks for.
    server_->Post("/pay/orderquery", [](const httplib::Request&, httplib::Response& response) {
      response.set_content("<xml></xml>", "text/xml");
    });
    port_ = server_->bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    // Gives the server about ten seconds to start, so neither the first request nor stop() comes
    // too early.
    for (int i = 0; i < 10'000 && !server_->is_running(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  ~ExpiredGateway() {
    server_->stop();
    // stop() makes listen_after_bind return; joining before that would wait for ever.
    thread_.join();
  }
  ExpiredGateway(const ExpiredGateway&) = delete;
  ExpiredGateway& operator=(const ExpiredGateway&) = delete;

  // The CA is handed over as trusted, which leaves the dates as the one reason to refuse the
  // certificate.
  std::vector<std::string> Arguments() const {
    return {"--demo", "--gateway", "https://127.0.0.1:" + std::to_string(port_), "--ca-file",
            (folder_ / "ca.pem").string()};
  }

 private:
  std::filesystem::path folder_;
  std::unique_ptr<httplib::SSLServer> server_;
  int port_ = 0;
  std::thread thread_;
};

TEST_F(CliTest, NetworkFailuresAreToldAsAUserSeesThem) {
  {
    const ExpiredGateway gateway(home_);
    std::vector<std::string> arguments{"orderquery", "--out-trade-no", "T"};
    const std::vector<std::string> gatewayArguments = gateway.Arguments();
    arguments.insert(arguments.end(), gatewayArguments.begin(), gatewayArguments.end());
    const ProcessResult expired = Cli(arguments);
    EXPECT_EQ(expired.exitStatus, 3) << expired.out << expired.err;
    EXPECT_NE(expired.err.find("TLS: the gateway's certificate was refused: certificate has "
                               "expired (valid from "),
              std::string::npos)
        << expired.err;
    // The general message for a silent gateway would mislead here, because the gateway did answer
    // and was turned down.
    EXPECT_EQ(expired.err.find("no answer from the gateway"), std::string::npos) << expired.err;
    // The hint to give a CA file belongs to an unknown issuer; no CA file can help with an expired
    // certificate.
    EXPECT_EQ(expired.err.find("--ca-file)"), std::string::npos) << expired.err;
  }
  {
    // The simulator's CA is in no system store: without --ca-file its certificate does not
    // verify, and the way out is said.
    const ProcessResult untrusted =
        Cli({"orderquery", "--out-trade-no", "T", "--demo", "--gateway", simulator_->BaseUrl()});
    EXPECT_EQ(untrusted.exitStatus, 3) << untrusted.out << untrusted.err;
    EXPECT_NE(untrusted.err.find("TLS: the gateway's certificate was refused: certificate verify "
                                 "failed: self-signed certificate in certificate chain (give the "
                                 "gateway's CA with --ca-file)\n"),
              std::string::npos)
        << untrusted.err;
  }

  // --timeout bounds a call to a gateway that accepts the connection and never answers.
  const int silent = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The socket listens but accept is never called. The kernel completes the TCP connection from
  // the backlog by itself, so the client connects and then waits in vain for the TLS handshake.
  ASSERT_GE(silent, 0);
  // The port stays zero, so bind picks a free one, and getsockname writes it back into the same
  // structure for the URL.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&address), length), 0);
  ASSERT_EQ(::getsockname(silent, reinterpret_cast<sockaddr*>(&address), &length), 0);
  ASSERT_EQ(::listen(silent, 4), 0);
  const std::string silentUrl = "https://127.0.0.1:" + std::to_string(ntohs(address.sin_port));
  const auto start = std::chrono::steady_clock::now();
  const ProcessResult timedOut = Cli(
      {"--demo", "--timeout", "0.5", "orderquery", "--out-trade-no", "T", "--gateway", silentUrl});
  const auto took = std::chrono::steady_clock::now() - start;
  ::close(silent);
  EXPECT_EQ(timedOut.exitStatus, 3) << timedOut.err;
  EXPECT_NE(timedOut.err.find("timed out"), std::string::npos) << timedOut.err;
  // Half a second was asked for. Twenty leaves room for a slow machine and is still under the
  // default, so a run that ignored --timeout would be caught.
  EXPECT_LT(took, std::chrono::seconds(20)) << "the default limit is 30 s";

  // Plain http to this computer is allowed, and marked, in every output mode.
  for (const char* mode : {"--xml", "--json"}) {
    // Nothing is expected to listen on port 1, so the call fails with status 3, and the mark on
    // the address must be there even so.
    const ProcessResult plain =
        Cli({"--demo", mode, "orderquery", "--out-trade-no", "T", "--gateway", "http://[::1]:1"});
    EXPECT_EQ(plain.exitStatus, 3) << plain.err;
    EXPECT_NE(plain.err.find("http://[::1]:1 (UNENCRYPTED: plain http, loopback only)"),
              std::string::npos)
        << plain.err;
  }
}

TEST_F(CliTest, KeyFilesHoldThirtyTwoPrintableCharacters) {
  const auto keyFile = home_ / "shop.key";
  // The printed key comes back below as the content of a key file, which shows that redirecting
  // this output gives a file the program accepts.
  const ProcessResult shown = RunProgram(kSimulatorProgram, {"--show-demo-key"}, Environment());
  ASSERT_EQ(shown.exitStatus, 0);
  EXPECT_EQ(shown.out, simulator::GatewaySimulator::DemoMerchant().key + "\n")
      << "standard output holds the key alone, so that it can be redirected to a key file";

  struct Case {
    const char* what;
    std::string content;
    std::string message;  // after "key file PATH"; empty: accepted
  };
  const std::string key = kKey;
  // One line ending, LF or CR LF, is dropped and the rest must be exactly 32 characters. The
  // sentence has 23 characters before the key, and 23 + 32 = 55. With two line breaks, one remains
  // as byte 33 and is named as unprintable, not merely counted.
  const std::vector<Case> cases = {
      {"key and line break", key + "\n", ""},
      {"key and CR LF", key + "\r\n", ""},
      {"key alone", key, ""},
      {"the simulator's key as printed", shown.out, ""},
      {"a sentence", "Demo merchant API key: " + key + "\n",
       " holds 55 characters, not an API key"},
      {"one short", key.substr(1) + "\n", " holds 31 characters"},
      {"two line breaks", key + "\n\n", ": byte 33 of the key is not printable ASCII"},
      {"blank before", " " + key, " holds 33 characters"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WriteFile(keyFile, c.content);
    // Signing a pair needs nothing but a key, so the status tells directly whether the file was
    // accepted.
    const ProcessResult result = Cli({"sign", "a=b"}, {}, {{"PAYDESK_KEY_FILE", keyFile.string()}});
    if (c.message.empty()) {
      EXPECT_EQ(result.exitStatus, 0) << result.err;
      continue;
    }
    EXPECT_EQ(result.exitStatus, 2) << result.out;
    EXPECT_NE(result.err.find("key file " + keyFile.string() + c.message), std::string::npos)
        << result.err;
    // A stretch from the middle of the key is looked for, so even a message quoting part of the
    // content is caught, also in the case whose first character was cut off.
    EXPECT_EQ(result.err.find(key.substr(4, 20)), std::string::npos) << "the content was shown";
  }

  // The simulator reads merchants' key files by the same rule.
  WriteFile(keyFile, "Demo merchant API key: " + key + "\n");
  // The simulator has to end by itself with a usage error. If it took the file it would start
  // serving and not return, so the run has a limit of 20 seconds.
  const ProcessResult simulator = RunProgram(
      kSimulatorProgram,
      {"--port", "0", "--merchant", "wx1:1900000999", "--merchant-key-file", keyFile.string()},
      Environment(), {}, std::chrono::seconds(20));
  EXPECT_EQ(simulator.exitStatus, 2) << simulator.out;
  EXPECT_NE(simulator.err.find("holds 55 bytes"), std::string::npos) << simulator.err;
  EXPECT_EQ(simulator.err.find(key.substr(4, 20)), std::string::npos);
}

TEST(QrForTerminal, EscapesOnlyWhenAllowed) {
  // The address is only sample text to encode; no request is made with it.
  const QrCode code = QrCode::Encode("weixin://wxpay/bizpayurl?pr=abc");
  const std::string plain = code.ForTerminal(false);
  const std::string reversed = code.ForTerminal(true);
  EXPECT_EQ(plain.find('\x1b'), std::string::npos);
  EXPECT_NE(reversed.find("\x1b[7m"), std::string::npos);
  // The same lines either way, each module pair one cell.
  const auto lines = [](const std::string& text) {
    return std::count(text.begin(), text.end(), '\n');
  };
  // One line of text shows two rows of modules, and an odd number of rows needs one more line for
  // the last: 33 rows take (33 + 1) / 2 = 17 lines.
  EXPECT_EQ(lines(plain), (code.Size() + 1) / 2);
  EXPECT_EQ(lines(reversed), lines(plain));
  // The corner of the quiet zone is light: a glyph without reverse video, none with it.
  EXPECT_TRUE(plain.starts_with("\u2588"));
  EXPECT_TRUE(reversed.starts_with("\x1b[7m "));
}

}  // namespace
}  // namespace paydesk::cli::testing
