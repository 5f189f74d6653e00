#pragma once

// MD5 message digest (RFC 1321) as a running context behind a shared interface.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace paydesk {

// Growable array of 32-bit words, as taken and produced by TMD5::Decode and TMD5::Encode.
using ArrayOfLWord = std::vector<std::uint32_t>;

// The 16 digest bytes: A, B, C, D, each little-endian.
using MD5Digest = std::array<std::uint8_t, 16>;

// An MD5 context shared by reference counting: hold it as std::shared_ptr<IMD5> (see NewMD5).
//
// One digest: optionally Init, Update any number of times, then one of Final, AsString or AsGUID.
// Finishing does not reset the context; a further call continues from the padded state, so a
// second AsString differs from the first. Init returns the object to the fresh state.
class IMD5 {
 public:
  static constexpr std::string_view kInterfaceId = "{887C9EF0-15B9-41B4-A403-0431793B6E41}";

  virtual ~IMD5() = default;

  virtual void Init() = 0;
  // Digests the first Len bytes of Input; Input must hold at least Len bytes.
  virtual void Update(const std::uint8_t* Input, std::uint32_t Len) = 0;
  // Digests the bytes of a UTF-8 text; an empty text digests nothing.
  virtual void Update(std::string_view Input) = 0;
  virtual MD5Digest Final() = 0;
  // Final as 32 upper-case hexadecimal digits.
  virtual std::string AsString() = 0;
  // Final as {XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}: the AsString digits in the same order.
  virtual std::string AsGUID() = 0;

 protected:
  IMD5() = default;
  IMD5(const IMD5&) = default;
  IMD5& operator=(const IMD5&) = default;
};

class TMD5 : public IMD5 {
 public:
  TMD5();

  // Init, both Update forms and Final are the overridable slots: the text form and Final feed
  // their bytes through the virtual byte-form Update, and AsString/AsGUID call the virtual Final.
  void Init() override;
  void Update(const std::uint8_t* Input, std::uint32_t Len) override;
  void Update(std::string_view Input) override;
  MD5Digest Final() override;
  std::string AsString() final;
  std::string AsGUID() final;

  // Compresses the 64 bytes of block from position shift into FContextState.
  void Transform(std::span<const std::uint8_t> block, std::size_t shift);

  // Dst becomes 16 words; word j, for every j with 4j < Len, is read little-endian from
  // Src[shift + 4j .. shift + 4j + 3]. Len is at most 64.
  static void Decode(ArrayOfLWord& Dst, std::span<const std::uint8_t> Src, std::size_t Len,
                     std::size_t shift);
  // Dst becomes Len bytes: the words of Src written little-endian, as far as Len reaches.
  static void Encode(std::vector<std::uint8_t>& Dst, std::span<const std::uint32_t> Src,
                     std::size_t Len);

 protected:
  std::array<std::uint32_t, 4> FContextState{};   // chaining words A, B, C, D
  std::array<std::uint32_t, 2> FContextCount{};   // bits digested mod 2^64: low word, high word
  std::array<std::uint8_t, 64> FContextBuffer{};  // bytes of the incomplete block

 private:
  // Adds Len bytes to the bit count FContextCount.
  void CountBytes(std::uint32_t Len);
};

// A new, initialised MD5 context.
std::shared_ptr<IMD5> NewMD5();

}  // namespace paydesk
