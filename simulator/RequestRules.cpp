/*
 * Judges the fields of a parsed request against tables of rules and words the first broken rule as
 * the message to return. CheckFields drives it: the rules shared by every operation, then the
 * identifiers of which one is enough, then the operation's own rules, so the order of the tables
 * decides which fault is reported. CheckRule takes one rule through presence, length and form, and
 * FitsForm hands the value to a small checker for its form, JSON being parsed in full. The tables
 * never change once built. A second table, independent of the rules, maps request paths to
 * operations.
 */
#include "simulator/RequestRules.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <initializer_list>
#include <vector>

namespace paydesk::simulator {
namespace {

// FitsForm must have a case for each form: a value without one falls through its switch and is
// refused. No form has to deal with an empty value, since CheckRule settles absence first.
enum class Form {
  Text,
  Amount,        // positive whole fen
  Count,         // non-negative integer (offset)
  OrderNumber,   // letters, digits and _-|*@
  IpAddress,     // IPv4 or IPv6
  DateTime,      // yyyyMMddHHmmss
  Url,           // http:// or https:// without blanks
  Json,          // a JSON text
  SignType,      // MD5 or HMAC-SHA256
  Currency,      // CNY
  LimitPay,      // no_credit
  Receipt,       // Y
  TradeType,     // JSAPI, NATIVE, APP or MWEB
  RefundAccount  // REFUND_SOURCE_UNSETTLED_FUNDS or REFUND_SOURCE_RECHARGE_FUNDS
};

// maxLength counts characters, not bytes. Whether a field is required belongs to the rule and not
// to the name, so one name can have a required and an optional rule.
struct Rule {
  std::string_view name;
  std::size_t maxLength;
  Form form;
  bool required;
};

// Shared by every operation.
constexpr Rule kAppid{"appid", 32, Form::Text, true};
constexpr Rule kMchId{"mch_id", 32, Form::Text, true};
constexpr Rule kNonce{"nonce_str", 32, Form::Text, true};
constexpr Rule kSign{"sign", 64, Form::Text, true};
constexpr Rule kSignType{"sign_type", 32, Form::SignType, false};

constexpr Rule kDeviceInfo{"device_info", 32, Form::Text, false};
constexpr Rule kBody{"body", 128, Form::Text, true};
constexpr Rule kDetail{"detail", 6000, Form::Text, false};
constexpr Rule kAttach{"attach", 127, Form::Text, false};
constexpr Rule kOutTradeNo{"out_trade_no", 32, Form::OrderNumber, true};
// Optional here because the operations using it accept another identifier instead; their oneOf
// list makes sure at least one is present.
constexpr Rule kOutTradeNoOptional{"out_trade_no", 32, Form::OrderNumber, false};
constexpr Rule kTransactionId{"transaction_id", 32, Form::Text, false};
constexpr Rule kTotalFee{"total_fee", 15, Form::Amount, true};
constexpr Rule kFeeType{"fee_type", 16, Form::Currency, false};
constexpr Rule kClientIp{"spbill_create_ip", 64, Form::IpAddress, true};
constexpr Rule kGoodsTag{"goods_tag", 32, Form::Text, false};
constexpr Rule kLimitPay{"limit_pay", 32, Form::LimitPay, false};
constexpr Rule kTimeStart{"time_start", 14, Form::DateTime, false};
constexpr Rule kTimeExpire{"time_expire", 14, Form::DateTime, false};
constexpr Rule kReceipt{"receipt", 8, Form::Receipt, false};
constexpr Rule kSceneInfo{"scene_info", 256, Form::Json, false};

// An identifier in oneOf also needs its own entry in rules: oneOf tests only presence, rules tests
// length and form.
struct OperationRules {
  Operation operation;
  std::vector<std::string_view> oneOf;  // at least one of these identifiers
  std::vector<Rule> rules;
};

// Every Operation needs an entry here, as CheckFields uses the one it finds without testing for
// its absence. Within an entry, the order of the rules is the order in which faults are reported:
// a refund lacking both out_refund_no and total_fee is told about out_refund_no.
const std::vector<OperationRules>& AllRules() {
  // Built on the first call and shared by all later ones; the language makes this initialisation
  // safe between threads.
  static const std::vector<OperationRules> rules = {
      {Operation::MicroPay,
       {},
       {kDeviceInfo, kBody, kDetail, kAttach, kOutTradeNo, kTotalFee, kFeeType, kClientIp,
        kGoodsTag, kLimitPay, kTimeStart, kTimeExpire, kReceipt,
        Rule{"auth_code", 128, Form::Text, true}, kSceneInfo}},
      {Operation::UnifiedOrder,
       {},
       {kDeviceInfo, kBody, kDetail, kAttach, kOutTradeNo, kFeeType, kTotalFee, kClientIp,
        kTimeStart, kTimeExpire, kGoodsTag, Rule{"notify_url", 256, Form::Url, true},
        Rule{"trade_type", 16, Form::TradeType, true}, Rule{"product_id", 32, Form::Text, false},
        kLimitPay, Rule{"openid", 128, Form::Text, false}, kReceipt, kSceneInfo}},
      {Operation::OrderQuery,
       {"transaction_id", "out_trade_no"},
       {kTransactionId, kOutTradeNoOptional}},
      {Operation::Refund,
       {"transaction_id", "out_trade_no"},
       {kTransactionId, kOutTradeNoOptional, Rule{"out_refund_no", 64, Form::OrderNumber, true},
        kTotalFee, Rule{"refund_fee", 15, Form::Amount, true},
        Rule{"refund_fee_type", 8, Form::Currency, false},
        Rule{"refund_desc", 80, Form::Text, false},
        Rule{"refund_account", 30, Form::RefundAccount, false},
        Rule{"notify_url", 256, Form::Url, false}}},
      {Operation::RefundQuery,
       {"transaction_id", "out_trade_no", "out_refund_no", "refund_id"},
       {kTransactionId, kOutTradeNoOptional, Rule{"out_refund_no", 64, Form::OrderNumber, false},
        Rule{"refund_id", 32, Form::Text, false}, Rule{"offset", 9, Form::Count, false}}},
      {Operation::Reverse,
       {"transaction_id", "out_trade_no"},
       {kTransactionId, kOutTradeNoOptional}},
      {Operation::CloseOrder, {}, {kOutTradeNo}},
      // The bill's own values are judged with the bill, in the gateway's words for them.
      {Operation::DownloadBill,
       {},
       {Rule{"bill_date", 32, Form::Text, true}, Rule{"bill_type", 32, Form::Text, false},
        Rule{"tar_type", 32, Form::Text, false}}},
  };
  return rules;
}

// Has static storage, so the span and the pointers handed out by Operations and FindOperation stay
// valid for the whole run. The size is written out and has to grow with a new row.
constexpr std::array<OperationInfo, 8> kOperations = {{
    {Operation::MicroPay, "/pay/micropay", false},
    {Operation::UnifiedOrder, "/pay/unifiedorder", false},
    {Operation::OrderQuery, "/pay/orderquery", false},
    {Operation::Refund, "/secapi/pay/refund", true},
    {Operation::RefundQuery, "/pay/refundquery", false},
    {Operation::Reverse, "/secapi/pay/reverse", true},
    {Operation::CloseOrder, "/pay/closeorder", false},
    {Operation::DownloadBill, "/pay/downloadbill", false},
}};

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool AllDigits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), IsDigit);
}

