/*
 * Reads the command line, runs the one command it names, and turns errors into messages and exit
 * statuses. RunCli first builds the parser from the command table, then checks the raw arguments
 * for a key, an unknown command and an option standing where a value belongs, and only then lets
 * CLI11 parse. A parse error is reworded so that option names and argument positions are shown but
 * not the values, which may be a secret key. A good line fills the global options, from which the
 * session for the command is made. StartLoadingLibcurl works apart from this, on a quick look at
 * the arguments.
 */
#include "cli/Cli.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cctype>
#include <iostream>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "cli/Command.h"
#include "cli/CommandLookup.h"
#include "cli/ExitStatus.h"
#include "cli/Session.h"
#include "cli/UsageError.h"
#include "cli/commands/Commands.h"
#include "cli/commands/FieldOption.h"
#include "curl_loader/CurlLoader.h"
#include "payclient/PayError.h"
#include "simulator/StateFile.h"

namespace paydesk::cli {
namespace {

constexpr const char* kDescription =
    "paydesk-cli: the WeChat Pay merchant interface (v2, XML over HTTPS) from a terminal or a\n"
    "script. Amounts are in yuan (0.01 is one fen). Values not given are generated and printed:\n"
    "the nonce, order numbers (trade_no_<time>), refund numbers (refund_no_<time>) and the\n"
    "terminal's IP address.";

// Printed below the options in the program's help, followed by the exit statuses. It describes
// behaviour that lives elsewhere, such as the names PrintReport gives its JSON fields and the
// range of --timeout, so it has to change together with that code.
constexpr const char* kCredentialsHelp =
    "\nCredentials (the API key is never taken from the command line):\n"
    "  --demo              the simulator's demo merchant\n"
    "  --profile NAME      section [NAME] of $XDG_CONFIG_HOME/paydesk/profiles.toml\n"
    "                      (~/.config/paydesk/profiles.toml), which must be chmod 600:\n"
    "                        [shop]\n"
    "                        appid = \"wx...\"\n"
    "                        mch_id = \"1900000109\"\n"
    "                        key_file = \"~/.config/paydesk/shop.key\"   # chmod 600\n"
    "                        (or key_source = \"keyring\": the key in the desktop's keyring,\n"
    "                        saved there by paydesk-cli profile add NAME)\n"
    "                        apiclient_cert = \"...pem\"  apiclient_key = \"...pem\"\n"
    "                        gateway = \"production\"  notify_url = \"https://...\"\n"
    "                        ca_file = \"...pem\"\n"
    "  environment         PAYDESK_APPID, PAYDESK_MCH_ID, PAYDESK_KEY_FILE (or PAYDESK_KEY),\n"
    "                      PAYDESK_APICLIENT_CERT, PAYDESK_APICLIENT_KEY, PAYDESK_GATEWAY,\n"
    "                      PAYDESK_NOTIFY_URL, PAYDESK_CA_FILE, PAYDESK_PROFILE; the key alone\n"
    "                      serves sign, verify and notify\n"
    "  none of these       the profile [default] if there is one, else the demo merchant\n"
    "                      (never when a credential option or variable is set)\n"
    "The merchant in use and where its key came from are named on standard error. Key files,\n"
    "profile files and the client certificate's key must be regular files that only you can\n"
    "read (chmod 600). A key file holds the 32 characters of the API key on one line.\n"
    "\nGateway: --gateway simulator (the default: a simulator inside this program on a loopback\n"
    "port, its orders kept in $XDG_STATE_HOME/paydesk/), production, sandbox (the gateway's own,\n"
    "MD5 only), or an https:// address; --sandbox uses the sandbox paths of any of them. "
    "--backup-gateway URL (PAYDESK_BACKUP_GATEWAY,\n"
    "backup_gateway) takes calls when the primary fails; production's is\n"
    "https://api2.mch.weixin.qq.com unless set to none.\n"
    "Plain http:// is accepted only for this computer (localhost, 127.0.0.1, [::1]) and is then\n"
    "marked UNENCRYPTED on standard error.\n"
    "\nAmounts (--total-fee, --refund-fee) are yuan with at most two decimals, from 0.01 to\n"
    "21474836.47, without sign or exponent; anything else is refused (exit status 2).\n"
    "The gateway's limits are checked before anything is sent, likewise: --out-trade-no and\n"
    "--out-refund-no at most 32 of letters, digits and _-|*@; --auth-code 18 digits beginning\n"
    "10 to 15; --body at most 128 bytes; --device-info at most 32; --date a day, yyyyMMdd.\n"
    "\nOutput: results on standard output; progress, the merchant and gateway in use, warnings\n"
    "and errors on standard error. The QR symbol of unifiedorder is drawn when standard output\n"
    "is a terminal, with reverse video unless NO_COLOR is set or TERM is dumb.\n"
    "\nJSON output (--json): one object, except where said; these names are kept stable:\n"
    "  gateway calls   ok, exit_status, sign, request, response, fields (the answer's fields by\n"
    "                  name), transport_failure, gateway (the address that served), error, "
    "generated (values made up for the call),\n"
    "                  steps (micropay --wait only)\n"
    "  sign            sign_string (key masked), sign_type, sign\n"
    "  verify          valid, sign_type, verdict, fields\n"
    "  notify decrypt  ok, fields, plain (the decrypted XML)\n"
    "  downloadbill    ok, exit_status, bill, compressed, request, sign\n"
    "  notify listen   one object per line: event (listening, notification), url; number, path,\n"
    "                  accepted, repeat_of, report, answer\n"
    "  history         an array of calls: id, time_ms, time, duration_ms, appid, mch_id,\n"
    "                  gateway, operation, sandbox, out_trade_no, transaction_id, out_refund_no,\n"
    "                  total_fee, refund_fee (fen), outcome, err_code, message, request, response\n"
    "\nOptions may stand before or after the command's name. Run paydesk-cli help COMMAND (or\n"
    "paydesk-cli COMMAND --help) for a command's options; paydesk-cli completion bash|zsh|fish\n"
    "prints a completion script.\n\n";

// CLI11 keeps references to the fields of `options` and writes them while it parses, so the object
// must stay in place until parsing is over, and its fields mean nothing before that.
void DefineGlobalOptions(CLI::App& app, GlobalOptions& options) {
  app.add_flag("--demo", options.demo, "use the simulator's demo merchant");
  app.add_option("--profile", options.profile, "section of the profile file");
  app.add_option("--gateway", options.gateway,
                 "simulator (default), production, sandbox or an address");
  app.add_option("--backup-gateway", options.backupGateway,
                 "backup domain's address, or none (production: api2.mch.weixin.qq.com)");
  app.add_option("--ca-file", options.caFile, "trusted root certificates (PEM) of the gateway");
  app.add_option("--apiclient-cert", options.apiclientCert, "client certificate (PEM)");
  app.add_option("--apiclient-key", options.apiclientKey, "client private key (PEM)");
  app.add_option("--notify-url", options.notifyUrl, "order notification address (unifiedorder)");
  // The range stands in three places: the limit passed here, the help text beside it and the text
  // in Expectation. Change them together.
  TakesSeconds(*app.add_option("--timeout", options.timeoutSeconds,
                               "seconds a call to the gateway may take in all, from 0.001 (1 ms) "
                               "to 86400 (default 30)")
                    ->type_name("SECONDS"),
               86400);
  app.add_flag("--no-journal", options.noJournal, "record nothing in the journal of calls");
  app.add_option("--journal", options.journal,
                 "the journal's file, or a PostgreSQL server's postgresql://user@host/db "
                 "(PAYDESK_JOURNAL, journal = \"...\" in a profile); its password comes from "
                 "~/.pgpass or PGPASSWORD")
      ->type_name("PATH|URI");
  app.add_flag("--sandbox", options.sandbox,
               "the gateway's sandbox paths (/sandboxnew/...) on whichever gateway is chosen, "
               "the simulator's included (PAYDESK_SANDBOX=1, sandbox = true)");
  auto* json = app.add_flag("--json", options.json,
                            "print JSON on standard output (fields: see JSON output below)");
  auto* xml = app.add_flag("--xml", options.xml, "print the gateway's answer as received");
  // Both given raise an ExcludesError, which ParseErrorMessage words as "... and ... do not go
  // together".
  json->excludes(xml);
  // Only to refuse it with a pointer to the right way; hidden from the help.
  app.add_option("--key", options.refusedKey)->group("");
}

constexpr const char* kKeyRefused =
    "paydesk-cli: the API key is not taken from the command line, where other users and the\n"
    "shell history can read it. Put it in a file only you can read (chmod 600) and name it with\n"
    "key_file in a profile or with PAYDESK_KEY_FILE; see paydesk-cli --help.\n";

// Looks at every argument up to "--", even one that would be the value of another option:
// "--profile --key" is refused too. Only "--key" itself and "--key=..." match, not longer names
// that begin the same way.
bool KeyGiven(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view argument = argv[i];
    // What follows "--" is positional by convention, so a "--key" there is not an option.
    if (argument == "--") return false;
    if (argument == "--key" || argument.starts_with("--key=")) return true;
  }
  return false;
}

// Whether argument `i` is the value of the option just before it ("--name value").
bool IsOptionValue(CLI::App& app, char** argv, int i) {
  // Argument 1 has only the program's name before it.
  if (i < 2) return false;
  const std::string before = argv[i - 1];
  // "--name=value" already carries its value, so the next argument is not part of it.
  if (!before.starts_with('-') || before.find('=') != std::string::npos) return false;
  // Walks the program and then its commands level by level. The list grows during the loop, which
  // is why it is indexed rather than iterated. The first one that knows the name decides, whether
  // or not it is the command on the line; a flag expects no items and so takes no value.
  std::vector<CLI::App*> apps{&app};
  for (std::size_t at = 0; at < apps.size(); ++at) {
    const CLI::Option* option = apps[at]->get_option_no_throw(before);
    if (option != nullptr) return option->get_items_expected_max() > 0;
    // The empty filter lists all subcommands. A call without arguments would list only the parsed
    // ones, and there are none before parsing.
    for (CLI::App* sub : apps[at]->get_subcommands({})) apps.push_back(sub);
  }
  return false;
}

// Where the arguments that the parser did not take stand on the line (1: the first after the
// program's name), matched from the end, as a surplus argument most often comes last. Empty when
// they cannot all be found.
std::vector<int> ExtraPositions(CLI::App& app, int argc, char** argv) {
  // Includes what the subcommands left over, not only the program itself. In "unifiedorder abc
  // --body abc" the surplus word is argument 2: the search starts at 4, skips it as the value of
  // --body, and goes on to the left until it meets 2.
  const std::vector<std::string> extras = app.remaining(true);
  std::vector<int> positions;
  int before = argc;
  for (auto extra = extras.rbegin(); extra != extras.rend(); ++extra) {
    int found = before - 1;
    while (found >= 1 && (*extra != argv[found] || IsOptionValue(app, argv, found))) --found;
    // One argument that cannot be placed discards the others too, as the positions already found
    // may then be wrong. ExtrasMessage does without positions in that case.
    if (found < 1) return {};
    // Found from right to left, so each goes in front to keep the positions ascending.
    positions.insert(positions.begin(), found);
    // The next search begins to the left of this match, so two equal surplus words get two
    // different positions.
    before = found;
  }
  return positions;
}

// Whether the word names an option of the program or of one of its commands.
bool NamesOption(const CLI::App& app, const std::string& word) {
  std::vector<const CLI::App*> apps{&app};
  for (std::size_t at = 0; at < apps.size(); ++at) {
    if (apps[at]->get_option_no_throw(word) != nullptr) return true;
    for (const CLI::App* sub : apps[at]->get_subcommands([](const CLI::App*) { return true; })) {
      apps.push_back(sub);
    }
  }
  return false;
}

// "--out-trade-no --demo": CLI11 would take the option's name for the value, and send an order
// numbered "--demo". The option lacking its value is named instead.
std::optional<std::string> OptionForValue(CLI::App& app, int argc, char** argv) {
  // Starts at 2, the first argument that can follow an option.
  for (int i = 2; i < argc; ++i) {
    const std::string word = argv[i];
    if (word == "--") return std::nullopt;
    // Cut at "=", so that "--body --gateway=production" is caught as well and the message repeats
    // only "--gateway". A value that begins with "--" but names no known option is left alone.
    const std::string name = word.substr(0, word.find('='));
    if (!word.starts_with("--") || !IsOptionValue(app, argv, i) || !NamesOption(app, name)) {
      continue;
    }
    return std::string("paydesk-cli: ") + argv[i - 1] + " needs a value: " + name +
           ", which follows it, is an option; see paydesk-cli --help\n";
  }
  return std::nullopt;
}

// The command the line chose (the deepest parsed subcommand), or the program itself.
const CLI::App* ChosenCommand(const CLI::App& app) {
  // For "notify listen" this goes from the program to notify and then to listen. Before parsing
  // nothing is marked as parsed, so the result is the program itself.
  const CLI::App* at = &app;
  for (;;) {
    const CLI::App* next = nullptr;
    for (const CLI::App* sub : at->get_subcommands([](const CLI::App*) { return true; })) {
      if (sub->parsed()) next = sub;
    }
    if (next == nullptr) return at;
    at = next;
  }
}

// "; see paydesk-cli help refund", or "--help" for the program itself.
std::string SeeHelp(const CLI::App& command) {
  std::string path;
  // Each name goes in front of those below it: " listen" becomes " notify listen". The program has
  // no parent and ends the walk, so its own name is not added.
  for (const CLI::App* at = &command; at->get_parent() != nullptr; at = at->get_parent()) {
    path.insert(0, " " + at->get_name());
  }
  return path.empty() ? "; see paydesk-cli --help" : "; see paydesk-cli help" + path;
}

// An argument that is an option's name, and so may be shown: "--name", "--name=..." (the name
// only) or "-x". Anything else may be a key typed in the wrong place.
std::optional<std::string> OptionNameOf(std::string_view argument) {
  // "--key=abc" gives "--key", with the part after "=" dropped. A bare "--" and a longer word with
  // one dash, such as "-abc", give nothing and are treated as text that must not be shown.
  if (argument.starts_with("--") && argument.size() > 2) {
    return std::string(argument.substr(0, argument.find('=')));
  }
  if (argument.size() == 2 && argument[0] == '-' && argument[1] != '-') {
    return std::string(argument);
  }
  return std::nullopt;
}

// The commands other than `command` that take the option, for a name given in the wrong place.
std::string CommandsTaking(const CLI::App& app, const CLI::App& command, const std::string& name) {
  std::string names;
  std::vector<const CLI::App*> apps{&app};
  for (std::size_t at = 0; at < apps.size(); ++at) {
    for (const CLI::App* sub : apps[at]->get_subcommands([](const CLI::App*) { return true; })) {
      // Added before the test below, so that the subcommands of a command without the option are
      // still searched.
      apps.push_back(sub);
      if (sub == &command || sub->get_option_no_throw(name) == nullptr) continue;
      const CLI::Option* option = sub->get_option_no_throw(name);
      // An option in an empty group is hidden from the help, so it is not suggested here either.
      if (option->get_group().empty()) continue;
      names.append(names.empty() ? "" : ", ").append(sub->get_name());
    }
  }
  return names;
}

// Options by their names, which the user typed; other arguments by their positions only: such
// an argument may be the key, typed in the wrong place.
std::string ExtrasMessage(const CLI::App& app, char** argv, const std::vector<int>& positions) {
  // Collects one part for each named option and a single part for all arguments that must stay
  // hidden, then joins them with "; " and ends with the help to look at.
  const CLI::App& command = *ChosenCommand(app);
  std::vector<std::string> parts;
  std::vector<int> hidden;
  for (const int position : positions) {
    const std::optional<std::string> name = OptionNameOf(argv[position]);
    if (!name) {
      hidden.push_back(position);
      continue;
    }
    const std::string others = CommandsTaking(app, command, *name);
    std::string part;
    // With no command chosen there is nothing to say the option does not belong to, so it is
    // called unknown even if some command takes it.
    if (!others.empty() && &command != &app) {
      part = *name + " is not an option of " + command.get_name() + " (" + others + " takes it)";
    } else {
      part = "unknown option " + *name;
      if (*name == "-V" || *name == "-v") part += " (the version: --version)";
    }
    parts.push_back(part);
  }
  if (positions.empty()) {
    // Not found on the line: named by what can be shown of them.
    for (const std::string& extra : app.remaining(true)) {
      if (const std::optional<std::string> name = OptionNameOf(extra)) {
        parts.push_back("unknown option " + *name);
      }
    }
  }
  // Also entered when nothing could be named at all, so the message is never left without a
  // reason; it then reads "unexpected arguments" without numbers.
  if (!hidden.empty() || parts.empty()) {
    std::string message = "unexpected argument";
    if (hidden.size() != 1) message += "s";
    for (std::size_t i = 0; i < hidden.size(); ++i) {
      // Positions 2, 4 and 5 come out as "unexpected arguments 2, 4 and 5", a single one as
      // "unexpected argument 2".
      message += i == 0 ? " " : i + 1 == hidden.size() ? " and " : ", ";
      message += std::to_string(hidden[i]);
    }
    parts.push_back(message + " (not shown: it may be a key typed in the wrong place)");
  }
  std::string message = "paydesk-cli: ";
  for (std::size_t i = 0; i < parts.size(); ++i) message += (i == 0 ? "" : "; ") + parts[i];
  return message + SeeHelp(command) + "\n";
}

// The words in the places of a command and its subcommand, when they name none: an unknown
// command. Words after the first that name a command leave it to the parser, which names the
// surplus argument by its position.
std::optional<std::string> UnknownCommand(CLI::App& app, int argc, char** argv) {
  // The words that are neither options nor their values, in order: "--profile shop notify listen"
  // leaves "notify" and "listen". Options have to be skipped because they may stand before the
  // command's name.
  std::vector<std::string> words;
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    if (argument == "--") break;
    if (argument.starts_with('-') || IsOptionValue(app, argv, i)) continue;
    words.push_back(argument);
  }
  if (words.empty()) return std::nullopt;
  const CLI::App* command = FindSubcommand(app, words[0]);
  if (command == nullptr) {
    for (std::size_t i = 1; i < words.size(); ++i) {
      if (FindSubcommand(app, words[i]) != nullptr) return std::nullopt;
    }
    return UnknownCommandMessage(app, std::span(words).first(1));
  }
  // A command without subcommands may take positional arguments, and one named alone may merely
  // lack its subcommand. Both are for the parser to judge.
  if (command->get_subcommands({}).empty() || words.size() < 2) return std::nullopt;
  if (FindSubcommand(*command, words[1]) != nullptr) return std::nullopt;
  return UnknownCommandMessage(*command, std::span(words).first(2));
}

