/*
 * Maps an English transport reason to Chinese text by trying three tables in turn. Whole reasons
 * are compared first, then beginnings followed by free detail, then beginnings followed by a
 * number. The first match returns, and a reason that matches nothing is wrapped unchanged in a
 * general message.
 */
#include "console/TransportReason.h"

#include <array>
#include <utility>

namespace paydesk {

namespace {

// Reasons that carry a number after a fixed beginning; %1 takes the rest of the text.
struct NumberedReason {
  // Ends with the space before the detail, so what remains after cutting it starts with the detail
  // itself.
  std::string_view prefix;
  // UTF-8 text that must contain %1, or the detail has no place to go.
  const char* chinese;
};

constexpr std::array kNumbered{
    NumberedReason{"redirect not followed (HTTP ", "网关要求重定向（HTTP %1），未跟随"},
    NumberedReason{"unexpected HTTP status ", "网关返回了意外的 HTTP 状态 %1"},
    NumberedReason{"HTTP status ", "网关返回了 HTTP 状态 %1"},
    NumberedReason{"answer larger than ", "应答超过 %1 字节"},
};

// Certificate reasons with OpenSSL's words or the certificate's dates after a fixed beginning;
// %1 takes the rest of the text as it is.
constexpr std::array kDetailed{
    NumberedReason{"certificate verify failed: ", "网关证书验证失败：%1"},
    NumberedReason{"certificate has expired ", "网关证书已过期 %1"},
    NumberedReason{"certificate is not yet valid ", "网关证书尚未生效 %1"},
};

// The stated size must follow the list: an entry beyond it does not compile.
constexpr std::array<std::pair<std::string_view, const char*>, 22> kFixed{{
    {"answer could not be stored", "应答无法保存"},
    {"connection refused", "连接被拒绝（该地址上没有网关在监听）"},
    {"could not connect", "无法连接网关"},
    {"could not resolve host", "无法解析网关的主机名"},
    {"could not resolve proxy", "无法解析代理的主机名"},
    {"timed out", "等待网关超时"},
    {"certificate does not match the host name", "网关证书与主机名不符"},
    {"certificate verify failed", "网关证书验证失败（不受信任的证书）"},
    {"certificate has expired", "网关证书已过期"},
    {"certificate is not yet valid", "网关证书尚未生效"},
    {"client certificate or key unusable", "商户证书或证书密钥无法使用"},
    {"trusted root certificates unusable", "受信任根证书文件无法使用"},
    {"TLS handshake failed", "TLS 握手失败"},
    {"unsupported protocol", "不支持的协议"},
    {"malformed address", "网关地址格式错误"},
    {"empty reply from server", "网关没有返回任何内容"},
    {"connection broken", "连接中断"},
    {"connection broken after the request was sent; not sent again",
     "请求发出后连接中断，未重发（网关可能已经处理了这次请求）"},
    {"cancelled", "已取消"},
    {"out of memory", "内存不足"},
    {"HTTP library unavailable", "HTTP 库不可用"},
    {"", "网关返回了空应答"},
}};

}  // namespace

QString ChineseTransportReason(std::string_view reason) {
  for (const auto& [english, chinese] : kFixed) {
    if (reason == english) return QString::fromUtf8(chinese);
  }
  // "certificate has expired" alone was matched above; followed by a space and more text it
  // matches here, and that text is kept whole, closing brackets included.
  for (const NumberedReason& detailed : kDetailed) {
    if (!reason.starts_with(detailed.prefix)) continue;
    const std::string_view rest = reason.substr(detailed.prefix.size());
    // The length is passed because a string_view promises no terminating zero. With a single arg
    // call, a "%1" inside the detail is not replaced in turn.
    return QString::fromUtf8(detailed.chinese)
        .arg(QString::fromUtf8(rest.data(), static_cast<qsizetype>(rest.size())));
  }
  for (const NumberedReason& numbered : kNumbered) {
    if (!reason.starts_with(numbered.prefix)) continue;
    // The number, without the unit or bracket that follows it in English.
    std::string_view rest = reason.substr(numbered.prefix.size());
    // "redirect not followed (HTTP 302)" leaves "302)" and then "302"; "answer larger than 4096
    // bytes" leaves "4096".
    for (std::string_view tail : {std::string_view(" bytes"), std::string_view(")")}) {
      if (rest.ends_with(tail)) rest.remove_suffix(tail.size());
    }
    const QString detail = QString::fromUtf8(rest.data(), static_cast<qsizetype>(rest.size()));
    return QString::fromUtf8(numbered.chinese).arg(detail);
  }
  return QStringLiteral("通讯失败（%1）")
      .arg(QString::fromUtf8(reason.data(), static_cast<qsizetype>(reason.size())));
}

}  // namespace paydesk
