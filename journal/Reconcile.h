#pragma once

// The gateway's bill of a day set against the journal's calls: what the bill holds that the
// journal does not know, the payments and refunds the journal saw accepted that the bill lacks,
// and the trades on which the two disagree. The bill is taken line by line, so that a bill of
// millions of lines is never held; the journal's day is held in a compact form.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "journal/Journal.h"
#include "payclient/Bill.h"

namespace paydesk::journal {

// A bill's day: the gateway's calendar day in China time (UTC+8), whatever the local zone.
struct BillDay {
  std::string date;          // yyyyMMdd
  std::string dashed;        // yyyy-MM-dd, as the bill's lines write it
  std::int64_t startMs = 0;  // its first millisecond, since 1970 (UTC)
  std::int64_t endMs = 0;    // the first of the next day
};

// nullopt when the text is not a date written yyyyMMdd.
std::optional<BillDay> BillDayOf(std::string_view yyyymmdd);

// Milliseconds since 1970 as China time, yyyy-MM-dd HH:mm:ss.
std::string ChinaTimeText(std::int64_t timeMs);

struct Difference {
  enum class Kind {
    NotInJournal,  // a trade of the bill that no recorded call made
    NotInBill,     // a payment or refund the gateway accepted that the bill lacks
    Amount,        // the bill's amount is not the one sent
    State,         // paid, reversed, closed or refused: the two disagree
    OtherDay,      // a line of the bill dated another day
    TwiceInBill,   // a second line of one payment or refund
    // A trade of the bill that the journal holds only as no answer, refused or altered: the
    // customer may have been asked to pay (or been refunded) a second time.
    UnseenSuccess,
  };
  Kind kind = Kind::NotInJournal;
  bool refund = false;
  std::string out_trade_no;
  std::string transaction_id;
  std::string out_refund_no;
  std::string time;            // the bill's line's, else the journal's (China time)
  std::uint64_t billLine = 0;  // 0: no line of the bill
  std::optional<std::int64_t> billFen;
  std::optional<std::int64_t> journalFen;
  std::string billState;
  std::string journalState;  // for UnseenSuccess: the journal's outcome ("no answer", ...)
  std::string note;
  // For Amount: which of the bill's amounts, by the gateway's field name (total_fee,
  // settlement_total_fee, refund_fee, settlement_refund_fee).
  std::string amount;
};

// "not_in_journal", "not_in_bill", "amount", "state", "other_day", "twice_in_bill",
// "unseen_success".
std::string_view KindName(Difference::Kind kind);

// The gateway whose bill is read. Only the journal's calls to it, or to its backup domain, are
// set against the bill: a simulator's or another address's trades are not in it, nor are the
// sandbox's (paths under /sandboxnew), which moves no money.
struct BillGateway {
  std::vector<std::string> addresses;  // base addresses as the journal records them
  // Calls to any port of this base address count too ("https://127.0.0.1" for the built-in
  // simulator, whose port changes with each run while its orders are kept); empty: none.
  std::string anyPortOf;
  bool sandbox = false;  // the sandbox's bill: its calls count, and no other

  bool Serves(std::string_view gateway, std::string_view operation) const;
};

struct ReconcileCounts {
  std::uint64_t billPayments = 0;
  std::uint64_t billRefunds = 0;
  std::uint64_t journalPayments = 0;  // payments of the day the journal saw go through
  std::uint64_t journalRefunds = 0;   // refunds of the day the gateway accepted
};

class Reconciler {
 public:
  // Reads the merchant's calls of the day to the bill's gateway (and a margin on either side,
  // for calls that cross midnight) from the journal. Throws JournalError.
  // With a `counter`, only that counter's calls are read, and only the bill's lines of that
  // counter (by its device_info, or an order its calls of the day know) are set against them.
  Reconciler(const Journal& journal, std::string appid, std::string mch_id, BillDay day,
             BillGateway gateway, std::string counter = {});
  ~Reconciler();
  Reconciler(const Reconciler&) = delete;
  Reconciler& operator=(const Reconciler&) = delete;

  // One line of the bill. A trade the day's calls do not know is looked up in the whole journal
  // by its order number before it is called unknown.
  void Take(const BillRow& row);

  // After the last line: the journal's payments and refunds of the day that no line matched
  // join the differences.
  void Finish();

  const std::vector<Difference>& Differences() const { return differences_; }
  const ReconcileCounts& Counts() const { return counts_; }

  // Calls this close to midnight are read from the days around too, and their payment's day is
  // the gateway's time_end rather than the call's start.
  static constexpr std::int64_t kMarginMs = 15 * 60 * 1000;

 private:
  struct Facts;

  void TakePayment(const BillRow& row);
  void TakeRefund(const BillRow& row);
  void LookUp(const std::string& out_trade_no);
  bool FromBillGateway(const Entry& call) const;
  void AmountDiffers(const BillRow& row, std::string_view amount,
                     std::optional<std::int64_t> journalFen);
  Difference FromRow(Difference::Kind kind, const BillRow& row) const;

  const Journal& journal_;
  std::string appid_;
  std::string mch_id_;
  BillDay day_;
  BillGateway gateway_;
  std::string counter_;  // empty: the whole merchant
  std::unique_ptr<Facts> facts_;
  std::vector<Difference> differences_;
  ReconcileCounts counts_;
};

}  // namespace paydesk::journal