// When the line stops where a command is still needed ("paydesk-cli", "paydesk-cli notify"):
// the message that lists the commands there; empty otherwise.
std::string MissingCommand(const CLI::App& app) {
  const CLI::App* at = &app;
  std::string path;
  // Each turn goes one command deeper and the loop ends at one that needs no subcommand. For
  // "paydesk-cli notify" the first turn moves to notify; the second finds nothing parsed below it
  // and lists the subcommands of notify.
  while (at->get_require_subcommand_min() > 0) {
    const std::vector<const CLI::App*> chosen =
        at->get_subcommands([](const CLI::App*) { return true; });
    bool parsed = false;
    for (const CLI::App* sub : chosen) {
      if (sub->parsed()) {
        path.append(" ").append(sub->get_name());
        at = sub;
        parsed = true;
        break;
      }
    }
    if (parsed) continue;
    std::string names;
    for (const CLI::App* sub : chosen)
      names.append(names.empty() ? "" : ", ").append(sub->get_name());
    std::string message = "paydesk-cli";
    message.append(path).append(": a command is required: ").append(names);
    // Already ends with the pointer to the help, so the caller adds only a line break and not
    // SeeHelp.
    return message.append("; see paydesk-cli help").append(path);
  }
  return {};
}

// Serves as a mark too: ParseErrorMessage compares against it to leave out a hint that would say
// nothing.
constexpr const char* kUnknownExpectation = "does not take the value given (not shown)";

