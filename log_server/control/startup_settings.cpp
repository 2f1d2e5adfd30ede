#include "log_server/control/startup_settings.h"

#include "platform/codec.h"
#include "platform/env.h"
#include "platform/text.h"

ListenerSettings readListenerSettings() {
  ListenerSettings s;
  if (std::string addr = getEnv("TW_SERVER_ADDR"); !addr.empty()) s.serverAddr = addr;
  if (auto port = parseUnsignedDecimal(getEnv("TW_SERVER_PORT"))) s.serverPort = *port;
  if (std::string proto = getEnv("TW_SERVER_PROTOCOL"); !proto.empty()) s.protocol = proto;
  return s;
}

ControllerAddress controllerBaseAddress(const std::string& relayProtocol, const std::string& host,
                                        const std::string& port) {
  std::string scheme = relayProtocol;
  toLowerAscii(scheme);
  return {scheme + "://" + host + ":" + port, scheme == "https"};
}

FlushSettings readFlushSettings() {
  FlushSettings s;
  std::string on = getEnv("TW_FLUSH_AT_INVOCATION_END");
  s.atInvocationEnd = on == "1" || on == "t" || on == "T" || on == "true" || on == "True" || on == "TRUE";
  if (auto ms = parseUnsignedDecimal(getEnv("TW_FLUSH_TIMEOUT_MS")); ms && *ms > 0 && *ms <= 900000)
    s.timeout = std::chrono::milliseconds(*ms);
  return s;
}
