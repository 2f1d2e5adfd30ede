#include "log_server/support/logger.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <regex>
#include <string>

namespace {

// Captures what the logger writes through a pipe.
class LoggerCapture {
 public:
  LoggerCapture() {
    EXPECT_EQ(::pipe(fds_), 0);
    logger.setOutputFd(fds_[1]);
  }
  ~LoggerCapture() {
    logger.setOutputFd(-1);
    ::close(fds_[0]);
    ::close(fds_[1]);
  }
  std::string read() {
    ::close(fds_[1]);
    fds_[1] = ::open("/dev/null", O_WRONLY);
    logger.setOutputFd(-1);
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fds_[0], buf, sizeof(buf))) > 0) out.append(buf, static_cast<size_t>(n));
    return out;
  }

 private:
  int fds_[2];
};

TEST(StrToLogLevel, ExactLowerCaseNamesOnly) {
  struct Case {
    const char* text;
    LogLevel level;
  } cases[] = {{"debug", DebugLevel},  {"info", InfoLevel},  {"warn", WarnLevel},  {"error", ErrorLevel},
               {"fatal", FatalLevel},  {"", WarnLevel},      {"DEBUG", WarnLevel}, {"Info", WarnLevel},
               {"verbose", WarnLevel}, {"debug ", WarnLevel}};
  for (const auto& c : cases) EXPECT_EQ(strToLogLevel(c.text), c.level) << c.text;
}

TEST(Logger, LineFormatAndSingleLineEnd) {
  LoggerCapture cap;
  logger.Level = WarnLevel;
  logger.Warn("Error getting next event: {}\n", "boom");
  logger.Error("two\nlines");
  std::string out = cap.read();
  std::regex line(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} Error getting next event: boom\n)"
                  R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} two\nlines\n)");
  EXPECT_TRUE(std::regex_match(out, line)) << out;
}

// Values from outside never start a line of their own; the message text is written as it is.
TEST(Logger, ControlCharactersOfValuesAreEscaped) {
  struct Case {
    std::string value;
    std::string shown;
  } cases[] = {
      {"/x\nFORGED-LINE-1", "/x\\nFORGED-LINE-1"},
      {"a\r\nb\tc", "a\\r\\nb\\tc"},
      {std::string("nul\0esc\x1b[31mdel\x7f", 16), "nul\\x00esc\\x1b[31mdel\\x7f"},
      {"caf\xc3\xa9 \"quoted\" back\\slash", "caf\xc3\xa9 \"quoted\" back\\slash"},
  };
  for (const auto& c : cases) {
    LoggerCapture cap;
    logger.Level = WarnLevel;
    std::string_view view = c.value;
    logger.Warn("[Tarnwick] path {} view {} literal {}\n", c.value, view, c.value.c_str());
    std::string out = cap.read();
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
    std::string cstr = c.value.find('\0') == std::string::npos ? c.shown : "nul";
    EXPECT_NE(out.find("[Tarnwick] path " + c.shown + " view " + c.shown + " literal " + cstr + "\n"),
              std::string::npos)
        << out;
  }
}

TEST(Logger, ThresholdFiltersLowerLevels) {
  LoggerCapture cap;
  logger.Level = ErrorLevel;
  logger.Debug("d");
  logger.Info("i");
  logger.Warn("w");
  logger.Error("e");
  std::string out = cap.read();
  logger.Level = WarnLevel;
  EXPECT_EQ(out.find(" d\n"), std::string::npos);
  EXPECT_EQ(out.find(" w\n"), std::string::npos);
  EXPECT_NE(out.find(" e\n"), std::string::npos);
}

TEST(Logger, GoListFormat) {
  EXPECT_EQ(goList({"HEAD", "OPTIONS"}), "[HEAD OPTIONS]");
  EXPECT_EQ(goList({}), "[]");
  EXPECT_EQ(goList({"GET", " POST"}), "[GET  POST]");
}

}  // namespace
