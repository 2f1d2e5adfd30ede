#include "tools/sandbox/lifecycle_demo.h"

#include <fmt/format.h>
#include <sys/socket.h>

#include <chrono>
#include <map>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "testkit/agent_sender.h"
#include "testkit/controller_stub.h"
#include "testkit/lifecycle_emulator.h"
#include "testkit/process.h"
#include "testkit/sample_capture.h"
#include "testkit/tcp_relay.h"
#include "tools/sandbox/trace.h"

namespace sandbox {
namespace {

using Clock = std::chrono::steady_clock;
constexpr const char* kEvents = "/mergedlog";

double msSince(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

// The extension's log lines written since the last call.
void printNewOutput(const testkit::ChildProcess& ext, size_t& printed) {
  std::string out = ext.output();
  size_t end;
  while ((end = out.find('\n', printed)) != std::string::npos) {
    trace("[extension]", out.substr(printed, end - printed));
    printed = end + 1;
  }
}

}  // namespace

int runLifecycleDemo(const LifecycleDemoOptions& o) {
  testkit::ControllerStub controller;
  testkit::TcpRelay relay(
      {.targetPort = controller.port(), .roundTrip = std::chrono::milliseconds(o.roundTripMs)});
  testkit::LifecycleEmulator lambda(
      {.cpuShare = o.cpuShare, .trace = [](const std::string& line) { trace("[lambda]", line); }});
  int udpPort = testkit::freeLoopbackPort(SOCK_DGRAM);
  std::map<std::string, std::string> env = {{"AWS_LAMBDA_RUNTIME_API", lambda.endpoint()},
                                            {"AWS_LAMBDA_FUNCTION_NAME", "sandbox-fn"},
                                            {"TW_EXTENSION_LOG_LEVEL", o.logLevel},
                                            {"TW_CONTROLLER_ENDPOINT", "127.0.0.1"},
                                            {"TW_CONTROLLER_PORT", std::to_string(relay.port())},
                                            {"TW_SERVER_PORT", std::to_string(udpPort)},
                                            {"PATH", "/usr/bin:/bin"}};
  trace("[sandbox]", fmt::format("controller {} behind a relay {} ms round trip; handler tail {} ms",
                                 controller.baseUrl(), o.roundTripMs, o.tailMs));
  testkit::ChildProcess ext(TW_EXTENSION_BINARY, env);
  lambda.attach(ext.pid());
  size_t printed = 0;
  if (!lambda.waitInitDone(std::chrono::seconds(20))) {
    printNewOutput(ext, printed);
    trace("[sandbox]", "the extension never finished its init");
    return 1;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the listener binds
  printNewOutput(ext, printed);

  std::vector<testkit::Invocation> invocations;
  for (int i = 1; i <= o.invocations; ++i) {
    testkit::InvokeOptions inv;
    inv.requestId = fmt::format("req-{}", i);
    inv.tail = std::chrono::milliseconds(o.tailMs);
    inv.handler = [&](const std::string& id) {
      Status sent = testkit::sendUdp("127.0.0.1", static_cast<uint16_t>(udpPort), testkit::sampleCapture(id));
      trace("[agent]", "sent the capture of " + id + (sent.ok() ? "" : ": " + sent.error().message));
    };
    invocations.push_back(lambda.invoke(inv));
    printNewOutput(ext, printed);
    std::this_thread::sleep_for(std::chrono::milliseconds(o.gapMs));
  }
  lambda.shutdown();
  auto status = ext.wait(std::chrono::seconds(10));
  printNewOutput(ext, printed);

  // When each capture reached the controller, against its invocation and the next thaw.
  std::map<std::string, Clock::time_point> arrived;
  for (const auto& r : controller.requests(kEvents)) {
    auto v = nlohmann::json::parse(r.body, nullptr, false);
    if (!v.is_array()) continue;
    for (const auto& rec : v) {
      auto h = rec.value("request", nlohmann::json::object()).value("headers", nlohmann::json::object());
      if (h.contains("x-request-id")) arrived.emplace(h["x-request-id"].get<std::string>(), r.received);
    }
  }
  for (size_t i = 0; i < invocations.size(); ++i) {
    const auto& inv = invocations[i];
    auto it = arrived.find(inv.requestId);
    if (it == arrived.end()) {
      trace("[controller]", inv.requestId + ": never arrived");
      continue;
    }
    std::string when = "before the next thaw: it left in its own invocation";
    for (size_t j = i + 1; j < invocations.size(); ++j)
      if (it->second >= invocations[j].started) when = "after the thaw for " + invocations[j].requestId;
    trace("[controller]",
          fmt::format("{}: arrived {:.1f} ms after its invocation began ({}); the extension kept "
                      "the environment {:.1f} ms after the runtime was done",
                      inv.requestId, msSince(inv.started, it->second), when, inv.kept().count() / 1000.0));
  }
  trace("[sandbox]", "froze with " + lambda.freezeMethod() + "; CPU limit: " + lambda.cpuLimit());
  trace("[sandbox]", "extension exited with status " + (status ? std::to_string(*status) : std::string("?")));
  return status && *status == 0 ? 0 : 1;
}

}  // namespace sandbox
