// In a sanitizer build the extension under test is sanitized too, but its reports land in a child
// that a test may kill, or whose exit status a test does not look at. So every child writes its
// reports to files in a directory of this test process (the runtime's log_path, passed on through
// the *SAN_OPTIONS variables the harnesses copy into the child's environment), and the run fails
// at its end when that directory holds any. CTest runs one test per process, so the failure
// names the test that started the child.
#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

class SanitizerReports : public ::testing::Environment {
 public:
  void SetUp() override {
    if (!kSanitized) return;
    char dir[] = "/tmp/tw-sanitizer-XXXXXX";
    if (!::mkdtemp(dir)) return;
    dir_ = dir;
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"}) {
      const char* old = std::getenv(name);
      std::string value = old && *old ? std::string(old) + ":" : std::string();
      // This process read its own options at start; only children see the new path.
      ::setenv(name, (value + "log_path=" + dir_ + "/report").c_str(), 1);
    }
  }

  void TearDown() override {
    if (dir_.empty()) return;
    for (const std::string& path : files()) {
      std::ifstream in(path);
      std::stringstream text;
      text << in.rdbuf();
      ADD_FAILURE() << "sanitizer report from a child process (" << path << "):\n" << text.str();
      ::unlink(path.c_str());
    }
    ::rmdir(dir_.c_str());
  }

 private:
  std::vector<std::string> files() const {
    std::vector<std::string> out;
    if (DIR* d = ::opendir(dir_.c_str())) {
      while (dirent* e = ::readdir(d))
        if (e->d_name[0] != '.') out.push_back(dir_ + "/" + e->d_name);
      ::closedir(d);
    }
    return out;
  }

  std::string dir_;
};

[[maybe_unused]] ::testing::Environment* const kReports =
    ::testing::AddGlobalTestEnvironment(new SanitizerReports);

}  // namespace
