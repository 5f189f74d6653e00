#pragma once

#include <string>
#include <utility>

#include "payclient/WeChatPay.h"

namespace paydesk::cli {

// The payment client as the command line makes it: the library's client, with where the
// merchant's key came from, so that a refusal for the key can point at its source.
class MerchantClient : public TWeChatPay {
 public:
  MerchantClient(std::string appid, std::string mch_id, std::string key, std::string apiclient_cert,
                 std::string apiclient_key, ClientSettings settings, std::string keySource)
      : TWeChatPay(std::move(appid), std::move(mch_id), std::move(key), std::move(apiclient_cert),
                   std::move(apiclient_key), std::move(settings)),
        keySource_(std::move(keySource)) {}

  // Such as "profile [shop] in FILE"; never the key itself.
  const std::string& KeySource() const { return keySource_; }

 private:
  std::string keySource_;
};

}  // namespace paydesk::cli