std::size_t CharacterCount(std::string_view text) {
  // UTF-8 continuation bytes do not start a character.
  return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char c) {
    // For example, a three-byte Chinese character has one lead byte and two of the form 10xxxxxx,
    // so it counts as 1. A body of 128 such characters is 384 bytes long and still fits its limit.
    return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  }));
}

bool OneOf(std::string_view text, std::initializer_list<std::string_view> allowed) {
  return std::find(allowed.begin(), allowed.end(), text) != allowed.end();
}

bool IsDateTime(std::string_view text) {
  if (text.size() != 14 || !AllDigits(text)) return false;
  // Reads a run of digits as a number; the size and digit tests above make every index and
  // subtraction valid. In "20240131235900", number(4, 2) gives 1 and number(8, 2) gives 23.
  const auto number = [&](std::size_t at, std::size_t length) {
    int value = 0;
    for (std::size_t i = at; i < at + length; ++i) value = value * 10 + (text[i] - '0');
    return value;
  };
  const int month = number(4, 2), day = number(6, 2);
  return month >= 1 && month <= 12 && day >= 1 && day <= 31 && number(8, 2) < 24 &&
         number(10, 2) < 60 && number(12, 2) < 60;
}

bool IsUrl(std::string_view text) {
  const bool scheme = text.starts_with("https://") || text.starts_with("http://");
  // Needs a non-empty text, which CheckRule ensures. Without "//", find gives npos and adding 2
  // wraps round to 1, a valid start for any non-empty text; the scheme test then refuses it.
  const auto rest = text.substr(text.find("//") + 2);
  return scheme && !rest.empty() && std::none_of(text.begin(), text.end(), [](char c) {
           // The cast matters where char is signed: bytes from 0x80 up would be negative and count
           // as blanks.
           return static_cast<unsigned char>(c) <= 0x20;
         });
}

