#include "digest/MessageDigest_5.h"

#include <algorithm>
#include <bit>
#include <cassert>
#include <cstring>
#include <typeinfo>
#include <utility>

#include "digest/Encoding.h"

namespace paydesk {
namespace {

// RFC 1321, section 3.3: the padding is a single 1 bit followed by zeros. Read-only.
constexpr std::array<std::uint8_t, 64> kPadding = {0x80};

// T[i] = floor(2^32 * |sin(i)|), i = 1..64 (RFC 1321, section 3.4).
constexpr std::array<std::uint32_t, 64> kSine = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391,
};

// Rotation amounts, four per stage.
constexpr std::array<int, 16> kRotation = {7, 12, 17, 22, 5, 9,  14, 20,
                                           4, 11, 16, 23, 6, 10, 15, 21};

// Message word used by step i (0..63).
constexpr std::size_t WordIndex(std::size_t i) {
  const std::size_t j = i % 16;
  switch (i / 16) {
    case 0:
      return j;
    case 1:
      return (1 + 5 * j) % 16;
    case 2:
      return (5 + 3 * j) % 16;
    default:
      return (7 * j) % 16;
  }
}

[[gnu::always_inline]] inline std::uint32_t LoadLittleEndian(const std::uint8_t* p) {
  std::uint32_t word;
  std::memcpy(&word, p, sizeof word);
  if constexpr (std::endian::native == std::endian::big) {
    word = __builtin_bswap32(word);
  }
  return word;
}

// Whole words are stored at once: a digest or bit count written byte by byte and read back as
// words right after cannot be forwarded from the store buffer, and that stall was most of the
// time of Final beside the compression itself.
[[gnu::always_inline]] inline void StoreLittleEndian(std::uint8_t* dst,
                                                     std::span<const std::uint32_t> src,
                                                     std::size_t len) {
  len = std::min(len, 4 * src.size());
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(dst, src.data(), len);
  } else {
    for (std::size_t i = 0; i < len; ++i) {
      dst[i] = static_cast<std::uint8_t>(src[i / 4] >> (8 * (i % 4)));
    }
  }
}

// Step I of RFC 1321, section 3.4: a := b + ((a + f(b, c, d) + X[k] + T[I]) <<< s). The roles
// (a, b, c, d) move one place right each step, so v is indexed rather than copied. Whatever
// does not depend on b (the word the previous step has just produced) is added to a first,
// which keeps the dependency chain between steps short.
template <std::size_t I>
[[gnu::always_inline]] inline void Step(std::uint32_t (&v)[4], const std::uint8_t* block) {
  std::uint32_t& a = v[(64 - I) % 4];
  const std::uint32_t b = v[(65 - I) % 4];
  const std::uint32_t c = v[(66 - I) % 4];
  const std::uint32_t d = v[(67 - I) % 4];
  a += LoadLittleEndian(block + 4 * WordIndex(I)) + kSine[I];
  if constexpr (I < 16) {
    a += d ^ (b & (c ^ d));  // F(b, c, d) = (b and c) or (not b and d)
  } else if constexpr (I < 32) {
    // G(b, c, d) = (b and d) or (c and not d); the two terms share no bits, so they are added
    // separately and only the second waits for b.
    a += c & ~d;
    a += b & d;
  } else if constexpr (I < 48) {
    a += b ^ (c ^ d);  // H, with only the last operation waiting for b
  } else {
    a += c ^ (b | ~d);  // I
  }
  a = b + std::rotl(a, kRotation[(I / 16) * 4 + I % 4]);
}

template <std::size_t... I>
[[gnu::always_inline]] inline void AllSteps(std::uint32_t (&v)[4], const std::uint8_t* block,
                                            std::index_sequence<I...>) {
  (Step<I>(v, block), ...);
}

// Compresses `blocks` consecutive 64-byte blocks starting at p into state. Each step reads its
// message word from the block itself: copying the block to a local array first cost more than
// the loads it saved.
void Compress(std::array<std::uint32_t, 4>& state, const std::uint8_t* p, std::size_t blocks) {
  std::uint32_t v[4];
  for (; blocks > 0; --blocks, p += 64) {
    v[0] = state[0];
    v[1] = state[1];
    v[2] = state[2];
    v[3] = state[3];
    AllSteps(v, p, std::make_index_sequence<64>{});
    state[0] += v[0];
    state[1] += v[1];
    state[2] += v[2];
    state[3] += v[3];
  }
}

// Longest piece of a text handed to the 32-bit byte-form Update; a multiple of 64.
constexpr std::size_t kMaxTextPiece = std::size_t{1} << 30;

}  // namespace

