// Cold start: time from starting the extension process to its first next-event
// request against the stand-in Extensions API, and its resident memory once idle.
// Usage: coldstart_tool [runs] [binary]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "testkit/extensions_api_stub.h"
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

}  // namespace

int main(int argc, char** argv) {
  int runs = argc > 1 ? std::atoi(argv[1]) : 100;
  std::string binary = argc > 2 ? argv[2] : TW_EXTENSION_BINARY;
  std::vector<double> ms;
  long idleRss = -1;
  for (int i = 0; i < runs; ++i) {
    testkit::ExtensionsApiStub api;
    std::map<std::string, std::string> env = {{"AWS_LAMBDA_RUNTIME_API", api.endpoint()},
                                              {"AWS_LAMBDA_FUNCTION_NAME", "bench-fn"},
                                              {"TW_SERVER_PORT", "0"}};
    auto t0 = std::chrono::steady_clock::now();
    testkit::ChildProcess ext(binary, env);
    if (!api.waitForPolls(1, std::chrono::seconds(10))) {
      std::fprintf(stderr, "no next-event request within 10 s\n%s\n", ext.output().c_str());
      return 1;
    }
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    if (i == 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      idleRss = residentKiB(ext.pid());
    }
    api.pushShutdown();
    ext.wait(std::chrono::seconds(5));
  }
  std::printf("cold_start_median_ms %.2f\ncold_start_p90_ms %.2f\nidle_rss_kib %ld\n", percentile(ms, 0.5),
              percentile(ms, 0.9), idleRss);
  return 0;
}
