// The local sandbox behind `./run demo`: stand-ins for the Extensions API (and, as they
// exist, the controller and the agent) on loopback, the real extension started against
// them, and a readable trace of what happens.
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "testkit/extensions_api_stub.h"
#include "testkit/process.h"

namespace {

using namespace std::chrono_literals;
std::atomic<bool> interrupted{false};

void onSignal(int) {
  interrupted = true;
}

struct Options {
  int seconds = -1;  // -1: until Ctrl-C
  std::string logLevel = "info";
};

Options parseArgs(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--seconds" && i + 1 < argc) {
      o.seconds = std::atoi(argv[++i]);
    } else if (a == "--log-level" && i + 1 < argc) {
      o.logLevel = argv[++i];
    } else {
      std::fprintf(stderr, "usage: tw_sandbox [--seconds N] [--log-level debug|info|warn]\n");
      std::exit(2);
    }
  }
  return o;
}

void trace(const char* who, const std::string& what) {
  std::printf("%-16s %s\n", who, what.c_str());
}

// Prints the extension's new output lines.
void forwardOutput(const testkit::ChildProcess& ext, size_t& printed) {
  std::string out = ext.output();
  while (printed < out.size()) {
    size_t nl = out.find('\n', printed);
    if (nl == std::string::npos) break;
    trace("[extension]", out.substr(printed, nl - printed));
    printed = nl + 1;
  }
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  Options opts = parseArgs(argc, argv);
  ::signal(SIGINT, onSignal);
  ::signal(SIGTERM, onSignal);
  std::setvbuf(stdout, nullptr, _IOLBF, 0);

  testkit::ExtensionsApiStub api;
  trace("[sandbox]", "stand-in Extensions API on " + api.endpoint());

  std::map<std::string, std::string> env = {
      {"AWS_LAMBDA_RUNTIME_API", api.endpoint()},
      {"AWS_LAMBDA_FUNCTION_NAME", "sandbox-fn"},
      {"TW_EXTENSION_LOG_LEVEL", opts.logLevel},
      {"PATH", "/usr/bin:/bin"},
  };
  trace("[sandbox]", std::string("starting ") + TW_EXTENSION_BINARY);
  testkit::ChildProcess ext(TW_EXTENSION_BINARY, env);

  size_t printed = 0, regsSeen = 0, pollsSeen = 0;
  auto started = std::chrono::steady_clock::now();
  bool shutdownSent = false;
  std::optional<int> status;
  while (!(status = ext.wait(20ms))) {
    forwardOutput(ext, printed);
    auto regs = api.registrations();
    for (; regsSeen < regs.size(); ++regsSeen)
      trace("[extensions-api]",
            "register: Lambda-Extension-Name=" + regs[regsSeen].header("Lambda-Extension-Name") +
                " body=" + regs[regsSeen].body);
    auto polls = api.nextEventPolls();
    for (; pollsSeen < polls.size(); ++pollsSeen)
      trace("[extensions-api]", "next-event poll #" + std::to_string(pollsSeen + 1) +
                                    " (Lambda-Extension-Identifier=" +
                                    polls[pollsSeen].header("Lambda-Extension-Identifier") + ")");
    bool timeUp =
        opts.seconds >= 0 && std::chrono::steady_clock::now() - started >= std::chrono::seconds(opts.seconds);
    if (!shutdownSent && (interrupted || timeUp)) {
      trace("[extensions-api]", "answering the poll with SHUTDOWN");
      api.pushShutdown();
      shutdownSent = true;
    }
    if (shutdownSent &&
        std::chrono::steady_clock::now() - started > std::chrono::seconds(opts.seconds + 10)) {
      trace("[sandbox]", "extension did not exit; killing it");
      ext.kill(SIGKILL);
    }
  }
  forwardOutput(ext, printed);
  trace("[sandbox]", "extension exited with status " + std::to_string(*status));
  return *status == 0 ? 0 : 1;
}