// What an option takes, said when it was given something else; the value given is not repeated.
std::string Expectation(const std::string& name) {
  // The keys must equal what CLI11's get_name() returns, dashes included for an option and bare
  // for a positional such as "shell". A name not listed gets the general text, so a new option
  // with a restricted value needs an entry to be explained.
  static constexpr std::pair<std::string_view, std::string_view> kExpected[] = {
      {"--timeout", "takes seconds from 0.001 (1 ms) to 86400, such as 30"},
      {"--wait-interval", "takes seconds from 0.001 (1 ms) to 86400, such as 5"},
      {"--wait-timeout", "takes seconds from 0.001 (1 ms) to 86400, such as 45"},
      {"--port", "takes a port number from 0 to 65535"},
      {"--count", "takes a whole number"},
      {"--max-bill-size", "takes a size such as 512MiB or 2GiB (suffixes KiB, MiB, GiB)"},
      {"--date", "takes a day written yyyyMMdd, such as 20261216"},
      {"shell", "is bash, zsh or fish"},
  };
  for (const auto& [option, expected] : kExpected) {
    if (name == option) return std::string(expected);
  }
  return kUnknownExpectation;
}

// The names of the options of the chosen command (and the program's) that an error text names,
// in the order it names them. CLI11 names an option by get_name(); a value in the text is never
// taken from it.
std::vector<std::string> NamedOptions(const CLI::App& app, std::string_view text) {
  // Each name is kept with its place in the text, to be sorted by it below. The walk goes from the
  // chosen command up to the program, so global options are recognised as well.
  std::vector<std::pair<std::size_t, std::string>> found;
  for (const CLI::App* at = ChosenCommand(app); at != nullptr; at = at->get_parent()) {
    for (const CLI::Option* option : at->get_options()) {
      const std::string name = option->get_name();
      if (name.empty()) continue;
      const std::size_t where = text.find(name);
      if (where == std::string_view::npos) continue;
      const std::size_t after = where + name.size();
      // The name must not run on into a longer one: in "--wait-timeout" the name "--wait" is found
      // but followed by "-", so it does not count.
      const bool whole =
          after == text.size() || !(std::isalnum(static_cast<unsigned char>(text[after])) ||
                                    text[after] == '-' || text[after] == '_');
      // The command and the program can both have an option of the same name, such as --help; it
      // is listed once.
      const bool alreadyFound = std::any_of(
          found.begin(), found.end(), [&](const auto& entry) { return entry.second == name; });
      if (whole && !alreadyFound) found.emplace_back(where, name);
    }
  }
  // Pairs sort by place first. The messages about two options, "names[0] needs names[1]" for one,
  // depend on this order.
  std::sort(found.begin(), found.end());
  std::vector<std::string> names;
  for (auto& [where, name] : found) names.push_back(std::move(name));
  return names;
}

