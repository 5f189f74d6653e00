/*
 * Checks the signature of an XML document against the chosen merchant's key and prints the verdict
 * with the document's fields, as text or JSON. Run reads the input whole and uses it twice:
 * parsed, for the signature, and as raw text, for the list of fields. The exit status follows the
 * signature alone, whichever output form is chosen.
 */
#include <CLI/CLI.hpp>
#include <iostream>
#include <nlohmann/json.hpp>

#include "cli/CallReport.h"
#include "cli/FieldLabels.h"
#include "cli/InputText.h"
#include "cli/Session.h"
#include "cli/commands/Commands.h"
#include "payclient/AnswerXml.h"
#include "payclient/Signature.h"

namespace paydesk::cli {
namespace {

class VerifyCommand : public Command {
 public:
  void Define(CLI::App& command) override {
    command.add_option("file", file_,
                       "an answer or a payment notification (- or nothing: standard input)");
    command.add_option("--sign-type", signType_,
                       "MD5 or HMAC-SHA256 (default: the document's sign_type, else MD5)");
  }

  int Run(Session& session) override {
    const std::string text = ReadInput(file_);
    const AnswerXml document = ParseDocument(text, file_);
    // The option outranks the document's own sign_type. Whatever IsHmacSha256 does not accept, an
    // empty value included, is reported as MD5 below.
    const std::string signType = signType_.empty() ? document.Value("sign_type") : signType_;
    const std::string& key = session.ChosenMerchant().key;
    const bool hasSign = document.Find("sign") != nullptr;
    const bool encrypted = document.Find("req_info") != nullptr;
    // A document without a sign element is never valid, and the signature check is then not
    // called.
    const bool valid = hasSign && HasValidSignature(document, key, signType);
    const std::string digest = IsHmacSha256(signType) ? "HMAC-SHA256" : "MD5";
    std::string verdict =
        valid ? "signature valid (" + digest + ")" : "signature INVALID (" + digest + ")";
    // Replaces the INVALID wording where there was nothing to check. valid stays false, so a
    // refund notification still ends with BadSignature.
    if (!hasSign) {
      verdict = encrypted ? "no signature: a refund notification is protected by its encrypted "
                            "req_info instead; see paydesk-cli notify decrypt"
                          : "no signature in the document";
    }

    const NamedValues fields = AnswerFields(text);
    if (session.Output() == OutputMode::Json) {
      nlohmann::json object{{"valid", valid}, {"sign_type", digest}, {"verdict", verdict}};
      object["fields"] = nlohmann::json::object();
      for (const auto& [name, value] : fields) {
        // A JSON object holds a name once, so the first of several equal names is kept; the
        // readable form prints them all.
        if (!object["fields"].contains(name)) object["fields"][name] = value;
      }
      // The replace handler puts U+FFFD for bytes that are not UTF-8, where the default would
      // throw.
      std::cout << object.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
    } else {
      std::cout << verdict << "\n";
      for (const auto& [name, value] : fields) {
        const FieldLabel label = LabelOf(name);
        std::cout << "  " << name;
        if (!label.label.empty()) std::cout << "(" << label.label << ")";
        std::cout << ": " << value << "\n";
      }
    }
    // The verdict is the result; a failed one is also a diagnostic, seen when stdout is not.
    if (!valid) std::cerr << "paydesk-cli: " << verdict << "\n";
    return ToInt(valid ? ExitStatus::Accepted : ExitStatus::BadSignature);
  }

 private:
  std::string file_;
  std::string signType_;
};

}  // namespace

std::unique_ptr<Command> MakeVerifyCommand() { return std::make_unique<VerifyCommand>(); }

}  // namespace paydesk::cli
