#pragma once

// Signatures computed by the `openssl` command, independently of our digest code, so that a
// fault shared by the client and the simulator cannot hide.

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>

#include <unistd.h>

namespace paydesk::testing {

inline std::string OpensslSignature(const std::string& signString, const std::string& key,
                                    bool hmacSha256) {
  const auto path = std::filesystem::temp_directory_path() /
                    ("paydesk-sign-" + std::to_string(::getpid()) + ".txt");
  std::ofstream(path, std::ios::binary) << signString;
  // Only test keys come here: the key is an argument of the command.
  const std::string command =
      hmacSha256 ? "openssl dgst -sha256 -r -hmac '" + key + "' '" + path.string() + "'"
                 : "openssl dgst -md5 -r '" + path.string() + "'";
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
  if (!pipe) throw std::runtime_error("cannot run openssl");
  std::array<char, 256> buffer{};
  std::string output;
  while (fgets(buffer.data(), static_cast<int>(buffer.size()), pipe.get())) output += buffer.data();
  std::filesystem::remove(path);
  const std::string hex = output.substr(0, output.find(' '));
  std::string upper;
  for (const char c : hex) upper += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return upper;
}

}  // namespace paydesk::testing
