#pragma once

// Requests and answer checks for the simulator's tests, made independently of the library's
// signing and XML code: names are ordered here, the XML is read by a small scanner of its own, and
// the digests come from the `openssl` command, so that a fault the client and the simulator
// share cannot hide.

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "simulator/tests/OpensslCommand.h"

namespace paydesk::simulator::testing {

using Fields = std::vector<std::pair<std::string, std::string>>;

// A payment code that pays: one of its own for each order number, and the same for a retry of
// that order, since a customer's code pays only once. `start` is its first two digits, 10 to 15.
inline std::string PaysFor(std::string_view order, std::string_view start = "14") {
  std::uint64_t hash = 14695981039346656037u;  // FNV-1a
  for (const unsigned char c : order) hash = (hash ^ c) * 1099511628211u;
  const std::string digits = std::to_string(hash % 10'000'000'000'000'000u);
  return std::string(start) + std::string(16 - digits.size(), '0') + digits;
}

// The text the gateway signs: empty values and "sign" left out, the names in byte order (ASCII,
// case-sensitive), "name=value&" each, then "key=" and the key.
inline std::string SignString(Fields fields, const std::string& key) {
  std::erase_if(fields,
                [](const auto& field) { return field.second.empty() || field.first == "sign"; });
  std::sort(fields.begin(), fields.end(), [](const auto& a, const auto& b) {
    return std::lexicographical_compare(
        a.first.begin(), a.first.end(), b.first.begin(), b.first.end(), [](char x, char y) {
          return static_cast<unsigned char>(x) < static_cast<unsigned char>(y);
        });
  });
  std::string signString;
  for (const auto& [name, value] : fields) signString += name + "=" + value + "&";
  return signString + "key=" + key;
}

// The signature of fields by the gateway's scheme, computed by the openssl command.
inline std::string IndependentSignature(const Fields& fields, const std::string& key,
                                        const std::string& signType) {
  return OpensslSignature(SignString(fields, key), key, signType);
}

inline std::string EscapeXml(std::string_view text) {
  std::string escaped;
  for (const char c : text) {
    if (c == '&')
      escaped += "&amp;";
    else if (c == '<')
      escaped += "&lt;";
    else if (c == '>')
      escaped += "&gt;";
    else
      escaped += c;
  }
  return escaped;
}

// A request as a client builds it: the fields with their signature last.
inline std::string SignedRequest(const Fields& fields, const std::string& key,
                                 const std::string& signType = "") {
  Fields all = fields;
  if (!signType.empty()) all.emplace_back("sign_type", signType);
  std::string xml = "<xml> ";
  for (const auto& [name, value] : all)
    xml += "<" + name + ">" + EscapeXml(value) + "</" + name + ">";
  return xml + "<sign>" + IndependentSignature(all, key, signType) + "</sign></xml>";
}

// The fields of a flat answer, in document order: "<name>" then CDATA sections or plain text,
// then "</name>". Anything else ends the reading, so a malformed answer gives what came before.
inline Fields ParseAnswer(std::string_view xml) {
  Fields fields;
  const auto rootEnd = xml.find('>');
  if (rootEnd == std::string_view::npos) return fields;
  std::size_t at = rootEnd + 1;
  while (at < xml.size() && xml[at] == '<' && xml.substr(at, 2) != "</") {
    const auto nameEnd = xml.find('>', at);
    if (nameEnd == std::string_view::npos) break;
    const std::string name(xml.substr(at + 1, nameEnd - at - 1));
    at = nameEnd + 1;
    std::string value;
    if (xml.substr(at, 9) == "<![CDATA[") {
      while (xml.substr(at, 9) == "<![CDATA[") {
        const auto close = xml.find("]]>", at + 9);
        if (close == std::string_view::npos) return fields;
        value.append(xml.substr(at + 9, close - at - 9));
        at = close + 3;
      }
    } else {
      const auto textEnd = xml.find('<', at);
      if (textEnd == std::string_view::npos) break;
      value.assign(xml.substr(at, textEnd - at));
      at = textEnd;
    }
    const std::string closing = "</" + name + ">";
    if (xml.substr(at, closing.size()) != closing) break;
    at += closing.size();
    fields.emplace_back(name, std::move(value));
  }
  return fields;
}

inline std::string Value(const Fields& fields, std::string_view name) {
  for (const auto& [field, value] : fields) {
    if (field == name) return value;
  }
  return {};
}

inline bool Has(const Fields& fields, std::string_view name) {
  return std::any_of(fields.begin(), fields.end(), [&](const auto& f) { return f.first == name; });
}

// Whether an answer carries the signature the scheme gives for its other fields (values
// trimmed of surrounding blanks, as a client verifies them).
inline bool SignatureHolds(const Fields& fields, const std::string& key,
                           const std::string& signType) {
  Fields trimmed;
  for (auto [name, value] : fields) {
    const auto blank = [](char c) { return static_cast<unsigned char>(c) <= 0x20; };
    while (!value.empty() && blank(value.back())) value.pop_back();
    value.erase(value.begin(), std::find_if_not(value.begin(), value.end(), blank));
    trimmed.emplace_back(name, value);
  }
  const std::string sign = Value(fields, "sign");
  return !sign.empty() && IndependentSignature(trimmed, key, signType) == sign;
}

}  // namespace paydesk::simulator::testing