TMD5::TMD5() { TMD5::Init(); }

void TMD5::Init() {
  FContextCount = {0, 0};
  FContextState = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476};
  FContextBuffer.fill(0);
}

void TMD5::CountBytes(std::uint32_t Len) {
  const std::uint32_t bits = Len << 3;
  FContextCount[0] += bits;
  if (FContextCount[0] < bits) {
    ++FContextCount[1];
  }
  FContextCount[1] += Len >> 29;
}

void TMD5::Update(const std::uint8_t* Input, std::uint32_t Len) {
  if (Len == 0) {
    return;
  }
  std::uint32_t index = (FContextCount[0] >> 3) % 64;
  CountBytes(Len);

  std::uint32_t i = 0;
  const std::uint32_t partLen = 64 - index;
  if (Len >= partLen) {
    if (index != 0) {
      std::memcpy(&FContextBuffer[index], Input, partLen);
      Compress(FContextState, FContextBuffer.data(), 1);
      i = partLen;
    }
    // Whole blocks straight from the caller's memory.
    const std::uint32_t blocks = (Len - i) / 64;
    if (blocks != 0) {
      Compress(FContextState, Input + i, blocks);
      i += blocks * 64;
    }
    index = 0;
  }
  if (i != Len) {
    std::memcpy(&FContextBuffer[index], Input + i, Len - i);
  }
}

void TMD5::Update(std::string_view Input) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(Input.data());
  std::size_t remaining = Input.size();
  while (remaining > 0) {
    const auto piece = static_cast<std::uint32_t>(std::min(remaining, kMaxTextPiece));
    Update(bytes, piece);
    bytes += piece;
    remaining -= piece;
  }
}

MD5Digest TMD5::Final() {
  std::array<std::uint8_t, 8> bits;
  StoreLittleEndian(bits.data(), FContextCount, bits.size());
  const std::uint32_t index = (FContextCount[0] >> 3) % 64;
  const std::uint32_t padLen = index < 56 ? 56 - index : 120 - index;
  if (typeid(*this) == typeid(TMD5)) {
    // Nothing overrides Update, so the padding is written in place: the same context as the two
    // updates below leave, without their calls and copies, which cost as much as the rest of a
    // short digest.
    std::uint8_t* const buffer = FContextBuffer.data();
    buffer[index] = 0x80;
    if (index >= 56) {
      std::memset(buffer + index + 1, 0, 63 - index);
      Compress(FContextState, buffer, 1);
      std::memset(buffer, 0, 56);
    } else {
      std::memset(buffer + index + 1, 0, 55 - index);
    }
    std::memcpy(buffer + 56, bits.data(), bits.size());
    Compress(FContextState, buffer, 1);
    CountBytes(padLen + static_cast<std::uint32_t>(bits.size()));
  } else {
    Update(kPadding.data(), padLen);
    Update(bits.data(), static_cast<std::uint32_t>(bits.size()));
  }
  MD5Digest digest;
  StoreLittleEndian(digest.data(), FContextState, digest.size());
  return digest;
}

std::string TMD5::AsString() { return EncodeUpperHex(Final()); }

std::string TMD5::AsGUID() {
  const std::string hex = EncodeUpperHex(Final());
  std::string guid;
  guid.reserve(38);
  guid += '{';
  for (std::size_t byte = 0; byte < 16; ++byte) {
    if (byte == 4 || byte == 6 || byte == 8 || byte == 10) {
      guid += '-';
    }
    guid.append(hex, 2 * byte, 2);
  }
  guid += '}';
  return guid;
}

void TMD5::Transform(std::span<const std::uint8_t> block, std::size_t shift) {
  assert(shift <= block.size() && block.size() - shift >= 64);
  Compress(FContextState, block.data() + shift, 1);
}

void TMD5::Decode(ArrayOfLWord& Dst, std::span<const std::uint8_t> Src, std::size_t Len,
                  std::size_t shift) {
  assert(Len <= 64);
  Dst.assign(16, 0);
  for (std::size_t j = 0; 4 * j < Len; ++j) {
    assert(shift + 4 * j + 4 <= Src.size());
    Dst[j] = LoadLittleEndian(Src.data() + shift + 4 * j);
  }
}

void TMD5::Encode(std::vector<std::uint8_t>& Dst, std::span<const std::uint32_t> Src,
                  std::size_t Len) {
  Dst.assign(Len, 0);
  StoreLittleEndian(Dst.data(), Src, Len);
}

std::shared_ptr<IMD5> NewMD5() { return std::make_shared<TMD5>(); }

}  // namespace paydesk
