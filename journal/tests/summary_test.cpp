// A day's takings added up from recorded calls, checked to the fen.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "journal/Journal.h"
#include "journal/Reconcile.h"
#include "journal/Summary.h"

namespace paydesk::journal {
namespace {

const std::string kAppid = "wxsummaryappid01";
const std::string kMchId = "1900000456";

// Each test gets its own journal folder, named from the process id and the test's name, so tests
// running at once in separate processes don't share a database. It is removed before the test as
// well as after, since a run that died could have left one under a reused process id.
class SummaryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = std::filesystem::temp_directory_path() /
              ("paydesk-summary-" + std::to_string(::getpid()) + "-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(folder_);
  }
  void TearDown() override { std::filesystem::remove_all(folder_); }

  std::filesystem::path folder_;
};

// One call as the client records it: the request as posted, the answer as received.
struct Call {
  std::int64_t atMs;  // from the day's start (China time); negative: the day before
  std::string path;
  std::string order;
  std::string outcome;  // accepted, refused, no_answer
  // The refunded amount for a refund, the order's amount for a payment; queries and reversals
  // leave it 0, and EntryAt then writes no fee.
  std::int64_t fen = 0;
  std::string device = {};
  std::string answer = {};  // fields inside the answer's <xml>, after return and result codes
  std::string refundNo = {};
  std::string err_code = {};
};

// Builds the entry from a row of the table, with the same values in its columns and in the request
// XML. The error code goes into the entry alone, not into the answer's XML.
Entry EntryAt(const BillDay& day, const Call& call) {
  Entry entry;
  entry.timeMs = day.startMs + call.atMs;
  entry.appid = kAppid;
  entry.mch_id = kMchId;
  entry.gateway = "https://127.0.0.1:9";
  entry.operation = call.path;
  entry.out_trade_no = call.order;
  entry.out_refund_no = call.refundNo;
  entry.outcome = call.outcome;
  entry.err_code = call.err_code;
  std::string request = "<xml> <appid>" + kAppid + "</appid>";
  if (!call.device.empty()) request += "<device_info>" + call.device + "</device_info>";
  request += "<out_trade_no>" + call.order + "</out_trade_no>";
  // The path's ending picks the fee fields: "/secapi/pay/refund" matches here, "/pay/micropay"
  // below, while "/pay/refundquery" and "/secapi/pay/reverse" match neither and carry no amount.
  if (call.path.ends_with("refund")) {
    entry.refund_fee = call.fen;
    // Deliberately unlike the refunded amount: r1 refunds 30 with a total of 300, so a sum taken
    // from the wrong field would miss the expected 150.
    entry.total_fee = call.fen * 10;
    request += "<out_refund_no>" + call.refundNo + "</out_refund_no><refund_fee>" +
               std::to_string(call.fen) + "</refund_fee>";
  } else if (call.path.ends_with("pay") || call.path.ends_with("unifiedorder")) {
    entry.total_fee = call.fen;
    request += "<total_fee>" + std::to_string(call.fen) + "</total_fee>";
    // Only a unifiedorder request names its trade type; micropay orders have none, yet are
    // expected under "MICROPAY" in byType.
    if (call.path.ends_with("unifiedorder")) request += "<trade_type>NATIVE</trade_type>";
  }
  entry.request = request + "</xml>";
  // A refused call still has return_code SUCCESS, with FAIL in result_code; an unanswered one
  // keeps an empty response and only a message.
  if (call.outcome != "no_answer") {
    entry.response = "<xml><return_code>SUCCESS</return_code><result_code>" +
                     std::string(call.outcome == "accepted" ? "SUCCESS" : "FAIL") +
                     "</result_code>" + call.answer + "</xml>";
  } else {
    entry.message = "timed out";
  }
  return entry;
}

constexpr std::int64_t kHour = 3'600'000;

TEST_F(SummaryTest, DayOfPaymentsRefundsAndAnOpenOutcomeToTheFen) {
  const auto day = BillDayOf("20261216");
  ASSERT_TRUE(day);
  const std::string paid = "<trade_state>SUCCESS</trade_state>";
  const std::vector<Call> calls{
      // The evening before (China time), though the same date in UTC: another day.
      {-kHour, "/pay/micropay", "eve", "accepted", 7'000, "till-1"},
      {9 * kHour, "/pay/micropay", "p1", "accepted", 100, "till-1"},
      // In progress, then found paid by two queries: one payment.
      {10 * kHour, "/pay/micropay", "p2", "refused", 250, "till-1", "", "", "USERPAYING"},
      {10 * kHour + 5'000, "/pay/orderquery", "p2", "accepted", 0, "", paid},
      {10 * kHour + 9'000, "/pay/orderquery", "p2", "accepted", 0, "", paid},
      {11 * kHour, "/pay/micropay", "p3", "no_answer", 999, "till-2"},  // never settled
      {11 * kHour + 60'000, "/pay/micropay", "p4", "refused", 40, "till-2", "", "",
       "AUTHCODEEXPIRE"},
      // A QR-code order found paid by a query the next morning.
      {13 * kHour, "/pay/unifiedorder", "p5", "accepted", 500, "till-2"},
      {33 * kHour, "/pay/orderquery", "p5", "accepted", 0, "", paid},
      {14 * kHour, "/sandboxnew/pay/micropay", "p6", "accepted", 300, "till-1"},
      {15 * kHour, "/pay/micropay", "p7", "accepted", 800, "till-1"},
      {15 * kHour + 20'000, "/secapi/pay/reverse", "p7", "accepted"},
      {16 * kHour, "/secapi/pay/refund", "p1", "accepted", 30, "", "", "r1"},
      // No answer, then the same refund again, accepted: one refund.
      {16 * kHour + 1'000, "/secapi/pay/refund", "p2", "no_answer", 50, "", "", "r2"},
      {16 * kHour + 9'000, "/secapi/pay/refund", "p2", "accepted", 50, "", "", "r2"},
      {17 * kHour, "/secapi/pay/refund", "p2", "no_answer", 20, "", "", "r3"},  // open
      // Confirmed by a query that lists it.
      {17 * kHour + 1'000, "/secapi/pay/refund", "p5", "refused", 70, "", "", "r4", "SYSTEMERROR"},
      {17 * kHour + 9'000, "/pay/refundquery", "p5", "accepted", 0, "",
       "<out_refund_no_0>r4</out_refund_no_0><refund_status_0>PROCESSING</refund_status_0>"},
  };
  {
    // The block closes the writing journal before the file is opened again below, so the summary
    // is made from what was stored on disk.
    Journal journal(folder_ / "journal.sqlite");
    for (const Call& call : calls) journal.Record(EntryAt(*day, call));
    // Same appid, another merchant number: its 5000 fen must stay out of the totals, which shows
    // that both parts of the identity filter the entries.
    Entry stranger = EntryAt(*day, {9 * kHour, "/pay/micropay", "x", "accepted", 5'000});
    stranger.mch_id = "1900000999";
    journal.Record(stranger);
  }
  const Journal journal(folder_ / "journal.sqlite");
  const Summary summary = Summarize(journal, kAppid, kMchId, day->startMs, day->endMs);

  EXPECT_EQ(summary.total.payments, 3u);
  // p1, p2 and p5. Left out are eve (the day before), p3 (unsettled), p4 (refused), p6 (sandbox)
  // and p7 (reversed).
  EXPECT_EQ(summary.total.gross, 100 + 250 + 500);
  EXPECT_EQ(summary.total.refunds, 3u);
  EXPECT_EQ(summary.total.refunded, 30 + 50 + 70);
  EXPECT_EQ(summary.total.Net(), 700);

  // An ASSERT, because the lines below index both elements. p3 and r3 stay open; p2, r2 and r4 had
  // doubtful calls too, but a later call settled them.
  ASSERT_EQ(summary.open.size(), 2u);
  EXPECT_EQ(summary.open[0].out_trade_no, "p3");
  EXPECT_FALSE(summary.open[0].refund);
  EXPECT_EQ(summary.open[0].fen, 999);
  EXPECT_TRUE(summary.open[1].refund);
  EXPECT_EQ(summary.open[1].out_refund_no, "r3");
  EXPECT_EQ(summary.open[1].fen, 20);

  struct Expected {
    const std::map<std::string, Tally>* by;
    std::string key;
    std::uint64_t payments;
    std::int64_t gross, refunded;
  };
  // Refund requests carry no device or trade type, so a refund is expected under those of its
  // order: r1 and r2 give till-1 its 80, r4 gives till-2 its 70. Hours go by the call itself: p5
  // counts at 13, when it was ordered, not when the query found it paid, and its refund at 17.
  for (const Expected& expected : std::vector<Expected>{
           {&summary.byDevice, "till-1", 2, 350, 80},
           {&summary.byDevice, "till-2", 1, 500, 70},
           {&summary.byType, "MICROPAY", 2, 350, 80},
           {&summary.byType, "NATIVE", 1, 500, 70},
           {&summary.byHour, "09", 1, 100, 0},
           {&summary.byHour, "13", 1, 500, 0},
           {&summary.byHour, "16", 0, 0, 80},
           {&summary.byHour, "17", 0, 0, 70},
       }) {
    const auto found = expected.by->find(expected.key);
    ASSERT_NE(found, expected.by->end()) << expected.key;
    EXPECT_EQ(found->second.payments, expected.payments) << expected.key;
    EXPECT_EQ(found->second.gross, expected.gross) << expected.key;
    EXPECT_EQ(found->second.refunded, expected.refunded) << expected.key;
  }
  // No third group, such as one with an empty name for the calls that sent no device.
  EXPECT_EQ(summary.byDevice.size(), 2u);

  // The next day sees only its own query: no payment placed, nothing open.
  const Summary next = Summarize(journal, kAppid, kMchId, day->endMs, day->endMs + 24 * kHour);
  EXPECT_EQ(next.total.payments, 0u);
  EXPECT_TRUE(next.open.empty());
}

TEST_F(SummaryTest, ChinaDaysAndTheBillsFigures) {
  const auto days = ChinaDays("2026-12-16", "20261217");
  ASSERT_TRUE(days);
  // The first number is midnight UTC of 16 December 2026; China's midnight comes eight hours
  // earlier.
  EXPECT_EQ(days->first, 1'797'379'200'000 - 8 * kHour);
  // The last day is included: the 16th to the 17th spans two whole days. Dates are taken with or
  // without dashes.
  EXPECT_EQ(days->second - days->first, 48 * kHour);
  EXPECT_FALSE(ChinaDays("20261217", "20261216"));
  EXPECT_FALSE(ChinaDays("2026-13-01", "2026-13-01"));
  EXPECT_EQ(ChinaToday().size(), 8u);

  BillFigures figures;
  BillRow payment;
  payment.out_refund_no = "0";
  payment.trade_state = "SUCCESS";
  payment.settlement_total_fee = 10'000;
  payment.service_fee = 60;
  BillRow refund;
  refund.trade_state = "REFUND";
  refund.out_refund_no = "r1";
  refund.settlement_refund_fee = 2'500;
  refund.service_fee = -15;
  // The same row taken twice counts twice. Fees are signed, so the refund gives some back: 60 + 60
  // - 15 = 105, and 20000 - 2500 - 105 leaves 17395 to settle.
  figures.Take(payment);
  figures.Take(payment);
  figures.Take(refund);
  EXPECT_EQ(figures.payments, 2u);
  EXPECT_EQ(figures.refunds, 1u);
  EXPECT_EQ(figures.fees, 105);
  EXPECT_EQ(figures.Settlement(), 20'000 - 2'500 - 105);
}

}  // namespace
}  // namespace paydesk::journal
