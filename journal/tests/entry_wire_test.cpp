// Calls handed between processes as bytes: whole, and nothing read from a batch that is not one.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "journal/EntryWire.h"

namespace paydesk::journal {
namespace {

Entry Sample(int n) {
  Entry entry;
  entry.timeMs = 1'766'000'000'000 + n;
  entry.durationMs = -1;  // any number travels, sign and all
  entry.appid = "wx_" + std::to_string(n);
  entry.mch_id = "1900000109";
  entry.gateway = "https://127.0.0.1:8443";
  entry.operation = "/secapi/pay/refund";
  entry.out_trade_no = "订单" + std::to_string(n);
  entry.out_refund_no = std::string("r\0n\n", 4);
  entry.total_fee = n == 0 ? std::nullopt : std::optional<std::int64_t>(0);
  entry.refund_fee = -9'000'000'000'000;
  entry.outcome = "no_answer";
  entry.message = std::string(70'000, 'm');
  entry.request = "<xml><a><![CDATA[x]]></a></xml>";
  entry.counter = "3号收银台";
  entry.record_id = "6b0a7c62-58e3-4a4e-9d51-6d2f1c3a9e01";
  return entry;
}

bool Same(const Entry& a, const Entry& b) {
  return a.timeMs == b.timeMs && a.durationMs == b.durationMs && a.appid == b.appid &&
         a.mch_id == b.mch_id && a.gateway == b.gateway && a.operation == b.operation &&
         a.out_trade_no == b.out_trade_no && a.transaction_id == b.transaction_id &&
         a.out_refund_no == b.out_refund_no && a.total_fee == b.total_fee &&
         a.refund_fee == b.refund_fee && a.outcome == b.outcome && a.err_code == b.err_code &&
         a.message == b.message && a.request == b.request && a.response == b.response &&
         a.counter == b.counter && a.record_id == b.record_id;
}

TEST(EntryWire, ABatchComesThroughWhole) {
  for (const std::vector<Entry>& batch :
       {std::vector<Entry>{}, std::vector<Entry>{Entry{}}, {Sample(0), Sample(1), Sample(2)}}) {
    const std::vector<Entry> back = DecodeEntries(EncodeEntries(batch));
    ASSERT_EQ(back.size(), batch.size());
    for (std::size_t i = 0; i < batch.size(); ++i) EXPECT_TRUE(Same(back[i], batch[i])) << i;
  }
}

TEST(EntryWire, BytesThatAreNotABatchAreRefused) {
  const std::string whole = EncodeEntries({Sample(1), Sample(2)});
  // Every cut, and a byte too many.
  for (std::size_t size = 0; size < whole.size(); size += 7) {
    EXPECT_THROW(DecodeEntries(std::string_view(whole).substr(0, size)), JournalError) << size;
  }
  EXPECT_THROW(DecodeEntries(whole + "x"), JournalError);
  // A count or a length far beyond the bytes there: refused before anything is made of them.
  std::string huge = whole;
  huge[7] = '\x7f';
  EXPECT_THROW(DecodeEntries(huge), JournalError);
  std::string longText = EncodeEntries({Entry{}});
  longText[8 + 6 * 8 + 7] = '\x7f';  // the first text's length
  EXPECT_THROW(DecodeEntries(longText), JournalError);
  std::string badAmount = EncodeEntries({Entry{}});
  badAmount[8 + 2 * 8] = 2;  // neither present nor absent
  EXPECT_THROW(DecodeEntries(badAmount), JournalError);
}

}  // namespace
}  // namespace paydesk::journal
