/*
 * Computes the signature of a set of parameters locally and shows it with the string that was
 * signed, the key masked. The parameters come from name=value arguments or, without any, from an
 * XML document; both ways fill one ParamList and note its sign_type. The list is then sorted,
 * turned into the sign string and signed with the chosen merchant's key, and the result is written
 * as text or JSON.
 */
#include <CLI/CLI.hpp>
#include <iostream>
#include <nlohmann/json.hpp>

#include "cli/InputText.h"
#include "cli/Session.h"
#include "cli/UsageError.h"
#include "cli/commands/Commands.h"
#include "payclient/AnswerXml.h"
#include "payclient/ParamList.h"
#include "payclient/Signature.h"

namespace paydesk::cli {
namespace {

// Stands for the key in everything shown, whatever its length.
constexpr std::string_view kMaskedKey = "********";

class SignCommand : public Command {
 public:
  void Define(CLI::App& command) override {
    command.add_option("pairs", pairs_, "parameters as name=value (else an XML document)");
    command.add_option("--file", file_,
                       "XML document whose fields are signed (- or nothing: standard input)");
    command.add_option("--sign-type", signType_,
                       "MD5 or HMAC-SHA256 (default: the document's sign_type, else MD5)");
  }

  int Run(Session& session) override {
    ParamList list;
    std::string documentSignType;
    if (!pairs_.empty()) {
      if (!file_.empty()) throw UsageError("give name=value pairs or --file, not both");
      for (std::size_t i = 0; i < pairs_.size(); ++i) {
        const std::string& pair = pairs_[i];
        // Only the first equals sign separates, so a=b=c is the name a with the value b=c. An
        // empty value is allowed, an empty name is not.
        const std::size_t equals = pair.find('=');
        if (equals == std::string::npos || equals == 0) {
          // Not repeated: it may be the key, typed in the wrong place.
          throw UsageError("pair " + std::to_string(i + 1) +
                           " is not name=value (not shown: it may be a key typed in the wrong "
                           "place)");
        }
        const std::string name = pair.substr(0, equals);
        if (name == "sign") continue;  // a signature is never part of what it signs
        // Read for choosing the digest, but also kept in the list, since sign_type is itself one
        // of the signed fields.
        if (name == "sign_type") documentSignType = pair.substr(equals + 1);
        list.Put(name, pair.substr(equals + 1));
      }
    } else {
      const AnswerXml document = ParseDocument(ReadInput(file_), file_);
      for (const AnswerXml::Field& field : document.Fields()) {
        if (field.name == "sign") continue;
        if (field.name == "sign_type") documentSignType = field.text;
        list.Put(field.name, field.text);
      }
    }
    // The option wins over the sign_type found among the parameters.
    const std::string signType = signType_.empty() ? documentSignType : signType_;
    // Says on standard error whose key it is (see ChosenMerchant); the signature is the result.
    const std::string& key = session.ChosenMerchant().key;
    // Must come before both calls of BuildSignString, which take the list in the order it has.
    list.Sort();
    // Built by the same function as the string really signed, so the two differ in the key alone.
    // Only this one is printed.
    const std::string masked = BuildSignString(list, kMaskedKey);
    const std::string signature = GetSign(BuildSignString(list, key), key, signType);
    // Named from the check and not echoed from signType, so an empty type is shown with a name
    // too.
    const std::string digest = IsHmacSha256(signType) ? "HMAC-SHA256" : "MD5";

    if (session.Output() == OutputMode::Json) {
      nlohmann::json object{{"sign_string", masked}, {"sign_type", digest}, {"sign", signature}};
      // With the replace handler, bytes that are not valid UTF-8 become replacement characters;
      // the default handler would throw.
      std::cout << object.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
    } else {
      std::cout << "sign string: " << masked << "\n"
                << "sign type: " << digest << "\n"
                << "sign: " << signature << "\n";
    }
    return 0;
  }

 private:
  std::vector<std::string> pairs_;
  std::string file_;
  std::string signType_;
};

}  // namespace

std::unique_ptr<Command> MakeSignCommand() { return std::make_unique<SignCommand>(); }

}  // namespace paydesk::cli
