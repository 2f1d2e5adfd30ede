#include "testkit/control_plane.h"

#include <fcntl.h>
#include <httplib.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <thread>

extern char** environ;

namespace testkit {

namespace {

using Json = nlohmann::json;

constexpr const char* kPython = "/usr/bin/python3";  // Debian's, which has botocore

std::string scriptPath() {
  std::string here = __FILE__;
  return here.substr(0, here.rfind('/') + 1) + "control_plane_stub.py";
}

// Reads the "PORT n" line the stand-in prints once it listens; 0 on failure or timeout.
int readPort(int fd, std::chrono::milliseconds timeout) {
  std::string line;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (line.find('\n') == std::string::npos) {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return 0;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[256];
    ssize_t n = ::read(fd, buf, sizeof(buf));
    if (n <= 0) return 0;
    line.append(buf, static_cast<size_t>(n));
  }
  if (line.rfind("PORT ", 0) != 0) return 0;
  return std::atoi(line.c_str() + 5);
}

}  // namespace

ControlPlaneStub::ControlPlaneStub(ControlPlaneIdentity identity) : identity_(std::move(identity)) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return;
  std::vector<std::string> args = {kPython,
                                   scriptPath(),
                                   "--function=" + identity_.functionName,
                                   "--region=" + identity_.region,
                                   "--service=" + identity_.service,
                                   "--access-key=" + identity_.accessKeyId,
                                   "--secret-key=" + identity_.secretAccessKey,
                                   "--session-token=" + identity_.sessionToken};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  int rc = ::posix_spawn(&pid_, kPython, &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  if (rc != 0) {
    pid_ = -1;
    ::close(fds[0]);
    return;
  }
  port_ = readPort(fds[0], std::chrono::seconds(15));
  ::close(fds[0]);
}

ControlPlaneStub::~ControlPlaneStub() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  for (int i = 0; i < 200; ++i) {
    if (::waitpid(pid_, nullptr, WNOHANG) == pid_) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
}

std::string ControlPlaneStub::endpoint() const {
  return "http://127.0.0.1:" + std::to_string(port_);
}

std::map<std::string, std::optional<std::string>> ControlPlaneStub::clientEnvironment() const {
  return {{"AWS_REGION", identity_.region},
          {"AWS_DEFAULT_REGION", std::nullopt},
          {"AWS_ACCESS_KEY_ID", identity_.accessKeyId},
          {"AWS_SECRET_ACCESS_KEY", identity_.secretAccessKey},
          {"AWS_SESSION_TOKEN", identity_.sessionToken},
          {"AWS_ENDPOINT_URL_LAMBDA", endpoint()},
          {"AWS_ENDPOINT_URL", std::nullopt},
          {"AWS_IGNORE_CONFIGURED_ENDPOINT_URLS", std::nullopt}};
}

bool ControlPlaneStub::post(const std::string& path, const std::string& body) const {
  httplib::Client client("127.0.0.1", port_);
  auto res = client.Post(path.c_str(), body, "application/json");
  return res && res->status == 200;
}

bool ControlPlaneStub::setConfiguration(std::optional<std::map<std::string, std::string>> variables,
                                        std::vector<std::optional<std::string>> layerArns,
                                        std::string revisionId) {
  Json layers = Json::array();
  for (const auto& arn : layerArns) {
    Json entry = {{"CodeSize", 1024}};
    if (arn) entry["Arn"] = *arn;
    layers.push_back(std::move(entry));
  }
  Json doc = {{"Variables", variables ? Json(*variables) : Json(nullptr)}, {"Layers", layers}};
  if (!revisionId.empty()) doc["RevisionId"] = revisionId;
  return post("/_admin/config", doc.dump());
}

bool ControlPlaneStub::failNext(const ControlPlaneFailure& f) {
  Json doc = {{"status", f.status},         {"code", f.code},     {"message", f.message},
              {"messageKey", f.messageKey}, {"method", f.method}, {"hangSeconds", f.hangSeconds}};
  if (f.rawBody) doc["rawBody"] = *f.rawBody;
  if (!f.environmentErrorCode.empty()) doc["environmentErrorCode"] = f.environmentErrorCode;
  return post("/_admin/fail", doc.dump());
}

bool ControlPlaneStub::delayAnswers(double seconds) {
  return post("/_admin/delay", Json{{"seconds", seconds}}.dump());
}

bool ControlPlaneStub::deployAfterNextRead(const std::map<std::string, std::string>& variables) {
  return post("/_admin/deploy", Json{{"Variables", variables}}.dump());
}

ControlPlaneState ControlPlaneStub::state() const {
  ControlPlaneState out;
  httplib::Client client("127.0.0.1", port_);
  auto res = client.Get("/_admin/state");
  if (!res || res->status != 200) return out;
  Json doc = Json::parse(res->body, nullptr, false);
  if (!doc.is_object()) return out;
  if (auto n = doc.find("requests"); n != doc.end() && n->is_number_integer()) out.requests = n->get<int>();
  for (const auto& u : doc.value("updates", Json::array()))
    if (u.is_string()) out.updates.push_back(u.get<std::string>());
  const Json cfg = doc.value("config", Json::object());
  out.revisionId = cfg.value("RevisionId", "");
  if (auto env = cfg.find("Environment"); env != cfg.end() && env->is_object()) {
    std::map<std::string, std::string> vars;
    const Json variables = env->value("Variables", Json::object());
    for (auto it = variables.begin(); it != variables.end(); ++it)
      if (it.value().is_string()) vars[it.key()] = it.value().get<std::string>();
    out.variables = std::move(vars);
  }
  return out;
}

bool ControlPlaneStub::waitForUpdates(size_t n, std::chrono::milliseconds timeout) const {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (state().updates.size() >= n) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return state().updates.size() >= n;
}

}  // namespace testkit
