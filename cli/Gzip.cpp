/*
 * Inflates GZIP data through zlib and hands the content to a sink one buffer at a time. Feed may
 * be called repeatedly, and Finish after the last piece tells whether the data was whole. Damage
 * or a stop by the sink is final: each later Feed returns false.
 */
#include "cli/Gzip.h"

#include <zlib.h>

#include <algorithm>
#include <array>

namespace paydesk::cli {

// zlib's internal state points back to its z_stream, so the struct must stay at one address: it is
// held by pointer and cannot be copied.
struct GzipInflater::Stream {
  z_stream z{};
  bool ready = false;
  std::array<char, 65536> out{};
  Stream() {
    // 16 + MAX_WBITS: a GZIP header and trailer around the deflate data.
    ready = inflateInit2(&z, 16 + MAX_WBITS) == Z_OK;
  }
  ~Stream() {
    if (ready) inflateEnd(&z);
  }
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;
};

GzipInflater::GzipInflater() : stream_(std::make_unique<Stream>()) { damaged_ = !stream_->ready; }

GzipInflater::~GzipInflater() = default;

bool GzipInflater::Feed(std::string_view data, const Sink& sink) {
  if (damaged_ || stopped_) return false;
  if (data.empty()) return true;
  anyInput_ = true;
  z_stream& z = stream_->z;
  // zlib counts in uInt: a larger piece is taken in parts.
  while (!data.empty()) {
    const std::size_t part = std::min<std::size_t>(data.size(), 1u << 30);
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = static_cast<uInt>(part);
    data.remove_prefix(part);
    for (;;) {
      if (memberEnded_) {
        // The reset waits for more input, so data ending exactly here leaves memberEnded_ true for
        // Finish.
        if (z.avail_in == 0) break;
        // Another member follows the one that ended.
        if (inflateReset(&z) != Z_OK) {
          damaged_ = true;
          return false;
        }
        memberEnded_ = false;
      }
      z.next_out = reinterpret_cast<Bytef*>(stream_->out.data());
      z.avail_out = static_cast<uInt>(stream_->out.size());
      const int status = inflate(&z, Z_NO_FLUSH);
      // Z_BUF_ERROR means no progress was possible, not damage: it comes when the last round
      // filled the buffer exactly and no input is left.
      if (status != Z_OK && status != Z_STREAM_END && status != Z_BUF_ERROR) {
        damaged_ = true;
        return false;
      }
      const std::size_t produced = stream_->out.size() - z.avail_out;
      if (produced > 0 && !sink(std::string_view(stream_->out.data(), produced))) {
        stopped_ = true;
        return false;
      }
      if (status == Z_STREAM_END) {
        memberEnded_ = true;
        continue;
      }
      // Room left in the output: every byte of input was taken.
      if (z.avail_out != 0) break;
    }
  }
  return true;
}

bool GzipInflater::Finish() const { return !damaged_ && !stopped_ && anyInput_ && memberEnded_; }

std::optional<std::string> Gunzip(std::string_view data, std::size_t limit) {
  GzipInflater inflater;
  std::string out;
  const bool fed = inflater.Feed(data, [&out, limit](std::string_view piece) {
    // Subtracting cannot wrap, as out never exceeds the limit. With a limit of 10 and 8 bytes
    // held, a piece of 3 is refused.
    if (piece.size() > limit - out.size()) return false;
    out.append(piece);
    return true;
  });
  if (!fed || !inflater.Finish()) return std::nullopt;
  return out;
}

}  // namespace paydesk::cli
