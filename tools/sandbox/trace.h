#pragma once
// The sandbox's readable trace: the extension's log lines, the Extensions API exchange and
// every controller request summarised (records decoded into method, path, status, ...).

#include <string>

#include "testkit/controller_stub.h"
#include "testkit/extensions_api_stub.h"
#include "testkit/process.h"

namespace sandbox {

void trace(const char* who, const std::string& what);

class Tracer {
 public:
  Tracer(const testkit::ExtensionsApiStub& api, const testkit::ControllerStub& controller)
      : api_(api), controller_(controller) {}
  // Prints what happened since the last call.
  void poll(const testkit::ChildProcess& ext);

 private:
  const testkit::ExtensionsApiStub& api_;
  const testkit::ControllerStub& controller_;
  size_t printed_ = 0, regs_ = 0, polls_ = 0, requests_ = 0;
};

// One line per record of a /mergedlog batch; one line for a heartbeat or a report.
std::vector<std::string> describeControllerRequest(const testkit::ControllerRequest& req);

}  // namespace sandbox
