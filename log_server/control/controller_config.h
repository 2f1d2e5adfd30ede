#pragma once
// The controller configuration, read once from the environment at start-up, and the
// logging modes. Written by main before any thread starts and only read afterwards,
// except LoggingMode, which the controller may change from any sending thread.

#include <re2/re2.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

// What the records carry: DefaultMode everything, MetadataMode no bodies, MinimumMode no
// headers and no bodies; NoLoggingMode records are discarded. The log prints its number.
enum class LoggingModeType : int8_t { DefaultMode = 0, MetadataMode = 1, MinimumMode = 2, NoLoggingMode = 3 };
inline constexpr LoggingModeType DefaultMode = LoggingModeType::DefaultMode;
inline constexpr LoggingModeType MetadataMode = LoggingModeType::MetadataMode;
inline constexpr LoggingModeType MinimumMode = LoggingModeType::MinimumMode;
inline constexpr LoggingModeType NoLoggingMode = LoggingModeType::NoLoggingMode;
inline constexpr LoggingModeType defaultLoggingMode = DefaultMode;

inline constexpr uint64_t defaultMaxBatchSize = 16;
inline constexpr uint64_t defaultMaxBodySize = 61440;
inline constexpr const char* defaultControllerPort = "9004";
inline constexpr const char* defaultRelayProtocol = "http";
inline constexpr const char* defaultContentTypeRegex = "json|form|xml|graphql";
inline constexpr const char* defaultSensorVersion = "1.0.0";

struct ControllerConfig {
  std::string ControllerUrl;
  std::string ControllerPort;
  std::string RelayProtocol;
  std::vector<std::string> SkipMethods;
  std::vector<std::string> SkipUris;
  std::string ContentTypeRegex;
  std::string SensorHostname;
  std::string SensorInstanceName;
  std::string SensorVersion;
  uint64_t MaxBatchSize = 0;
  uint64_t MaxBodySize = 0;
  std::atomic<LoggingModeType> LoggingMode{DefaultMode};
  bool VerifyServerCert = true;

  LoggingModeType loggingMode() const { return LoggingMode.load(std::memory_order_relaxed); }
  void setLoggingMode(LoggingModeType m) { LoggingMode.store(m, std::memory_order_relaxed); }
  // True when a controller address was configured; without one nothing is ever sent.
  bool controllerDefined() const { return !ControllerUrl.empty(); }
};

// Process-wide because the controller may change the current logging mode from any sending
// thread; every other field is written by start-up before threads run and only read after.
extern ControllerConfig controllerConfig;
// The content-type filter's pattern. One from the environment is compiled at start, so that
// a bad one is reported there; the default only when a capture first needs it, because RE2's
// compiler is a good part of the start-up's code and memory. Safe from any thread.
class ContentTypePattern {
 public:
  // Compiles `pattern` now; one that does not compile is reported and the default (compiled
  // later) takes its place, in `pattern` too.
  void compile(std::string& pattern);
  // Compiles `pattern` when it is first asked for.
  void compileLater(std::string pattern);
  // No pattern: every event is kept.
  void reset();
  // The compiled pattern, compiling a deferred one first; null when there is none.
  const RE2* get();
  // Whether a pattern has been compiled (not merely deferred).
  bool compiled() const { return ready_.load(std::memory_order_acquire) != nullptr; }

 private:
  void installLocked(std::unique_ptr<RE2> re);

  std::mutex mu_;
  std::unique_ptr<RE2> compiled_;
  std::string pending_;
  std::atomic<const RE2*> ready_{nullptr};
};

// The content-type pattern in force; none when no controller is configured. Process-wide
// because the default is compiled by whichever thread first needs it.
extern ContentTypePattern contentTypePattern;
// The function's name (AWS_LAMBDA_FUNCTION_NAME), set by main before threads start.
extern std::string LambdaFunctionName;

LoggingModeType loggingModeStrToInt(std::string_view loggingMode);
const char* loggingModeIntToStr(LoggingModeType loggingMode);

// Fills controllerConfig and contentTypePattern from the environment, logging each
// value in force; makes no network call (the sensor version is resolveSensorVersion's).
// Called once by main, after registration.
void initControllerconfig();

// Restores the initial state (tests only).
void resetControllerConfigForTest();

// Splits at every comma, keeping empty items and blanks.
std::vector<std::string> splitComma(std::string_view value);
