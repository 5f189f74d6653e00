#include "digest/HMAC.h"

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/evp.h>

namespace paydesk {
namespace {

using Bytes = std::vector<std::uint8_t>;

std::string Repeat(unsigned char byte, std::size_t count) {
  return std::string(count, static_cast<char>(byte));
}

std::string_view AsText(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

Bytes Sha256(std::string_view data) {
  Bytes digest(32);
  unsigned int length = 0;
  EXPECT_EQ(EVP_Digest(data.data(), data.size(), digest.data(), &length, EVP_sha256(), nullptr), 1);
  EXPECT_EQ(length, 32U);
  return digest;
}

// RFC 2104 written out over OpenSSL's plain SHA-256, as an independent reference.
Bytes ReferenceHmac(std::string_view key, std::string_view message) {
  std::string block(key);
  if (block.size() > 64) {
    block = std::string(AsText(Sha256(block)));
  }
  block.resize(64, '\0');
  std::string inner = block;
  std::string outer = block;
  for (std::size_t i = 0; i < 64; ++i) {
    inner[i] = static_cast<char>(inner[i] ^ 0x36);
    outer[i] = static_cast<char>(outer[i] ^ 0x5C);
  }
  inner.append(message);
  outer.append(AsText(Sha256(inner)));
  return Sha256(outer);
}

TEST(HmacSha256Test, Rfc4231TestCasesInUpperCaseHex) {
  const std::string case4Key =
      "\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d"
      "\x0e\x0f\x10\x11\x12\x13\x14\x15\x16\x17\x18\x19";
  const struct {
    std::string key;
    std::string message;
    std::string_view mac;  // case 5 is published truncated to 16 bytes
  } cases[] = {
      {Repeat(0x0b, 20), "Hi There",
       "B0344C61D8DB38535CA8AFCEAF0BF12B881DC200C9833DA726E9376C2E32CFF7"},
      {"Jefe", "what do ya want for nothing?",
       "5BDCC146BF60754E6A042426089575C75A003F089D2739839DEC58B964EC3843"},
      {Repeat(0xaa, 20), Repeat(0xdd, 50),
       "773EA91E36800E46854DB8EBD09181A72959098B3EF8C122D9635514CED565FE"},
      {case4Key, Repeat(0xcd, 50),
       "82558A389A443C0EA4CC819899F2083A85F0FAA3E578F8077A2E3FF46729665B"},
      {Repeat(0x0c, 20), "Test With Truncation", "A3B6167473100EE06E0C796C2955552B"},
      {Repeat(0xaa, 131), "Test Using Larger Than Block-Size Key - Hash Key First",
       "60E431591EE0B67F0D8A26AACBF5B77F8E0BC6213728C5140546040F0EE37F54"},
      {Repeat(0xaa, 131),
       "This is a test using a larger than block-size key and a larger than block-size data. "
       "The key needs to be hashed before being used by the HMAC algorithm.",
       "9B09FFA71B942FCB27635FBCD5B0E944BFDC63644F0713938A7F51535C3A35E2"},
  };
  int number = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE("RFC 4231 test case " + std::to_string(++number));
    const std::string hex = HmacSha256::HMAC_HexStr(c.key, c.message);
    ASSERT_EQ(hex.size(), 64U);
    EXPECT_EQ(hex.substr(0, c.mac.size()), c.mac);
    EXPECT_EQ(HmacSha256::HMAC(c.key, c.message).size(), 32U);
  }
}

// Keys up to the 64-byte block are used as they are (zero-padded); longer keys are hashed first.
// Bytes are taken raw: NUL and high bytes included, no text conversion.
TEST(HmacSha256Test, KeysAroundTheBlockSizeAndRawBytesFollowRfc2104) {
  const std::string message = std::string("caf\xC3\xA9\0\xFF", 7) + "&key=value";
  for (const std::size_t keyLength : {0, 1, 32, 63, 64, 65, 131}) {
    std::string key;
    for (std::size_t i = 0; i < keyLength; ++i) {
      key.push_back(static_cast<char>(i * 37 + 250));
    }
    SCOPED_TRACE("key length " + std::to_string(keyLength));
    EXPECT_EQ(HmacSha256::HMAC(key, message), ReferenceHmac(key, message));
    EXPECT_EQ(HmacSha256::HMAC(key, ""), ReferenceHmac(key, ""));
  }

  const std::string key65 = Repeat(0x5a, 65);
  EXPECT_EQ(HmacSha256::HMAC(key65, message), HmacSha256::HMAC(AsText(Sha256(key65)), message));
  const std::string key64 = Repeat(0x5a, 64);
  EXPECT_NE(HmacSha256::HMAC(key64, message), HmacSha256::HMAC(AsText(Sha256(key64)), message));
  // The same text in UTF-8 and in Latin-1 is two different byte strings.
  EXPECT_NE(HmacSha256::HMAC("key", "caf\xC3\xA9"), HmacSha256::HMAC("key", "caf\xE9"));
  // An empty key is the all-zero block, as is a key of one zero byte.
  EXPECT_EQ(HmacSha256::HMAC("", message), HmacSha256::HMAC(std::string(1, '\0'), message));
}

TEST(HmacSha256Test, Base64IsFortyFourCharactersEndingInOnePad) {
  const std::string base64 = HmacSha256::HMAC_Base64("Jefe", "what do ya want for nothing?");
  EXPECT_EQ(base64, "W9zBRr9gdU5qBCQmCJV1x1oAPwidJzmDnexYuWTsOEM=");
  const std::string other = HmacSha256::HMAC_Base64(Repeat(0xaa, 131), "");
  ASSERT_EQ(other.size(), 44U);
  EXPECT_EQ(other.find('='), 43U);
}

// With only OpenSSL's null provider active there is no HMAC to fetch: every result is empty,
// nothing is thrown, and the failure leaves no error queued for the next OpenSSL user. Runs in
// a fresh process, because the configuration is read once, at OpenSSL's first use.
TEST(HmacSha256DeathTest, EveryResultIsEmptyWhenOpenSslCannotComputeIt) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::string config = ::testing::TempDir() + "paydesk_hmac_null_provider.cnf";
  std::ofstream(config) << "openssl_conf = init\n"
                           "[init]\nproviders = providers\n"
                           "[providers]\nnull = null_provider\n"
                           "[null_provider]\nactivate = 1\n";
  EXPECT_EXIT(
      {
        setenv("OPENSSL_CONF", config.c_str(), 1);
        const bool empty = HmacSha256::HMAC("key", "message").empty() &&
                           HmacSha256::HMAC_HexStr("key", "message").empty() &&
                           HmacSha256::HMAC_Base64("key", "message").empty();
        std::exit(empty && ERR_peek_error() == 0 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace paydesk
