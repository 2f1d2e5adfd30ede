#pragma once
// Small exact codecs the wire formats need: decimal parsing, base64, query escaping.
// Pure functions, safe from any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// Unsigned decimal: digits only (leading zeros fine); empty, sign, blank or overflow fail.
std::optional<uint64_t> parseUnsignedDecimal(std::string_view text);
