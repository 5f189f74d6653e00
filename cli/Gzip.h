#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace paydesk::cli {

// Inflates GZIP data (one or more members) piece by piece as it arrives, handing on the content
// in pieces of at most 64 KiB: what it holds at once does not grow with the data.
class GzipInflater {
 public:
  // Receives pieces of the content; false stops the inflation.
  using Sink = std::function<bool(std::string_view)>;

  GzipInflater();
  ~GzipInflater();
  GzipInflater(const GzipInflater&) = delete;
  GzipInflater& operator=(const GzipInflater&) = delete;

  // False when the data is damaged or the sink stopped; nothing more is taken then.
  bool Feed(std::string_view data, const Sink& sink);
  // After the last piece: true when the data ended with a whole member.
  bool Finish() const;
  bool Damaged() const { return damaged_; }

 private:
  struct Stream;
  std::unique_ptr<Stream> stream_;
  bool damaged_ = false;
  bool stopped_ = false;
  bool memberEnded_ = false;  // the last byte taken ended a member
  bool anyInput_ = false;
};

// The content of GZIP data held whole; nullopt when it is damaged or would inflate beyond the
// limit, which stops a small file from filling the memory or the disk.
std::optional<std::string> Gunzip(std::string_view data, std::size_t limit = 1024 * 1024 * 1024);

}  // namespace paydesk::cli
