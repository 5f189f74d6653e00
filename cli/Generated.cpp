/*
 * Produces three independent values: a random nonce, a number made from the clock and this
 * computer's IPv4 address. No state is kept between calls. A failing random source throws, whereas
 * a failing address lookup falls back to the loopback address.
 */
#include "cli/Generated.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <openssl/rand.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <ctime>
#include <memory>
#include <stdexcept>

namespace paydesk::cli {

std::string MakeNonce() {
  static constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  constexpr std::size_t kLength = 32;
  std::string nonce;
  // Rejected bytes can leave a round short, hence the loop. Byte 65 gives 65 % 62 = 3, the letter
  // D.
  while (nonce.size() < kLength) {
    std::array<unsigned char, 64> bytes{};
    if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
      throw std::runtime_error("the system's random source failed");
    }
    for (const unsigned char byte : bytes) {
      // 248 = 4 * 62: taking only bytes below it keeps every character equally likely.
      if (byte < 248 && nonce.size() < kLength) nonce += kAlphabet[byte % kAlphabet.size()];
    }
  }
  return nonce;
}

std::string MakeBillNo() {
  // Seconds and milliseconds come from this one reading; two readings could fall on either side of
  // a full second.
  const auto now = std::chrono::system_clock::now();
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  const auto millis =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm local{};
  localtime_r(&seconds, &local);
  std::array<char, 32> text{};
  const std::size_t length = std::strftime(text.data(), text.size(), "%Y%m%d%H%M%S", &local);
  std::array<char, 8> fraction{};
  // Padding to three digits keeps the length at 17: 7 ms becomes "007".
  std::snprintf(fraction.data(), fraction.size(), "%03d", static_cast<int>(millis));
  return std::string(text.data(), length) + fraction.data();
}

std::string LocalIPv4() {
  std::array<char, 256> host{};
  // The last byte stays zero, so the name is terminated even when it is cut.
  if (::gethostname(host.data(), host.size() - 1) == 0) {
    addrinfo hints{};
    // Asking for IPv4 alone is what makes the cast to sockaddr_in below valid.
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo(host.data(), nullptr, &hints, &found) == 0 && found != nullptr) {
      std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> list(found, &freeaddrinfo);
      std::array<char, INET_ADDRSTRLEN> text{};
      const auto* address = reinterpret_cast<const sockaddr_in*>(list->ai_addr);
      if (::inet_ntop(AF_INET, &address->sin_addr, text.data(), text.size()) != nullptr) {
        return text.data();
      }
    }
  }
  return "127.0.0.1";
}

}  // namespace paydesk::cli
