#include "log_server/control/startup_settings.h"

#include <gtest/gtest.h>

#include "tests/unit/test_support.h"

namespace {

using testsupport::ScopedEnv;

TEST(ListenerSettings, DefaultsAndParsing) {
  struct Case {
    std::optional<std::string> addr, port, proto;
    std::string wantAddr;
    uint64_t wantPort;
    std::string wantProto;
  } cases[] = {
      {std::nullopt, std::nullopt, std::nullopt, "127.0.0.1", 9015, "udp"},
      {"", "", "", "127.0.0.1", 9015, "udp"},
      {"0.0.0.0", "abc", "UDP", "0.0.0.0", 9015, "UDP"},
      {"::1", "-1", "tcp", "::1", 9015, "tcp"},
      {"localhost", "0", "Udp", "localhost", 0, "Udp"},
      {"127.0.0.1", "70000", "udp", "127.0.0.1", 70000, "udp"},
      {"127.0.0.1", " 9016", "udp", "127.0.0.1", 9015, "udp"},
  };
  for (const auto& c : cases) {
    ScopedEnv env({{"TW_SERVER_ADDR", c.addr}, {"TW_SERVER_PORT", c.port}, {"TW_SERVER_PROTOCOL", c.proto}});
    ListenerSettings s = readListenerSettings();
    EXPECT_EQ(s.serverAddr, c.wantAddr);
    EXPECT_EQ(s.serverPort, c.wantPort) << c.port.value_or("<unset>");
    EXPECT_EQ(s.protocol, c.wantProto);
  }
}

TEST(ControllerBaseAddress, SchemeLowerCasedAndJoinedUnchecked) {
  struct Case {
    std::string proto, host, port, url;
    bool https;
  } cases[] = {
      {"http", "ctl.example", "9004", "http://ctl.example:9004", false},
      {"HTTPS", "ctl.example", "443", "https://ctl.example:443", true},
      {"Https", "10.0.0.1", "8443", "https://10.0.0.1:8443", true},
      {"", "", "", "://:", false},
  };
  for (const auto& c : cases) {
    ControllerAddress a = controllerBaseAddress(c.proto, c.host, c.port);
    EXPECT_EQ(a.url, c.url);
    EXPECT_EQ(a.useHttps, c.https);
  }
}

}  // namespace
