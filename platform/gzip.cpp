#include "platform/gzip.h"

#include <libdeflate.h>

#include <algorithm>
#include <cstdint>
#include <memory>

namespace {

struct CompressorDeleter {
  void operator()(libdeflate_compressor* c) const { libdeflate_free_compressor(c); }
};
struct DecompressorDeleter {
  void operator()(libdeflate_decompressor* d) const { libdeflate_free_decompressor(d); }
};

libdeflate_compressor* threadCompressor() {
  // Allocating a compressor costs far more than compressing a small batch.
  thread_local std::unique_ptr<libdeflate_compressor, CompressorDeleter> compressor(
      libdeflate_alloc_compressor(kGzipLevel));
  return compressor.get();
}

// ISIZE, the last four bytes of a gzip member: the input length modulo 2^32.
size_t trailerSize(std::string_view member) {
  const auto* p = reinterpret_cast<const unsigned char*>(member.data() + member.size() - 4);
  return static_cast<size_t>(p[0]) | static_cast<size_t>(p[1]) << 8 | static_cast<size_t>(p[2]) << 16 |
         static_cast<size_t>(p[3]) << 24;
}

}  // namespace

Status gzipCompress(std::string_view in, std::string& out) {
  libdeflate_compressor* c = threadCompressor();
  if (!c) return Error("cannot allocate a deflate compressor");
  out.resize(libdeflate_gzip_compress_bound(c, in.size()));
  size_t n = libdeflate_gzip_compress(c, in.data(), in.size(), out.data(), out.size());
  if (n == 0) {
    out.clear();
    return Error("compressed data does not fit its buffer");
  }
  out.resize(n);
  return Status::Ok();
}

Status gzipDecompress(std::string_view in, std::string& out) {
  std::unique_ptr<libdeflate_decompressor, DecompressorDeleter> d(libdeflate_alloc_decompressor());
  if (!d) return Error("cannot allocate a deflate decompressor");
  out.clear();
  if (in.empty()) return Error("gzip stream too short");
  while (!in.empty()) {
    if (in.size() < 18) {
      out.clear();
      return Error("gzip stream too short");
    }
    size_t start = out.size();
    if (static_cast<unsigned char>(in[0]) != 0x1f || static_cast<unsigned char>(in[1]) != 0x8b) {
      out.clear();
      return Error("not a gzip stream");
    }
    // The trailer's size is a hint only (it wraps at 4 GiB, and garbage may follow the
    // member); deflate expands at most about 1032:1. Grow and retry when short.
    const size_t most = in.size() * 1032 + 64;
    size_t room = std::min(trailerSize(in) + 64, most);
    while (true) {
      out.resize(start + room);
      size_t consumed = 0, produced = 0;
      libdeflate_result r = libdeflate_gzip_decompress_ex(d.get(), in.data(), in.size(), out.data() + start,
                                                          room, &consumed, &produced);
      if (r == LIBDEFLATE_SUCCESS) {
        out.resize(start + produced);
        in.remove_prefix(consumed);
        break;
      }
      if (r != LIBDEFLATE_INSUFFICIENT_SPACE || room >= most) {
        out.clear();
        return Error("invalid gzip stream");
      }
      room = std::min(room * 2, most);
    }
  }
  return Status::Ok();
}
