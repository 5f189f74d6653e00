/*
 * Turns HTTP requests into calls on the gateway service and the fault plan and answers them in
 * JSON, and serves the dashboard's page, script and style. Install binds the routes; an API
 * request then passes the token check, is split into decoded path segments and is matched by its
 * first segment, the number of segments and the method. Work on the order book runs inside the
 * withState_ callback, which copies the results out, and the JSON is built after it returns.
 * Faults and notifications are reached directly, without that callback.
 */
#include "simulator/ControlApi.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <nlohmann/json.hpp>
#include <string_view>
#include <variant>
#include <vector>

#include "simulator/Bill.h"
#include "simulator/ChinaTime.h"
#include "simulator/DashboardFiles.h"

namespace paydesk::simulator {
namespace {

using nlohmann::json;

constexpr const char* kJsonType = "application/json; charset=utf-8";
constexpr std::size_t kMaxFaultCount = 1'000'000;
// Ten minutes: 600,000 ms is the longest delay that ReadFault accepts.
constexpr std::int64_t kMaxDelayMs = 600'000;

// Wrong bytes from outside must not end a listing: they show as U+FFFD.
std::string Dump(const json& value) {
  // The -1 keeps the JSON on one line and the false leaves non-ASCII characters unescaped. With
  // the library's default strict handler, dump would throw on invalid UTF-8.
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

// The no-store header keeps a browser from answering a repeated poll with an order state it
// fetched earlier.
HttpsAnswer Json(const json& value, int status = 200) {
  HttpsAnswer answer;
  answer.status = status;
  answer.contentType = kJsonType;
  answer.body = Dump(value) + "\n";
  answer.headers.emplace_back("Cache-Control", "no-store");
  answer.headers.emplace_back("X-Content-Type-Options", "nosniff");
  return answer;
}

// ServeDashboardFile parses this body again and reads its "error" member, so the key and the JSON
// form must stay as they are.
HttpsAnswer Error(int status, const std::string& message) {
  return Json(json{{"error", message}}, status);
}

// A percent sign with two hex digits becomes one byte, so "%2F" gives "/". A bad or cut-off escape
// such as "%zz" or a final "%4" is kept as it stands, since from_chars must stop exactly after the
// second digit. A plus sign stays a plus sign.
std::string PercentDecoded(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    unsigned value = 0;
    if (text[i] == '%' && i + 2 < text.size() &&
        std::from_chars(text.data() + i + 1, text.data() + i + 3, value, 16).ptr ==
            text.data() + i + 3) {
      out += static_cast<char>(value);
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// Splits first and decodes each part afterwards, so an order number holding "%2F" stays one
// segment. Empty parts are dropped: "orders//A1/" gives "orders" and "A1", the same as
// "orders/A1".
std::vector<std::string> Segments(std::string_view rest) {
  std::vector<std::string> parts;
  while (!rest.empty()) {
    const auto slash = rest.find('/');
    const std::string_view part = rest.substr(0, slash);
    if (!part.empty()) parts.push_back(PercentDecoded(part));
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return parts;
}

std::array<unsigned char, 32> Digest(std::string_view text) {
  std::array<unsigned char, 32> digest{};
  unsigned int length = 0;
  EVP_Digest(text.data(), text.size(), digest.data(), &length, EVP_sha256(), nullptr);
  return digest;
}

// Compared as digests: the time taken tells nothing of the token, its length included.
bool SameToken(std::string_view given, std::string_view expected) {
  const auto a = Digest(given);
  const auto b = Digest(expected);
  // CRYPTO_memcmp needs two buffers of one length, which the 32-byte digests provide for tokens of
  // any size.
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// Type and state are tested together: USERPAYING counts only for a MICROPAY order and NOTPAY only
// for a NATIVE one.
bool Waiting(const OrderDetail& order) {
  return (order.trade_type == "NATIVE" && order.trade_state == "NOTPAY") ||
         (order.trade_type == "MICROPAY" && order.trade_state == "USERPAYING");
}

json OrderJson(const OrderDetail& order) {
  return json{{"mch_id", order.mch_id},
              {"out_trade_no", order.out_trade_no},
              {"transaction_id", order.transaction_id},
              {"trade_type", order.trade_type},
              {"trade_state", order.trade_state},
              {"body", order.body},
              {"attach", order.attach},
              {"device_info", order.device_info},
              {"payment_code", order.payment_code},
              {"code_url", order.code_url},
              {"notify_url", order.notify_url},
              {"time_end", order.time_end},
              {"total_fee", order.total_fee},
              {"coupon_fee", order.coupon_fee},
              {"refunded_fee", order.refunded_fee},
              {"refunds", order.refunds},
              {"waiting_for_customer", Waiting(order)}};
}

json RefundJson(const RefundDetail& refund) {
  return json{{"mch_id", refund.mch_id},
              {"out_refund_no", refund.out_refund_no},
              {"refund_id", refund.refund_id},
              {"out_trade_no", refund.out_trade_no},
              {"success_time", refund.success_time},
              {"refund_fee", refund.refund_fee},
              {"coupon_refund_fee", refund.coupon_refund_fee}};
}

// The id is the record's index in the list that Notifications returned; a client hands it back in
// notifications/<id>/resend.
json NotificationJson(std::size_t id, const NotificationRecord& record) {
  json attempts = json::array();
  for (const DeliveryAttempt& attempt : record.history) {
    attempts.push_back(json{{"at", attempt.at},
                            {"outcome", attempt.outcome},
                            {"http_status", attempt.httpStatus},
                            {"answer", attempt.answer}});
  }
  const Notification& n = record.notification;
  return json{{"id", id},
              {"kind", n.kind},
              {"mch_id", n.mch_id},
              {"reference", n.reference},
              {"url", n.url},
              {"body", n.body},
              {"loopback", record.loopback},
              {"delivered", record.delivered},
              {"last_outcome", record.lastOutcome},
              {"attempts", attempts}};
}

// Gives back the names that ReadFault accepts; for an error code that is the code itself. The last
// return is reached only by a value outside the enum.
std::string FaultName(const PlannedFault& fault) {
  switch (fault.kind) {
    case FaultKind::ErrorCode:
      return fault.errCode;
    case FaultKind::DropAnswer:
      return "drop_answer";
    case FaultKind::Delay:
      return "delay";
    case FaultKind::CloseConnection:
      return "close_connection";
  }
  return {};
}

// An entry listed here is not a valid POST body: it says "remaining" where ReadFault wants
// "count", and it carries delay_ms for every kind, while ReadFault takes that for a delay only.
json FaultsJson(const std::vector<PlannedFault>& faults) {
  json list = json::array();
  for (const PlannedFault& fault : faults) {
    list.push_back(json{{"operation", fault.operation},
                        {"fault", FaultName(fault)},
                        {"remaining", fault.remaining},
                        {"delay_ms", fault.delay.count()}});
  }
  return json{{"faults", list}};
}

// One to 32 capitals, digits or underscores. Lower-case names fail, so a misspelt "drop_anser" is
// refused and does not become an error code of its own.
bool IsErrCode(std::string_view text) {
  return !text.empty() && text.size() <= 32 && std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  });
}

// The fault a POST body asks for, or the reason it is refused.
std::variant<PlannedFault, std::string> ReadFault(const std::string& body) {
  // The false makes the parser return a discarded value for broken text where it would otherwise
  // throw.
  const json request = json::parse(body, nullptr, false);
  if (request.is_discarded()) return std::string("the body is not JSON");
  if (!request.is_object()) return std::string("the body must be a JSON object");
  // A misspelt field is reported here. Without this check "cont": 5 would be passed over and the
  // fault planned for a single call.
  for (const auto& [name, unused] : request.items()) {
    if (name != "operation" && name != "fault" && name != "count" && name != "delay_ms")
      return "unknown field \"" + name + "\" (operation, fault, count, delay_ms)";
  }
  PlannedFault fault;
  const auto operation = request.find("operation");
  if (operation == request.end() || !operation->is_string())
    return std::string("\"operation\" must be a gateway path or name, e.g. \"micropay\"");
  const auto path = OperationPath(operation->get<std::string>());
  if (!path) return "\"operation\": no gateway operation " + operation->get<std::string>();
  // Holds the full path that OperationPath found and not the text sent, because FaultPlan::Take
  // compares it with the path of the call for equality.
  fault.operation = *path;

  const auto kind = request.find("fault");
  if (kind == request.end() || !kind->is_string())
    return std::string(
        "\"fault\" must be \"drop_answer\", \"delay\", \"close_connection\" or an err_code "
        "such as \"SYSTEMERROR\"");
  const std::string name = kind->get<std::string>();
  if (name == "drop_answer") {
    fault.kind = FaultKind::DropAnswer;
  } else if (name == "delay") {
    fault.kind = FaultKind::Delay;
  } else if (name == "close_connection") {
    fault.kind = FaultKind::CloseConnection;
  } else if (IsErrCode(name)) {
    fault.kind = FaultKind::ErrorCode;
    fault.errCode = name;
  } else {
    return "\"fault\": " + name +
           " is neither drop_answer, delay, close_connection nor an err_code (capital letters, "
           "digits and _)";
  }

  if (const auto count = request.find("count"); count != request.end()) {
    // A JSON 1.0 is a float and is refused. A number too large for int64_t turns negative in the
    // conversion and fails the lower bound, so the conversion to size_t below sees only 1 to
    // 1,000,000. Without "count" the fault keeps its default of one call.
    if (!count->is_number_integer() || count->get<std::int64_t>() < 1 ||
        count->get<std::int64_t>() > static_cast<std::int64_t>(kMaxFaultCount))
      return "\"count\" must be a whole number from 1 to " + std::to_string(kMaxFaultCount);
    fault.remaining = count->get<std::size_t>();
  }
  const auto delay = request.find("delay_ms");
  if (delay != request.end()) {
    if (!delay->is_number_integer() || delay->get<std::int64_t>() < 0 ||
        delay->get<std::int64_t>() > kMaxDelayMs)
      return "\"delay_ms\" must be a whole number from 0 to " + std::to_string(kMaxDelayMs);
    // "delay_ms" and the kind "delay" come together or not at all: either one without the other is
    // refused. A delay of 0 is accepted.
    if (fault.kind != FaultKind::Delay)
      return std::string("\"delay_ms\" belongs to \"delay\" only");
    fault.delay = std::chrono::milliseconds(delay->get<std::int64_t>());
  } else if (fault.kind == FaultKind::Delay) {
    return std::string("\"delay\" needs \"delay_ms\"");
  }
  return fault;
}

// The policy lets the page load scripts and styles from this server only and bars inline ones, so
// the dashboard's code has to stay in its own files. Images may also be data: URLs, and no other
// page may frame this one. The no-referrer policy keeps a ?token= in the page's address out of the
// Referer header.
HttpsAnswer FileAnswer(std::string_view body, const char* type) {
  HttpsAnswer answer;
  answer.contentType = type;
  answer.body = std::string(body);
  answer.headers.emplace_back("Content-Security-Policy",
                              "default-src 'self'; img-src 'self' data:; frame-ancestors 'none'");
  answer.headers.emplace_back("X-Content-Type-Options", "nosniff");
  answer.headers.emplace_back("Referrer-Policy", "no-referrer");
  answer.headers.emplace_back("Cache-Control", "no-store");
  return answer;
}

}  // namespace

// The service and the fault plan are held by reference and must outlive this object; the callback
// and the token are its own.
ControlApi::ControlApi(GatewayService& service, FaultPlan& faults, WithState withState,
                       std::string token)
    : service_(service),
      faults_(faults),
      withState_(std::move(withState)),
      token_(std::move(token)) {}

// The handlers capture this, so the object must stay alive, at the same address, for as long as
// the server can call them.
void ControlApi::Install(HttpsServer& server) {
  const std::string prefix(kControlApiPrefix);
  for (const char* method : {"GET", "POST", "DELETE"}) {
    server.RoutePrefix(method, prefix, [this](const HttpsRequest& request) {
      // An exception from a handler becomes a 500 that carries its text. Building that answer does
      // not fail on odd bytes in the text, because Dump replaces them.
      try {
        return Serve(request);
      } catch (const std::exception& error) {
        return Error(500, error.what());
      }
    });
  }
  const std::string dashboard(kDashboardPath);
  // The empty name stands for the page itself, at "/simulator/".
  for (const char* file : {"", "dashboard.js", "dashboard.css"}) {
    server.Route("GET", dashboard + file,
                 [this](const HttpsRequest& request) { return ServeDashboardFile(request); });
  }
  // Redirects "/simulator" to "/simulator/", the base under which relative links on the page
  // resolve. The query is carried along, otherwise a ?token= typed without the slash would be lost
  // on the way.
  server.Route("GET", dashboard.substr(0, dashboard.size() - 1), [](const HttpsRequest& request) {
    HttpsAnswer answer;
    answer.status = 301;
    answer.headers.emplace_back("Location", std::string(kDashboardPath) +
                                                (request.query.empty() ? "" : "?" + request.query));
    return answer;
  });
}

// Returns nullopt when the request may go on. X-Simulator-Token comes first, and the other places
// are looked at only while it is empty, so a wrong token there is not made good by a right one in
// Authorization. No token gives 401, a wrong one 403.
std::optional<HttpsAnswer> ControlApi::Refusal(const HttpsRequest& request, bool allowQuery) const {
  if (token_.empty()) return std::nullopt;
  std::string given = request.Header("X-Simulator-Token");
  if (const std::string authorization = request.Header("Authorization");
      given.empty() && authorization.starts_with("Bearer "))
    given = authorization.substr(7);
  // Serve passes false, so a ?token= on an API address is ignored and the request gets 401.
  if (given.empty() && allowQuery) given = request.Param("token");
  if (given.empty())
    return Error(401,
                 "this simulator is reachable from other computers, so its dashboard and API need "
                 "the control token printed at start (header X-Simulator-Token, or "
                 "/simulator/?token=... for the dashboard)");
  if (!SameToken(given, token_)) return Error(403, "wrong control token");
  return std::nullopt;
}

// The path must begin with kDashboardPath, which the routes in Install see to; substr throws on a
// shorter one. A name other than the two files gets the page.
HttpsAnswer ControlApi::ServeDashboardFile(const HttpsRequest& request) {
  const std::string_view name = std::string_view(request.path).substr(kDashboardPath.size());
  if (name == "dashboard.js") return FileAnswer(kDashboardJs, "text/javascript; charset=utf-8");
  if (name == "dashboard.css") return FileAnswer(kDashboardCss, "text/css; charset=utf-8");
  // The scripts and styles hold no data; the page asks for the token, then the API checks it.
  if (auto refused = Refusal(request, true)) {
    // Refusal answers in JSON. A person reads this one in a browser, so the message is taken out
    // and sent as plain text, with the 401 or 403 kept.
    refused->contentType = "text/plain; charset=utf-8";
    refused->body = nlohmann::json::parse(refused->body)["error"].get<std::string>() + "\n";
    return *refused;
  }
  return FileAnswer(kDashboardHtml, "text/html; charset=utf-8");
}

// Each block returns for the path shapes it knows. A shape that fits none, such as "merchants/1"
// or "orders/A1/pay", runs through to the 404 at the end.
HttpsAnswer ControlApi::Serve(const HttpsRequest& request) {
  if (auto refused = Refusal(request, false)) return *refused;
  const std::vector<std::string> path =
      Segments(std::string_view(request.path).substr(kControlApiPrefix.size()));
  const std::string& method = request.method;
  // HTTP requires a 405 to name the permitted methods in an Allow header.
  const auto wrongMethod = [&](const char* allowed) {
    HttpsAnswer answer = Error(405, method + " is not allowed here");
    answer.headers.emplace_back("Allow", allowed);
    return answer;
  };
  const std::string what = path.empty() ? std::string() : path[0];
  // An empty mch_id means two things below: the order and refund lists then cover all merchants,
  // while a single order and the bill fall back to the demo merchant.
  std::string mch_id = request.Param("mch_id");

  if (what == "merchants" && path.size() == 1) {
    if (method != "GET") return wrongMethod("GET");
    json list = json::array();
    for (const Merchant& merchant : service_.MerchantsWithoutKeys())
      list.push_back(json{{"appid", merchant.appid}, {"mch_id", merchant.mch_id}});
    return Json(json{{"merchants", list}});
  }

  if (what == "orders") {
    std::vector<OrderDetail> orders;
    if (path.size() == 1) {
      if (method != "GET") return wrongMethod("GET");
      withState_([&] { orders = service_.Orders().ListOrders(); });
      json list = json::array();
      for (const OrderDetail& order : orders)
        if (mch_id.empty() || order.mch_id == mch_id) list.push_back(OrderJson(order));
      return Json(json{{"orders", list}});
    }
    if (mch_id.empty()) mch_id = GatewaySimulator::DemoMerchant().mch_id;
    const std::string& out_trade_no = path[1];
    if (path.size() == 2) {
      if (method != "GET") return wrongMethod("GET");
      withState_([&] { orders = service_.Orders().ListOrders(); });
      // An order is found by merchant and number together, so the same out_trade_no under another
      // merchant does not match.
      for (const OrderDetail& order : orders)
        if (order.mch_id == mch_id && order.out_trade_no == out_trade_no)
          return Json(OrderJson(order));
      return Error(404, "no order " + out_trade_no + " of merchant " + mch_id);
    }
    if (path.size() == 3 && (path[2] == "confirm" || path[2] == "scan" || path[2] == "decline")) {
      if (method != "POST") return wrongMethod("POST");
      bool done = false;
      withState_([&] {
        // "confirm" and "scan" both arrive at MarkPaid; only "decline" takes the other call.
        done = path[2] == "decline" ? service_.Orders().Decline(mch_id, out_trade_no)
                                    : service_.Orders().MarkPaid(mch_id, out_trade_no);
      });
      if (!done)
        return Error(
            404, "no order " + out_trade_no + " of merchant " + mch_id + " waits for the customer");
      // Reads the book again so that the answer shows the order as the action left it.
      withState_([&] { orders = service_.Orders().ListOrders(); });
      for (const OrderDetail& order : orders)
        if (order.mch_id == mch_id && order.out_trade_no == out_trade_no)
          return Json(OrderJson(order));
      // Reached when the order left the book between the two withState_ calls, as a reset in
      // between could cause. The action was done, so the answer is an empty object and not a 404.
      return Json(json::object());
    }
  }

  if (what == "refunds" && path.size() == 1) {
    if (method != "GET") return wrongMethod("GET");
    std::vector<RefundDetail> refunds;
    withState_([&] { refunds = service_.Orders().ListRefunds(); });
    json list = json::array();
    for (const RefundDetail& refund : refunds)
      if (mch_id.empty() || refund.mch_id == mch_id) list.push_back(RefundJson(refund));
    return Json(json{{"refunds", list}});
  }

  if (what == "notifications") {
    if (path.size() == 1) {
      if (method != "GET") return wrongMethod("GET");
      const auto records = service_.Notifications();
      json list = json::array();
      for (std::size_t i = 0; i < records.size(); ++i)
        list.push_back(NotificationJson(i, records[i]));
      return Json(json{{"notifications", list}});
    }
    if (path.size() == 3 && path[2] == "resend") {
      if (method != "POST") return wrongMethod("POST");
      std::size_t id = 0;
      const auto [end, error] =
          std::from_chars(path[1].data(), path[1].data() + path[1].size(), id);
      // The whole segment must be a number: "3x" stops early, "-1" does not parse, and an overflow
      // sets the error. ResendNotification is called only after these tests pass.
      if (error != std::errc() || end != path[1].data() + path[1].size() ||
          !service_.ResendNotification(id))
        return Error(404, "no notification " + path[1] + " that can be sent (loopback only)");
      return Json(json{{"resent", id}}, 202);
    }
  }

  if (what == "bill" && path.size() == 1) {
    if (method != "GET") return wrongMethod("GET");
    if (mch_id.empty()) mch_id = GatewaySimulator::DemoMerchant().mch_id;
    std::string date = request.Param("date");
    if (date.empty()) date = ChinaTime("%Y%m%d");
    if (!IsBillDate(date)) return Error(400, "\"date\" must be a day as yyyyMMdd");
    // The bill text needs the merchant's appid, so an unknown merchant is refused before the book
    // is read.
    const auto merchant = service_.FindMerchant(mch_id);
    if (!merchant) return Error(404, "no merchant " + mch_id);
    std::vector<BillEntry> entries;
    withState_([&] { entries = service_.Orders().BillEntries(mch_id, date); });
    // DownloadBill prepares its entries the same way, but a day without entries gives 0 lines and
    // an empty text here, not an error, and a day to come is not refused.
    entries = EntriesOfType(std::move(entries), BillType::All);
    return Json(json{
        {"mch_id", mch_id},
        {"date", date},
        {"lines", entries.size()},
        {"text", entries.empty() ? std::string() : BillText(entries, merchant->appid, mch_id)}});
  }

  if (what == "faults" && path.size() == 1) {
    if (method == "GET") return Json(FaultsJson(faults_.Waiting()));
    if (method == "DELETE") {
      faults_.Clear();
      return Json(FaultsJson({}));
    }
    // Install routes only GET, POST and DELETE, so what arrives here is a POST. ReadFault yields
    // either a fault with at least one call left or the reason for a 400.
    auto read = ReadFault(request.body);
    if (auto* problem = std::get_if<std::string>(&read)) return Error(400, *problem);
    faults_.Add(std::get<PlannedFault>(std::move(read)));
    // Lists the whole plan, not just the new fault; a gateway call that came in between may
    // already have used it.
    return Json(FaultsJson(faults_.Waiting()), 201);
  }

  if (what == "reset" && path.size() == 1) {
    if (method != "POST") return wrongMethod("POST");
    faults_.Clear();
    // Clearing the order book goes through withState_ like the other uses of it in this function.
    withState_([&] { service_.Orders().Clear(); });
    service_.ClearSandbox();
    service_.ClearNotifications();
    return Json(json{{"reset", true}});
  }

  return Error(404, "no such API path: " + request.path);
}

}  // namespace paydesk::simulator
