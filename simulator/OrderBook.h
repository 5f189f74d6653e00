#pragma once

// The gateway's orders and refunds in memory, and the business rules of the seven operations.
// Requests arrive here already checked for form (RequestRules) and signature. Every method may
// be called from any thread.
//
// The payment codes that give a fixed outcome are documented in GatewaySimulator.h.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "simulator/Answers.h"
#include "simulator/Bill.h"
#include "simulator/GatewaySimulator.h"
#include "simulator/RequestRules.h"

namespace paydesk::simulator {

// A customer's payment code pays once and is valid for about this long: within it, a code that
// paid one order is refused for another (AUTHCODEEXPIRE). The behaviour codes of
// GatewaySimulator.h may be used again.
inline constexpr std::chrono::seconds kPaymentCodeValidity{60};

// At most this many refunds per order, and this many listed by a refund query without offset.
inline constexpr std::size_t kMaxRefundsPerOrder = 50;
inline constexpr std::size_t kMaxRefundsListed = 20;
inline constexpr std::size_t kRefundsPerPage = 10;  // listed from an offset

// The business part of one answer: success, or result_code FAIL with a code and description.
struct Outcome {
  std::string err_code;  // empty on success
  std::string err_code_des;
  Fields fields;  // the operation's own answer fields, after the common ones

  static Outcome Fail(std::string code, std::string description) {
    return Outcome{std::move(code), std::move(description), {}};
  }
};

// A result the gateway tells the merchant of: a QR-code order paid, or a refund made.
struct ResultEvent {
  bool refund = false;
  std::string mch_id;
  std::string notify_url;
  std::string sign_type;  // the order's
  std::string device_info;
  std::string reference;  // out_trade_no, or out_refund_no of a refund
  Fields fields;          // a payment: the paid order's; a refund: those of its req_info
};

// One order or refund as the control API and the dashboard show it.
struct OrderDetail {
  std::string mch_id;
  std::string out_trade_no;
  std::string transaction_id;
  std::string trade_type;
  std::string trade_state;
  std::string body;
  std::string attach;
  std::string device_info;
  std::string payment_code;  // the last auth_code of a micropay
  std::string code_url;
  std::string notify_url;
  std::string time_end;  // yyyyMMddHHmmss, China time; empty while unpaid
  std::int64_t total_fee = 0;
  std::int64_t coupon_fee = 0;
  std::int64_t refunded_fee = 0;
  std::vector<std::string> refunds;  // out_refund_no, oldest first
};

struct RefundDetail {
  std::string mch_id;
  std::string out_refund_no;
  std::string refund_id;
  std::string out_trade_no;
  std::string success_time;  // yyyy-MM-dd HH:mm:ss, China time
  std::int64_t refund_fee = 0;
  std::int64_t coupon_refund_fee = 0;
};

class OrderBook {
 public:
  // Called after each result that has a notify_url, outside the book's lock, on the thread that
  // made the change. Set before the book is shared between threads.
  void SetResultListener(std::function<void(const ResultEvent&)> listener) {
    listener_ = std::move(listener);
  }

  Outcome MicroPay(const std::string& mch_id, const RequestFields& request);
  Outcome UnifiedOrder(const std::string& mch_id, const RequestFields& request);
  Outcome OrderQuery(const std::string& mch_id, const RequestFields& request) const;
  Outcome Refund(const std::string& mch_id, const RequestFields& request);
  Outcome RefundQuery(const std::string& mch_id, const RequestFields& request) const;
  Outcome Reverse(const std::string& mch_id, const RequestFields& request);
  Outcome CloseOrder(const std::string& mch_id, const RequestFields& request);

  // The customer pays: an unpaid NATIVE order (a scan of its code) or a USERPAYING micropay
  // (the customer confirms) becomes SUCCESS. False when there is no such order.
  bool MarkPaid(const std::string& mch_id, const std::string& out_trade_no);
  // The customer declines a micropay waiting for the password (USERPAYING): it becomes PAYERROR.
  // False when there is no such order.
  bool Decline(const std::string& mch_id, const std::string& out_trade_no);
  // The micropay orders waiting for the customer to confirm: mch_id and out_trade_no.
  std::vector<std::pair<std::string, std::string>> UserPayingOrders() const;

