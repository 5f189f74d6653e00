#include "cli/Gzip.h"

#include <zlib.h>

#include <memory>

namespace paydesk::cli {
namespace {

struct InflateStream {
  z_stream stream{};
  bool ready = false;
  InflateStream() {
    // 16 + MAX_WBITS: a GZIP header and trailer around the deflate data.
    ready = inflateInit2(&stream, 16 + MAX_WBITS) == Z_OK;
  }
  ~InflateStream() {
    if (ready) inflateEnd(&stream);
  }
  InflateStream(const InflateStream&) = delete;
  InflateStream& operator=(const InflateStream&) = delete;
};

}  // namespace

std::optional<std::string> Gunzip(std::string_view data, std::size_t limit) {
  InflateStream inflater;
  if (!inflater.ready) return std::nullopt;
  z_stream& stream = inflater.stream;
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream.avail_in = static_cast<uInt>(data.size());

  std::string out;
  char buffer[65536];
  for (;;) {
    stream.next_out = reinterpret_cast<Bytef*>(buffer);
    stream.avail_out = sizeof buffer;
    const int status = inflate(&stream, Z_NO_FLUSH);
    out.append(buffer, sizeof buffer - stream.avail_out);
    if (out.size() > limit) return std::nullopt;
    if (status == Z_STREAM_END) {
      if (stream.avail_in == 0) return out;
      if (inflateReset(&stream) != Z_OK) return std::nullopt;  // another member follows
      continue;
    }
    if (status != Z_OK) return std::nullopt;
    if (stream.avail_in == 0 && stream.avail_out != 0) return std::nullopt;  // cut short
  }
}

}  // namespace paydesk::cli
