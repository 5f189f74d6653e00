/*
 * Checks the MD5 context against the published RFC 1321 digests and against OpenSSL's own MD5. The
 * helpers build messages, feed them through the byte form of Update and compare the upper-case hex
 * that AsString returns. Because a finish leaves the context changed rather than reset, a test
 * that wants the digest of one message starts from a new object or calls Init first. Small
 * subclasses of TMD5 record the virtual Update calls or open the context words, so padding, word
 * decoding and the bit counter can be tested directly.
 */
#include "digest/MessageDigest_5.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "digest/Encoding.h"

namespace paydesk {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes ToBytes(std::string_view text) { return {text.begin(), text.end()}; }

// Deterministic, non-repeating-per-block test data.
Bytes Pattern(std::size_t length) {
  Bytes bytes(length);
  for (std::size_t i = 0; i < length; ++i) {
    // 131 is odd, so i * 131 takes 256 different values modulo 256 before it repeats, and i / 256
    // then shifts the next run: byte 0 is 7, byte 256 is 8. A block that is skipped, repeated or
    // swapped therefore changes the digest.
    bytes[i] = static_cast<std::uint8_t>((i * 131 + i / 256 + 7) & 0xFF);
  }
  return bytes;
}

// Independent reference: OpenSSL's MD5.
std::string ReferenceMd5(std::span<const std::uint8_t> bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EXPECT_EQ(EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_md5(), nullptr), 1);
  // EVP_Digest sets length to the 16 bytes it wrote, so the unused rest of the larger buffer stays
  // out of the hex.
  return EncodeUpperHex(std::span<const std::uint8_t>(digest, length));
}

void Feed(IMD5& md5, std::span<const std::uint8_t> bytes) {
  // Update takes a 32-bit length, so a span must stay below 2^32 bytes; the longest one here has
  // 16401.
  md5.Update(bytes.data(), static_cast<std::uint32_t>(bytes.size()));
}

std::string Md5Of(std::span<const std::uint8_t> bytes) {
  const auto md5 = NewMD5();
  Feed(*md5, bytes);
  return md5->AsString();
}

// The message followed by its RFC 1321 padding and bit length.
Bytes Padded(Bytes message) {
  // The bit length is taken before the first push_back, since padding does not count towards it.
  const std::uint64_t bits = std::uint64_t{message.size()} * 8;
  message.push_back(0x80);
  // With 55 bytes the 0x80 already makes 56, so no zero is added and the result is one block. With
  // 56 bytes it makes 57, and zeros run on to 120, giving two blocks.
  while (message.size() % 64 != 56) {
    message.push_back(0);
  }
  for (int i = 0; i < 8; ++i) {
    // The low byte goes first: a 3-byte message has 24 bits and ends in 0x18 and seven zeros.
    message.push_back(static_cast<std::uint8_t>(bits >> (8 * i)));
  }
  return message;
}

TEST(MD5Test, Rfc1321SuiteInUpperCaseThroughBothUpdateForms) {
  const struct {
    std::string_view message;
    std::string_view digest;
  } suite[] = {
      {"", "D41D8CD98F00B204E9800998ECF8427E"},
      {"a", "0CC175B9C0F1B6A831C399E269772661"},
      {"abc", "900150983CD24FB0D6963F7D28E17F72"},
      {"message digest", "F96B697D7CB7938D525A2F31AAF161D0"},
      {"abcdefghijklmnopqrstuvwxyz", "C3FCD3D76192E4007DFB496CCA67E13B"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
       "D174AB98D277D9F5A5611C2C9F419D9F"},
      {"1234567890123456789012345678901234567890"
       "1234567890123456789012345678901234567890",
       "57EDF4A22BE3C955AC49DA2E2107B67A"},
  };
  for (const auto& entry : suite) {
    SCOPED_TRACE(entry.message);
    EXPECT_EQ(Md5Of(ToBytes(entry.message)), entry.digest);
    const auto md5 = NewMD5();
    md5->Update(entry.message);
    EXPECT_EQ(md5->AsString(), entry.digest);
  }
}

// Covers 55 (one final block), 56 (two), 63, 64, 65, 119, 120 and lengths of many blocks.
TEST(MD5Test, EveryLengthAroundBlockBoundariesMatchesReference) {
  std::vector<std::size_t> lengths;
  for (std::size_t length = 0; length <= 200; ++length) {
    lengths.push_back(length);
  }
  // 16384 + 17 is 256 whole blocks and a partial one, so both bulk input and a leftover tail are
  // covered.
  lengths.insert(lengths.end(), {1000, 4096, 16384 + 17});
  for (const std::size_t length : lengths) {
    const Bytes message = Pattern(length);
    EXPECT_EQ(Md5Of(message), ReferenceMd5(message)) << "length " << length;
  }
}