bool IsIpAddress(std::string_view text) {
  // inet_pton wants a terminated string, which a view does not promise. The 16-byte buffer holds
  // the longer of the two results, an IPv6 address.
  const std::string address(text);
  std::array<unsigned char, 16> buffer{};
  return inet_pton(AF_INET, address.c_str(), buffer.data()) == 1 ||
         inet_pton(AF_INET6, address.c_str(), buffer.data()) == 1;
}

bool FitsForm(Form form, std::string_view text) {
  switch (form) {
    case Form::Text:
      return true;
    case Form::Amount:
      return IsPositiveAmount(text);
    case Form::Count:
      return AllDigits(text);
    case Form::OrderNumber:
      return std::all_of(text.begin(), text.end(), [](char c) {
        return IsDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
               std::string_view("_-|*@").find(c) != std::string_view::npos;
      });
    case Form::IpAddress:
      return IsIpAddress(text);
    case Form::DateTime:
      return IsDateTime(text);
    case Form::Url:
      return IsUrl(text);
    case Form::Json:
      return IsJsonText(text);
    case Form::SignType:
      return OneOf(text, {"MD5", "HMAC-SHA256"});
    case Form::Currency:
      return text == "CNY";
    case Form::LimitPay:
      return text == "no_credit";
    case Form::Receipt:
      return text == "Y";
    case Form::TradeType:
      return OneOf(text, {"JSAPI", "NATIVE", "APP", "MWEB"});
    case Form::RefundAccount:
      return OneOf(text, {"REFUND_SOURCE_UNSETTLED_FUNDS", "REFUND_SOURCE_RECHARGE_FUNDS"});
  }
  return false;
}

// Gives the message for a broken rule, or nullopt. Absence comes first, so an optional field left
// out passes without any form being tried; length comes before form, so a value failing both is
// reported for its length.
std::optional<std::string> CheckRule(const Rule& rule, const RequestFields& fields) {
  const std::string_view value = FieldValue(fields, rule.name);
  const std::string name(rule.name);
  if (value.empty()) return rule.required ? std::optional("缺少参数" + name) : std::nullopt;
  if (CharacterCount(value) > rule.maxLength) return name + "参数长度有误";
  if (!FitsForm(rule.form, value)) return name + "参数格式错误";
  return std::nullopt;
}

// A strict JSON reader that only says whether the text is well-formed.
class JsonChecker {
 public:
  explicit JsonChecker(std::string_view text) : text_(text) {}

  bool Check() {
    SkipBlanks();
    if (!Value(0)) return false;
    SkipBlanks();
    return at_ == text_.size();
  }

 private:
  // Bounds the recursion, and with it the stack a deeply nested text can use. The outermost value
  // has depth 0, so 33 nested empty arrays pass and 34 do not.
  static constexpr int kMaxDepth = 32;

  // Dispatches on the first character and leaves at_ just after the value. Anything unexpected
  // goes to Number, which fails for want of a digit.
  bool Value(int depth) {
    if (depth > kMaxDepth || at_ >= text_.size()) return false;
    switch (text_[at_]) {
      case '{':
        return Object(depth);
      case '[':
        return Array(depth);
      case '"':
        return String();
      case 't':
        return Word("true");
      case 'f':
        return Word("false");
      case 'n':
        return Word("null");
      default:
        return Number();
    }
  }

  bool Object(int depth) {
    ++at_;
    SkipBlanks();
    // The empty object is settled before the loop, because after a comma another member must
    // follow: in {"a":1,} the loop comes back, finds no quote and fails.
    if (Take('}')) return true;
    do {
      SkipBlanks();
      if (at_ >= text_.size() || text_[at_] != '"' || !String()) return false;
      SkipBlanks();
      if (!Take(':')) return false;
      SkipBlanks();
      if (!Value(depth + 1)) return false;
      SkipBlanks();
    } while (Take(','));
    return Take('}');
  }

  bool Array(int depth) {
    ++at_;
    SkipBlanks();
    if (Take(']')) return true;
    do {
      SkipBlanks();
      // A trailing comma fails here, since Value meets the closing bracket and finds no number in
      // it.
      if (!Value(depth + 1)) return false;
      SkipBlanks();
    } while (Take(','));
    return Take(']');
  }

