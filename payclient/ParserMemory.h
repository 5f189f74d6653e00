#pragma once

#include <array>
#include <cstddef>

namespace paydesk {

// Memory for one thread's XML parser. Expat frees and allocates again its element tables and
// buffers for every document; keeping the freed blocks by size for the next document spares the
// general allocator some eighty calls per answer. What is kept is bounded, and larger requests
// go to the general allocator directly. The three calls have the semantics of malloc, realloc
// and free, and never throw.
class ParserMemory {
 public:
  ParserMemory() = default;
  ParserMemory(const ParserMemory&) = delete;
  ParserMemory& operator=(const ParserMemory&) = delete;
  ~ParserMemory();

  void* Allocate(std::size_t size) noexcept;
  void* Reallocate(void* block, std::size_t size) noexcept;
  void Release(void* block) noexcept;

 private:
  static constexpr std::size_t kSizeClasses = 12;  // blocks of 32 bytes to 64 KiB
  static constexpr std::size_t kKeptPerClass = 64;
  static constexpr std::size_t kKeptBytesLimit = std::size_t{256} << 10;

  struct SizeClass {
    std::array<void*, kKeptPerClass> blocks{};
    std::size_t count = 0;
  };

  std::array<SizeClass, kSizeClasses> kept_{};
  std::size_t keptBytes_ = 0;
};

}  // namespace paydesk
