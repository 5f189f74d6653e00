#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "payclient/AnswerXml.h"
#include "payclient/Utf8.h"
#include "payclient/WeChatPay.h"

namespace paydesk {
namespace {

// A bill held whole may be far larger than any other answer.
constexpr std::size_t kMaxBillBytes = 256 * 1024 * 1024;

bool IsGzip(std::string_view bytes) {
  return bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0x1F &&
         static_cast<unsigned char>(bytes[1]) == 0x8B;
}

bool IsBlank(char c) { return static_cast<unsigned char>(c) <= 0x20; }

// The size and SHA-256 digest of a bill as it streams past: what the journal keeps of a
// bill in place of the bill.
class BillFingerprint {
 public:
  BillFingerprint() : context_(EVP_MD_CTX_new()) {
    if (!context_ || EVP_DigestInit_ex(context_.get(), EVP_sha256(), nullptr) != 1) {
      context_.reset();
    }
  }
  void Add(std::string_view piece) {
    bytes_ += piece.size();
    if (context_ && EVP_DigestUpdate(context_.get(), piece.data(), piece.size()) != 1) {
      context_.reset();
    }
  }
  // "bill of N bytes, SHA-256 <hex>"; the digest is left out when OpenSSL could not make it.
  std::string Summary() {
    std::string summary = "bill of " + std::to_string(bytes_) + " bytes";
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (context_ && EVP_DigestFinal_ex(context_.get(), digest, &length) == 1) {
      summary += ", SHA-256 ";
      char hex[3];
      for (unsigned int i = 0; i < length; ++i) {
        std::snprintf(hex, sizeof hex, "%02x", digest[i]);
        summary += hex;
      }
    }
    return summary + " (the bill itself is not kept)";
  }

 private:
  struct ContextFree {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
  };
  std::unique_ptr<EVP_MD_CTX, ContextFree> context_;
  std::size_t bytes_ = 0;
};

// Sorts the answer's pieces as they arrive: a refusal is XML and a bill never begins with "<",
// so the first byte that is not blank decides. A refusal is kept (it is small); a bill goes on,
// with the blanks before it.
class BillOrRefusal {
 public:
  BillOrRefusal(const std::function<bool(std::string_view)>& sink, std::size_t maxRefusalBytes)
      : sink_(sink), maxRefusalBytes_(maxRefusalBytes) {}

  bool Take(std::string_view piece) {
    tookAny_ = true;
    if (kind_ == Kind::Undecided) {
      const auto first = std::find_if_not(piece.begin(), piece.end(), IsBlank);
      if (first == piece.end()) return Keep(piece);
      kind_ = *first == '<' ? Kind::Refusal : Kind::Bill;
      if (kind_ == Kind::Bill && !kept_.empty() && !sink_(std::exchange(kept_, {}))) return false;
    }
    return kind_ == Kind::Bill ? sink_(piece) : Keep(piece);
  }

  // Nothing has arrived yet, so the request may go elsewhere without doubling what was taken.
  bool Untouched() const { return !tookAny_; }
  bool IsRefusal() const { return kind_ == Kind::Refusal; }
  bool IsBill() const { return kind_ == Kind::Bill; }
  bool RefusalTooLarge() const { return refusalTooLarge_; }
  const std::string& Refusal() const { return kept_; }

 private:
  enum class Kind { Undecided, Bill, Refusal };

  bool Keep(std::string_view piece) {
    if (piece.size() > maxRefusalBytes_ - kept_.size()) {
      refusalTooLarge_ = true;
      return false;
    }
    kept_.append(piece);
    return true;
  }

