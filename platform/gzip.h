#pragma once
// gzip (RFC 1952) on libdeflate at level 1, into caller-owned buffers that can be reused.
// Thread-safe: each thread compresses with a compressor of its own, kept for its lifetime.

#include <string>
#include <string_view>

#include "platform/error.h"

// Level 1: at low rates each request carries one record of a few KiB, where libdeflate's
// level 1 takes ~60 % of level 6's instructions (~100,000 fewer per 3.5 KB record) for 1-3 %
// more bytes (bench/gzip_level_bench.cpp). The controller needs a valid gzip stream, nothing
// more: the payload inflates to the same bytes at any level.
inline constexpr int kGzipLevel = 1;

// Replaces `out` with one complete gzip stream of `in`. Keeps `out`'s capacity, so a
// caller that passes the same string every time allocates only when a body grows.
Status gzipCompress(std::string_view in, std::string& out);

// Inflates one gzip stream (or several members back to back) into `out`. For tests and tools.
Status gzipDecompress(std::string_view in, std::string& out);
