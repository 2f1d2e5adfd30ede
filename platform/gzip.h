#pragma once
// gzip (RFC 1952) on libdeflate at level 6, into caller-owned buffers that can be reused.
// Thread-safe: each thread compresses with a compressor of its own, kept for its lifetime.

#include <string>
#include <string_view>

#include "platform/error.h"

inline constexpr int kGzipLevel = 6;

// Replaces `out` with one complete gzip stream of `in`. Keeps `out`'s capacity, so a
// caller that passes the same string every time allocates only when a body grows.
Status gzipCompress(std::string_view in, std::string& out);

// Inflates one gzip stream (or several members back to back) into `out`. For tests and tools.
Status gzipDecompress(std::string_view in, std::string& out);