  const std::function<bool(std::string_view)>& sink_;
  std::size_t maxRefusalBytes_;
  Kind kind_ = Kind::Undecided;
  std::string kept_;  // the blanks so far, or the refusal
  bool refusalTooLarge_ = false;
  bool tookAny_ = false;
};

}  // namespace

bool TWeChatPay::DownloadBill(const std::string& nonce_str, const std::string& bill_date,
                              const std::string& bill_type, const std::string& tar_type,
                              const std::string& sign_type) {
  std::string bill;
  const bool received = DownloadBillTo(
      nonce_str, bill_date, bill_type, tar_type, sign_type,
      [&bill](std::string_view piece) {
        bill.append(piece);
        return true;
      },
      std::max(settings_.transport.maxAnswerBytes, kMaxBillBytes));
  if (!received) return false;
  FPayResult.response = IsGzip(bill) ? std::move(bill) : ReplaceInvalidUtf8(bill);
  return true;
}

bool TWeChatPay::DownloadBillTo(const std::string& nonce_str, const std::string& bill_date,
                                const std::string& bill_type, const std::string& tar_type,
                                const std::string& sign_type,
                                const std::function<bool(std::string_view)>& sink,
                                std::size_t maxBytes) {
  if (nonce_str.empty()) throw PayError("nonce_str(随机字符串)为空");
  if (bill_date.empty()) throw PayError("bill_date(对账单日期)为空");

  ParamList params;
  params.Put("appid", Fappid);
  params.Put("mch_id", Fmch_id);
  params.Put("nonce_str", nonce_str);
  params.Put("sign_type", sign_type);
  params.Put("bill_date", bill_date);
  params.Put("bill_type", bill_type);
  params.Put("tar_type", tar_type);
  std::string key;
  if (!SigningKey(sign_type, key)) {
    FPayResult = {};
    return false;
  }
  SignAndWriteRequest(params, sign_type, key);

  TransportSettings transport = settings_.transport;
  transport.maxAnswerBytes = maxBytes;
  BillFingerprint fingerprint;
  const std::function<bool(std::string_view)> counted = [&](std::string_view piece) {
    fingerprint.Add(piece);
    return sink(piece);
  };
  BillOrRefusal answer(counted, settings_.transport.maxAnswerBytes);
  const AnswerPieceSink pieces = [&answer](std::string_view piece) { return answer.Take(piece); };
  const std::string path = FullPath("/pay/downloadbill");
  Exchange exchange;
  TransportResult result = Send(
      FPayResult.request, false, path, true, "", "", transport, &pieces,
      [&answer] { return answer.Untouched(); }, exchange);
  lastTransportFailure_ = std::move(result.failure);
  FPayResult.response.clear();
  if (answer.RefusalTooLarge()) {
    lastTransportFailure_ =
        "answer larger than " + std::to_string(settings_.transport.maxAnswerBytes) + " bytes";
  }
  // Recorded as any call, with the bill's size and digest in place of the bill.
  if (!lastTransportFailure_.empty()) {
    Report(exchange, path, CallEvent::Outcome::NoAnswer, lastTransportFailure_);
    return false;
  }

  if (answer.IsRefusal()) {
    FPayResult.response = ReplaceInvalidUtf8(answer.Refusal());
    std::string return_code;
    try {
      const AnswerXml parsed = AnswerXml::Parse(FPayResult.response);
      return_code = parsed.Value("return_code");
      if (return_code != "SUCCESS") {
        std::string message = parsed.Value("return_msg");
        if (message.empty()) message = "return_code " + return_code;
        throw PayError(message);
      }
    } catch (const PayError& error) {
      Report(exchange, path, CallEvent::Outcome::Refused, error.what());
      throw;
    }
    // Not a refusal after all: whatever it is, it is what the gateway answered.
    FPayResult.response.clear();
    const bool taken = counted(answer.Refusal());
    FPayResult.response = fingerprint.Summary();
    Report(exchange, path, CallEvent::Outcome::Accepted, {});
    FPayResult.response.clear();
    return taken;
  }
  if (!answer.IsBill()) {
    Report(exchange, path, CallEvent::Outcome::NoAnswer, "empty answer");
    return false;
  }
  // Recorded in place of the bill, which the caller has had piece by piece.
  FPayResult.response = fingerprint.Summary();
  Report(exchange, path, CallEvent::Outcome::Accepted, {});
  FPayResult.response.clear();
  return true;
}

}  // namespace paydesk
