/*
 * Builds the XML bodies of the two result notifications, one for a payment and one for a refund.
 * Both begin with the same merchant envelope and a fresh nonce, then part ways: the payment
 * document lists its fields in the clear and signs them, while the refund document writes its
 * fields as a nested XML text, encrypts that and carries it as one Base64 field. Nothing is kept
 * between calls but each thread's random engine.
 */
#include "simulator/NotificationDocuments.h"

#include <openssl/evp.h>

#include <algorithm>
#include <memory>
#include <random>
#include <stdexcept>

#include "simulator/GatewaySignature.h"

namespace paydesk::simulator {
namespace {

struct CipherFree {
  void operator()(EVP_CIPHER_CTX* context) const { EVP_CIPHER_CTX_free(context); }
};

// Each thread seeds an engine of its own once, so concurrent callers need no lock.
std::string Nonce() {
  static constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  thread_local std::mt19937_64 engine{std::random_device{}()};
  std::uniform_int_distribution<std::size_t> pick(0, kAlphabet.size() - 1);
  std::string nonce;
  for (int i = 0; i < 32; ++i) nonce += kAlphabet[pick(engine)];
  return nonce;
}

std::string Base64(const std::string& bytes) {
  // Every 3 bytes, or a started group of 3, become 4 characters, and EVP_EncodeBlock adds a NUL:
  // 32 bytes need 4 * 11 + 1 = 45, which the resize cuts back to 44.
  std::string text(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()),
                                     reinterpret_cast<const unsigned char*>(bytes.data()),
                                     static_cast<int>(bytes.size()));
  text.resize(static_cast<std::size_t>(length));
  return text;
}

}  // namespace

std::string EncryptRequestInfo(std::string_view plain, std::string_view apiKey) {
  const std::string key = Md5LowerHex(apiKey);  // 32 characters: the AES-256 key as bytes
  std::unique_ptr<EVP_CIPHER_CTX, CipherFree> context(EVP_CIPHER_CTX_new());
  // PKCS#7 padding adds 1 to 16 bytes, so 16 spare bytes suffice: 30 bytes seal to 32, and 32
  // bytes to 48.
  std::string sealed(plain.size() + 16, '\0');
  int written = 0;
  int last = 0;
  const bool ok =
      context &&
      EVP_EncryptInit_ex(context.get(), EVP_aes_256_ecb(), nullptr,
                         reinterpret_cast<const unsigned char*>(key.data()), nullptr) == 1 &&
      EVP_EncryptUpdate(context.get(), reinterpret_cast<unsigned char*>(sealed.data()), &written,
                        reinterpret_cast<const unsigned char*>(plain.data()),
                        static_cast<int>(plain.size())) == 1 &&
      EVP_EncryptFinal_ex(context.get(), reinterpret_cast<unsigned char*>(sealed.data()) + written,
                          &last) == 1;
  if (!ok) throw std::runtime_error("AES-256-ECB is not available");
  sealed.resize(static_cast<std::size_t>(written + last));
  return Base64(sealed);
}

std::string PaymentNotificationXml(const Merchant& merchant, std::string_view device_info,
                                   const Fields& orderFields, std::string_view signType) {
  Fields fields = {{"return_code", "SUCCESS"},
                   {"return_msg", "OK"},
                   {"appid", merchant.appid},
                   {"mch_id", merchant.mch_id}};
  if (!device_info.empty()) fields.emplace_back("device_info", std::string(device_info));
  fields.emplace_back("nonce_str", Nonce());
  fields.emplace_back("sign_type", signType == "HMAC-SHA256" ? "HMAC-SHA256" : "MD5");
  fields.emplace_back("result_code", "SUCCESS");
  fields.insert(fields.end(), orderFields.begin(), orderFields.end());
  // Computed before the sign field exists, so the signature covers the other fields and not
  // itself.
  const std::string sign =
      GatewaySignature(SignedFields(fields.begin(), fields.end()), merchant.key, signType);
  // sign_type was added above, so the search finds it, and sign goes in just before it.
  const auto at = std::find_if(fields.begin(), fields.end(),
                               [](const auto& field) { return field.first == "sign_type"; });
  fields.insert(at, {"sign", sign});
  return WriteAnswerXml(fields);
}

std::string RefundNotificationXml(const Merchant& merchant, const Fields& refundFields) {
  return WriteAnswerXml(
      {{"return_code", "SUCCESS"},
       {"return_msg", "OK"},
       {"appid", merchant.appid},
       {"mch_id", merchant.mch_id},
       {"nonce_str", Nonce()},
       {"req_info", EncryptRequestInfo(WriteXml("root", refundFields), merchant.key)}});
}

}  // namespace paydesk::simulator
