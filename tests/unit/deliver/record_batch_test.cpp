#include "log_server/deliver/record_batch.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "platform/json_writer.h"

namespace {

std::string text(const JsonValue& section) {
  return toJsonText(section).value();
}

ControllerEventLog record(int id, size_t pad = 0) {
  JsonValue request = {{"headers", {{"x-request-id", "r" + std::to_string(id)}}}};
  if (pad) request["body"] = std::string(pad, 'p');
  ControllerEventLog r;
  r.Request = text(request);
  r.Response = "{}";
  r.Latencies["request"] = id;
  return r;
}

// The x-request-id of every record of a batch's array text, in order.
std::vector<std::string> ids(std::string_view arrayText) {
  std::vector<std::string> out;
  JsonValue v = JsonValue::parse(arrayText, nullptr, false);
  EXPECT_TRUE(v.is_array()) << arrayText.substr(0, 200);
  if (!v.is_array()) return out;
  for (const auto& r : v) out.push_back(r["request"]["headers"]["x-request-id"].get<std::string>());
  return out;
}

std::vector<std::string> range(int from, int to) {
  std::vector<std::string> out;
  for (int i = from; i <= to; ++i) out.push_back("r" + std::to_string(i));
  return out;
}

TEST(RecordBatch, IsOneJsonArrayOldestFirstAcrossChanges) {
  RecordBatch b;
  EXPECT_EQ(b.arrayText(), "[]");
  for (int i = 1; i <= 3; ++i) ASSERT_TRUE(b.add(record(i)).ok());
  EXPECT_EQ(ids(b.arrayText()), range(1, 3));
  ASSERT_TRUE(b.add(record(4)).ok());  // after the array was closed once
  EXPECT_EQ(ids(b.arrayText()), range(1, 4));
  b.dropOldest(2);
  EXPECT_EQ(ids(b.arrayText()), range(3, 4));
  EXPECT_EQ(b.jsonBytes(), b.arrayText().size() - 2);
  b.clear();
  EXPECT_TRUE(b.empty());
  EXPECT_EQ(b.arrayText(), "[]");
}

TEST(RecordBatch, ARecordThatCannotBeWrittenLeavesTheBatchAsItWas) {
  RecordBatch b;
  ASSERT_TRUE(b.add(record(1)).ok());
  ControllerEventLog bad = record(2);
  bad.Tries = {std::nan("")};
  EXPECT_FALSE(b.add(bad).ok());
  ASSERT_TRUE(b.add(record(3)).ok());
  EXPECT_EQ(ids(b.arrayText()), (std::vector<std::string>{"r1", "r3"}));
}

TEST(RecordBatch, TakeOlderPutsTheReturnedRecordsFirst) {
  struct Case {
    int olderFrom, olderTo, ownFrom, ownTo;
  } cases[] = {{1, 3, 4, 6}, {1, 2, 0, -1}, {0, -1, 1, 2}, {1, 1, 2, 2}};
  for (const auto& c : cases) {
    RecordBatch older, own;
    for (int i = c.olderFrom; i <= c.olderTo; ++i) ASSERT_TRUE(older.add(record(i)).ok());
    for (int i = c.ownFrom; i <= c.ownTo; ++i) ASSERT_TRUE(own.add(record(i)).ok());
    (void)own.arrayText();  // closed once: takeOlder must reopen it
    own.takeOlder(older);
    EXPECT_TRUE(older.empty());
    int first = c.olderTo >= c.olderFrom ? c.olderFrom : c.ownFrom;
    int last = c.ownTo >= c.ownFrom ? c.ownTo : c.olderTo;
    EXPECT_EQ(ids(own.arrayText()), range(first, last));
    // The offsets moved with the text: dropping and adding still work.
    own.dropOldest(1);
    ASSERT_TRUE(own.add(record(99)).ok());
    auto want = range(first + 1, last);
    want.push_back("r99");
    EXPECT_EQ(ids(own.arrayText()), want);
    EXPECT_EQ(own.jsonBytes(), own.arrayText().size() - 2);
  }
}

TEST(RecordBatch, TrimKeepsTheNewestWithinCountAndBytes) {
  struct Case {
    const char* name;
    int records;
    size_t pad;
    BatchLimits limits;
  } cases[] = {
      {"within both", 10, 0, {1000, 8 << 20}},
      {"count bound", 1005, 0, {1000, 8 << 20}},
      {"byte bound", 20, 1000, {1000, 10 * 1000}},
      {"count first", 20, 10, {5, 8 << 20}},
      {"one record over the byte bound", 1, 5000, {1000, 4000}},
  };
  for (const auto& c : cases) {
    RecordBatch b;
    for (int i = 1; i <= c.records; ++i) ASSERT_TRUE(b.add(record(i, c.pad)).ok());
    std::string one;
    ASSERT_TRUE(appendControllerEventLog(record(c.records, c.pad), one).ok());
    size_t dropped = b.trimToLimits(c.limits);
    size_t kept = b.size();
    EXPECT_EQ(dropped + kept, static_cast<size_t>(c.records)) << c.name;
    EXPECT_FALSE(b.exceeds(c.limits)) << c.name;
    // As many as fit: one more (the next older) would break a bound.
    if (dropped > 0) {
      EXPECT_TRUE(kept + 1 > c.limits.maxRecords || b.jsonBytes() + one.size() + 1 > c.limits.maxBytes)
          << c.name;
    }
    EXPECT_EQ(ids(b.arrayText()), range(c.records - static_cast<int>(kept) + 1, c.records)) << c.name;
  }
}

TEST(MaskedForLog, HidesCredentialHeaderValuesOnlyInTheCopy) {
  ControllerEventLog r = record(1);
  JsonValue request = JsonValue::parse(r.Request);
  request["headers"]["authorization"] = "Bearer secret-1";
  request["headers"]["proxy-authorization"] = "Basic secret-2";
  request["headers"]["cookie"] = "session=secret-3";
  request["headers"]["x-api-key"] = "secret-4";
  request["headers"]["x-amz-security-token"] = "secret-5";
  request["headers"]["content-type"] = "application/json";
  request["headers"]["x-num"] = 1.5;
  request["body"] = "authorization: not a header";
  r.Request = text(request);
  r.Response =
      text({{"headers", {{"set-cookie", "id=secret-6"}, {"location", "/orders/42"}}}, {"status", 200}});

  ControllerEventLog masked = maskedForLog(r);
  std::string shown, sent;
  ASSERT_TRUE(appendControllerEventLog(masked, shown).ok());
  ASSERT_TRUE(appendControllerEventLog(r, sent).ok());
  for (int i = 1; i <= 6; ++i) {
    EXPECT_EQ(shown.find("secret-" + std::to_string(i)), std::string::npos) << i;
    EXPECT_NE(sent.find("secret-" + std::to_string(i)), std::string::npos) << i;
  }
  // Only the masked values change: everything else is the same text.
  request["headers"]["authorization"] = "***";
  request["headers"]["proxy-authorization"] = "***";
  request["headers"]["cookie"] = "***";
  request["headers"]["x-api-key"] = "***";
  request["headers"]["x-amz-security-token"] = "***";
  EXPECT_EQ(masked.Request, text(request));
  EXPECT_EQ(masked.Response, R"({"headers":{"location":"/orders/42","set-cookie":"***"},"status":200})");
  const ControllerEventLog plain = record(2);
  EXPECT_EQ(maskedForLog(plain).Request, plain.Request);
}

}  // namespace
