// The local sandbox behind `./run demo`: stand-ins for the Extensions API, the controller,
// the Lambda control plane and the agent, all on loopback; the real extension started
// against them; and a readable trace of the whole road of a capture.
#include <arpa/inet.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <thread>

#include "testkit/agent_sender.h"
#include "testkit/control_plane.h"
#include "testkit/controller_stub.h"
#include "testkit/extensions_api_stub.h"
#include "testkit/fixtures.h"
#include "testkit/process.h"
#include "tools/sandbox/lifecycle_demo.h"
#include "tools/sandbox/trace.h"

namespace {

using namespace std::chrono_literals;
std::atomic<bool> interrupted{false};

void onSignal(int) {
  interrupted = true;
}

struct Options {
  int seconds = -1;  // -1: until Ctrl-C
  std::string logLevel = "info";
  bool tcp = false;
  std::string loggingMode;  // X-Tw-Logging-Level the controller answers with
  int captures = 3;
  bool lifecycle = false;
  sandbox::LifecycleDemoOptions lifecycleOptions{};
};

[[noreturn]] void usage() {
  std::fprintf(stderr,
               "usage: tw_sandbox [--seconds N] [--tcp] [--captures N] [--logging-mode MODE]\n"
               "                  [--log-level debug|info|warn]\n"
               "       tw_sandbox --lifecycle [--invocations N] [--gap-ms MS] [--rtt-ms MS] [--tail-ms MS]\n"
               "                  [--cpu-share 0.08] [--log-level debug|info|warn]\n");
  std::exit(2);
}

Options parseArgs(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) usage();
      return argv[++i];
    };
    if (a == "--seconds")
      o.seconds = std::atoi(next().c_str());
    else if (a == "--log-level")
      o.logLevel = next();
    else if (a == "--tcp")
      o.tcp = true;
    else if (a == "--logging-mode")
      o.loggingMode = next();
    else if (a == "--captures")
      o.captures = std::atoi(next().c_str());
    else if (a == "--lifecycle")
      o.lifecycle = true;
    else if (a == "--invocations")
      o.lifecycleOptions.invocations = std::atoi(next().c_str());
    else if (a == "--gap-ms")
      o.lifecycleOptions.gapMs = std::atoi(next().c_str());
    else if (a == "--rtt-ms")
      o.lifecycleOptions.roundTripMs = std::atoi(next().c_str());
    else if (a == "--tail-ms")
      o.lifecycleOptions.tailMs = std::atoi(next().c_str());
    else if (a == "--cpu-share")
      o.lifecycleOptions.cpuShare = std::atof(next().c_str());
    else
      usage();
  }
  return o;
}

// A free loopback port for the extension's listener.
uint16_t freePort(bool tcp) {
  int fd = ::socket(AF_INET, tcp ? SOCK_STREAM : SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  socklen_t len = sizeof(a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// Sends the sample captures, cycling through the fixtures.
void sendCaptures(const Options& opts, uint16_t port) {
  const auto& names = testkit::fixtureNames();
  testkit::TcpSender tcp;
  if (opts.tcp && !tcp.connect("127.0.0.1", port).ok()) {
    sandbox::trace("[agent]", "cannot connect over TCP");
    return;
  }
  for (int i = 0; i < opts.captures; ++i) {
    const std::string& name = names[static_cast<size_t>(i) % names.size()];
    auto wire = testkit::fixtureWireText(name);
    if (!wire.ok()) continue;
    Status sent = opts.tcp ? tcp.sendLine(wire.value()) : testkit::sendUdp("127.0.0.1", port, wire.value());
    sandbox::trace("[agent]", "sent " + name + " (" + std::to_string(wire.value().size()) + " bytes over " +
                                  (opts.tcp ? "TCP" : "UDP") + ")" +
                                  (sent.ok() ? "" : ": " + sent.error().message));
    std::this_thread::sleep_for(100ms);
  }
}

}  // namespace

int main(int argc, char** argv) {
  Options opts = parseArgs(argc, argv);
  ::signal(SIGINT, onSignal);
  ::signal(SIGTERM, onSignal);
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  if (opts.lifecycle) {
    opts.lifecycleOptions.logLevel = opts.logLevel;
    return sandbox::runLifecycleDemo(opts.lifecycleOptions);
  }

  testkit::ExtensionsApiStub api;
  testkit::ControllerStub controller;
  if (!opts.loggingMode.empty()) {
    testkit::ControllerReply reply;
    reply.headers["X-Tw-Logging-Level"] = opts.loggingMode;
    controller.setReply("/", reply);
  }
  testkit::ControlPlaneIdentity identity;
  identity.functionName = "sandbox-fn";
  testkit::ControlPlaneStub controlPlane(identity);
  controlPlane.setConfiguration(std::map<std::string, std::string>{{"STAGE", "sandbox"}},
                                {"arn:aws:lambda:us-east-1:123456789012:layer:tarnwick-log-server:7"});
  uint16_t port = freePort(opts.tcp);
  sandbox::trace("[sandbox]", "Extensions API " + api.endpoint() + ", controller " + controller.baseUrl() +
                                  ", control plane " + controlPlane.endpoint());

  std::map<std::string, std::string> env = {
      {"AWS_LAMBDA_RUNTIME_API", api.endpoint()},
      {"AWS_LAMBDA_FUNCTION_NAME", "sandbox-fn"},
      {"TW_EXTENSION_LOG_LEVEL", opts.logLevel},
      {"TW_CONTROLLER_ENDPOINT", "127.0.0.1"},
      {"TW_CONTROLLER_PORT", std::to_string(controller.port())},
      {"TW_SERVER_PORT", std::to_string(port)},
      {"TW_SERVER_PROTOCOL", opts.tcp ? "tcp" : "udp"},
      {"PATH", "/usr/bin:/bin"},
  };
  for (const auto& [k, v] : controlPlane.clientEnvironment())
    if (v) env[k] = *v;
  sandbox::trace("[sandbox]", std::string("starting ") + TW_EXTENSION_BINARY);
  testkit::ChildProcess ext(TW_EXTENSION_BINARY, env);

  sandbox::Tracer tracer(api, controller);
  auto started = std::chrono::steady_clock::now();
  bool shutdownSent = false, capturesSent = false;
  std::chrono::steady_clock::time_point shutdownAt;
  std::optional<int> status;
  while (!(status = ext.wait(20ms))) {
    tracer.poll(ext);
    if (!capturesSent && api.nextEventPolls().size() >= 1) {
      capturesSent = true;
      sendCaptures(opts, port);
    }
    bool timeUp =
        opts.seconds >= 0 && std::chrono::steady_clock::now() - started >= std::chrono::seconds(opts.seconds);
    if (!shutdownSent && (interrupted || timeUp)) {
      sandbox::trace("[extensions-api]", "answering the poll with SHUTDOWN");
      api.pushShutdown();
      shutdownSent = true;
      shutdownAt = std::chrono::steady_clock::now();
    }
    // Ten seconds to exit after SHUTDOWN, however long the run (Ctrl-C included).
    if (shutdownSent && std::chrono::steady_clock::now() - shutdownAt > std::chrono::seconds(10)) {
      sandbox::trace("[sandbox]", "extension did not exit; killing it");
      ext.kill(SIGKILL);
    }
  }
  tracer.poll(ext);
  auto cp = controlPlane.state();
  for (const auto& update : cp.updates)
    sandbox::trace("[control-plane]", "function configuration updated: " + update);
  sandbox::trace("[sandbox]", "extension exited with status " + std::to_string(*status));
  return *status == 0 ? 0 : 1;
}
