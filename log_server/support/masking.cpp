#include "log_server/support/masking.h"

#include <array>
#include <cctype>
#include <string>

#include "platform/text.h"

bool isCredentialHeader(std::string_view name) {
  static constexpr std::array<std::string_view, 6> kNames = {
      "authorization", "proxy-authorization", "cookie", "set-cookie", "x-api-key", "x-amz-security-token"};
  for (std::string_view n : kNames)
    if (equalsIgnoreCase(n, name)) return true;
  return false;
}

bool maskCredentialHeaders(JsonValue& headers) {
  if (!headers.is_object()) return false;
  bool masked = false;
  for (auto& [name, value] : headers.items()) {
    if (!isCredentialHeader(name)) continue;
    value = kMaskedValue;
    masked = true;
  }
  return masked;
}

bool isCredentialName(std::string_view name) {
  if (isCredentialHeader(name)) return true;
  std::string folded;
  folded.reserve(name.size());
  for (char c : name) {
    if (c == '-' || c == '_') continue;
    folded.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  }
  static constexpr std::array<std::string_view, 9> kWords = {"apikey", "accesskey",  "token",
                                                             "secret", "password",   "passwd",
                                                             "cookie", "credential", "authorization"};
  for (std::string_view w : kWords)
    if (folded.find(w) != std::string::npos) return true;
  return false;
}

bool maskCredentials(JsonValue& value) {
  bool masked = false;
  if (value.is_object()) {
    for (auto& [name, member] : value.items()) {
      if (isCredentialName(name)) {
        member = kMaskedValue;
        masked = true;
      } else {
        masked |= maskCredentials(member);
      }
    }
  } else if (value.is_array()) {
    for (JsonValue& item : value) masked |= maskCredentials(item);
  }
  return masked;
}
