#pragma once

// Digests, MACs and decryption computed by the `openssl` command at test time, outside the
// project's code, so that the simulator is checked against a reference it shares nothing with.

#include <array>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>

#include <unistd.h>

namespace paydesk::simulator::testing {

// A file that holds one input of the command and goes with its owner.
class ScratchFile {
 public:
  explicit ScratchFile(const std::string& content) {
    static std::atomic<int> counter{0};
    path_ = std::filesystem::temp_directory_path() /
            ("paydesk-openssl-" + std::to_string(::getpid()) + "-" + std::to_string(++counter));
    std::ofstream(path_, std::ios::binary) << content;
  }
  ~ScratchFile() {
    std::error_code ignored;
    std::filesystem::remove(path_, ignored);
  }
  ScratchFile(const ScratchFile&) = delete;
  ScratchFile& operator=(const ScratchFile&) = delete;
  std::string Quoted() const { return "'" + path_.string() + "'"; }

 private:
  std::filesystem::path path_;
};

inline std::string CommandOutput(const std::string& command) {
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
  if (!pipe) throw std::runtime_error("cannot run: " + command);
  std::array<char, 4096> buffer{};
  std::string output;
  for (std::size_t count; (count = fread(buffer.data(), 1, buffer.size(), pipe.get())) > 0;)
    output.append(buffer.data(), count);
  return output;
}

// The hexadecimal digest of `openssl dgst -r` ("<hex> *<file>"), in upper case.
inline std::string DigestOutput(const std::string& command) {
  const std::string output = CommandOutput(command);
  std::string hex;
  for (const char c : output.substr(0, output.find(' ')))
    hex += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return hex;
}

inline std::string OpensslMd5(const std::string& data) {
  const ScratchFile input(data);
  return DigestOutput("openssl dgst -md5 -r " + input.Quoted());
}

// Test keys only: the key is an argument of the command.
inline std::string OpensslHmacSha256(const std::string& data, const std::string& key) {
  if (key.find('\'') != std::string::npos) throw std::invalid_argument("quote in a test key");
  const ScratchFile input(data);
  return DigestOutput("openssl dgst -sha256 -mac HMAC -macopt 'key:" + key + "' -r " +
                      input.Quoted());
}

inline std::string OpensslSignature(const std::string& signString, const std::string& key,
                                    const std::string& signType) {
  return signType == "HMAC-SHA256" ? OpensslHmacSha256(signString, key) : OpensslMd5(signString);
}

// Base64 text decrypted with AES-256-ECB (PKCS#7 padding) under a key of 32 bytes.
inline std::string OpensslAes256EcbDecrypt(const std::string& base64, const std::string& key) {
  std::string keyHex;
  static constexpr char kDigits[] = "0123456789abcdef";
  for (const char c : key) {
    keyHex += kDigits[static_cast<unsigned char>(c) >> 4];
    keyHex += kDigits[static_cast<unsigned char>(c) & 0x0F];
  }
  const ScratchFile input(base64 + "\n");
  return CommandOutput("openssl enc -d -aes-256-ecb -K " + keyHex + " -base64 -A -in " +
                       input.Quoted() + " 2>/dev/null");
}

}  // namespace paydesk::simulator::testing
