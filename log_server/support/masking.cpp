#include "log_server/support/masking.h"

#include <array>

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
