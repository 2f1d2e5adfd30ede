#pragma once
// A cgroup made for one test run, for one controller ("freezer", "cpu"): the v1 hierarchy of
// that controller where it is mounted, else the v2 hierarchy. Removed with the object, also
// when a test fails: its processes go back to the parent group first. Not thread-safe.

#include <sys/types.h>

#include <memory>
#include <string>

#include "platform/error.h"

namespace testkit {

class Cgroup {
 public:
  // Makes a fresh group named after `label` and this process. An error says why it cannot
  // (no such hierarchy, not writable: not root, a read-only /sys/fs/cgroup).
  static Result<std::unique_ptr<Cgroup>> make(const std::string& controller, const std::string& label);
  ~Cgroup();
  Cgroup(const Cgroup&) = delete;
  Cgroup& operator=(const Cgroup&) = delete;

  // Moves the whole process (every thread) into the group.
  Status addProcess(pid_t pid);
  Status write(const std::string& file, const std::string& value);
  Result<std::string> read(const std::string& file) const;
  bool v2() const { return v2_; }
  const std::string& path() const { return path_; }

 private:
  Cgroup(std::string path, std::string parent, bool v2)
      : path_(std::move(path)), parent_(std::move(parent)), v2_(v2) {}
  std::string path_;
  std::string parent_;
  bool v2_;
};

// Where the v2 hierarchy is mounted when it is the only one ("" otherwise).
std::string unifiedOnlyRoot();

}  // namespace testkit
