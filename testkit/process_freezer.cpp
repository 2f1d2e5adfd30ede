#include "testkit/process_freezer.h"

#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <string_view>
#include <thread>

namespace testkit {

ProcessFreezer::ProcessFreezer(pid_t pid) : pid_(pid) {
  const char* forced = std::getenv("TW_TEST_FREEZER");
  if (forced && std::string_view(forced) == "signal") {
    whyNoCgroup_ = "TW_TEST_FREEZER=signal";
    return;
  }
  auto group = Cgroup::make("freezer", "freeze");
  if (!group.ok()) {
    whyNoCgroup_ = group.error().message;
    return;
  }
  if (Status s = group.value()->addProcess(pid); !s.ok()) {
    whyNoCgroup_ = s.error().message;
    return;
  }
  group_ = std::move(group).value();
  method_ = group_->v2() ? FreezeMethod::kCgroupV2 : FreezeMethod::kCgroupV1;
}

ProcessFreezer::~ProcessFreezer() {
  (void)thaw();
  group_.reset();
}

std::string ProcessFreezer::description() const {
  switch (method_) {
    case FreezeMethod::kCgroupV1:
      return "cgroup v1 freezer";
    case FreezeMethod::kCgroupV2:
      return "cgroup v2 cgroup.freeze";
    case FreezeMethod::kSignal:
      break;
  }
  return "SIGSTOP/SIGCONT (no cgroup: " + whyNoCgroup_ + ")";
}

bool ProcessFreezer::frozen() const {
  std::lock_guard<std::mutex> lock(mu_);
  return frozen_;
}

Status ProcessFreezer::freeze() {
  std::lock_guard<std::mutex> lock(mu_);
  if (frozen_) return Status::Ok();
  if (method_ == FreezeMethod::kSignal) {
    if (::kill(pid_, SIGSTOP) != 0) return Error("SIGSTOP failed");
    frozen_ = true;
    return Status::Ok();
  }
  bool v2 = method_ == FreezeMethod::kCgroupV2;
  if (Status s = v2 ? group_->write("cgroup.freeze", "1") : group_->write("freezer.state", "FROZEN"); !s.ok())
    return s;
  frozen_ = true;
  // The kernel stops the tasks one by one: wait until it says all are.
  for (int i = 0; i < 500; ++i) {
    auto state = group_->read(v2 ? "cgroup.events" : "freezer.state");
    if (state.ok() && state.value().find(v2 ? "frozen 1" : "FROZEN") != std::string::npos &&
        state.value().find("FREEZING") == std::string::npos)
      return Status::Ok();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return Error("the process did not freeze within a second");
}

Status ProcessFreezer::thaw() {
  std::lock_guard<std::mutex> lock(mu_);
  if (!frozen_) return Status::Ok();
  frozen_ = false;
  if (method_ == FreezeMethod::kSignal) {
    if (::kill(pid_, SIGCONT) != 0) return Error("SIGCONT failed");
    return Status::Ok();
  }
  return method_ == FreezeMethod::kCgroupV2 ? group_->write("cgroup.freeze", "0")
                                            : group_->write("freezer.state", "THAWED");
}

}  // namespace testkit
