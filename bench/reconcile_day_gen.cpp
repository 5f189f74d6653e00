// Writes a day of trades for the demo merchant twice over: as the gateway's bill of the day
// (the simulator's layout) and as the journal of the calls that made them, for bench/reconcile-day.
//
//   paydesk_reconcile_day_gen TRADES FOLDER [YYYYMMDD]
//
// One trade in ten is a partial refund of an earlier payment; one payment in ten was also
// queried. The journal goes to FOLDER/data/paydesk/journal.sqlite, the bill to FOLDER/bill.csv.

#include <sqlite3.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>

#include "journal/Journal.h"
#include "journal/Reconcile.h"
#include "payclient/Bill.h"
#include "simulator/GatewaySimulator.h"

namespace {

using paydesk::FenAsYuan;
using paydesk::journal::Database;
using paydesk::journal::FinalizeStatement;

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

class Inserter {
 public:
  explicit Inserter(const Database& database) : database_(database) {
    sqlite3_stmt* prepared = nullptr;
    // Recorded as calls to a simulator on this computer: reconcile sets a bill only against the
    // calls of the gateway it came from, and the bench reconciles with the demo merchant.
    const char* sql =
        "INSERT INTO calls (time_ms, duration_ms, appid, mch_id, gateway, operation, "
        "out_trade_no, transaction_id, out_refund_no, total_fee, refund_fee, outcome, err_code, "
        "message, request, response) VALUES (?, 180, ?, ?, 'https://127.0.0.1:1', ?, "
        "?, ?, ?, ?, ?, 'accepted', '', '', ?, ?)";
    if (sqlite3_prepare_v2(database.Handle(), sql, -1, &prepared, nullptr) != SQLITE_OK) {
      database.Fail("prepare");
    }
    statement_.reset(prepared);
  }
  void Add(long long timeMs, const std::string& appid, const std::string& mch_id,
           const char* operation, const std::string& order, const std::string& transaction,
           const std::string& refund, long long total, long long refundFee,
           const std::string& request, const std::string& response) {
    sqlite3_stmt* s = statement_.get();
    sqlite3_bind_int64(s, 1, timeMs);
    const auto text = [s](int at, const std::string& value) {
      sqlite3_bind_text(s, at, value.data(), static_cast<int>(value.size()), SQLITE_TRANSIENT);
    };
    text(2, appid);
    text(3, mch_id);
    sqlite3_bind_text(s, 4, operation, -1, SQLITE_STATIC);
    text(5, order);
    text(6, transaction);
    text(7, refund);
    sqlite3_bind_int64(s, 8, total);
    if (refundFee > 0) {
      sqlite3_bind_int64(s, 9, refundFee);
    } else {
      sqlite3_bind_null(s, 9);
    }
    text(10, request);
    text(11, response);
    if (sqlite3_step(s) != SQLITE_DONE) database_.Fail("insert");
    sqlite3_reset(s);
  }

 private:
  const Database& database_;
  std::unique_ptr<sqlite3_stmt, FinalizeStatement> statement_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::cerr << "usage: " << argv[0] << " TRADES FOLDER [YYYYMMDD]\n";
    return 2;
  }
  const long long trades = std::stoll(argv[1]);
  const std::string folder = argv[2];
  const auto day = paydesk::journal::BillDayOf(argc > 3 ? argv[3] : "20261201");
  if (!day || trades < 1) {
    std::cerr << "bad trades or date\n";
    return 2;
  }
  const auto merchant = paydesk::simulator::GatewaySimulator::DemoMerchant();
  const long long refunds = trades / 10, payments = trades - refunds;

  const std::filesystem::path file =
      std::filesystem::path(folder) / "data" / "paydesk" / "journal.sqlite";
  { paydesk::journal::Journal made(file); }
  Database database(file.string());
  database.Execute("PRAGMA synchronous = OFF; BEGIN", "begin");
  Inserter insert(database);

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
  database.Execute("COMMIT", "commit");
  std::cout << payments << " payments and " << refunds << " refunds of " << day->date
            << " written\n";
  return bill ? 0 : 1;
}
