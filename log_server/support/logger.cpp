#include "log_server/support/logger.h"

#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

Logger logger;

namespace {
std::mutex& writeMutex() {
  static std::mutex m;
  return m;
}

void writeAll(int fd, const char* data, size_t len) {
  while (len > 0) {
    ssize_t n = ::write(fd, data, len);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // a failed write is ignored
    }
    data += n;
    len -= static_cast<size_t>(n);
  }
}
}  // namespace

fmt::format_context::iterator fmt::formatter<LogText>::format(const LogText& value,
                                                              fmt::format_context& ctx) const {
  auto isControl = [](unsigned char c) { return c < 0x20 || c == 0x7f; };
  std::string_view text = value.text;
  size_t first = 0;
  while (first < text.size() && !isControl(static_cast<unsigned char>(text[first]))) ++first;
  if (first == text.size()) return fmt::formatter<std::string_view>::format(text, ctx);
  std::string escaped(text.substr(0, first));
  escaped.reserve(text.size() + 8);
  for (size_t i = first; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (!isControl(c)) {
      escaped.push_back(static_cast<char>(c));
    } else if (c == '\n') {
      escaped += "\\n";
    } else if (c == '\r') {
      escaped += "\\r";
    } else if (c == '\t') {
      escaped += "\\t";
    } else {
      fmt::format_to(std::back_inserter(escaped), "\\x{:02x}", c);
    }
  }
  return fmt::formatter<std::string_view>::format(escaped, ctx);
}

LogLevel strToLogLevel(std::string_view s) {
  if (s == "debug") return DebugLevel;
  if (s == "info") return InfoLevel;
  if (s == "warn") return WarnLevel;
  if (s == "error") return ErrorLevel;
  if (s == "fatal") return FatalLevel;
  return WarnLevel;
}

void Logger::writeLine(std::string_view message) {
  time_t now = ::time(nullptr);
  struct tm tm;
  localtime_r(&now, &tm);
  std::string line;
  line.reserve(message.size() + 21);
  fmt::format_to(std::back_inserter(line), "{:04d}/{:02d}/{:02d} {:02d}:{:02d}:{:02d} ", tm.tm_year + 1900,
                 tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  line.append(message);
  if (line.back() != '\n') line.push_back('\n');
  std::lock_guard<std::mutex> lock(writeMutex());
  writeAll(fd_, line.data(), line.size());
}

void Logger::exitNow(int status) {
  // Other threads may still run: skip static destructors and atexit handlers.
  std::fflush(stdout);
#if defined(__SANITIZE_ADDRESS__)
  // _Exit skips the leak check a sanitized process makes at exit; make it here, and let a
  // leak change the status the way the sanitizer's own check would.
  if (__lsan_do_recoverable_leak_check() != 0) status = 23;
#endif
  std::_Exit(status);
}

void writeStdout(std::string_view text) {
  std::lock_guard<std::mutex> lock(writeMutex());
  writeAll(1, text.data(), text.size());
}

std::string goList(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out.push_back(' ');
    out += items[i];
  }
  out.push_back(']');
  return out;
}