  // The merchant's payments and refunds made on one day (yyyyMMdd, China time).
  std::vector<BillEntry> BillEntries(const std::string& mch_id, std::string_view date) const;

  std::optional<OrderSummary> FindOrder(const std::string& mch_id,
                                        const std::string& out_trade_no) const;
  std::size_t OrderCount() const;
  std::size_t RefundCount() const;
  // Every order and refund of every merchant, by mch_id then number.
  std::vector<OrderDetail> ListOrders() const;
  std::vector<RefundDetail> ListRefunds() const;
  // Forgets every order and refund. Numbers the gateway gives keep counting, so that no
  // transaction_id or refund_id is ever given twice.
  void Clear();

  // The whole book as text and back, for a state kept in a file (OrderBookState.cpp). Restore
  // replaces the book, or throws std::runtime_error on a malformed text and changes nothing.
  std::string Serialize() const;
  void Restore(std::string_view text);

 private:
  struct Layout;                                    // the fields that Serialize writes
  using Key = std::pair<std::string, std::string>;  // mch_id and a number

  struct Order {
    std::string out_trade_no;
    std::string transaction_id;
    std::string trade_type;
    std::string trade_state;
    std::string body;
    std::string attach;
    std::string device_info;
    std::string product_id;
    std::string prepay_id;
    std::string code_url;
    std::string openid;
    std::string time_end;
    std::string coupon_id;
    std::string payment_code;  // the last auth_code of a micropay
    std::string terms;         // what was ordered: a repeat must ask for the same
    std::string notify_url;
    std::string sign_type;
    std::int64_t total_fee = 0;
    std::int64_t coupon_fee = 0;
    std::int64_t refunded_fee = 0;
    std::int64_t coupon_refunded_fee = 0;
    std::vector<std::string> refunds;  // out_refund_no, oldest first
  };

  struct RefundRecord {
    std::string out_refund_no;
    std::string refund_id;
    std::string out_trade_no;
    std::string refund_account;
    std::string success_time;
    std::int64_t refund_fee = 0;
    std::int64_t coupon_refund_fee = 0;
  };

  // Lookups and changes below expect mutex_ to be held.
  const Order* FindLocked(const std::string& mch_id, const RequestFields& request) const;
  Order* FindLocked(const std::string& mch_id, const RequestFields& request);
  void Pay(const std::string& mch_id, Order& order, std::string_view authCode);
  // Whether a single-use code has paid an order other than `key` within its validity.
  bool UsedElsewhere(std::string_view authCode, const Key& key) const;
  // Whether a payment code pays once: every code but the behaviour codes.
  static bool IsSingleUse(std::string_view code);
  // A time_end (yyyyMMddHHmmss, China time) as a point in time; nullopt when it is not one.
  static std::optional<std::chrono::sys_seconds> PaidAt(std::string_view time_end);
  std::string NextNumber(std::string_view prefix, std::size_t digits);
  static Fields PaidOrderFields(const Order& order);
  static ResultEvent RefundEvent(const std::string& mch_id, const Order& order,
                                 const RefundRecord& refund, std::string notify_url);
  void Tell(const std::optional<ResultEvent>& event) const {
    if (event && listener_) listener_(*event);
  }
  Fields RefundAnswerFields(const Order& order, const RefundRecord& refund) const;

  mutable std::mutex mutex_;
  std::map<Key, Order> orders_;
  std::map<Key, std::string> orderByTransaction_;  // transaction_id -> out_trade_no
  std::map<Key, RefundRecord> refunds_;            // by out_refund_no
  std::map<Key, std::string> refundById_;          // refund_id -> out_refund_no
  // A single-use payment code -> the order it paid last. Derived from the orders (payment_code
  // and time_end), so that a book shared through a state file shares the codes' uses too.
  std::map<std::string, Key, std::less<>> orderByPaymentCode_;
  std::uint64_t sequence_ = 0;
  std::function<void(const ResultEvent&)> listener_;
};

}  // namespace paydesk::simulator
