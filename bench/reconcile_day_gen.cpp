// Writes a day of trades for the demo merchant twice over: as the gateway's bill of the day
// (the simulator's layout) and as the journal of the calls that made them, for bench/reconcile-day
// and bench/journal-postgres.
//
//   paydesk_reconcile_day_gen TRADES FOLDER [YYYYMMDD] [--journal PLACE] [--counters N]
//
// One trade in ten is a partial refund of an earlier payment; one payment in a hundred was also
// queried. The journal goes to PLACE (a SQLite file or a postgresql:// address, whose password
// comes from PGPASSWORD or ~/.pgpass), by default FOLDER/data/paydesk/journal.sqlite; the bill
// to FOLDER/bill.csv. The calls are spread over N counters (default 1) in turn.

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "journal/Journal.h"
#include "journal/Reconcile.h"
#include "payclient/Bill.h"
#include "simulator/GatewaySimulator.h"

namespace {

using paydesk::FenAsYuan;

constexpr const char* kHeader =
    "交易时间,公众账号ID,商户号,特约商户号,设备号,微信订单号,商户订单号,用户标识,交易类型,"
    "交易状态,付款银行,货币种类,应结订单金额,代金券金额,微信退款单号,商户退款单号,退款金额,"
    "充值券退款金额,退款类型,退款状态,商品名称,商户数据包,手续费,费率,订单金额,申请退款金额,"
    "费率备注\r\n";

std::string Number(const char* format, long long value) {
  char text[64];
  std::snprintf(text, sizeof text, format, value);
  return text;
}

// yyyyMMddHHmmss of a China time text yyyy-MM-dd HH:mm:ss.
std::string Compact(const std::string& time) {
  std::string compact;
  for (const char c : time) {
    if (c >= '0' && c <= '9') compact += c;
  }
  return compact;
}

// The calls go to the journal through Journal::RecordAll, as a counter records them, in batches
// of kBatch: each batch one transaction, on a SQLite file or a PostgreSQL server alike.
class Inserter {
 public:
  static constexpr std::size_t kBatch = 10'000;
  Inserter(paydesk::journal::Journal& journal, long long counters)
      : journal_(journal), counters_(counters) {
    batch_.reserve(kBatch);
  }
  Inserter(const Inserter&) = delete;
  Inserter& operator=(const Inserter&) = delete;
  void Add(long long timeMs, const std::string& appid, const std::string& mch_id,
           const char* operation, const std::string& order, const std::string& transaction,
           const std::string& refund, long long total, long long refundFee,
           const std::string& request, const std::string& response) {
    paydesk::journal::Entry& entry = batch_.emplace_back();
    entry.timeMs = timeMs;
    entry.durationMs = 180;
    entry.appid = appid;
    entry.mch_id = mch_id;
    // Recorded as calls to a simulator on this computer: reconcile sets a bill only against the
    // calls of the gateway it came from, and the bench reconciles with the demo merchant.
    entry.gateway = "https://127.0.0.1:1";
    entry.operation = operation;
    entry.out_trade_no = order;
    entry.transaction_id = transaction;
    entry.out_refund_no = refund;
    entry.total_fee = total;
    if (refundFee > 0) entry.refund_fee = refundFee;
    entry.outcome = "accepted";
    entry.request = request;
    entry.response = response;
    // The shop's counters take the calls in turn, as tills serving one queue each.
    entry.counter = Number("counter-%02lld", 1 + (added_++ % counters_));
    if (batch_.size() == kBatch) Flush();
  }
  void Flush() {
    if (batch_.empty()) return;
    journal_.RecordAll(batch_);
    batch_.clear();
  }

