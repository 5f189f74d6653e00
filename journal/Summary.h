#pragma once

// A day's takings (or several days'), added up from the journal's calls: each payment and refund
// counted once, and only when the gateway said it went through; the outcomes nobody knows yet
// counted apart. Days are the gateway's, China time (UTC+8). Amounts are whole fen throughout.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "journal/Journal.h"
#include "payclient/Bill.h"

namespace paydesk::journal {

struct Tally {
  std::uint64_t payments = 0;
  std::int64_t gross = 0;  // fen paid
  std::uint64_t refunds = 0;
  std::int64_t refunded = 0;  // fen refunded

  std::int64_t Net() const { return gross - refunded; }
};

// A payment or refund whose outcome the journal does not know: no answer came, or the gateway
// said it was still in progress, and no later call settled it.
struct OpenOutcome {
  bool refund = false;
  std::int64_t timeMs = 0;
  std::string out_trade_no;
  std::string out_refund_no;
  std::optional<std::int64_t> fen;
  std::string why;  // the last call's outcome in words
};

struct Summary {
  std::int64_t sinceMs = 0;
  std::int64_t untilMs = 0;
  Tally total;
  std::map<std::string, Tally> byHour;    // "00" to "23", China time
  std::map<std::string, Tally> byType;    // MICROPAY, NATIVE; "" when unknown
  std::map<std::string, Tally> byDevice;  // device_info as sent; "" when none
  std::vector<OpenOutcome> open;          // oldest first
};

// The China-time days [first, last] (yyyyMMdd or yyyy-MM-dd) as [sinceMs, untilMs); nullopt
// when either is not a date or the last is before the first.
std::optional<std::pair<std::int64_t, std::int64_t>> ChinaDays(std::string_view first,
                                                               std::string_view last);
// Today in China time, yyyyMMdd.
std::string ChinaToday();

// Adds up one merchant's payments and refunds started within [sinceMs, untilMs). A payment
// counts when a micropay was accepted, or when a query of the order found it paid (after a
// micropay without answer, still in progress, or a QR-code order); a reverse or close found
// later undoes it. A refund counts when its application was accepted, or a refund query lists
// its number as made. Sandbox calls move no money and are left out. With a counter, only the
// calls that counter made are added up (later calls of any counter still settle them). Throws
// JournalError.
Summary Summarize(const Journal& journal, const std::string& appid, const std::string& mch_id,
                  std::int64_t sinceMs, std::int64_t untilMs, const std::string& counter = {});

// What the bill of the day adds: the gateway's fees and what it settles to the merchant.
struct BillFigures {
  std::uint64_t payments = 0;
  std::uint64_t refunds = 0;
  std::int64_t settled = 0;   // settlement_total_fee of payments
  std::int64_t refunded = 0;  // settlement_refund_fee of refunds
  std::int64_t fees = 0;      // service_fee of every line

  void Take(const BillRow& row);
  std::int64_t Settlement() const { return settled - refunded - fees; }
};

}  // namespace paydesk::journal
