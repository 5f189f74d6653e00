#pragma once

// The simulator's control API under /simulator/api/ (JSON), for scripts, tests and the
// dashboard, and the dashboard's own files under /simulator/:
//   GET    merchants                         appid and mch_id of each (no keys)
//   GET    orders[?mch_id=]                  every order, or one merchant's
//   GET    orders/<out_trade_no>[?mch_id=]   one order (mch_id: the demo merchant's by default)
//   POST   orders/<out_trade_no>/confirm     the customer pays: confirms a USERPAYING micropay or
//                                            scans a NATIVE order ("scan" is the same)
//   POST   orders/<out_trade_no>/decline     the customer declines a USERPAYING micropay
//   GET    refunds[?mch_id=]
//   GET    notifications                     with every delivery attempt and the answer to it
//   POST   notifications/<id>/resend         delivered again now
//   GET    bill[?mch_id=&date=yyyyMMdd]      the day's bill (today in China by default)
//   GET    faults, POST faults, DELETE faults
//   POST   reset                             forgets orders, refunds, notifications and faults
// Errors are {"error": "..."} with 400, 404 or 405; a refused token 401 or 403.

#include <functional>
#include <string>

#include "simulator/Faults.h"
#include "simulator/GatewayService.h"
#include "simulator/HttpsServer.h"

namespace paydesk::simulator {

inline constexpr std::string_view kControlApiPrefix = "/simulator/api/";
inline constexpr std::string_view kDashboardPath = "/simulator/";

class ControlApi {
 public:
  // Runs work on the order book as the gateway paths do (under the state file's lock, if any).
  using WithState = std::function<void(const std::function<void()>&)>;

  // An empty token: no token is asked for (a loopback address).
  ControlApi(GatewayService& service, FaultPlan& faults, WithState withState, std::string token);

  // Adds the API's and the dashboard's routes.
  void Install(HttpsServer& server);

  HttpsAnswer Serve(const HttpsRequest& request);
  HttpsAnswer ServeDashboardFile(const HttpsRequest& request);

 private:
  // A refusal when the request lacks the token; the token comes in the header
  // X-Simulator-Token, as "Authorization: Bearer ...", or (for the dashboard page) as ?token=.
  std::optional<HttpsAnswer> Refusal(const HttpsRequest& request, bool allowQuery) const;

  GatewayService& service_;
  FaultPlan& faults_;
  WithState withState_;
  std::string token_;
};

}  // namespace paydesk::simulator
