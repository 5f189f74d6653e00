#include "payclient/ParserMemory.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstdlib>
#include <cstring>

// Under AddressSanitizer a kept block is poisoned until it is handed out again, so that a use
// after release is still caught although the block is not returned to the allocator; so is the
// header of a block in use, against a write just before the caller's memory.
#if defined(__SANITIZE_ADDRESS__)
#define PAYDESK_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define PAYDESK_ASAN 1
#endif
#endif

#ifdef PAYDESK_ASAN
#include <sanitizer/asan_interface.h>
#define PAYDESK_POISON(address, size) ASAN_POISON_MEMORY_REGION(address, size)
#define PAYDESK_UNPOISON(address, size) ASAN_UNPOISON_MEMORY_REGION(address, size)
#else
#define PAYDESK_POISON(address, size) ((void)(address), (void)(size))
#define PAYDESK_UNPOISON(address, size) ((void)(address), (void)(size))
#endif

namespace paydesk {
namespace {

// Every block starts with this header; the caller's memory follows it, aligned as malloc's is.
struct alignas(std::max_align_t) BlockHeader {
  std::size_t sizeClass;  // kSizeClasses for a block from the general allocator
  std::size_t size;       // bytes the caller asked for
};

constexpr std::size_t kSmallestBlock = 32;

constexpr std::size_t ClassCapacity(std::size_t sizeClass) { return kSmallestBlock << sizeClass; }

// Writes the header at the start of raw memory and returns the caller's part.
void* HandOut(void* raw, std::size_t sizeClass, std::size_t size) {
  auto* header = static_cast<BlockHeader*>(raw);
  *header = {sizeClass, size};
  PAYDESK_POISON(header, sizeof(BlockHeader));
  return header + 1;
}

BlockHeader* HeaderOf(void* block) {
  BlockHeader* header = static_cast<BlockHeader*>(block) - 1;
  PAYDESK_UNPOISON(header, sizeof(BlockHeader));
  return header;
}

}  // namespace

ParserMemory::~ParserMemory() {
  for (std::size_t sizeClass = 0; sizeClass < kSizeClasses; ++sizeClass) {
    const SizeClass& kept = kept_[sizeClass];
    for (std::size_t i = 0; i < kept.count; ++i) {
      PAYDESK_UNPOISON(kept.blocks[i], ClassCapacity(sizeClass));
      std::free(kept.blocks[i]);
    }
  }
}

void* ParserMemory::Allocate(std::size_t size) noexcept {
  if (size > ClassCapacity(kSizeClasses - 1) - sizeof(BlockHeader)) {
    if (size > SIZE_MAX - sizeof(BlockHeader)) return nullptr;
    void* raw = std::malloc(sizeof(BlockHeader) + size);
    return raw == nullptr ? nullptr : HandOut(raw, kSizeClasses, size);
  }
  // The smallest class whose blocks hold the header and the size asked for.
  const std::size_t sizeClass =
      static_cast<std::size_t>(std::bit_width((sizeof(BlockHeader) + size - 1) / kSmallestBlock));
  SizeClass& kept = kept_[sizeClass];
  void* raw = nullptr;
  if (kept.count > 0) {
    raw = kept.blocks[--kept.count];
    keptBytes_ -= ClassCapacity(sizeClass);
    PAYDESK_UNPOISON(raw, ClassCapacity(sizeClass));
  } else {
    raw = std::malloc(ClassCapacity(sizeClass));
    if (raw == nullptr) return nullptr;
  }
  return HandOut(raw, sizeClass, size);
}

void* ParserMemory::Reallocate(void* block, std::size_t size) noexcept {
  if (block == nullptr) return Allocate(size);
  BlockHeader* header = HeaderOf(block);
  if (header->sizeClass < kSizeClasses &&
      sizeof(BlockHeader) + size <= ClassCapacity(header->sizeClass)) {
    return HandOut(header, header->sizeClass, size);
  }
  const std::size_t oldSize = header->size;
  PAYDESK_POISON(header, sizeof(BlockHeader));
  void* moved = Allocate(size);
  if (moved == nullptr) return nullptr;  // the old block stays valid, as with realloc
  std::memcpy(moved, block, std::min(oldSize, size));
  Release(block);
  return moved;
}

void ParserMemory::Release(void* block) noexcept {
  if (block == nullptr) return;
  BlockHeader* header = HeaderOf(block);
  const std::size_t sizeClass = header->sizeClass;
  if (sizeClass < kSizeClasses) {
    SizeClass& kept = kept_[sizeClass];
    const std::size_t capacity = ClassCapacity(sizeClass);
    if (kept.count < kKeptPerClass && keptBytes_ + capacity <= kKeptBytesLimit) {
      kept.blocks[kept.count++] = header;
      keptBytes_ += capacity;
      PAYDESK_POISON(header, capacity);
      return;
    }
  }
  std::free(header);
}

}  // namespace paydesk
