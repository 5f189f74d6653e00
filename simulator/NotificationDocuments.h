#pragma once

// The XML documents of the gateway's result notifications.

#include <string>
#include <string_view>

#include "simulator/Answers.h"
#include "simulator/GatewaySimulator.h"

namespace paydesk::simulator {

// The payment notification: return_code, return_msg, appid, mch_id, device_info, nonce_str,
// sign, sign_type, result_code and the paid order's fields, signed with the merchant's key in
// the order's sign type.
std::string PaymentNotificationXml(const Merchant& merchant, std::string_view device_info,
                                   const Fields& orderFields, std::string_view signType);

// The refund notification: return_code, return_msg, appid, mch_id, nonce_str and req_info, the
// <root> document of the refund's fields in AES-256-ECB (PKCS#7) under the 32 characters of the
// lower-case hexadecimal MD5 of the API key, in Base64. No sign: the encryption stands for it.
std::string RefundNotificationXml(const Merchant& merchant, const Fields& refundFields);

// The cipher alone, for the refund notification.
std::string EncryptRequestInfo(std::string_view plain, std::string_view apiKey);

}  // namespace paydesk::simulator