TEST(MD5Test, SplitUpdatesGiveTheSameDigest) {
  const Bytes message = Pattern(300);
  const std::span<const std::uint8_t> all(message);
  const std::string expected = ReferenceMd5(message);

  // The cuts at 0 and 300 make one of the two updates empty, which must leave the digest
  // unchanged.
  for (std::size_t cut = 0; cut <= all.size(); ++cut) {
    const auto md5 = NewMD5();
    Feed(*md5, all.first(cut));
    Feed(*md5, all.subspan(cut));
    EXPECT_EQ(md5->AsString(), expected) << "cut at " << cut;
  }
  for (std::size_t first = 0; first <= all.size(); first += 7) {
    // Starting at first lets the middle piece be empty as well.
    for (std::size_t second = first; second <= all.size(); second += 13) {
      const auto md5 = NewMD5();
      Feed(*md5, all.first(first));
      Feed(*md5, all.subspan(first, second - first));
      Feed(*md5, all.subspan(second));
      EXPECT_EQ(md5->AsString(), expected) << "cuts at " << first << ", " << second;
    }
  }
  for (std::size_t piece = 1; piece <= 130; ++piece) {
    const auto md5 = NewMD5();
    for (std::size_t at = 0; at < all.size(); at += piece) {
      // The last piece is cut to what remains: pieces of 130 feed 130, 130 and 40 bytes. Sizes
      // from 1 to 130 run from far below one block to just over two.
      Feed(*md5, all.subspan(at, std::min(piece, all.size() - at)));
    }
    EXPECT_EQ(md5->AsString(), expected) << "pieces of " << piece;
  }
}

// A plain TMD5 pads in place; a derived class pads through the virtual Update. Both must leave
// the same context behind.
class DerivedMD5 : public TMD5 {};

// Finishing leaves the context as the padded input left it: a second finish digests
// message + padding, later input continues from there, and Init starts afresh.
TEST(MD5Test, FinishingDoesNotResetTheContext) {
  for (const bool derived : {false, true}) {
    for (const std::size_t length : {0, 3, 55, 56, 63, 64, 100, 120}) {
      SCOPED_TRACE(testing::Message() << "length " << length << (derived ? ", derived" : ""));
      const Bytes message = Pattern(length);
      const Bytes padded = Padded(message);
      const std::shared_ptr<IMD5> md5 = derived ? std::make_shared<DerivedMD5>() : NewMD5();
      Feed(*md5, message);
      const std::string first = md5->AsString();
      EXPECT_EQ(first, ReferenceMd5(message));
      const std::string second = md5->AsString();
      EXPECT_NE(second, first);
      // For 3 bytes the first finish has taken in a full 64-byte block, so the second one digests
      // those 64 bytes and adds padding of its own.
      EXPECT_EQ(second, ReferenceMd5(padded));

      // Two finishes have gone into the context by now; without Init the message would be appended
      // to them.
      md5->Init();
      Feed(*md5, message);
      EXPECT_EQ(md5->AsString(), first);
      md5->Update("x");
      Bytes continued = padded;
      // The finish just before ended on a block boundary, so "x" becomes the first byte of a new
      // block after the padding.
      continued.push_back('x');
      EXPECT_EQ(md5->AsString(), ReferenceMd5(continued));
    }
  }
}

TEST(MD5Test, AsGUIDHoldsTheAsStringDigitsInBracesAndDashes) {
  const auto md5 = NewMD5();
  md5->Update("message digest");
  const std::string guid = md5->AsGUID();
  EXPECT_EQ(guid, "{F96B697D-7CB7-938D-525A-2F31AAF161D0}");

  const Bytes message = Pattern(77);
  const std::string hex = Md5Of(message);
  const auto other = NewMD5();
  Feed(*other, message);
  // Built by appending: GCC 12 at -O3 reports a false -Wrestrict for "{" + std::string.
  std::string expected = "{";
  // Offset and length of each group within the 32 hex digits, in AsString order; no bytes are
  // swapped as they would be in the leading fields of a little-endian binary GUID.
  constexpr std::pair<std::size_t, std::size_t> kGroups[] = {
      {0, 8}, {8, 4}, {12, 4}, {16, 4}, {20, 12}};
  for (const auto& [offset, length] : kGroups) {
    if (offset != 0) expected += '-';
    expected += hex.substr(offset, length);
  }
  expected += '}';
  EXPECT_EQ(other->AsGUID(), expected);
}

