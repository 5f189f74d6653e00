/*
 * Turns a batch of journal entries into one byte string and back, so that a batch can cross a
 * socket. The layout is a count, then for each entry two times, two optional amounts and the
 * texts, all built from eight-byte numbers. Encoder and decoder walk the same field table, so its
 * order is the format: changing it on one end alone would put texts into the wrong fields.
 * Decoding throws JournalError on input the encoder could not have produced.
 */
#include "journal/EntryWire.h"

#include <cstdint>
#include <optional>

namespace paydesk::journal {
namespace {

// The entries' fields in the order they travel.
constexpr std::string Entry::*kTexts[] = {
    &Entry::appid,        &Entry::mch_id,         &Entry::gateway,       &Entry::operation,
    &Entry::out_trade_no, &Entry::transaction_id, &Entry::out_refund_no, &Entry::outcome,
    &Entry::err_code,     &Entry::message,        &Entry::request,       &Entry::response,
    &Entry::counter,      &Entry::record_id};

// Least significant byte first, whatever the machine's own order: 258 goes out as 2, 1 and six
// zeros.
void PutNumber(std::string& out, std::uint64_t value) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

class Reader {
 public:
  explicit Reader(std::string_view bytes) : bytes_(bytes) {}

  std::uint64_t Number() {
    const std::string_view raw = Take(8);
    std::uint64_t value = 0;
    // Without the unsigned cast, a byte of 0x80 or more could be sign-extended and overwrite the
    // higher bits.
    for (int i = 7; i >= 0; --i) value = (value << 8) | static_cast<unsigned char>(raw[i]);
    return value;
  }
  std::string Text() {
    const std::uint64_t size = Number();
    // Compared while still 64 bits wide, so the narrowing cast below cannot lose anything.
    if (size > bytes_.size()) throw JournalError("a batch of calls cut short");
    return std::string(Take(static_cast<std::size_t>(size)));
  }
  std::optional<std::int64_t> Optional() {
    const std::uint64_t present = Number();
    const auto value = static_cast<std::int64_t>(Number());
    // An absent amount travels as 0: any one batch has one encoding.
    if (present > 1 || (present == 0 && value != 0)) {
      throw JournalError("a batch of calls with a bad amount");
    }
    return present == 1 ? std::optional(value) : std::nullopt;
  }
  bool AtEnd() const { return bytes_.empty(); }

 private:
  // The view returned points into the caller's bytes; Text copies it, so decoded entries do not
  // depend on them.
  std::string_view Take(std::size_t size) {
    if (size > bytes_.size()) throw JournalError("a batch of calls cut short");
    const std::string_view taken = bytes_.substr(0, size);
    bytes_.remove_prefix(size);
    return taken;
  }

  std::string_view bytes_;
};

}  // namespace

std::string EncodeEntries(const std::vector<Entry>& entries) {
  std::string out;
  PutNumber(out, entries.size());
  for (const Entry& entry : entries) {
    PutNumber(out, static_cast<std::uint64_t>(entry.timeMs));
    PutNumber(out, static_cast<std::uint64_t>(entry.durationMs));
    for (const std::optional<std::int64_t>* amount : {&entry.total_fee, &entry.refund_fee}) {
      PutNumber(out, amount->has_value() ? 1 : 0);
      PutNumber(out, static_cast<std::uint64_t>(amount->value_or(0)));
    }
    for (const auto field : kTexts) {
      const std::string& text = entry.*field;
      PutNumber(out, text.size());
      out += text;
    }
  }
  return out;
}

std::vector<Entry> DecodeEntries(std::string_view bytes) {
  Reader reader(bytes);
  const std::uint64_t count = reader.Number();
  // Each entry takes more than a hundred bytes: a count beyond that is not a batch.
  if (count > bytes.size() / 100) throw JournalError("a batch of calls with a bad count");
  // The smallest entry is 160 bytes (16 for times, 32 for amounts, 112 for fourteen empty texts),
  // so the count check bounds this allocation by the input's size.
  std::vector<Entry> entries(static_cast<std::size_t>(count));
  for (Entry& entry : entries) {
    entry.timeMs = static_cast<std::int64_t>(reader.Number());
    entry.durationMs = static_cast<std::int64_t>(reader.Number());
    entry.total_fee = reader.Optional();
    entry.refund_fee = reader.Optional();
    for (const auto field : kTexts) entry.*field = reader.Text();
  }
  if (!reader.AtEnd()) throw JournalError("a batch of calls with bytes to spare");
  return entries;
}

}  // namespace paydesk::journal
