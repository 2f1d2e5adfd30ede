#pragma once
// The process-wide leveled logger: timestamped lines on standard output.
// Thread-safe: every call may come from any thread; each line is one write(2).

#include <fmt/format.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

// Ordered: a threshold lets through its own level and every one above it.
enum class LogLevel : int8_t { DebugLevel, InfoLevel, WarnLevel, ErrorLevel, FatalLevel };
inline constexpr LogLevel DebugLevel = LogLevel::DebugLevel;
inline constexpr LogLevel InfoLevel = LogLevel::InfoLevel;
inline constexpr LogLevel WarnLevel = LogLevel::WarnLevel;
inline constexpr LogLevel ErrorLevel = LogLevel::ErrorLevel;
inline constexpr LogLevel FatalLevel = LogLevel::FatalLevel;

// Exact, case-sensitive: "debug" "info" "warn" "error" "fatal"; anything else is WarnLevel.
LogLevel strToLogLevel(std::string_view logLevelStr);

// A text value in a log line, written with its control characters escaped (\n, \r, \t,
// \x1b, ...): values come from outside (a captured path, a peer's error text), and one of
// them must never start a line of its own. The message texts themselves are written as they are.
struct LogText {
  std::string_view text;
};

template <>
struct fmt::formatter<LogText> : fmt::formatter<std::string_view> {
  fmt::format_context::iterator format(const LogText& value, fmt::format_context& ctx) const;
};

namespace logdetail {
// Every argument that is text goes out as LogText; any other passes unchanged.
template <typename T>
decltype(auto) logArg(const T& value) {
  if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    return LogText{std::string_view(value)};
  } else {
    return (value);
  }
}
}  // namespace logdetail

class Logger {
 public:
  // The threshold: a call of level L writes only when Level <= L. Set before threads start.
  LogLevel Level = WarnLevel;

  template <typename... Args>
  void Debug(fmt::format_string<Args...> f, Args&&... args) {
    if (Level > DebugLevel) return;  // filtered calls format nothing
    writeLine(format(f, args...));
  }
  template <typename... Args>
  void Info(fmt::format_string<Args...> f, Args&&... args) {
    if (Level > InfoLevel) return;
    writeLine(format(f, args...));
  }
  template <typename... Args>
  void Warn(fmt::format_string<Args...> f, Args&&... args) {
    if (Level > WarnLevel) return;
    writeLine(format(f, args...));
  }
  template <typename... Args>
  void Error(fmt::format_string<Args...> f, Args&&... args) {
    if (Level > ErrorLevel) return;
    writeLine(format(f, args...));
  }
  // Always written; then the process ends at once with status 1.
  template <typename... Args>
  [[noreturn]] void Fatal(fmt::format_string<Args...> f, Args&&... args) {
    writeLine(format(f, args...));
    exitNow(1);
  }

  bool enabled(LogLevel level) const { return Level <= level; }

  // The message: the format text as it is, every text argument escaped (LogText).
  // `f` was checked against the arguments where the call was written.
  template <typename... Args>
  static std::string format(fmt::string_view f, const Args&... args) {
    return fmt::vformat(f, fmt::make_format_args(logdetail::logArg(args)...));
  }

  // Writes "YYYY/MM/DD HH:MM:SS message", adding a line end only when missing.
  void writeLine(std::string_view message);

  // Redirects output (tests); -1 restores standard output.
  void setOutputFd(int fd) { fd_ = fd < 0 ? 1 : fd; }
  int outputFd() const { return fd_; }

  [[noreturn]] static void exitNow(int status);

 private:
  int fd_ = 1;
};

// Process-wide: every thread writes to the one standard output, one line at a time.
extern Logger logger;

// Writes text straight to standard output, bypassing the logger (no header, any level).
void writeStdout(std::string_view text);

// Go's %v of a list of texts: items separated by spaces inside square brackets.
std::string goList(const std::vector<std::string>& items);