TEST(MD5Test, TextFormDigestsItsUtf8BytesWhole) {
  const std::u8string_view eAcute = u8"\u00E9";
  const auto text = NewMD5();
  text->Update(std::string_view(reinterpret_cast<const char*>(eAcute.data()), eAcute.size()));
  EXPECT_EQ(text->AsString(), Md5Of(Bytes{0xC3, 0xA9}));

  // An embedded NUL does not end the text; an empty text adds nothing.
  const std::string_view withNul("a\0b", 3);
  const auto nul = NewMD5();
  nul->Update(withNul);
  nul->Update("");
  EXPECT_EQ(nul->AsString(), Md5Of(ToBytes(withNul)));
}

// Records the byte-form calls, so the test sees what reaches the overridable slot.
class RecordingMD5 : public TMD5 {
 public:
  using TMD5::Update;
  // Declaring this overload hides the inherited Update overloads, which is why the using
  // declaration above brings the text form back. The length is noted before the call is passed on,
  // so the digest still comes out right.
  void Update(const std::uint8_t* Input, std::uint32_t Len) override {
    lengths.push_back(Len);
    TMD5::Update(Input, Len);
  }
  std::vector<std::uint32_t> lengths;
};

TEST(MD5Test, TextUpdateAndFinishGoThroughTheVirtualByteUpdate) {
  RecordingMD5 recording;
  IMD5& md5 = recording;
  md5.Update("hello");
  EXPECT_EQ(recording.lengths, (std::vector<std::uint32_t>{5}));
  EXPECT_EQ(md5.AsString(), "5D41402ABC4B2A76B9719D911017C592");
  // Padding up to 56 bytes modulo 64, then the 8-byte bit count.
  EXPECT_EQ(recording.lengths, (std::vector<std::uint32_t>{5, 51, 8}));
}

// Exposes the context words for the low-level helpers.
class OpenMD5 : public TMD5 {
 public:
  using TMD5::FContextCount;
  using TMD5::FContextState;
};

TEST(MD5Test, TransformDecodeAndEncodeWorkAtAnOffset) {
  constexpr std::size_t kShift = 5;
  const Bytes block = Padded(ToBytes("abc"));
  ASSERT_EQ(block.size(), 64U);
  // The 0xEE bytes before and after the block act as markers: a read at the wrong offset would
  // pick them up and change the results below.
  Bytes buffer(kShift + 64 + 1, 0xEE);
  std::copy(block.begin(), block.end(), buffer.begin() + kShift);

  OpenMD5 md5;
  // "abc" padded is a single complete block, so one Transform on a new context already leaves the
  // final digest in the state words, with no Update or finish.
  md5.Transform(buffer, kShift);
  std::vector<std::uint8_t> digest;
  TMD5::Encode(digest, md5.FContextState, 16);
  EXPECT_EQ(EncodeUpperHex(digest), "900150983CD24FB0D6963F7D28E17F72");

  ArrayOfLWord words;
  TMD5::Decode(words, buffer, 64, kShift);
  ASSERT_EQ(words.size(), 16U);
  // The bytes 0x61, 0x62, 0x63, 0x80 are read with the first as the lowest.
  EXPECT_EQ(words[0], 0x80636261U);  // "abc" and the padding bit, little-endian
  std::vector<std::uint8_t> roundTrip;
  TMD5::Encode(roundTrip, words, 64);
  EXPECT_EQ(roundTrip, block);

  // The words still hold the full block, including the bit length 24 in words[14]. Decoding only 8
  // bytes must clear that and still leave 16 words.
  TMD5::Decode(words, buffer, 8, kShift);
  EXPECT_EQ(words, (ArrayOfLWord{0x80636261U, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
}

TEST(MD5Test, BitCountCarriesIntoTheHighWord) {
  OpenMD5 md5;
  // The low word comes first. Two bytes add 16 bits: 0xFFFFFFF8 + 16 is 2^32 + 8, so the low word
  // wraps to 8 and the high word becomes 1.
  md5.FContextCount = {0xFFFFFFF8U, 0};  // one byte short of 2^32 bits
  const Bytes two = {1, 2};
  Feed(md5, two);
  EXPECT_EQ(md5.FContextCount, (std::array<std::uint32_t, 2>{8, 1}));
}

}  // namespace
}  // namespace paydesk
