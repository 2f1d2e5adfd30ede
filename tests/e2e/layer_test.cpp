// The Lambda layer zips as Lambda runs them: each zip is unpacked into a folder standing for
// /opt, and its extensions/TarnwickLogServer is started with a nearly empty environment (no
// PATH, no LD_LIBRARY_PATH) against the stand-in Extensions API, controller and control plane.
// The arm64 zip runs under qemu-aarch64 (qemu-user) on other machines.
//
// Runs when TW_LAYER_DIST names the folder holding the zips (.ci/run sets it after
// ./run layer); otherwise every test here is skipped.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "testkit/agent_sender.h"
#include "testkit/control_plane.h"
#include "testkit/controller_stub.h"
#include "testkit/extensions_api_stub.h"
#include "testkit/local_daemons.h"
#include "testkit/process.h"
#include "testkit/sample_capture.h"

namespace {

using namespace std::chrono_literals;
using Env = std::map<std::string, std::string>;

constexpr long kMaxZipBytes = 4L * 1024 * 1024;
// Emulated arm64 starts and runs several times slower than native code.
constexpr auto kExitTimeout = 30s;
constexpr auto kDeliveryTimeout = 30s;

std::string run(const std::string& command, int* status = nullptr) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
  int st = ::pclose(p);
  if (status) *status = st;
  return out;
}

// The absolute path of a program on this test's PATH (the extension gets no PATH).
std::string findProgram(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path ? path : "/usr/bin:/bin");
  std::string dir;
  while (std::getline(dirs, dir, ':'))
    if (!dir.empty() && ::access((dir + "/" + name).c_str(), X_OK) == 0) return dir + "/" + name;
  return {};
}

int freeUdpPort() {
  return testkit::freeLoopbackPort(SOCK_DGRAM);
}

// Waits until something has bound UDP 127.0.0.1:port (the extension's listener starts on a
// thread of its own, so registration alone does not mean a datagram would be received).
bool waitUdpBound(int port, std::chrono::milliseconds timeout) {
  char hex[16];
  std::snprintf(hex, sizeof(hex), ":%04X ", port);
  auto deadline = std::chrono::steady_clock::now() + timeout;
  do {
    for (const char* table : {"/proc/net/udp", "/proc/net/udp6"}) {
      std::ifstream f(table);
      std::string line, slot, local;
      std::getline(f, line);
      while (std::getline(f, line)) {
        std::istringstream fields(line);
        fields >> slot >> local;
        if ((local + " ").find(hex) != std::string::npos) return true;
      }
    }
    std::this_thread::sleep_for(10ms);
  } while (std::chrono::steady_clock::now() < deadline);
  return false;
}

