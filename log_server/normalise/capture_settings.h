#pragma once
// CaptureSettings: everything a mapping needs besides the capture itself, taken once per
// capture (the logging mode can change between two captures, never within one) and passed
// down, so that one record is written under one mode, one size limit and one clock reading.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "log_server/control/controller_config.h"

struct CaptureSettings {
  LoggingModeType mode = DefaultMode;
  uint64_t maxBodySize = defaultMaxBodySize;
  std::span<const std::string> skipMethods;
  std::span<const std::string> skipUris;
  ContentTypePattern* contentType = nullptr;  // null: every content type is kept
  std::string_view functionName;
  std::string_view sensorVersion;
  std::string_view sensorHostname;
  std::string_view sensorInstanceName;
  int64_t nowMs = 0;  // the clock, read once: milliseconds since the Unix epoch

  bool withBodies() const { return mode == DefaultMode; }
  bool withHeaders() const { return mode == DefaultMode || mode == MetadataMode; }
};

// Milliseconds since the Unix epoch, remainder dropped.
int64_t systemNowMs();

// The settings in force: the configuration read at start, the current logging mode, and
// `nowMs`. The views point into the configuration, which lives as long as the process.
CaptureSettings currentCaptureSettings(int64_t nowMs = systemNowMs());
