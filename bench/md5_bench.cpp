// Our MD5 against OpenSSL's: the low-level MD5() (assembly on x86-64) and the EVP interface.

// MD5() is deprecated in OpenSSL 3 but is the fastest path it offers; it is the yardstick here.
#define OPENSSL_SUPPRESS_DEPRECATED

#include <cstddef>
#include <cstdint>
#include <vector>

#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/md5.h>

#include "digest/MessageDigest_5.h"

namespace {

std::vector<std::uint8_t> Message(std::int64_t size) {
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(size));
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    bytes[i] = static_cast<std::uint8_t>(i * 131 + 7);
  }
  return bytes;
}

// Through the shared interface: a new object from NewMD5, one update, the digest.
void PaydeskMd5(benchmark::State& state) {
  const auto message = Message(state.range(0));
  for (auto _ : state) {
    const auto md5 = paydesk::NewMD5();
    md5->Update(message.data(), static_cast<std::uint32_t>(message.size()));
    auto digest = md5->Final();
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

// As the request signature uses it: a TMD5 on the stack, one update, the digest.
void PaydeskMd5Stack(benchmark::State& state) {
  const auto message = Message(state.range(0));
  for (auto _ : state) {
    paydesk::TMD5 md5;
    md5.Update(message.data(), static_cast<std::uint32_t>(message.size()));
    auto digest = md5.Final();
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
void OpenSslMd5(benchmark::State& state) {
  const auto message = Message(state.range(0));
  unsigned char digest[MD5_DIGEST_LENGTH];
  for (auto _ : state) {
    MD5(message.data(), message.size(), digest);
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void OpenSslEvpMd5(benchmark::State& state) {
  const auto message = Message(state.range(0));
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  for (auto _ : state) {
    if (EVP_Digest(message.data(), message.size(), digest, &length, EVP_md5(), nullptr) != 1) {
      state.SkipWithError("EVP_Digest failed");
      break;
    }
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

BENCHMARK(PaydeskMd5)->Arg(64)->Arg(256)->Arg(16 * 1024);
BENCHMARK(PaydeskMd5Stack)->Arg(64)->Arg(256)->Arg(16 * 1024);
BENCHMARK(OpenSslMd5)->Arg(64)->Arg(256)->Arg(16 * 1024);
BENCHMARK(OpenSslEvpMd5)->Arg(64)->Arg(256)->Arg(16 * 1024);

}  // namespace