 private:
  paydesk::journal::Journal& journal_;
  long long counters_;
  long long added_ = 0;
  std::vector<paydesk::journal::Entry> batch_;
};

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> positional;
  std::string place;
  long long counters = 1;
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    if (argument == "--journal" && i + 1 < argc) {
      place = argv[++i];
    } else if (argument == "--counters" && i + 1 < argc) {
      counters = std::atoll(argv[++i]);
    } else {
      positional.push_back(argument);
    }
  }
  if (positional.size() < 2 || positional.size() > 3) {
    std::cerr << "usage: " << argv[0]
              << " TRADES FOLDER [YYYYMMDD] [--journal PLACE] [--counters N]\n";
    return 2;
  }
  const long long trades = std::atoll(positional[0].c_str());
  const std::string folder = positional[1];
  const auto day = paydesk::journal::BillDayOf(positional.size() > 2 ? positional[2] : "20261201");
  if (!day || trades < 1 || counters < 1) {
    std::cerr << "bad trades, date or counters\n";
    return 2;
  }
  const auto merchant = paydesk::simulator::GatewaySimulator::DemoMerchant();
  const long long refunds = trades / 10, payments = trades - refunds;

  if (place.empty()) {
    place = (std::filesystem::path(folder) / "data" / "paydesk" / "journal.sqlite").string();
  }
  paydesk::journal::Journal journal(place);
  Inserter insert(journal, counters);

  std::ofstream bill(std::filesystem::path(folder) / "bill.csv", std::ios::binary);
  std::string out = kHeader;
  long long settled = 0, refunded = 0, fees = 0, ordered = 0, applied = 0;
  const auto flush = [&] {
    if (out.size() > (1 << 20)) {
      bill << out;
      out.clear();
    }
  };
  const std::string prefix = "`" + merchant.appid + ",`" + merchant.mch_id + ",`0,`,`";
  const long long span = 86'400'000 - 2'000;
  for (long long i = 0; i < trades; ++i) {
    const bool isRefund = i % 10 == 9;
    const long long n = isRefund ? i - 9 : i;  // a refund returns part of a payment just made
    const long long timeMs = day->startMs + i * span / trades;
    const std::string time = paydesk::journal::ChinaTimeText(timeMs);
    const std::string order = Number("bench_order_%010lld", n);
    const std::string transaction = "4200000000" + day->date + Number("%010lld", n);
    const long long total = 100 + n % 99'900;
    const std::string nonce = Number("n%031lld", i);
    if (!isRefund) {
      const long long fee = (total * 6 + 500) / 1000;
      settled += total;
      fees += fee;
      ordered += total;
      out += "`" + time + "," + prefix + transaction + ",`" + order +
             ",`oBenchPayer000000000000001,`MICROPAY,`SUCCESS,`OTHERS,`CNY,`" + FenAsYuan(total) +
             ",`0.00,`0,`0,`0.00,`0.00,`,`,`商品,`,`" + FenAsYuan(fee) + ",`0.60%,`" +
             FenAsYuan(total) + ",`0.00,`\r\n";
      const std::string request =
          "<xml> <appid>" + merchant.appid + "</appid><auth_code>134567890" + Number("%09lld", n) +
          "</auth_code><body>商品</body><mch_id>" + merchant.mch_id + "</mch_id><nonce_str>" +
          nonce + "</nonce_str><out_trade_no>" + order +
          "</out_trade_no><spbill_create_ip>192.168.1.20</spbill_create_ip><total_fee>" +
          std::to_string(total) + "</total_fee><sign>0123456789ABCDEF0123456789ABCDEF</sign></xml>";
      const std::string response =
          "<xml><return_code><![CDATA[SUCCESS]]></return_code><return_msg><![CDATA[OK]]>"
          "</return_msg><appid><![CDATA[" +
          merchant.appid + "]]></appid><mch_id><![CDATA[" + merchant.mch_id +
          "]]></mch_id><nonce_str><![CDATA[" + nonce.substr(0, 16) +
          "]]></nonce_str><sign><![CDATA[0123456789ABCDEF0123456789ABCDEF]]></sign>"
          "<result_code><![CDATA[SUCCESS]]></result_code><openid><![CDATA["
          "oBenchPayer000000000000001]]></openid><is_subscribe><![CDATA[N]]></is_subscribe>"
          "<trade_type><![CDATA[MICROPAY]]></trade_type><bank_type><![CDATA[OTHERS]]>"
          "</bank_type><total_fee>" +
          std::to_string(total) +
          "</total_fee><fee_type><![CDATA["
          "CNY]]></fee_type><cash_fee>" +
          std::to_string(total) +
          "</cash_fee><transaction_id>"
          "<![CDATA[" +
          transaction + "]]></transaction_id><out_trade_no><![CDATA[" + order +
          "]]></out_trade_no><time_end><![CDATA[" + Compact(time) + "]]></time_end></xml>";
      insert.Add(timeMs, merchant.appid, merchant.mch_id, "/pay/micropay", order, transaction, "",
                 total, 0, request, response);
      if (i % 100 == 0) {
        std::string query = response;
        query.replace(query.find("<result_code>"), 0,
                      "<trade_state><![CDATA[SUCCESS]]></trade_state>");
        insert.Add(timeMs + 500, merchant.appid, merchant.mch_id, "/pay/orderquery", order,
                   transaction, "", 0, 0, request, query);
      }
    } else {
      const long long part = total / 2;
      const std::string refundNo = Number("bench_refund_%010lld", n);
      refunded += part;
      applied += part;
      fees -= (part * 6 + 500) / 1000;
      out += "`" + time + "," + prefix + transaction + ",`" + order +
             ",`oBenchPayer000000000000001,`MICROPAY,`REFUND,`OTHERS,`CNY,`0.00,`0.00,`5000" +
             Number("%014lld", n) + ",`" + refundNo + ",`" + FenAsYuan(part) +
             ",`0.00,`ORIGINAL,`SUCCESS,`商品,`,`-" + FenAsYuan((part * 6 + 500) / 1000) +
             ",`0.60%,`0.00,`" + FenAsYuan(part) + ",`\r\n";
      const std::string request =
          "<xml> <appid>" + merchant.appid + "</appid><mch_id>" + merchant.mch_id +
          "</mch_id><nonce_str>" + nonce + "</nonce_str><out_refund_no>" + refundNo +
          "</out_refund_no><out_trade_no>" + order + "</out_trade_no><refund_fee>" +
          std::to_string(part) + "</refund_fee><total_fee>" + std::to_string(total) +
          "</total_fee><sign>0123456789ABCDEF0123456789ABCDEF</sign></xml>";
      const std::string response =
          "<xml><return_code><![CDATA[SUCCESS]]></return_code><result_code><![CDATA[SUCCESS]]>"
          "</result_code><out_refund_no><![CDATA[" +
          refundNo +
          "]]></out_refund_no>"
          "<refund_fee>" +
          std::to_string(part) + "</refund_fee></xml>";
      insert.Add(timeMs, merchant.appid, merchant.mch_id, "/secapi/pay/refund", order, transaction,
                 refundNo, total, part, request, response);
    }
    flush();
  }
  out +=
      "总交易单数,应结订单总金额,退款总金额,充值券退款总金额,手续费总金额,订单总金额,"
      "申请退款总金额\r\n`" +
      std::to_string(trades) + ",`" + FenAsYuan(settled) + ",`" + FenAsYuan(refunded) + ",`0.00,`" +
      FenAsYuan(fees) + ",`" + FenAsYuan(ordered) + ",`" + FenAsYuan(applied) + "\r\n";
  bill << out;
  insert.Flush();
  std::cout << payments << " payments and " << refunds << " refunds of " << day->date
            << " written\n";
  return bill ? 0 : 1;
}
