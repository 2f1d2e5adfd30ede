#pragma once
// `./run demo --lifecycle`: the extension under the Lambda lifecycle emulator, frozen between
// invocations, its controller behind a relay a round trip away; for every capture, when it
// reached the controller and whether it left within its own invocation.

#include <string>

namespace sandbox {

struct LifecycleDemoOptions {
  int invocations = 6;
  int gapMs = 1500;  // frozen between invocations
  int roundTripMs = 30;
  int tailMs = 1;  // the handler returns this long after sending its capture
  double cpuShare = 0;
  std::string logLevel = "info";
};

// Returns the process exit status for the sandbox.
int runLifecycleDemo(const LifecycleDemoOptions& options);

}  // namespace sandbox
