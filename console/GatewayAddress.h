#pragma once

#include <QString>

namespace paydesk {

// What the console makes of a custom gateway address typed on the about page.
struct GatewayAddressCheck {
  bool usable = false;
  bool unencrypted = false;  // plain http to this computer: usable, but shown as a warning
  QString problem;           // why it is not usable, in Chinese; empty when usable
};

// An https address with a host is usable. Plain http is accepted only for this computer
// (localhost, 127.0.0.0/8, ::1): anywhere else the key-signed requests and the merchant's
// answers would cross the network readable by anyone. Names and passwords in the address are
// refused, since the address is shown in the window.
GatewayAddressCheck CheckGatewayAddress(const QString& address);

}  // namespace paydesk
