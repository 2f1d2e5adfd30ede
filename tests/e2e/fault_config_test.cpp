// Fault matrix, configuration: TW_ variables holding nonsense. The extension starts in every
// case, uses the default for what it cannot use (saying so where that is its way), and a
// capture goes through unless the value makes the controller unreachable.
#include <gtest/gtest.h>

#include "testkit/agent_sender.h"
#include "testkit/local_daemons.h"
#include "tests/e2e/fault_harness.h"

namespace faulttest {
namespace {

enum class Agent { kUdp, kTcp, kUdpDefaultPort, kNone };

struct ConfigRow {
  const char* name;
  Env vars;  // over the plain environment; the port placeholders are filled in by the test
  Agent agent;
  bool delivered;  // the capture reaches the controller (and so does the final report)
  std::vector<std::string> lines;
  std::vector<std::string> absent = {};
};

void PrintTo(const ConfigRow& row, std::ostream* os) {
  *os << row.name;
}

const ConfigRow kRows[] = {
    {"SizesNotNumbers",
     {{"TW_MAX_BATCH_SIZE", "-5"}, {"TW_MAX_BODY_SIZE", " 32"}},
     Agent::kUdp,
     true,
     {"[Tarnwick] Min Batch Size: 16\n", "[Tarnwick] Max Body Size: 61440\n"}},
    {"SizesOverflowAndZero",
     {{"TW_MAX_BATCH_SIZE", "18446744073709551616"}, {"TW_MAX_BODY_SIZE", "0"}},
     Agent::kUdp,
     true,
     {"[Tarnwick] Min Batch Size: 16\n", "[Tarnwick] Max Body Size: 61440\n"}},
    {"RegexDoesNotCompile",
     {{"TW_CONTENT_TYPE_REGEX", "(json|"}},
     Agent::kUdp,
     true,
     {"[Tarnwick] Content type regex (json| is not valid"}},
    {"UnknownLoggingMode",
     {{"TW_LOGGING_MODE", "LOUD"}},
     Agent::kUdp,
     true,
     {"[Tarnwick] Logging Mode: 0\n"}},
    {"UnknownLogLevel",
     {{"TW_EXTENSION_LOG_LEVEL", "VERBOSE"}},
     Agent::kUdp,
     true,
     {},
     {"[Tarnwick] Controller URL: "}},
    {"EmptyListItems",
     {{"TW_SKIP_METHODS", ",,"}, {"TW_SKIP_URIS", ","}},
     Agent::kUdp,
     true,
     {"[Tarnwick] Skip Methods: [  ]\n", "[Tarnwick] Skip URIs: [ ]\n"}},
    {"ProtocolInCapitalsIsTcp",
     {{"TW_SERVER_PROTOCOL", "UDP"}},
     Agent::kTcp,
     true,
     {"TCP Server listening on port "}},
    {"AddressNotAnIpBindsAll", {{"TW_SERVER_ADDR", "not-an-address"}}, Agent::kUdp, true, {}},
    {"PortNotANumber", {{"TW_SERVER_PORT", "abc"}}, Agent::kUdpDefaultPort, true, {}},
    {"PortOutOfRange",
     {{"TW_SERVER_PORT", "70000"}},
     Agent::kNone,
     false,
     {"Error starting UDP server: listen udp :70000: invalid port\n"}},
    {"RelayProtocolUnknown",
     {{"TW_RELAY_PROTOCOL", "gopherz"}},
     Agent::kUdp,
     false,
     {"[Tarnwick] failed to send event to controller: "}},
    {"ControllerPortNotANumber",
     {{"TW_CONTROLLER_PORT", "abc"}},
     Agent::kUdp,
     false,
     {"[Tarnwick] failed to send event to controller: "}},
    // A line break would end the header on the wire; the request is refused instead.
    {"HeaderValueWithLineBreak",
     {{"TW_SENSOR_HOST_NAME", "host\r\nX-Injected: yes"}, {"TW_SENSOR_INSTANCE_NAME", "inst\nance"}},
     Agent::kUdp,
     false,
     {"[Tarnwick] Error sending request: ", "invalid header field value for \"X-Tw-Sensor-"}},
    {"NoControllerEverythingEmpty",
     {{"TW_CONTROLLER_ENDPOINT", ""},
      {"TW_CONTROLLER_PORT", ""},
      {"TW_MAX_BATCH_SIZE", ""},
      {"TW_LOGGING_MODE", ""},
      {"TW_SERVER_PROTOCOL", ""},
      {"TW_SERVER_ADDR", ""},
      {"TW_RELAY_PROTOCOL", ""}},
     Agent::kUdp,
     false,
     {"[TarnwickExtension] Controller URL not defined\n"}},
};

class ConfigFault : public FaultTest, public ::testing::WithParamInterface<ConfigRow> {
 protected:
  testkit::ControllerStub controller_;
};

TEST_P(ConfigFault, StartsAndKeepsWorking) {
  const ConfigRow& row = GetParam();
  int port = row.agent == Agent::kTcp ? testkit::freeTcpPort() : freeUdpPort();
  if (row.agent == Agent::kUdpDefaultPort) port = 9015;
  Env env = baseEnv(api_, controller_.port(), port);
  for (const auto& [name, value] : row.vars) env[name] = value;
  start(env, row.agent == Agent::kUdp || row.agent == Agent::kUdpDefaultPort ? port : 0);

  if (row.agent == Agent::kTcp) {
    testkit::TcpSender tcp;
    ASSERT_TRUE(ext_->waitForOutput("TCP Server listening on port " + std::to_string(port) + "\n"));
    ASSERT_TRUE(tcp.connect("127.0.0.1", static_cast<uint16_t>(port)).ok());
    ASSERT_TRUE(tcp.sendLine(capture("config-probe")).ok());
    tcp.closeWrite();
    ASSERT_TRUE(tcp.waitForPeerClose(10s));
  } else if (row.agent != Agent::kNone) {
    sendUdpCapture(port, "config-probe");
  }
  for (const std::string& line : row.lines)
    EXPECT_TRUE(ext_->waitForOutput(line)) << line << "\n" << ext_->output();
  if (row.delivered) {
    EXPECT_TRUE(waitDelivered(controller_, "config-probe")) << ext_->output();
  } else {
    std::this_thread::sleep_for(500ms);
  }
  shutdownOk();
  std::string out = ext_->output();
  for (const std::string& line : row.absent)
    EXPECT_EQ(out.find(line), std::string::npos) << line << "\n" << out;

  for (const auto& r : controller_.requests()) {
    EXPECT_FALSE(r.hasHeader("X-Injected")) << "a header value carried a line break onto the wire";
  }
  if (row.delivered) {
    Counters c = reportedCounters(controller_);
    ASSERT_FALSE(c.empty()) << out;
    EXPECT_EQ(c.at("QueuedEvents"), 1u);
  }
  if (std::string(row.name) == "PortOutOfRange") {
    Counters c = reportedCounters(controller_);
    ASSERT_FALSE(c.empty()) << out;
    EXPECT_EQ(c.at("UdpServerListenFailure"), 1u);
  }
  if (!row.delivered) {
    EXPECT_TRUE(deliveredIds(controller_).empty());
  }
}

INSTANTIATE_TEST_SUITE_P(Rows, ConfigFault, ::testing::ValuesIn(kRows),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace faulttest
