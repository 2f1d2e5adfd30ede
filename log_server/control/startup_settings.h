#pragma once
// The settings start-up needs before anything runs: where the listener binds and the
// controller's base address. Pure functions of the environment and the configuration.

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
