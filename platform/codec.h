#pragma once
// Small exact codecs the wire formats need: decimal parsing, base64, query escaping and the
// few Unicode text operations the mappings rely on. Pure functions, safe from any thread.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error.h"

// Unsigned decimal: digits only (leading zeros fine); empty, sign, blank or overflow fail.
std::optional<uint64_t> parseUnsignedDecimal(std::string_view text);

// Length of the well-formed UTF-8 sequence at the start of `s` (1 to 4), or 0 when the
// first byte does not start one (overlong, surrogate, above U+10FFFF, cut short). An empty
// `s` gives 0.
size_t utf8SequenceLength(std::string_view s);

// Standard base64 (RFC 4648 section 4, "=" padding), appended to `out`.
void base64Encode(std::string_view in, std::string& out);
inline size_t base64EncodedLength(size_t n) {
  return (n + 2) / 3 * 4;
}

// Standard base64 decoding: CR and LF anywhere are skipped, padding is required and nothing
// but CR/LF may follow it; unused trailing bits are ignored. Returns the decoded length and,
// when `out` is not null, appends the decoded bytes to it (possibly partial on failure).
// Fails with "illegal base64 data at input byte N" (N counts bytes of `in` from 0).
Result<size_t> base64Decode(std::string_view in, std::string* out = nullptr);

// Query-component escaping: ASCII letters, digits and "-_.~" stay, a space becomes "+",
// every other byte becomes %XX (upper-case hex). Appended to `out`.
void queryEscape(std::string_view in, std::string& out);

// `s` without leading and trailing Unicode white space (tab, LF, VT, FF, CR, space, U+0085,
// U+00A0, U+1680, U+2000-U+200A, U+2028, U+2029, U+202F, U+205F, U+3000). Bytes that are not
// valid UTF-8 are not white space.
std::string_view trimUnicodeSpace(std::string_view s);

// Appends `in` with every letter lower-cased by the Unicode simple case mapping; each byte
// that is not part of valid UTF-8 becomes U+FFFD. ASCII-only input is a byte-wise copy.
void appendLowerCase(std::string_view in, std::string& out);
