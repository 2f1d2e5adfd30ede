#pragma once
// Shared set-up for the in-process benchmarks.

#include <fcntl.h>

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

}  // namespace bench
