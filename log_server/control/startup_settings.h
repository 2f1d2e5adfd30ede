#pragma once
// The settings start-up needs before anything runs: where the listener binds and the
// controller's base address. Pure functions of the environment and the configuration.

#include <chrono>
#include <cstdint>
#include <string>

inline constexpr uint64_t DefaultServerPort = 9015;
inline constexpr const char* DefaultServerAddr = "127.0.0.1";
inline constexpr const char* DefaultServerProtocol = "udp";

struct ListenerSettings {
  std::string serverAddr = DefaultServerAddr;
  uint64_t serverPort = DefaultServerPort;
  std::string protocol = DefaultServerProtocol;
};

// TW_SERVER_ADDR, TW_SERVER_PORT and TW_SERVER_PROTOCOL with their defaults.
ListenerSettings readListenerSettings();

struct ControllerAddress {
  std::string url;  // scheme://host:port, scheme lower-cased
  bool useHttps = false;
};
ControllerAddress controllerBaseAddress(const std::string& relayProtocol, const std::string& host,
                                        const std::string& port);

// Delivery before the freeze (off by default): the extension also takes INVOKE events and
// holds the environment after each until that invocation's capture is delivered, bounded.
inline constexpr std::chrono::milliseconds kDefaultFlushTimeout{500};
struct FlushSettings {
  bool atInvocationEnd = false;
  std::chrono::milliseconds timeout = kDefaultFlushTimeout;
};
// TW_FLUSH_AT_INVOCATION_END (1, t, T, true, True, TRUE turn it on) and TW_FLUSH_TIMEOUT_MS
// (a positive whole number; anything else keeps the default).
FlushSettings readFlushSettings();