bool waitForBodyContaining(const testkit::ControllerStub& controller, const std::string& path,
                           const std::string& text, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  do {
    for (const auto& r : controller.requests(path))
      if (r.body.find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(20ms);
  } while (std::chrono::steady_clock::now() < deadline);
  return false;
}

void writeFile(const std::string& path, const std::string& text, mode_t mode = 0644) {
  std::ofstream(path) << text;
  ::chmod(path.c_str(), mode);
}

class Layer : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    const char* dist = std::getenv("TW_LAYER_DIST");
    if (!dist || !*dist) GTEST_SKIP() << "TW_LAYER_DIST is not set (./run layer builds the zips)";
    arch_ = GetParam();
    zip_ = std::string(dist) + "/tarnwick-log-server-" + arch_ + ".zip";
    ASSERT_EQ(::access(zip_.c_str(), R_OK), 0) << zip_ << " is missing";
    opt_ = dir_.file("opt");
    int status = 0;
    std::string out = run("unzip -q -d '" + opt_ + "' '" + zip_ + "' 2>&1", &status);
    ASSERT_EQ(status, 0) << out;
    binary_ = opt_ + "/extensions/TarnwickLogServer";
    bool native = (arch_ == "x86_64" && isHost("x86_64")) || (arch_ == "arm64" && isHost("aarch64"));
    if (!native) {
      ASSERT_EQ(arch_, "arm64") << "no way to run " << arch_ << " binaries here";
      std::string qemu = findProgram("qemu-aarch64");
      ASSERT_FALSE(qemu.empty()) << "qemu-aarch64 is needed to run the arm64 layer (qemu-user)";
      // glibc for arm64 from libc6:arm64 at its multiarch paths (no -L: see
      // cmake/toolchain-aarch64-linux-gnu.cmake).
      emulator_ = qemu + " ";
    }
  }

  static bool isHost(const char* machine) {
#if defined(__x86_64__)
    return std::string(machine) == "x86_64";
#elif defined(__aarch64__)
    return std::string(machine) == "aarch64";
#else
    return false;
#endif
  }

  // What the platform would start, through a launcher script when it runs emulated or needs
  // `setup` (shell lines run first, in the launcher's own mount namespace when `privateMounts`).
  std::string launcher(const std::string& setup = "", bool privateMounts = false) {
    if (emulator_.empty() && setup.empty()) return binary_;
    std::string inner = dir_.file("launch-inner.sh");
    writeFile(inner, "#!/bin/sh\nset -e\n" + setup + "\nexec " + emulator_ + "'" + binary_ + "'\n", 0755);
    if (!privateMounts) return inner;
    std::string outer = dir_.file("launch.sh");
    writeFile(outer,
              "#!/bin/sh\nexec " + findProgram("unshare") + " --mount --propagation private /bin/sh '" +
                  inner + "'\n",
              0755);
    return outer;
  }

  testkit::ControlPlaneStub& controlPlane() {
    if (!controlPlane_) controlPlane_ = std::make_unique<testkit::ControlPlaneStub>();
    return *controlPlane_;
  }

  // The environment Lambda would give, reduced to what these runs need.
  Env environment(const testkit::ExtensionsApiStub& api, const std::string& scheme, int controllerPort) {
    Env env{{"AWS_LAMBDA_RUNTIME_API", api.endpoint()},
            {"AWS_LAMBDA_FUNCTION_NAME", controlPlane().identity().functionName},
            {"TW_CONTROLLER_ENDPOINT", "127.0.0.1"},
            {"TW_CONTROLLER_PORT", std::to_string(controllerPort)},
            {"TW_RELAY_PROTOCOL", scheme},
            {"TW_SERVER_PORT", std::to_string(agentPort_)},
            {"TW_EXTENSION_LOG_LEVEL", "info"}};
    for (const auto& [name, value] : controlPlane().clientEnvironment())
      if (value) env[name] = *value;
    return env;
  }

  // Starts the extension, waits for its first next-event request and its listener.
  std::unique_ptr<testkit::ChildProcess> start(const std::string& path, const Env& env,
                                               testkit::ExtensionsApiStub& api) {
    auto ext = std::make_unique<testkit::ChildProcess>(path, env);
    EXPECT_TRUE(api.waitForPolls(1, kExitTimeout)) << ext->output();
    EXPECT_TRUE(waitUdpBound(agentPort_, 10s)) << ext->output();
    return ext;
  }

  void sendCapture(const std::string& id) {
    Status sent =
        testkit::sendUdp("127.0.0.1", static_cast<uint16_t>(agentPort_), testkit::sampleCapture(id, 1024));
    ASSERT_TRUE(sent.ok()) << sent.error().message;
  }

  std::string layerArn() const {
    return "arn:aws:lambda:us-east-1:123456789012:layer:tarnwick-log-server-" + arch_ + ":7";
  }

  testkit::TempDir dir_;
  std::string arch_, zip_, opt_, binary_, emulator_;
  std::unique_ptr<testkit::ControlPlaneStub> controlPlane_;  // started when a run needs it
  int agentPort_ = freeUdpPort();
};

