/*
 * Checks that ParserMemory preserves content and gives no two live blocks the same storage. Fill
 * writes a pattern derived from a seed, and Holds later reads it back. One test takes a single
 * block through many sizes; the other holds 300 at once, over three rounds on one ParserMemory, so
 * later rounds can draw on released blocks.
 */
#include "payclient/ParserMemory.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace paydesk {
namespace {

void Fill(void* block, std::size_t size, unsigned char seed) {
  auto* bytes = static_cast<unsigned char*>(block);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<unsigned char>(seed + i);
}

bool Holds(const void* block, std::size_t size, unsigned char seed) {
  const auto* bytes = static_cast<const unsigned char*>(block);
  for (std::size_t i = 0; i < size; ++i) {
    if (bytes[i] != static_cast<unsigned char>(seed + i)) return false;
  }
  return true;
}

TEST(ParserMemory, ReallocationKeepsContentAcrossEverySize) {
  ParserMemory memory;
  // Growing through every kept size into the general allocator's, and back down.
  const std::size_t sizes[] = {1, 16, 17, 100, 1000, 4096, 65000, 70000, 300000, 50, 0};
  void* block = memory.Allocate(8);
  ASSERT_NE(block, nullptr);
  Fill(block, 8, 7);
  std::size_t held = 8;
  for (const std::size_t size : sizes) {
    block = memory.Reallocate(block, size);
    ASSERT_TRUE(size == 0 || block != nullptr);
    // The smaller size bounds what must survive: 8 to 1 keeps one byte, and so does 1 to 16. At
    // size 0 nothing is read, so a null block is fine.
    const std::size_t kept = std::min(held, size);
    EXPECT_TRUE(Holds(block, kept, 7)) << "after growing to " << size;
    // Also covers the bytes gained by growing, so the next step has a full pattern to check.
    Fill(block, size, 7);
    held = size;
  }
  memory.Release(block);
  memory.Release(nullptr);

  // A size whose header would overflow is refused, as malloc refuses what it cannot give.
  EXPECT_EQ(memory.Allocate(SIZE_MAX), nullptr);
  EXPECT_EQ(memory.Allocate(SIZE_MAX - 8), nullptr);
}

TEST(ParserMemory, ReusedBlocksAreNeverHandedOutTwice) {
  ParserMemory memory;
  for (int round = 0; round < 3; ++round) {
    std::vector<void*> blocks;
    for (std::size_t i = 0; i < 300; ++i) {  // more than are kept of one size
      blocks.push_back(memory.Allocate(24 + (i % 3) * 1000));
      ASSERT_NE(blocks.back(), nullptr);
      Fill(blocks.back(), 24, static_cast<unsigned char>(i));
    }
    // Checked once all are filled: if blocks 0 and 3 shared memory, block 0 would start with 3
    // instead of 0.
    for (std::size_t i = 0; i < blocks.size(); ++i) {
      EXPECT_TRUE(Holds(blocks[i], 24, static_cast<unsigned char>(i))) << i;
    }
    for (void* block : blocks) memory.Release(block);
  }
}

}  // namespace
}  // namespace paydesk
