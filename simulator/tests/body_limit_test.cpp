// The body cap holds however a body comes: with a length, chunked, or compressed to swell once
// inflated. Bodies are sent raw over TLS, as an attacker would, and the process's peak memory
// (the simulator runs in it) is read from /proc before and after.

#include <gtest/gtest.h>
#include <zlib.h>

#include <csignal>
#include <fstream>
#include <memory>
#include <string>

#include "simulator/GatewaySimulator.h"
#include "simulator/tests/GatewayTestSupport.h"
#include "simulator/tests/RawTlsClient.h"

namespace paydesk::simulator {
namespace {

using testing::ParseAnswer;
using testing::RawTlsClient;
using testing::Value;

constexpr std::size_t kCap = 64 * 1024;

// The peak resident memory of this process so far (VmHWM), in bytes.
std::size_t PeakResidentBytes() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stoul(line.substr(6)) * 1024;
  }
  ADD_FAILURE() << "no VmHWM in /proc/self/status";
  return 0;
}

// `count` zero bytes compressed as gzip, deflated from a small buffer so that the plain text is
// never held whole.
std::string GzipOfZeros(std::size_t count) {
  struct Stream {
    z_stream z{};
    bool ready =
        deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY) == Z_OK;
    ~Stream() {
      if (ready) deflateEnd(&z);
    }
  } stream;
  EXPECT_TRUE(stream.ready);
  std::string zeros(64 * 1024, '\0');
  std::string compressed;
  std::array<unsigned char, 16 * 1024> out{};
  for (std::size_t left = count;;) {
    const std::size_t piece = std::min(left, zeros.size());
    left -= piece;
    stream.z.next_in = reinterpret_cast<Bytef*>(zeros.data());
    stream.z.avail_in = static_cast<uInt>(piece);
    const int flush = left == 0 ? Z_FINISH : Z_NO_FLUSH;
    int result = Z_OK;
    do {
      stream.z.next_out = out.data();
      stream.z.avail_out = static_cast<uInt>(out.size());
      result = deflate(&stream.z, flush);
      compressed.append(reinterpret_cast<char*>(out.data()), out.size() - stream.z.avail_out);
    } while (stream.z.avail_out == 0);
    if (result == Z_STREAM_END || result < 0) break;
  }
  return compressed;
}

std::string Head(const std::string& extra) {
  return "POST /pay/orderquery HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: text/xml\r\n" + extra +
         "\r\n";
}

std::string Chunk(const std::string& data) {
  char size[32];
  std::snprintf(size, sizeof size, "%zx\r\n", data.size());
  return size + data + "\r\n";
}

class BodyLimit : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::signal(SIGPIPE, SIG_IGN);  // a write to a closed connection fails instead
    SimulatorOptions options;
    options.logRequests = false;
    options.maxRequestBytes = kCap;
    gateway_ = std::make_unique<GatewaySimulator>(options);
    gateway_->Start();
  }
  static void TearDownTestSuite() { gateway_.reset(); }

  static inline std::unique_ptr<GatewaySimulator> gateway_;
};

// First in this program, so that no earlier test has raised the peak it reads.
TEST_F(BodyLimit, AttackBodiesLeaveTheMemoryLow) {
  const std::size_t before = PeakResidentBytes();

  // 400 MiB announced as chunks: the server stops reading at its budget and closes, so the
  // attacker cannot even deliver it.
  constexpr std::size_t kAttack = 400u << 20;
  const std::string chunk = Chunk(std::string(64 * 1024, 'x'));
  RawTlsClient chunked(gateway_->Port());
  ASSERT_TRUE(chunked.Connected());
  std::size_t sent = 0;
  if (chunked.Send(Head("Transfer-Encoding: chunked\r\n"))) {
    while (sent < kAttack && chunked.Send(chunk)) sent += chunk.size();
  }
  EXPECT_LT(sent, kAttack / 8) << "the server kept reading a chunked body far over its cap";

  // 60 MiB of zeros compressed to about 60 KB: under the cap as sent, but never inflated.
  const std::string bomb = GzipOfZeros(60u << 20);
  ASSERT_LT(bomb.size(), kCap);
  RawTlsClient gzip(gateway_->Port());
  ASSERT_TRUE(gzip.Connected());
  gzip.Send(
      Head("Content-Encoding: gzip\r\nContent-Length: " + std::to_string(bomb.size()) + "\r\n") +
      bomb);
  EXPECT_EQ(gzip.Receive().substr(0, 12), "HTTP/1.1 415");

  const std::size_t growth = PeakResidentBytes() - before;
#if defined(__SANITIZE_THREAD__)
  // ThreadSanitizer's shadow memory grows with every thread and byte the server touches, so the
  // peak says nothing about what the server kept; the other builds check it.
  (void)growth;
#else
  EXPECT_LT(growth, 32u << 20) << "peak memory grew by " << (growth >> 20) << " MiB";
#endif
}

TEST_F(BodyLimit, BodiesOverTheCapOrCompressedAreRefusedWithTheGatewaysError) {
  const std::string overCap(kCap + 100, ' ');
  struct Case {
    const char* what;
    std::string request;
    const char* status;
    const char* returnMsg;
  };
  const Case cases[] = {
      {"a length over the cap, refused before its body comes",
       Head("Content-Length: " + std::to_string(overCap.size()) + "\r\n"), "HTTP/1.1 413",
       "请求体过大"},
      {"chunks that add up to more than the cap",
       Head("Transfer-Encoding: chunked\r\n") + Chunk(overCap.substr(0, kCap / 2)) +
           Chunk(overCap.substr(kCap / 2)) + "0\r\n\r\n",
       "HTTP/1.1 413", "请求体过大"},
      {"gzip", Head("Content-Encoding: gzip\r\nContent-Length: 20\r\n") + std::string(20, 'z'),
       "HTTP/1.1 415", "请求体不能压缩：网关只接受未压缩的XML"},
      {"deflate, in upper case", Head("Content-Encoding: DEFLATE\r\nContent-Length: 1\r\n") + "z",
       "HTTP/1.1 415", "请求体不能压缩：网关只接受未压缩的XML"},
      {"brotli", Head("Content-Encoding: br\r\nContent-Length: 1\r\n") + "z", "HTTP/1.1 415",
       "请求体不能压缩：网关只接受未压缩的XML"},
      {"identity is plain XML, read as usual",
       Head("Content-Encoding: identity\r\nContent-Length: 11\r\nConnection: close\r\n") +
           "<xml></xml>",
       "HTTP/1.1 200", "缺少参数mch_id"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RawTlsClient client(gateway_->Port());
    ASSERT_TRUE(client.Connected());
    ASSERT_TRUE(client.Send(c.request));
    const std::string answer = client.Receive(1024);
    EXPECT_EQ(answer.substr(0, 12), c.status) << answer;
    const auto body = answer.find("\r\n\r\n");
    ASSERT_NE(body, std::string::npos) << answer;
    const auto fields = ParseAnswer(answer.substr(body + 4));
    EXPECT_EQ(Value(fields, "return_code"), "FAIL");
    EXPECT_EQ(Value(fields, "return_msg"), c.returnMsg);
  }
}

}  // namespace
}  // namespace paydesk::simulator
