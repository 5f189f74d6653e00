// The simulator's handling of request bodies, in process and without sockets. One input is a
// short session with one gateway: requests separated by a line "====", each a header byte and
// the body. Header byte: bits 0-2 the operation (taken modulo seven), bit 3 "sign the body's
// fields with the merchant's key before sending" (so the business rules are reached), bits 4-5
// the client certificate (none, another CA's, ours for the demo merchant, ours for the hidden
// one). So "8" is a micropay signed here, with the hidden merchant's certificate, and "0" the
// same body sent as it is.
//
// The gateway knows two merchants: the demo merchant, whose key is published, and one whose key
// appears in no input, so that only the harness can sign for it.
//
// Every reply is a flat XML answer. A refusal is unsigned and says why; an accepted request
// names a merchant and its appid, is signed by the holder of that merchant's key, came with the
// merchant's certificate where one is needed, and is answered signed with that key. No order is
// ever paid by coupon or refunded beyond its amount. Whatever the gateway's quick scan of plain
// documents reads, expat reads to the same fields, and the gateway's reader agrees with expat.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "fuzz/FuzzCheck.h"
#include "payclient/AnswerXml.h"
#include "payclient/ParamList.h"
#include "payclient/PayError.h"
#include "payclient/RequestXml.h"
#include "payclient/Signature.h"
#include "simulator/GatewayService.h"
#include "simulator/GatewaySimulator.h"
#include "simulator/RequestReader.h"

