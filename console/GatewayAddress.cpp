/*
 * Decides whether a typed gateway address may be used, through a chain of checks that ends at the
 * first refusal. The scheme is looked at last, so by then the address is known to have a host and
 * to carry no user name, query or fragment. Only http goes on to IsLoopbackHost.
 */
#include "console/GatewayAddress.h"

#include <QStringList>
#include <QUrl>

namespace paydesk {

namespace {

GatewayAddressCheck Refused(const QString& problem) { return {false, false, problem}; }

// localhost, an IPv4 address in 127.0.0.0/8 or the IPv6 loopback (QUrl gives it as "::1").
bool IsLoopbackHost(const QString& host) {
  if (host.compare(QLatin1String("localhost"), Qt::CaseInsensitive) == 0) return true;
  if (host == QLatin1String("::1")) return true;
  const QStringList parts = host.split(QLatin1Char('.'));
  if (parts.size() != 4) return false;
  for (const QString& part : parts) {
    bool number = false;
    const int value = part.toInt(&number);
    if (!number || value < 0 || value > 255 || part.startsWith(QLatin1Char('+'))) return false;
  }
  return parts.front().toInt() == 127;
}

}  // namespace

GatewayAddressCheck CheckGatewayAddress(const QString& address) {
  const QString trimmed = address.trimmed();
  if (trimmed.isEmpty())
    return Refused(QStringLiteral("请填写自定义网关地址，例如 https://host:port"));
  const QUrl url(trimmed, QUrl::StrictMode);
  if (!url.isValid() || url.isRelative() || url.host().isEmpty()) {
    return Refused(QStringLiteral("自定义网关地址格式错误，应为 https://主机[:端口]"));
  }
  if (!url.userInfo().isEmpty()) {
    return Refused(QStringLiteral("自定义网关地址中不能包含用户名或密码"));
  }
  if (url.hasQuery() || url.hasFragment()) {
    return Refused(QStringLiteral("自定义网关地址中不能包含“?”或“#”后的部分"));
  }
  const QString scheme = url.scheme().toLower();
  if (scheme == QLatin1String("https")) return {true, false, {}};
  if (scheme == QLatin1String("http")) {
    if (IsLoopbackHost(url.host())) return {true, true, {}};
    return Refused(
        QStringLiteral("明文 http 只允许用于本机地址（localhost、127.0.0.1、::1）；"
                       "其他主机请使用 https，否则签名的请求和应答会以明文经过网络"));
  }
  return Refused(QStringLiteral("自定义网关地址只支持 https"));
}

}  // namespace paydesk
