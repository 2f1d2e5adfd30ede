#include "platform/gzip.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace {

std::string randomBytes(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(gen());
  return s;
}

TEST(Gzip, RoundTripsWithOneReusedBuffer) {
  struct Case {
    const char* name;
    std::string data;
  } cases[] = {
      {"empty", ""},
      {"one byte", "a"},
      {"json", R"([{"request":{"headers":{"host":"x"}},"tries":[]}])"},
      {"repetitive 1 MiB", std::string(1 << 20, 'z')},
      {"random 300 KiB", randomBytes(300 << 10, 7)},
      {"small after large", "{\"status\":\"healthy\"}"},
  };
  std::string gz, back;
  for (const auto& c : cases) {
    ASSERT_TRUE(gzipCompress(c.data, gz).ok()) << c.name;
    ASSERT_GE(gz.size(), 18u) << c.name;
    EXPECT_EQ(static_cast<unsigned char>(gz[0]), 0x1f) << c.name;
    EXPECT_EQ(static_cast<unsigned char>(gz[1]), 0x8b) << c.name;
    EXPECT_EQ(gz[2], 8) << c.name;  // deflate
    ASSERT_TRUE(gzipDecompress(gz, back).ok()) << c.name;
    EXPECT_EQ(back, c.data) << c.name;
  }
}

TEST(Gzip, CompressesRepetitiveText) {
  std::string gz;
  ASSERT_TRUE(gzipCompress(std::string(64 << 10, 'q'), gz).ok());
  EXPECT_LT(gz.size(), 1024u);
}

TEST(Gzip, RejectsWhatIsNotOneValidStream) {
  std::string gz, out;
  ASSERT_TRUE(gzipCompress("payload that will be damaged", gz).ok());
  std::string truncated = gz.substr(0, gz.size() - 5);
  std::string corrupted = gz;
  corrupted[12] ^= 0x55;
  for (const std::string& bad :
       {std::string(), std::string("plain text, not gzip at all"), truncated, corrupted}) {
    EXPECT_FALSE(gzipDecompress(bad, out).ok()) << bad.size();
  }
}

}  // namespace
