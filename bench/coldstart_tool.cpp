// Cold start: time from starting the extension process to its first next-event
// request against the stand-in Extensions API, and its resident memory once idle.
// Usage: coldstart_tool [runs] [binary] [--control-plane-rtt MS]
//
// With --control-plane-rtt a controller is configured (the stand-in, HTTP) and AWS credentials
// are set, so start-up looks its layer up through the control plane: the stand-in served over
// TLS (its certificate trusted through AWS_CA_BUNDLE) behind a relay that gives every round trip
// MS milliseconds (bench/delay_proxy.h). A run before the timed ones checks that the lookup
// goes through.
#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bench/delay_proxy.h"
#include "testkit/control_plane.h"
#include "testkit/controller_stub.h"
#include "testkit/extensions_api_stub.h"
#include "testkit/local_daemons.h"
#include "testkit/process.h"

namespace {

long residentKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  return -1;
}

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[static_cast<size_t>(p * static_cast<double>(v.size() - 1))];
}

// The control-plane stand-in over TLS behind a relay of `rttMs`, and the environment that makes
// the extension look its layer up there with a controller configured.
class RemoteControlPlane {
 public:
  explicit RemoteControlPlane(int rttMs) {
    cert_ = testkit::makeSelfSignedCertificate(dir_);
    if (!cert_) return;
    testkit::ControlPlaneIdentity id;
    stub_ = std::make_unique<testkit::Daemon>(std::vector<std::string>{
        // At the lowest priority: its Python (botocore checks every signature) shares the two
        // cores with the start-up being timed, which a remote control plane would not.
        "/usr/bin/nice", "-n", "19", "/usr/bin/python3",
        std::string(TW_SOURCE_DIR) + "/testkit/control_plane_stub.py", "--function=bench-fn",
        "--region=" + id.region, "--access-key=" + id.accessKeyId, "--secret-key=" + id.secretAccessKey,
        "--session-token=" + id.sessionToken, "--tls-cert=" + cert_->certFile,
        "--tls-key=" + cert_->keyFile});
    if (!stub_->waitForOutput("\n", std::chrono::seconds(15))) return;
    const std::string out = stub_->output();
    const size_t at = out.find("PORT ");
    if (at == std::string::npos) return;
    const int port = std::atoi(out.c_str() + at + 5);
    httplib::SSLClient admin("127.0.0.1", port);
    admin.enable_server_certificate_verification(false);
    auto r = admin.Post(
        "/_admin/config",
        R"({"Layers": [{"Arn": "arn:aws:lambda:us-east-1:123456789012:layer:tarnwick-log-server:12"}]})",
        "application/json");
    if (!r || r->status != 200) return;
    relay_ = std::make_unique<bench::DelayProxy>(port, std::chrono::milliseconds(rttMs / 2));
    env_ = {{"TW_CONTROLLER_ENDPOINT", "127.0.0.1"},
            {"TW_CONTROLLER_PORT", std::to_string(controller_.port())},
            {"AWS_REGION", id.region},
            {"AWS_ACCESS_KEY_ID", id.accessKeyId},
            {"AWS_SECRET_ACCESS_KEY", id.secretAccessKey},
            {"AWS_SESSION_TOKEN", id.sessionToken},
            {"AWS_ENDPOINT_URL_LAMBDA", "https://127.0.0.1:" + std::to_string(relay_->port())},
            {"AWS_CA_BUNDLE", cert_->certFile}};
  }
  bool ready() const { return relay_ != nullptr; }
  // One run, not timed, to see the lookup go through (its result is in the log at info level).
  bool lookupWorks(const std::string& binary, const std::map<std::string, std::string>& base) const {
    testkit::ExtensionsApiStub api;
    std::map<std::string, std::string> env = base;
    env.insert(env_.begin(), env_.end());
    env["AWS_LAMBDA_RUNTIME_API"] = api.endpoint();
    env["TW_EXTENSION_LOG_LEVEL"] = "info";
    testkit::ChildProcess ext(binary, env);
    bool ok = ext.waitForOutput("Sensor version: tarnwick-log-server:12", std::chrono::seconds(10));
    if (!ok) std::fprintf(stderr, "the layer lookup did not go through\n%s\n", ext.output().c_str());
    api.pushShutdown();
    ext.wait(std::chrono::seconds(5));
    return ok;
  }
  const std::map<std::string, std::string>& env() const { return env_; }

 private:
  testkit::TempDir dir_;
  std::optional<testkit::TestCertificate> cert_;
  std::unique_ptr<testkit::Daemon> stub_;
  std::unique_ptr<bench::DelayProxy> relay_;
  testkit::ControllerStub controller_;
  std::map<std::string, std::string> env_;
};

}  // namespace

int main(int argc, char** argv) {
  int runs = argc > 1 ? std::atoi(argv[1]) : 100;
  std::string binary = argc > 2 ? argv[2] : TW_EXTENSION_BINARY;
  std::unique_ptr<RemoteControlPlane> plane;
  if (argc > 4 && std::string(argv[3]) == "--control-plane-rtt") {
    plane = std::make_unique<RemoteControlPlane>(std::atoi(argv[4]));
    if (!plane->ready() ||
        !plane->lookupWorks(binary, {{"AWS_LAMBDA_FUNCTION_NAME", "bench-fn"}, {"TW_SERVER_PORT", "0"}})) {
      std::fprintf(stderr, "the control-plane stand-in did not start\n");
      return 1;
    }
  }
  // With a controller, runs without one alternate with them in the same process: the stand-ins
  // this tool then runs (and their threads and memory, which every fork copies the map of)
  // would otherwise weigh on one figure and not on the other.
  std::vector<double> ms, baseline;
  long idleRss = -1;
  auto once = [&](bool withPlane, int i) -> bool {
    testkit::ExtensionsApiStub api;
    std::map<std::string, std::string> env = {{"AWS_LAMBDA_RUNTIME_API", api.endpoint()},
                                              {"AWS_LAMBDA_FUNCTION_NAME", "bench-fn"},
                                              {"TW_SERVER_PORT", "0"}};
    if (withPlane) env.insert(plane->env().begin(), plane->env().end());
    auto t0 = std::chrono::steady_clock::now();
    testkit::ChildProcess ext(binary, env);
    if (!api.waitForPolls(1, std::chrono::seconds(10))) {
      std::fprintf(stderr, "no next-event request within 10 s\n%s\n", ext.output().c_str());
      return false;
    }
    const double took =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    const bool reported = withPlane || !plane;  // else a baseline run beside those with a controller
    (reported ? ms : baseline).push_back(took);
    if (i == 0 && reported) {
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      idleRss = residentKiB(ext.pid());
    }
    api.pushShutdown();
    ext.wait(std::chrono::seconds(5));
    return true;
  };
  for (int i = 0; i < runs; ++i) {
    if (!once(plane != nullptr, i)) return 1;
    if (plane && !once(false, i)) return 1;
  }
  std::printf("cold_start_median_ms %.2f\ncold_start_p90_ms %.2f\nidle_rss_kib %ld\n", percentile(ms, 0.5),
              percentile(ms, 0.9), idleRss);
  if (plane) {
    std::printf("cold_start_baseline_median_ms %.2f\ncold_start_baseline_p90_ms %.2f\n",
                percentile(baseline, 0.5), percentile(baseline, 0.9));
  }
  return 0;
}