  bool String() {
    ++at_;  // opening quote
    while (at_ < text_.size()) {
      const char c = text_[at_++];
      if (c == '"') return true;
      // Raw control characters must be escaped in JSON. Unsigned comparison keeps the bytes of
      // multi-byte characters from looking negative and being refused.
      if (static_cast<unsigned char>(c) < 0x20) return false;
      if (c != '\\') continue;
      if (at_ >= text_.size()) return false;
      // Consuming the escaped character here keeps an escaped quote from ending the string.
      const char escaped = text_[at_++];
      if (escaped == 'u') {
        for (int i = 0; i < 4; ++i, ++at_) {
          if (at_ >= text_.size() || !std::isxdigit(static_cast<unsigned char>(text_[at_])))
            return false;
        }
      } else if (std::string_view("\"\\/bfnrt").find(escaped) == std::string_view::npos) {
        return false;
      }
    }
    return false;
  }

  bool Number() {
    Take('-');
    // A leading zero stands alone: for "01" this takes only the 0 and succeeds, and the caller
    // then refuses the 1 left over.
    if (Take('0')) {
    } else if (!Digits()) {
      return false;
    }
    if (Take('.') && !Digits()) return false;
    if (Take('e') || Take('E')) {
      // Takes one sign at most, so "1e+-5" fails at the digits.
      if (!Take('+')) Take('-');
      if (!Digits()) return false;
    }
    return true;
  }

  bool Digits() {
    const std::size_t start = at_;
    while (at_ < text_.size() && IsDigit(text_[at_])) ++at_;
    return at_ > start;
  }

  bool Word(std::string_view word) {
    if (text_.substr(at_, word.size()) != word) return false;
    at_ += word.size();
    return true;
  }

  bool Take(char c) {
    if (at_ < text_.size() && text_[at_] == c) {
      ++at_;
      return true;
    }
    return false;
  }

  void SkipBlanks() {
    while (at_ < text_.size() &&
           std::string_view(" \t\r\n").find(text_[at_]) != std::string_view::npos)
      ++at_;
  }

  std::string_view text_;
  // Only moves forward and never passes the end of text_, which keeps the substr in Word within
  // range.
  std::size_t at_ = 0;
};

}  // namespace

// The view points into the map, so it lasts only as long as that entry. An absent field and an
// empty one look the same to callers.
std::string_view FieldValue(const RequestFields& fields, std::string_view name) {
  const auto found = fields.find(name);
  return found == fields.end() ? std::string_view() : std::string_view(found->second);
}

std::span<const OperationInfo> Operations() { return kOperations; }

const OperationInfo* FindOperation(std::string_view path) {
  for (const auto& info : kOperations) {
    if (info.path == path) return &info;
  }
  return nullptr;
}

bool IsPositiveAmount(std::string_view text) {
  // AllDigits refuses an empty text, so it must come before front(). Barring a leading zero also
  // rules out zero itself; 15 digits fit easily in 64 bits.
  return AllDigits(text) && text.size() <= 15 && text.front() != '0';
}

bool IsJsonText(std::string_view text) { return JsonChecker(text).Check(); }

std::optional<std::string> CheckFields(Operation operation, const RequestFields& fields) {
  for (const Rule& rule : {kAppid, kMchId, kNonce, kSign, kSignType}) {
    if (auto broken = CheckRule(rule, fields)) return broken;
  }
  const auto& all = AllRules();
  const auto found = std::find_if(
      all.begin(), all.end(), [&](const OperationRules& r) { return r.operation == operation; });
  if (!found->oneOf.empty() &&
      std::none_of(found->oneOf.begin(), found->oneOf.end(),
                   [&](std::string_view name) { return !FieldValue(fields, name).empty(); })) {
    std::string names;
    // Joins the names with "或": an order query with neither identifier gets
    // "缺少参数transaction_id或out_trade_no".
    for (const auto name : found->oneOf) names += (names.empty() ? "" : "或") + std::string(name);
    return "缺少参数" + names;
  }
  for (const Rule& rule : found->rules) {
    if (auto broken = CheckRule(rule, fields)) return broken;
  }
  // product_id is optional in the table because only this trade type needs it. Coming after the
  // loop, this test sees a trade_type already known to be valid.
  if (operation == Operation::UnifiedOrder && FieldValue(fields, "trade_type") == "NATIVE" &&
      FieldValue(fields, "product_id").empty()) {
    return "缺少参数product_id";
  }
  return std::nullopt;
}

}  // namespace paydesk::simulator
