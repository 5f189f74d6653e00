/*
 * Runs one gateway operation, sorts its outcome into accepted, refused or no answer, and prints it
 * for a person or a script. CallOperation fills the CallReport from the client; the caller may
 * then add generated values, steps and hints before PrintReport writes it out. The answer is kept
 * only as received text, and AnswerFields parses it afresh for each use. Results go to standard
 * output first, then failures and hints to standard error.
 */
#include "cli/CallReport.h"

#include <iostream>
#include <nlohmann/json.hpp>
#include <optional>

#include "cli/FieldLabels.h"
#include "cli/MerchantClient.h"
#include "payclient/Amount.h"
#include "payclient/AnswerXml.h"
#include "payclient/PayError.h"
#include "payclient/Text.h"

namespace paydesk::cli {
namespace {

// A field without a label comes out as plain "name: value". The yuan note needs both a label
// marked as an amount in fen and a value that FenToYuanDisplay can convert; otherwise the value
// stands alone.
std::string ReadableField(const std::string& name, const std::string& value) {
  const FieldLabel label = LabelOf(name);
  // Appended piece by piece: GCC 12 at -O3 reports a false -Wrestrict for "(" + std::string.
  std::string line = name;
  if (!label.label.empty()) line.append("(").append(label.label).append(")");
  line.append(": ").append(value);
  if (label.amountInFen) {
    if (const auto yuan = FenToYuanDisplay(value)) line.append("  [").append(*yuan).append(" 元]");
  }
  return line;
}

nlohmann::json ToJson(const NamedValues& values) {
  // Made an object outright: a default nlohmann::json is null, so an empty list would print as
  // null instead of {}.
  nlohmann::json object = nlohmann::json::object();
  for (const auto& [name, value] : values) {
    if (!object.contains(name)) object[name] = value;  // the first of a name counts, as parsed
  }
  return object;
}

// The transport's reasons for a server certificate it refused, and for a TLS set-up that failed:
// told as such, since the gateway may well be up and the fix is on this side.
bool IsCertificateRefusal(const std::string& reason) { return reason.starts_with("certificate "); }
bool IsTlsFailure(const std::string& reason) {
  // Compared as whole texts with the transport's reasons. A reason reworded there no longer
  // matches, and PrintFailure then reports it as a plain missing answer.
  return reason == "TLS handshake failed" || reason == "client certificate or key unusable" ||
         reason == "trusted root certificates unusable";
}

// The gateway's refusal of a request whose signature it could not match: the key is wrong.
bool IsKeyRefusal(const CallReport& report) {
  // Without a known source there is no key file to point the user to, so the advice is left out.
  if (report.keySource.empty()) return false;
  std::string returnCode, returnMessage;
  for (const auto& [name, value] : AnswerFields(report.result.response)) {
    if (name == "return_code" && returnCode.empty()) returnCode = value;
    if (name == "return_msg" && returnMessage.empty()) returnMessage = value;
  }
  return returnCode == "FAIL" && returnMessage == "签名错误";
}

// An accepted call passes both branches and prints only its hints, since an accepted payment can
// still have an open outcome.
void PrintFailure(const CallReport& report) {
  if (report.status == ExitStatus::Refused) {
    std::cerr << report.message << "\n";
    if (IsKeyRefusal(report)) {
      std::cerr << "the API key of this merchant does not match the gateway's: check its key file ("
                << report.keySource << ")\n";
    }
  } else if (report.status == ExitStatus::NoAnswer) {
    if (IsCertificateRefusal(report.message)) {
      std::cerr << "TLS: the gateway's certificate was refused: " << report.message;
      // A CA file helps only where the certificate could not be verified; other refusals are
      // printed without the advice.
      if (report.message.starts_with("certificate verify failed"))
        std::cerr << " (give the gateway's CA with --ca-file)";
      std::cerr << "\n";
    } else if (IsTlsFailure(report.message)) {
      std::cerr << "TLS: no secure connection to the gateway: " << report.message << "\n";
    } else {
      std::cerr << "no answer from the gateway: " << report.message << "\n";
    }
  }
  for (const std::string& hint : report.hints) std::cerr << "hint: " << hint << "\n";
}

}  // namespace

NamedValues AnswerFields(const std::string& answer) {
  NamedValues fields;
  try {
    const AnswerXml parsed = AnswerXml::Parse(answer);
    for (const AnswerXml::Field& field : parsed.Fields()) {
      fields.emplace_back(field.name, field.text);
    }
  } catch (const PayError&) {
    // Callers print or search the list and have no error path, so an unreadable answer counts as
    // one without fields.
    fields.clear();
  }
  return fields;
}

std::string AnswerField(const CallReport& report, std::string_view name) {
  for (const auto& [field, value] : AnswerFields(report.result.response)) {
    if (field == name) return std::string(TrimBlanks(value));
  }
  return {};
}

// The operation's true, false or PayError becomes Accepted, NoAnswer or Refused; other exceptions
// pass through to the caller. The remaining fields are read from the client after every one of the
// three, so a refused call still carries its request, answer and gateway.
CallReport CallOperation(TWeChatPay& client, const std::function<bool(TWeChatPay&)>& operation) {
  CallReport report;
  // A copy of the error, because AnswerOfCall needs it after the catch block has ended and the
  // caught object may be gone.
  std::optional<PayError> raised;
  try {
    if (operation(client)) {
      report.status = ExitStatus::Accepted;
    } else {
      report.status = ExitStatus::NoAnswer;
      report.message = client.LastTransportFailure();
      // A call can bring nothing without a transport reason; the message is filled here so that
      // the printed line still says why.
      if (report.message.empty()) report.message = "empty answer";
    }
  } catch (const PayError& error) {
    report.status = ExitStatus::Refused;
    report.message = error.what();
    raised = error;
  }
  report.answer =
      AnswerOfCall(client, report.status == ExitStatus::Accepted, raised ? &*raised : nullptr);
  report.result = client.PayResult();
  report.transportFailure = client.LastTransportFailure();
  report.gateway = client.ServingGateway();
  report.servedByBackup = client.ServingDomain() == GatewayDomain::Backup;
  // Only a MerchantClient tells where its key came from. For another client keySource stays empty,
  // which also turns off the key advice in PrintFailure.
  if (const auto* ours = dynamic_cast<const MerchantClient*>(&client))
    report.keySource = ours->KeySource();
  return report;
}

void PrintReport(const CallReport& report, OutputMode mode) {
  switch (mode) {
    case OutputMode::Readable: {
      for (const auto& [name, value] : report.generated) {
        std::cout << name << " (generated): " << value << "\n";
      }
      if (!report.result.sign.empty()) std::cout << "request sign: " << report.result.sign << "\n";
      for (const auto& [name, value] : AnswerFields(report.result.response)) {
        std::cout << ReadableField(name, value) << "\n";
      }
      break;
    }
    case OutputMode::Json: {
      nlohmann::json object;
      object["ok"] = report.status == ExitStatus::Accepted;
      object["exit_status"] = ToInt(report.status);
      object["sign"] = report.result.sign;
      object["request"] = report.result.request;
      object["response"] = report.result.response;
      object["fields"] = ToJson(AnswerFields(report.result.response));
      object["transport_failure"] = report.transportFailure;
      object["gateway"] = report.gateway;
      // Holds the message of a refusal only. For a call without an answer, scripts read
      // exit_status and transport_failure.
      object["error"] = report.status == ExitStatus::Refused ? report.message : std::string();
      object["generated"] = ToJson(report.generated);
      if (!report.steps.empty()) object["steps"] = report.steps;
      // Arguments may hold bytes that are not UTF-8; they are shown replaced, never refused.
      std::cout << object.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
      break;
    }
    case OutputMode::Xml:
      std::cout << report.result.response;  // byte for byte, as received
      break;
  }
  // Pushed out before anything goes to standard error, so that on a shared terminal the result
  // stands above the messages about it.
  std::cout.flush();
  if (report.servedByBackup) std::cerr << "served by the backup domain " << report.gateway << "\n";
  PrintFailure(report);
}

}  // namespace paydesk::cli