// Every fault CLI11 finds in the line, said in this program's words (CLI11's own texts may
// repeat a value, which may be a key, or print a 309-digit range). Empty for help and version,
// which CLI11 prints itself.
std::string ParseErrorMessage(CLI::App& app, int argc, char** argv, const CLI::ParseError& error) {
  // Goes from the most telling fault to the least: surplus arguments, something missing, a bad
  // value, a wrong number of values, options that conflict. An error that fits none of these gets
  // a general sentence. CLI11's own text is searched for option names and a few fixed phrases but
  // not printed.
  const CLI::App& command = *ChosenCommand(app);
  // An unknown option makes the rest of the line doubtful: it is named first.
  if (!app.remaining(true).empty() || dynamic_cast<const CLI::ExtrasError*>(&error) != nullptr) {
    return ExtrasMessage(app, argv, ExtraPositions(app, argc, argv));
  }
  const std::vector<std::string> names = NamedOptions(app, error.what());
  const std::string name = names.empty() ? std::string() : names.front();
  const std::string text = error.what();
  std::string message;
  if (dynamic_cast<const CLI::RequiredError*>(&error) != nullptr) {
    // CLI11 raises the same error for a missing command and a missing option, so the command is
    // ruled out first.
    message = MissingCommand(app);
    if (!message.empty()) return message + "\n";
    // The first required option that was not given, looked for in the chosen command and then in
    // its parents.
    const CLI::Option* missing = nullptr;
    for (const CLI::App* at = &command; at != nullptr && missing == nullptr;
         at = at->get_parent()) {
      for (const CLI::Option* option : at->get_options()) {
        if (option->get_required() && option->count() == 0) {
          missing = option;
          break;
        }
      }
    }
    // Neither a long nor a short name means a positional argument, which is worded without dashes:
    // "... needs the shell, which is bash, zsh or fish".
    if (missing != nullptr && missing->get_lnames().empty() && missing->get_snames().empty()) {
      message = command.get_name() + " needs the " + missing->get_name() + ", which " +
                Expectation(missing->get_name());
    } else if (missing != nullptr) {
      const std::string expected = Expectation(missing->get_name());
      message = missing->get_name() + " is required";
      if (expected != kUnknownExpectation) message += ": it " + expected;
    } else {
      message = "something required is missing";
    }
  } else if (dynamic_cast<const CLI::ValidationError*>(&error) != nullptr ||
             dynamic_cast<const CLI::ConversionError*>(&error) != nullptr) {
    if (name.empty()) {
      // The error's text named no option of this command, and quoting that text could show the
      // value.
      message = "a value is not one its option takes (not shown)";
    } else if (name.starts_with('-')) {
      message = name + " " + Expectation(name);
    } else {
      message = command.get_name() + ": the " + name + " " + Expectation(name);
    }
  } else if (dynamic_cast<const CLI::ArgumentMismatch*>(&error) != nullptr) {
    const std::string subject = name.empty() ? std::string("an option") : name;
    // CLI11 uses one error type for too many values, too few, and a value given to a flag; only
    // its English text tells them apart. If a CLI11 upgrade rewords these phrases, the cases fall
    // through to "needs a value".
    if (text.find("At Most") != std::string::npos) {
      message = subject + " is given more than once";
    } else if (text.find("flag override") != std::string::npos) {
      message = subject + " takes no value";
    } else {
      const std::string expected = Expectation(subject);
      message = subject + " needs a value";
      if (expected != kUnknownExpectation) message += ": it " + expected;
    }
  } else if (dynamic_cast<const CLI::ExcludesError*>(&error) != nullptr && names.size() >= 2) {
    // Both names are needed to word this. With fewer than two found in the text, the general
    // sentence at the end is used.
    message = names[0] + " and " + names[1] + " do not go together";
  } else if (dynamic_cast<const CLI::RequiresError*>(&error) != nullptr && names.size() >= 2) {
    message = names[0] + " needs " + names[1];
  } else {
    message = "the command line cannot be read as given";
  }
  return "paydesk-cli: " + message + SeeHelp(command) + "\n";
}

