#include "platform/http_client.h"

#include <gtest/gtest.h>

namespace {

TEST(HttpHeaders, LookupsIgnoreCaseAndTakeTheFirstValue) {
  HttpHeaders h;
  h.add("Content-Type", "application/json");
  h.add("X-Empty", "");
  h.add("x-tw-logging-level", "metadata");
  h.add("X-Tw-Logging-Level", "minimum");
  h.add("Date", "Thu, 17 Dec 2026 15:00:00 GMT");
  EXPECT_EQ(h.get("X-TW-LOGGING-LEVEL"), "metadata");
  EXPECT_EQ(h.get("content-type"), "application/json");
  EXPECT_EQ(h.get("Date"), "Thu, 17 Dec 2026 15:00:00 GMT");
  EXPECT_TRUE(h.has("x-empty"));
  EXPECT_EQ(h.get("X-Empty"), "");
  EXPECT_FALSE(h.has("Content"));  // a prefix is not the name
  EXPECT_EQ(h.get("Missing"), "");
  ASSERT_EQ(h.size(), 5u);
  EXPECT_EQ(h.name(3), "X-Tw-Logging-Level");
  EXPECT_EQ(h.value(3), "minimum");
  h.clear();
  EXPECT_EQ(h.size(), 0u);
  EXPECT_FALSE(h.has("Date"));
}

}  // namespace
