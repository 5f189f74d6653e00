/*
 * Turns the CLI11 command tree into a completion script for bash, zsh or fish. Describe first
 * copies the tree into plain CommandEntryInfo records, and the generator for the chosen shell then
 * builds its text from those records alone. Nothing is completed here: the returned script does
 * that later, in the user's shell. Help texts and word lists are quoted as they enter the script,
 * while command names go in bare, so a command's name has to be a plain shell word. The generators
 * handle two levels, a command and its subcommand.
 */
#include "cli/Completion.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <array>
#include <set>
#include <vector>

#include "cli/ShellQuote.h"

namespace paydesk::cli {
namespace {

// One spelling of an option: an option with a long and a short name gives two entries with the
// same help.
struct OptionEntry {
  std::string name;  // with its dashes: "--total-fee", "-o"
  bool takesValue = false;
  std::string help;
};

// The options whose value is a word of a fixed set, by name (the same in every command).
struct FixedValues {
  std::string_view option;
  std::string_view values;  // separated by spaces
};
// The size is written out and has to match the rows: a larger one would leave entries with empty
// names, and these would become case branches without a pattern.
constexpr std::array<FixedValues, 3> kFixedValues{{
    {"--sign-type", "MD5 HMAC-SHA256"},
    {"--gateway", "simulator production sandbox"},
    {"--type", "ALL SUCCESS REFUND RECHARGE_REFUND"},  // downloadbill's
}};

// --profile completes to the sections of the profile file, read when completing. Bare TOML keys
// only ([shop], not [a.b] or [[x]]), which is what a profile's name is written as.
constexpr std::string_view kProfileOption = "--profile";
// A basic regular expression, so the intervals are written \{1,\} and \{0,1\}. The line "[shop]  #
// main" prints "shop"; "[a.b]" prints nothing, because a dot is not among the characters of a
// name.
constexpr std::string_view kProfilesSed =
    R"(s/^[[:space:]]*\[[[:space:]]*\([A-Za-z0-9_-]\{1,\}\)[[:space:]]*\][[:space:]]*\(#.*\)\{0,1\}$/\1/p)";

// A node of the command tree. The generators also build partial nodes, with some lists left empty,
// to print one part of the root without the rest.
struct CommandEntryInfo {
  std::string name;
  std::string help;
  std::vector<OptionEntry> options;
  std::vector<CommandEntryInfo> subcommands;
  std::vector<std::pair<std::string, std::string>> words;  // positional values with a help
};

// Each fish completion is one line of the script, so a line break inside a help text would cut its
// command in two.
std::string OneLine(std::string text) {
  for (char& c : text) {
    if (c == '\n' || c == '\t') c = ' ';
  }
  return text;
}

std::vector<OptionEntry> OptionsOf(const CLI::App& app) {
  std::vector<OptionEntry> entries;
  for (const CLI::Option* option : app.get_options()) {
    // Positionals have no long name; the hidden group holds what is only there to be refused.
    if (!option->nonpositional() || option->get_group().empty()) continue;
    for (const std::string& name : option->get_lnames()) {
      // A plain flag expects no items, so its maximum is 0 and it is marked as taking no value.
      entries.push_back(
          {"--" + name, option->get_items_expected_max() > 0, OneLine(option->get_description())});
    }
    for (const std::string& name : option->get_snames()) {
      entries.push_back(
          {"-" + name, option->get_items_expected_max() > 0, OneLine(option->get_description())});
    }
  }
  return entries;
}

// Recurses through the subcommands and passes root along unchanged, since the special cases below
// need it to tell a top-level command from a nested one of the same name.
CommandEntryInfo Describe(const CLI::App& app, const CLI::App& root) {
  CommandEntryInfo info{app.get_name(), OneLine(app.get_description()), OptionsOf(app), {}, {}};
  // The empty filter asks for every subcommand defined; the call without an argument would give
  // those parsed on this run.
  for (const CLI::App* sub : app.get_subcommands({})) {
    info.subcommands.push_back(Describe(*sub, root));
  }
  // The two commands whose argument is a word of a known set.
  if (&app != &root && app.get_parent() == &root && app.get_name() == "help") {
    for (const CLI::App* sub : root.get_subcommands({})) {
      info.words.emplace_back(sub->get_name(), OneLine(sub->get_description()));
    }
  }
  if (&app != &root && app.get_parent() == &root && app.get_name() == "completion") {
    for (const std::string_view shell : kCompletionShells) {
      info.words.emplace_back(shell, std::string(shell) + " script");
    }
  }
  return info;
}

// Every option of every level that takes a value, so that its value is not taken for a command.
void CollectValued(const CommandEntryInfo& command, std::set<std::string>& valued) {
  // Names from all commands end up in one set, so an option name has to take a value either
  // everywhere or nowhere for the scripts to count words correctly.
  for (const OptionEntry& option : command.options) {
    if (option.takesValue) valued.insert(option.name);
  }
  for (const CommandEntryInfo& sub : command.subcommands) CollectValued(sub, valued);
}

// The scripts test a word with the pattern *" $word "*, so each name stands between two spaces,
// the first and the last included. In " --gateway --profile " the word "--pro" is not found. An
// empty word would need two spaces in a row, which the list never has.
std::string ValuedList(const CommandEntryInfo& root) {
  std::set<std::string> valued;
  CollectValued(root, valued);
  std::string list = " ";
  for (const std::string& name : valued) list.append(name).append(" ");
  return list;
}

// Between single quotes fish treats the backslash as an escape before a quote or another
// backslash, so these two characters get one in front: it's becomes 'it\'s'.
std::string FishQuoted(std::string_view text) {
  std::string quoted = "'";
  for (const char c : text) {
    if (c == '\'' || c == '\\') quoted += '\\';
    quoted += c;
  }
  return quoted + "'";
}

std::string Names(const std::vector<OptionEntry>& options) {
  std::string names;
  for (const OptionEntry& option : options)
    names.append(names.empty() ? "" : " ").append(option.name);
  return names;
}

// The words a command completes to in bash: its subcommands, its option names, its word set.
std::string BashWords(const CommandEntryInfo& command) {
  std::string words;
  for (const CommandEntryInfo& sub : command.subcommands) words.append(sub.name).append(" ");
  for (const auto& [word, help] : command.words) words.append(word).append(" ");
  // Names puts no space at its ends; the space after each word above keeps the last one apart from
  // the first option.
  words.append(Names(command.options));
  return words;
}

// A shell function (bash, zsh) printing the section names of the profile file, one a line.
std::string ProfilesFunction(std::string_view name) {
  // XDG_CONFIG_HOME counts when it is an absolute path; unset, empty or relative, it leaves the
  // file under $HOME/.config. Without a readable file the function prints nothing, so no profile
  // is offered.
  return std::string(name) +
         "() {\n"
         "  local file=$HOME/.config/paydesk/profiles.toml\n"
         "  [[ $XDG_CONFIG_HOME == /* ]] && file=$XDG_CONFIG_HOME/paydesk/profiles.toml\n"
         "  [[ -f $file && -r $file ]] && sed -n " +
         ShellQuoted(kProfilesSed) +
         " -- \"$file\" 2>/dev/null\n"
         "}\n";
}

std::string BashValueCases() {
  std::string cases;
  for (const auto& [option, values] : kFixedValues) {
    cases += "      " + std::string(option) + ") COMPREPLY=($(compgen -W " + ShellQuoted(values) +
             " -- \"$cur\")) ;;\n";
  }
  // The script keeps the substitution in double quotes, so that all the names reach compgen as the
  // one argument of -W, which splits it into words itself.
  cases += "      " + std::string(kProfileOption) +
           ") COMPREPLY=($(compgen -W \"$(_paydesk_cli_profiles)\" -- \"$cur\")) ;;\n";
  return cases;
}

// The script walks the words before the cursor to find the command and subcommand, skipping
// options and their values. For "paydesk-cli --profile shop notify " the cursor is at word 4: with
// --profile in the valued list, i goes from 1 to 3, past "shop", and notify becomes the command.
// If the previous word takes a value, that value is completed and the function returns early.
// Otherwise the words of the command are offered together with the global options, which is why
// the branch for no command is built without the root's options.
std::string Bash(const CommandEntryInfo& root) {
  std::string script =
      "# bash completion for paydesk-cli, made by \"paydesk-cli completion bash\"\n" +
      ProfilesFunction("_paydesk_cli_profiles") +
      "_paydesk_cli() {\n"
      "  local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD-1]}\n"
      "  local valued=" +
      ShellQuoted(ValuedList(root)) +
      "\n"
      "  local command= sub= i word words\n"
      "  for ((i = 1; i < COMP_CWORD; i++)); do\n"
      "    word=${COMP_WORDS[i]}\n"
      "    if [[ $valued == *\" $word \"* ]]; then ((i++)); continue; fi\n"
      "    [[ $word == -* ]] && continue\n"
      "    if [[ -z $command ]]; then command=$word; elif [[ -z $sub ]]; then sub=$word; fi\n"
      "  done\n"
      "  if [[ $valued == *\" $prev \"* ]]; then\n"
      "    case $prev in\n" +
      BashValueCases() +
      "      *) COMPREPLY=($(compgen -f -- \"$cur\")) ;;\n"
      "    esac\n"
      "    return\n"
      "  fi\n"
      "  local global=" +
      ShellQuoted(Names(root.options)) +
      "\n"
      "  case $command in\n"
      "    '') words=" +
      ShellQuoted(BashWords(CommandEntryInfo{root.name, {}, {}, root.subcommands, {}})) + " ;;\n";
  for (const CommandEntryInfo& command : root.subcommands) {
    // A command without subcommands needs no inner case: whatever follows it is an argument, and
    // its words stay on offer.
    if (command.subcommands.empty()) {
      script += "    " + command.name + ") words=" + ShellQuoted(BashWords(command)) + " ;;\n";
      continue;
    }
    script += "    " + command.name + ")\n      case $sub in\n";
    for (const CommandEntryInfo& sub : command.subcommands) {
      script += "        " + sub.name + ") words=" + ShellQuoted(BashWords(sub)) + " ;;\n";
    }
    // This branch serves a subcommand not yet typed or not known. It has to stand last, since case
    // takes the first pattern that matches.
    script += "        *) words=" + ShellQuoted(BashWords(command)) + " ;;\n      esac ;;\n";
  }
  // An unknown command leaves words empty, so the global options alone are offered. With "-o
  // default" bash falls back to file names when nothing matches, which serves arguments that are
  // files.
  script +=
      "  esac\n"
      "  COMPREPLY=($(compgen -W \"$words $global\" -- \"$cur\"))\n"
      "}\n"
      "complete -o default -F _paydesk_cli paydesk-cli\n";
  return script;
}

// One "name:help" item of zsh's _describe.
std::string ZshItem(std::string_view name, std::string_view help) {
  std::string item(name);
  item.append(":").append(help);
  return ShellQuoted(item);
}

std::string ZshItems(const CommandEntryInfo& command) {
  // Every item brings its own leading space, so a command with nothing to offer still gives a
  // valid empty array, "( )".
  std::string items;
  for (const CommandEntryInfo& sub : command.subcommands) {
    items.append(" ").append(ZshItem(sub.name, sub.help));
  }
  for (const auto& [word, help] : command.words) items.append(" ").append(ZshItem(word, help));
  for (const OptionEntry& option : command.options) {
    items.append(" ").append(ZshItem(option.name, option.help));
  }
  return items;
}

std::string ZshValueCases() {
  std::string cases;
  for (const auto& [option, values] : kFixedValues) {
    // The values go in unquoted on purpose: each has to reach compadd as an argument of its own,
    // so they must be plain words.
    cases += "      " + std::string(option) + ") compadd -- " + std::string(values) + " ;;\n";
  }
  // The (f) flag splits the output at line ends, one profile to a line.
  cases += "      " + std::string(kProfileOption) +
           ") compadd -- ${(f)\"$(_paydesk_cli_profiles)\"} ;;\n";
  return cases;
}

// Follows the same walk as the bash script, but zsh counts from 1 and words[1] is the program, so
// the loop starts at 2. The script must not declare a local named words, as the bash one does,
// because that would hide zsh's own array. The #compdef line has to stay first, where compinit
// looks for it.
std::string Zsh(const CommandEntryInfo& root) {
  std::string script =
      "#compdef paydesk-cli\n"
      "# zsh completion for paydesk-cli, made by \"paydesk-cli completion zsh\"\n" +
      ProfilesFunction("_paydesk_cli_profiles") +
      "_paydesk-cli() {\n"
      "  local valued=" +
      ShellQuoted(ValuedList(root)) +
      "\n"
      "  local command= sub= i word\n"
      "  for ((i = 2; i < CURRENT; i++)); do\n"
      "    word=${words[i]}\n"
      "    if [[ $valued == *\" $word \"* ]]; then ((i++)); continue; fi\n"
      "    [[ $word == -* ]] && continue\n"
      "    if [[ -z $command ]]; then command=$word; elif [[ -z $sub ]]; then sub=$word; fi\n"
      "  done\n"
      "  if [[ $valued == *\" ${words[CURRENT-1]} \"* ]]; then\n"
      "    case ${words[CURRENT-1]} in\n" +
      ZshValueCases() +
      "      *) _files ;;\n"
      "    esac\n"
      "    return\n"
      "  fi\n"
      "  local -a global=(" +
      ZshItems(CommandEntryInfo{root.name, {}, root.options, {}, {}}) +
      " )\n"
      "  local -a entries\n"
      "  case $command in\n"
      "    '') entries=(" +
      ZshItems(CommandEntryInfo{root.name, {}, {}, root.subcommands, {}}) + " ) ;;\n";
  for (const CommandEntryInfo& command : root.subcommands) {
    if (command.subcommands.empty()) {
      script += "    " + command.name + ") entries=(" + ZshItems(command) + " ) ;;\n";
      continue;
    }
    script += "    " + command.name + ")\n      case $sub in\n";
    for (const CommandEntryInfo& sub : command.subcommands) {
      script += "        " + sub.name + ") entries=(" + ZshItems(sub) + " ) ;;\n";
    }
    script += "        *) entries=(" + ZshItems(command) + " ) ;;\n      esac ;;\n";
  }
  // Loaded from fpath, the file is the body of the function at its first call, so it has to call
  // the function it has just defined. Read by source or eval, it registers that function instead.
  script +=
      "  esac\n"
      "  _describe -t entries 'paydesk-cli' entries -- global\n"
      "}\n"
      "if [[ $zsh_eval_context[-1] == loadautofunc ]]; then\n"
      "  _paydesk-cli \"$@\"\n"
      "else\n"
      "  compdef _paydesk-cli paydesk-cli\n"
      "fi\n";
  return script;
}

// Writes one complete command for each spelling, without its dashes: "--type" gives "-l type" and
// "-o" gives "-s o". An empty condition leaves out -n, so the option is offered everywhere.
std::string FishOptions(const std::vector<OptionEntry>& options, const std::string& condition) {
  std::string lines;
  for (const OptionEntry& option : options) {
    lines += "complete -c paydesk-cli";
    if (!condition.empty()) lines += " -n " + FishQuoted(condition);
    lines += option.name.starts_with("--") ? " -l " + option.name.substr(2)
                                           : " -s " + option.name.substr(1);
    // The fixed words and the profile come before the general case, which would offer file names
    // for them.
    const auto fixed =
        std::find_if(kFixedValues.begin(), kFixedValues.end(),
                     [&](const FixedValues& entry) { return entry.option == option.name; });
    if (fixed != kFixedValues.end()) {
      lines += " -r -f -a " + FishQuoted(fixed->values);
    } else if (option.name == kProfileOption) {
      // Single quotes keep the substitution from running when the script is loaded; fish runs it
      // at each completion.
      lines += " -r -f -a '(__paydesk_cli_profiles)'";
    } else if (option.takesValue) {
      // -F brings file names back for this value, against the general -f that Fish writes for the
      // program.
      lines += " -r -F";
    }
    lines += " -d " + FishQuoted(option.help) + "\n";
  }
  return lines;
}

// Needs no walk over the words and no list of valued options: fish's own helper functions, used as
// conditions, decide which lines apply.
std::string Fish(const CommandEntryInfo& root) {
  std::string script =
      "# fish completion for paydesk-cli, made by \"paydesk-cli completion fish\"\n"
      "function __paydesk_cli_profiles\n"
      "    set -l file $HOME/.config/paydesk/profiles.toml\n"
      "    string match -q '/*' -- \"$XDG_CONFIG_HOME\"; and set file "
      "$XDG_CONFIG_HOME/paydesk/profiles.toml\n"
      "    test -f $file -a -r $file; or return\n"
      "    sed -n " +
      FishQuoted(kProfilesSed) +
      " -- $file 2>/dev/null\n"
      "end\n"
      "complete -c paydesk-cli -f\n" +
      FishOptions(root.options, "");
  for (const CommandEntryInfo& command : root.subcommands) {
    script += "complete -c paydesk-cli -n __fish_use_subcommand -a " + command.name + " -d " +
              FishQuoted(command.help) + "\n";
    const std::string seen = "__fish_seen_subcommand_from " + command.name;
    // The condition stays true after a subcommand is typed, so the command's own options remain on
    // offer beside those of the subcommand.
    script += FishOptions(command.options, seen);
    for (const auto& [word, help] : command.words) {
      script += "complete -c paydesk-cli -n " + FishQuoted(seen) + " -a " + word + " -d " +
                FishQuoted(help) + "\n";
    }
    // Lists all the subcommands, so that once one is typed none is offered again. For notify with
    // decrypt alone the condition reads "__fish_seen_subcommand_from notify; and not
    // __fish_seen_subcommand_from decrypt".
    std::string subNames;
    for (const CommandEntryInfo& sub : command.subcommands) subNames += " " + sub.name;
    for (const CommandEntryInfo& sub : command.subcommands) {
      script += "complete -c paydesk-cli -n " +
                FishQuoted(seen + "; and not __fish_seen_subcommand_from" + subNames) + " -a " +
                sub.name + " -d " + FishQuoted(sub.help) + "\n";
      script += FishOptions(sub.options, seen + "; and __fish_seen_subcommand_from " + sub.name);
    }
  }
  return script;
}

}  // namespace

// Any name but bash and zsh, even an empty one, gets the fish script, so the caller has to check
// it first. A shell added to kCompletionShells needs a branch here too.
std::string CompletionScript(const CLI::App& root, std::string_view shell) {
  const CommandEntryInfo info = Describe(root, root);
  if (shell == "bash") return Bash(info);
  if (shell == "zsh") return Zsh(info);
  return Fish(info);
}

}  // namespace paydesk::cli
