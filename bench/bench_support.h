#pragma once
// Shared set-up for the in-process benchmarks.

#include <fcntl.h>

#include <vector>

#include "log_server/support/logger.h"
#include "testkit/fixtures.h"

namespace bench {

// Warnings only, written nowhere, and the configuration a controller's defaults give; once.
inline void configure() {
  static const bool done = [] {
    logger.Level = WarnLevel;
    logger.setOutputFd(::open("/dev/null", O_WRONLY));
    testkit::useKnownConfiguration({.sensorHostname = "bench-host",
                                    .sensorInstanceName = "bench-instance",
                                    .sensorVersion = "1.0.0",
                                    .functionName = "bench-fn"});
    return true;
  }();
  (void)done;
}

// Pushes what the caches hold out with a walk over 32 MiB, as a few captures a second find
// them after each idle spell; call it with the benchmark's timing paused.
class CacheFlush {
 public:
  void operator()() {
    for (size_t i = 0; i < walk_.size(); i += 64) sum_ += walk_[i]++;
  }
  long sum() const { return sum_; }

 private:
  std::vector<char> walk_ = std::vector<char>(32 << 20, 1);
  long sum_ = 0;
};

}  // namespace bench