namespace paydesk::fuzz {
namespace {

using simulator::ClientCertificateStatus;
using simulator::GatewayReply;
using simulator::GatewayService;
using simulator::Merchant;
using simulator::OperationInfo;

constexpr std::string_view kSeparator = "\n====\n";
constexpr std::size_t kMaxRequests = 16;

std::optional<AnswerXml> ParseOrNothing(std::string_view text) {
  try {
    return AnswerXml::Parse(text);
  } catch (const PayError&) {
    return std::nullopt;
  }
}

// Its key is in no seed and no input: an accepted request for it was signed here.
Merchant HiddenMerchant() {
  return Merchant{"wxf022c0ffee000001", "1900054321", "fuzzHiddenKeyNeverInAnyInput0000"};
}

ClientCertificateStatus Certificate(unsigned kind) {
  switch (kind) {
    case 0:
      return {};
    case 1:
      return {true, false, HiddenMerchant().mch_id};
    case 2:
      return {true, true, simulator::GatewaySimulator::DemoMerchant().mch_id};
    default:
      return {true, true, HiddenMerchant().mch_id};
  }
}

std::optional<Merchant> NamedMerchant(std::string_view mch_id) {
  for (Merchant merchant : {simulator::GatewaySimulator::DemoMerchant(), HiddenMerchant()}) {
    if (merchant.mch_id == mch_id) return merchant;
  }
  return std::nullopt;
}

// The body's text fields signed with the key of the merchant they name (the hidden one when
// they name none) and written the way the client writes a request; the body as it is when it
// is not a flat document.
std::string SignedBody(std::string_view body) {
  const std::optional<AnswerXml> document = ParseOrNothing(body);
  if (!document || document->RootName() != "xml") return std::string(body);
  const Merchant hidden = HiddenMerchant();
  ParamList list;
  list.Put("appid", hidden.appid);
  list.Put("mch_id", hidden.mch_id);
  for (const auto& field : document->Fields()) {
    if (field.hasChildElements || field.name == "sign") continue;
    list.Put(field.name, field.text);
  }
  std::string mch_id;
  std::string signType;
  for (const auto& [name, value] : list.Entries()) {
    if (name == "mch_id") mch_id = value;
    if (name == "sign_type") signType = value;
  }
  const Merchant signer = NamedMerchant(mch_id).value_or(hidden);
  list.Sort();
  list.Put("sign", SignatureOfList(list, signer.key, signType));
  return BuildRequestXml(list);
}

void CheckReply(const GatewayReply& reply, std::string_view body, bool signedHere,
                const OperationInfo& operation, const ClientCertificateStatus& certificate) {
  const std::optional<AnswerXml> answer = ParseOrNothing(reply.body);
  Check(answer.has_value(), "a reply is not well-formed XML");
  Check(answer->RootName() == "xml", "a reply's root is not <xml>");
  std::set<std::string> names;
  for (const auto& field : answer->Fields()) {
    Check(!field.hasChildElements, "a reply holds a nested field");
    Check(names.insert(field.name).second, "a reply names a field twice");
  }
  const std::string returnCode = answer->Value("return_code");
  if (returnCode == "FAIL") {
    Check(answer->Find("sign") == nullptr, "a refusal is signed");
    Check(!answer->Value("return_msg").empty(), "a refusal does not say why");
    Check(reply.outcome == "FAIL " + answer->Value("return_msg"), "a refusal is logged otherwise");
    return;
  }
  Check(returnCode == "SUCCESS", "return_code is neither SUCCESS nor FAIL");

  const std::optional<AnswerXml> request = ParseOrNothing(body);
  Check(request.has_value(), "a request that is not XML is accepted");
  const std::optional<Merchant> merchant = NamedMerchant(request->Value("mch_id"));
  Check(merchant.has_value(), "a request for an unknown merchant is accepted");
  Check(request->Value("appid") == merchant->appid, "a request with another appid is accepted");
  Check(signedHere || merchant->mch_id != HiddenMerchant().mch_id,
        "a request is accepted without its merchant's key");
  if (operation.needsClientCertificate) {
    Check(certificate.presented && certificate.issuedByOurCa &&
              certificate.commonName == merchant->mch_id,
          "a certificate path is served without the merchant's certificate");
  }
  Check(HasValidSignature(*answer, merchant->key, request->Value("sign_type")),
        "an answer does not verify with the merchant's key");
  Check(answer->Value("appid") == merchant->appid && answer->Value("mch_id") == merchant->mch_id,
        "an answer names another merchant");
  const std::string resultCode = answer->Value("result_code");
  Check(resultCode == "SUCCESS" || (resultCode == "FAIL" && !answer->Value("err_code").empty()),
        "result_code is neither SUCCESS nor FAIL with an err_code");
}

void CheckOrder(const GatewayService& service, std::string_view body) {
  const std::optional<AnswerXml> request = ParseOrNothing(body);
  if (!request) return;
  const auto* mch_id = request->Find("mch_id");
  const auto* out_trade_no = request->Find("out_trade_no");
  if (mch_id == nullptr || out_trade_no == nullptr) return;
  const auto order = service.Orders().FindOrder(mch_id->text, out_trade_no->text);
  if (!order) return;
  Check(order->total_fee > 0, "an order without an amount");
  Check(order->coupon_fee >= 0 && order->coupon_fee <= order->total_fee,
        "a coupon pays more than the order");
  Check(order->refunded_fee >= 0 && order->refunded_fee <= order->total_fee,
        "an order is refunded beyond what was paid");
}

void CheckReaders(std::string_view body) {
  const auto expat = simulator::ReadRequestWithExpat(body);
  if (const auto plain = simulator::ScanPlainRequest(body))
    Check(plain == expat, "the quick scan reads a document otherwise than expat");
  Check(simulator::ReadRequest(body) == expat, "the gateway reads a document otherwise than expat");
}

void RunSession(std::string_view input) {
  GatewayService service;
  service.AddMerchant(HiddenMerchant());
  const auto operations = simulator::Operations();
  for (std::size_t count = 0; !input.empty() && count < kMaxRequests; ++count) {
    const std::size_t end = input.find(kSeparator);
    std::string_view record = input.substr(0, end);
    input =
        end == std::string_view::npos ? std::string_view() : input.substr(end + kSeparator.size());
    if (record.empty()) continue;
    const auto header = static_cast<unsigned char>(record.front());
    record.remove_prefix(1);

    const OperationInfo& operation = operations[(header & 7u) % operations.size()];
    const bool signHere = (header & 8u) != 0;
    const ClientCertificateStatus certificate = Certificate((header >> 4) & 3u);
    const std::string body = signHere ? SignedBody(record) : std::string(record);
    CheckReaders(record);
    CheckReaders(body);
    const GatewayReply reply =
        service.Handle(operation, body, certificate, simulator::SignMode::Proper);
    CheckReply(reply, body, signHere, operation, certificate);
    CheckOrder(service, body);
  }
}

}  // namespace
}  // namespace paydesk::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  paydesk::fuzz::RunSession(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
