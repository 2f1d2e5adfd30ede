#pragma once
// Parsing of the access-log time layout "02/Jan/2006:15:04:05 -0700" into an absolute
// instant, with the error texts Go's time.Parse gives. Pure functions, safe from any thread.

#include <cstdint>
#include <string_view>

#include "platform/error.h"

struct UnixInstant {
  int64_t seconds = 0;  // since 1970-01-01T00:00:00Z; years 0000-9999 all fit
  int32_t nanos = 0;    // 0..999999999, added to seconds
};

// Accepts a two-digit day, a month abbreviation in any letter case, a four-digit year, a one-
// or two-digit hour, two-digit minutes and seconds (optionally followed by a "." or ","
// fraction), one or more blanks and a signed four-digit offset (hours up to 24, minutes up to
// 60). On failure the error reads like `parsing time "..." as "...": cannot parse ...`.
Result<UnixInstant> parseCommonLogTime(std::string_view value);
