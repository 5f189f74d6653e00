/*
 * Turns the encrypted text of a refund notification back into its XML: Base64 to bytes, AES under
 * a key derived from the API key, then a parse that serves only as a check. Malformed Base64, a
 * failed OpenSSL call and a rejected document all give nullopt, so the caller gets the whole plain
 * text or nothing.
 */
#include "cli/RefundInfo.h"

#include <openssl/evp.h>

#include <memory>

#include "digest/MessageDigest_5.h"
#include "payclient/AnswerXml.h"
#include "payclient/PayError.h"

namespace paydesk::cli {
namespace {

struct CipherContextDeleter {
  void operator()(EVP_CIPHER_CTX* context) const noexcept { EVP_CIPHER_CTX_free(context); }
};
using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, CipherContextDeleter>;

std::optional<std::string> DecodeBase64(std::string_view text) {
  std::string compact;
  for (const char c : text) {
    if (static_cast<unsigned char>(c) > 0x20) compact += c;  // line breaks and blanks
  }
  // Base64 comes in groups of four characters. The test also guarantees the padding loop below at
  // least four characters to look back over.
  if (compact.empty() || compact.size() % 4 != 0) return std::nullopt;
  std::string bytes(compact.size() / 4 * 3, '\0');
  const int length = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(bytes.data()),
                                     reinterpret_cast<const unsigned char*>(compact.data()),
                                     static_cast<int>(compact.size()));
  if (length < 0) return std::nullopt;
  // EVP_DecodeBlock counts the padding as zero bytes.
  std::size_t padding = 0;
  while (padding < 2 && compact[compact.size() - 1 - padding] == '=') ++padding;
  // For example, 24 characters ending in "==" decode to 18 bytes, of which 16 are kept.
  bytes.resize(static_cast<std::size_t>(length) - padding);
  return bytes;
}

std::string LowerHexMd5(std::string_view text) {
  const std::shared_ptr<IMD5> md5 = NewMD5();
  md5->Init();
  md5->Update(text);
  std::string hex = md5->AsString();
  // The digest's text, not its 16 raw bytes, becomes the key, so upper-case letters would make a
  // different key.
  for (char& c : hex) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return hex;
}

}  // namespace

std::optional<std::string> DecryptRefundInfo(std::string_view reqInfo, std::string_view apiKey) {
  const std::optional<std::string> cipherText = DecodeBase64(reqInfo);
  // PKCS#7 adds at least one byte and fills the last block, so valid cipher text is never empty
  // and has whole blocks of 16.
  if (!cipherText || cipherText->empty() || cipherText->size() % 16 != 0) return std::nullopt;
  const std::string aesKey = LowerHexMd5(apiKey);  // 32 characters: a 256-bit key

  CipherContext context(EVP_CIPHER_CTX_new());
  if (!context) return std::nullopt;
  if (EVP_DecryptInit_ex(context.get(), EVP_aes_256_ecb(), nullptr,
                         reinterpret_cast<const unsigned char*>(aesKey.data()), nullptr) != 1) {
    return std::nullopt;
  }
  // OpenSSL may need up to one block more than the input as room for its output.
  std::string plain(cipherText->size() + 16, '\0');
  int written = 0;
  int last = 0;
  // The update holds back the last block until the final call has checked its padding. With 32
  // bytes of input, written is 16 and last is 0 to 15.
  if (EVP_DecryptUpdate(context.get(), reinterpret_cast<unsigned char*>(plain.data()), &written,
                        reinterpret_cast<const unsigned char*>(cipherText->data()),
                        static_cast<int>(cipherText->size())) != 1 ||
      EVP_DecryptFinal_ex(context.get(), reinterpret_cast<unsigned char*>(plain.data()) + written,
                          &last) != 1) {
    return std::nullopt;
  }
  plain.resize(static_cast<std::size_t>(written + last));
  // ECB decrypts each block on its own: a damaged block passes the padding check and only
  // garbles its own 16 bytes. What the gateway encrypts is a flat <root> document, so anything
  // else is damage, not a notification.
  try {
    const AnswerXml document = AnswerXml::Parse(plain);
    if (document.RootName() != "root") return std::nullopt;
    for (const AnswerXml::Field& field : document.Fields()) {
      if (field.hasChildElements) return std::nullopt;
    }
  } catch (const PayError&) {
    return std::nullopt;
  }
  return plain;
}

}  // namespace paydesk::cli
