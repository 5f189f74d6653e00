#pragma once

// What a customer's receipt states, read from the journal: plain data, printed by receipt/.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "journal/Journal.h"

namespace paydesk::journal {

struct ReceiptRefund {
  std::string out_refund_no;
  std::int64_t fen = 0;
  std::string time;  // China time, yyyy-MM-dd HH:mm:ss
};

struct Receipt {
  std::string merchant_name;
  std::string mch_id;
  std::string out_trade_no;
  std::string transaction_id;
  std::int64_t fen = 0;
  std::string time;         // when it was paid, China time, yyyy-MM-dd HH:mm:ss
  std::string masked_code;  // the payment code, all but its last four digits hidden
  std::string trade_type;
  std::vector<ReceiptRefund> refunds;  // accepted refunds of the order, oldest first
};

// "****************6789": a payment code keeps only its last four characters.
std::string MaskedCode(std::string_view code);

// The receipt of an order the gateway said was paid (an accepted micropay, or an order query
// that found it paid), with its accepted refunds; nullopt when the journal knows no such
// payment. Throws JournalError.
std::optional<Receipt> ReceiptOf(const Journal& journal, const std::string& appid,
                                 const std::string& mch_id, const std::string& out_trade_no);

}  // namespace paydesk::journal