// Lambda starts every file under /opt/extensions; ours is the one executable there, and its
// file name is the name it registers.
TEST_P(Layer, ZipHoldsOnlyTheExtensionUnderExtensions) {
  std::string list = run("unzip -Z1 '" + zip_ + "'");
  std::set<std::string> underExtensions;
  std::stringstream lines(list);
  std::string entry;
  while (std::getline(lines, entry))
    if (entry.rfind("extensions/", 0) == 0 && entry != "extensions/") underExtensions.insert(entry);
  EXPECT_EQ(underExtensions, std::set<std::string>{"extensions/TarnwickLogServer"}) << list;
  EXPECT_NE(list.find("tarnwick-log-server/licenses/openssl"), std::string::npos) << list;

  struct stat st {};
  ASSERT_EQ(::stat(binary_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  struct stat z {};
  ASSERT_EQ(::stat(zip_.c_str(), &z), 0);
  EXPECT_LE(z.st_size, kMaxZipBytes);
}

// What the binary asks of the system: glibc 2.34's libraries and symbol versions only.
TEST_P(Layer, NeedsNothingALambdaRuntimeLacks) {
  int status = 0;
  std::string out = run(
      std::string("'") + TW_SOURCE_DIR + "/packaging/check_binary.sh' '" + binary_ + "' " + arch_ + " 2>&1",
      &status);
  EXPECT_EQ(status, 0) << out;
}

// Register, deliver one capture over HTTP with the release read from the function's layers
// (a SigV4-signed control-plane call), and end with status 0 on SHUTDOWN.
TEST_P(Layer, RegistersDeliversAndEndsOnShutdown) {
  ASSERT_TRUE(controlPlane().running());
  ASSERT_TRUE(controlPlane().setConfiguration(
      std::map<std::string, std::string>{},
      {std::string("arn:aws:lambda:us-east-1:123456789012:layer:other:3"), layerArn()}));
  testkit::ExtensionsApiStub api;
  testkit::ControllerStub controller;
  auto ext = start(launcher(), environment(api, "http", controller.port()), api);

  sendCapture("layer-http-" + arch_);
  EXPECT_TRUE(waitForBodyContaining(controller, "/mergedlog", "layer-http-" + arch_, kDeliveryTimeout))
      << ext->output();
  auto batches = controller.requests("/mergedlog");
  ASSERT_FALSE(batches.empty()) << ext->output();
  EXPECT_TRUE(batches[0].gzipValid);
  EXPECT_EQ(batches[0].header("X-Tw-Plugin-Version"), "tarnwick-log-server-" + arch_ + ":7") << ext->output();

  auto regs = api.registrations();
  ASSERT_EQ(regs.size(), 1u);
  EXPECT_EQ(regs[0].header("Lambda-Extension-Name"), "TarnwickLogServer");

  api.pushShutdown();
  EXPECT_EQ(ext->wait(kExitTimeout), 0) << ext->output();
}

// HTTPS with HTTP/2 negotiated through ALPN: the static OpenSSL and nghttp2.
TEST_P(Layer, DeliversOverHttp2WithTls) {
  auto cert = testkit::makeSelfSignedCertificate(dir_);
  ASSERT_TRUE(cert);
  testkit::Nghttpd h2(dir_, *cert);
  ASSERT_TRUE(h2.ready()) << h2.output();
  testkit::ExtensionsApiStub api;
  Env env = environment(api, "https", h2.port());
  env["TW_SERVER_CERT_VERIFY"] = "false";  // self-signed
  auto ext = start(launcher(), env, api);

  sendCapture("layer-h2-" + arch_);
  EXPECT_TRUE(h2.waitForOutput(":path: /mergedlog?sensor=lambda_wrapper", kDeliveryTimeout))
      << h2.output() << ext->output();
  api.pushShutdown();
  EXPECT_EQ(ext->wait(kExitTimeout), 0) << ext->output();
}

// On Amazon Linux the CA bundle is /etc/pki/tls/certs/ca-bundle.crt and Debian's files
// (/etc/ssl/certs/ca-certificates.crt, OpenSSL's configuration) do not exist. The run gets an
// /etc shaped like that (an overlay in a mount namespace of its own; the machine's /etc is
// untouched) whose bundle holds the controller's certificate: delivery with verification on
// succeeds. With another certificate in the bundle it is refused, so verification was on.
TEST_P(Layer, VerifiesTlsAgainstAmazonLinuxCaBundle) {
  if (::geteuid() != 0 || findProgram("unshare").empty())
    GTEST_SKIP() << "needs root and unshare(1) for a private mount namespace";
  auto cert = testkit::makeSelfSignedCertificate(dir_);
  ASSERT_TRUE(cert);
  testkit::TempDir otherDir;
  auto other = testkit::makeSelfSignedCertificate(otherDir);
  ASSERT_TRUE(other);
  testkit::ControllerStubOptions tls;
  tls.tls = true;
  tls.certFile = cert->certFile;
  tls.keyFile = cert->keyFile;
  testkit::ControllerStub controller(tls);

  for (bool trusted : {true, false}) {
    SCOPED_TRACE(trusted ? "bundle holds the controller's certificate" : "bundle holds another certificate");
    std::string overlay = dir_.file(trusted ? "etc-trusted" : "etc-untrusted");
    ASSERT_EQ(::mkdir(overlay.c_str(), 0755), 0);
    ::mkdir((overlay + "/upper").c_str(), 0755);
    ::mkdir((overlay + "/work").c_str(), 0755);
    std::string setup =
        "/bin/mount -t overlay overlay -o lowerdir=/etc,upperdir=" + overlay + "/upper,workdir=" + overlay +
        "/work /etc\n"
        "/bin/rm -f /etc/ssl/certs/ca-certificates.crt /etc/ssl/cert.pem /etc/ssl/openssl.cnf\n"
        "/bin/mkdir -p /etc/pki/tls/certs\n"
        "/bin/cp '" +
        (trusted ? cert->certFile : other->certFile) + "' /etc/pki/tls/certs/ca-bundle.crt\n";
    testkit::ExtensionsApiStub api;
    controller.clear();
    auto ext = start(launcher(setup, true), environment(api, "https", controller.port()), api);
    std::string id = std::string(trusted ? "trusted-" : "untrusted-") + arch_;
    sendCapture(id);
    if (trusted) {
      EXPECT_TRUE(waitForBodyContaining(controller, "/mergedlog", id, kDeliveryTimeout)) << ext->output();
    } else {
      EXPECT_TRUE(ext->waitForOutput("[Tarnwick] failed to send event to controller: ", kDeliveryTimeout))
          << ext->output();
      EXPECT_NE(ext->output().find("certificate"), std::string::npos) << ext->output();
      EXPECT_TRUE(controller.requests().empty());
    }
    api.pushShutdown();
    EXPECT_EQ(ext->wait(kExitTimeout), 0) << ext->output();
  }
}

INSTANTIATE_TEST_SUITE_P(Zips, Layer, ::testing::Values("x86_64", "arm64"),
                         [](const ::testing::TestParamInfo<std::string>& info) { return info.param; });

}  // namespace
