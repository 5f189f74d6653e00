#pragma once

#include <string_view>

namespace paydesk::journal {

// A notification the gateway posted, recorded beside the calls as an entry of its own: its
// body is kept as the answer (the gateway spoke first) and the merchant's reply as the request.
// Not paths of the gateway, so that nothing counting calls takes them for payments or refunds.
inline constexpr std::string_view kPaymentNotification = "notify:pay";
inline constexpr std::string_view kRefundNotification = "notify:refund";
inline constexpr std::string_view kOtherNotification = "notify:unknown";

}  // namespace paydesk::journal