// Whether the first word of the line that names a command names one that calls the gateway.
bool NamesGatewayCommand(int argc, const char* const* argv) {
  // A plain comparison of words, made without a parser, so an option's value that equals a
  // command's name can decide: in "--profile refund sign" it is "refund" that matches. The answer
  // only settles whether libcurl is loaded early, not which command runs.
  for (int at = 1; at < argc; ++at) {
    const std::string_view word = argv[at];
    for (const CommandEntry& entry : CommandTable()) {
      if (word == entry.name) return entry.callsGateway;
    }
  }
  return false;
}

}  // namespace

// The caller must hold on to the returned thread: a jthread joins when it is destroyed, so
// dropping the result would wait for the load on the spot. For a line that needs no gateway the
// thread is empty and its destruction waits for nothing.
std::jthread StartLoadingLibcurl(int argc, const char* const* argv) {
  if (!NamesGatewayCommand(argc, argv)) return {};
  return std::jthread([] { PreloadLibcurl(); });
}

// Returns the process's exit status: Usage for a line that cannot be run, the command's own status
// after a run, or one chosen from the exception that ended it.
int RunCli(int argc, char** argv) {
  CLI::App app(kDescription, "paydesk-cli");
  app.set_version_flag("--version",
                       std::string("paydesk-cli ") + PAYDESK_VERSION + "\nMIT licence");
  app.footer(std::string(kCredentialsHelp) + kExitStatusHelp);
  app.formatter(MakeHelpFormatter());  // before the commands, which take it from here
  // Exactly one command. MissingCommand reads this minimum to tell where a command is still
  // needed.
  app.require_subcommand(1);
  // Lets a command pass options it does not know up to the program, so "refund --demo" works like
  // "--demo refund". Subcommands copy this setting when they are added, so it must come before the
  // loop below.
  app.fallthrough();
  GlobalOptions options;
  DefineGlobalOptions(app, options);

  // Keeps the commands alive through parsing and Run. Each is held by pointer, so its address does
  // not change as the vector grows, even if Define has handed CLI11 references to its fields.
  std::vector<std::pair<CLI::App*, std::unique_ptr<Command>>> commands;
  for (const CommandEntry& entry : CommandTable()) {
    CLI::App* sub = app.add_subcommand(std::string(entry.name), std::string(entry.summary));
    sub->footer(kExitStatusHelp);
    std::unique_ptr<Command> command = entry.make();
    command->Define(*sub);
    commands.emplace_back(sub, std::move(command));
  }

  // Looked for before parsing, so that no other fault of the line hides the refusal.
  if (KeyGiven(argc, argv)) {
    std::cerr << kKeyRefused;
    return ToInt(ExitStatus::Usage);
  }
  // Works on the raw words, as nothing has been parsed yet, and so can name the mistyped command
  // before the parser complains about the options that follow it.
  if (const std::optional<std::string> unknown = UnknownCommand(app, argc, argv)) {
    std::cerr << "paydesk-cli: " << *unknown << "\n";
    return ToInt(ExitStatus::Usage);
  }
  // Must come before parsing: CLI11 would accept such a line without an error, and the command
  // would run with the wrong value.
  if (const std::optional<std::string> message = OptionForValue(app, argc, argv)) {
    std::cerr << *message;
    return ToInt(ExitStatus::Usage);
  }
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& error) {
    // CLI11 also reports --help and --version by throwing, with exit code 0; app.exit prints the
    // text and returns that 0.
    if (error.get_exit_code() == 0) return app.exit(error);  // help, version
    std::cerr << ParseErrorMessage(app, argc, argv, error);
    return ToInt(ExitStatus::Usage);
  }

  // Made only now, as the parser has just filled the options it is given.
  Session session(options);
  for (auto& [sub, command] : commands) {
    if (!sub->parsed()) continue;
    // The particular errors are caught before std::exception, which would otherwise take them all.
    // A wrong line, setting or state file gives Usage; a PayError or another failure gives
    // Refused.
    try {
      return command->Run(session);
    } catch (const UsageError& error) {
      std::cerr << "paydesk-cli: " << error.what() << "\n";
      return ToInt(ExitStatus::Usage);
    } catch (const simulator::StateFileError& error) {
      // The built-in simulator's file: a file of the user's that is wrong.
      std::cerr << "paydesk-cli: " << error.what() << "\n";
      return ToInt(ExitStatus::Usage);
    } catch (const PayError& error) {
      // Printed without the program's name in front, so the message reads the same as a refusal
      // printed by PrintReport.
      std::cerr << error.what() << "\n";
      return ToInt(ExitStatus::Refused);
    } catch (const std::exception& error) {
      std::cerr << "paydesk-cli: " << error.what() << "\n";
      return ToInt(ExitStatus::Refused);
    }
  }
  // Not reached after a successful parse, since the parser insists on one command; it gives the
  // function a value on every path.
  return ToInt(ExitStatus::Usage);
}

}  // namespace paydesk::cli
