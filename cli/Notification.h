#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace paydesk::cli {

// The merchant whose notifications are received.
struct NotificationMerchant {
  std::string appid;   // empty: not checked
  std::string mch_id;  // empty: not checked
  std::string key;     // API key: never printed
};

// The notifications accepted so far, by transaction_id (payments) or out_refund_no (refunds):
// the gateway sends one again until it is answered SUCCESS, and sometimes after. Beyond the
// capacity the oldest are forgotten.
class NotificationLedger {
 public:
  explicit NotificationLedger(std::size_t capacity = 100'000) : capacity_(capacity) {}
  // The number of the notification that first brought this key; nullopt when it is new, and
  // then it is remembered as `number`.
  std::optional<long> Remember(const std::string& key, long number);

 private:
  std::size_t capacity_;
  std::unordered_map<std::string, long> numbers_;
  std::deque<std::string> order_;
};

// What a notification says of its trade, for the journal; read whether or not it is accepted.
struct NotificationFacts {
  std::string kind;  // "pay", "refund", or empty when not even that can be told
  std::string out_trade_no;
  std::string transaction_id;
  std::string out_refund_no;
  std::optional<std::int64_t> total_fee;  // fen
  std::optional<std::int64_t> refund_fee;
};

// What the merchant's side makes of one notification the gateway posted.
struct NotificationOutcome {
  bool accepted = false;         // signature valid (or req_info decrypted), for this merchant
  std::optional<long> repeatOf;  // the earlier notification this one repeats
  std::string report;            // for the person at the terminal: verdict and fields or plain XML
  std::string answer;            // the XML answered to the gateway
  std::string refusal;           // why it was not accepted, as the answer says
  NotificationFacts facts;
};

// A payment notification is checked by its signature (sign_type as it names, else MD5); a
// refund notification, which carries no signature, by decrypting its req_info. Either must be
// for this merchant (appid and mch_id, where the notification and the merchant give them). An
// accepted one is `number` in the ledger, or a repeat of an earlier one, still answered SUCCESS.
// The report holds no control characters (see EscapeControls).
NotificationOutcome HandleNotification(const std::string& body,
                                       const NotificationMerchant& merchant,
                                       NotificationLedger& ledger, long number);

// The merchant's answer: SUCCESS/OK, or FAIL with a reason.
std::string NotificationAnswer(bool accepted, const std::string& reason);

// The text as it may be shown on a terminal: control characters (C0, DEL and C1) written as
// escapes such as \r, \x1b or \u009b, so that a value cannot move the cursor, recolour or
// retitle the terminal; ill-formed UTF-8 shown as "?". Line breaks stay with keepLineBreaks.
std::string EscapeControls(std::string_view text, bool keepLineBreaks = false);

}  // namespace paydesk::cli
