#include "log_server/normalise/controller_record.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "tests/unit/normalise/normalise_support.h"

namespace {

using normtest::NormaliseTest;

class ControllerRecordTest : public NormaliseTest {};

TEST_F(ControllerRecordTest, WritesAllSevenMembersInOrder) {
  ControllerEventLog r;
  r.Request = R"({"headers":{"x-a":"\u003c2\u003e","x-b":"1"},"method":"GET","uri":"/a"})";
  r.Response = R"({"status":200})";
  r.ClientIp = "203.0.113.7";
  r.StartedAt = 1707572701000;
  r.Latencies["request"] = 37;
  std::string out = "prefix";
  ASSERT_TRUE(appendControllerEventLog(r, out).ok());
  EXPECT_EQ(out,
            R"(prefix{"request":{"headers":{"x-a":"\u003c2\u003e","x-b":"1"},"method":"GET","uri":"/a"},)"
            R"("response":{"status":200},"client_ip":"203.0.113.7","client_port":0,)"
            R"("started_at":1707572701000,"tries":[],"latencies":{"request":37}})");
}

TEST_F(ControllerRecordTest, EmptyRecordStillHasEveryMember) {
  std::string out;
  ASSERT_TRUE(appendControllerEventLog(ControllerEventLog{}, out).ok());
  EXPECT_EQ(out,
            R"({"request":null,"response":null,"client_ip":"","client_port":0,"started_at":0,"tries":[],)"
            R"("latencies":{}})");
}

TEST_F(ControllerRecordTest, ArrayOfRecordsAndFailureRestoresBuffer) {
  std::vector<ControllerEventLog> records(2);
  records[1].ClientIp = "b";
  std::string out;
  ASSERT_TRUE(appendControllerEventLogs(records, out).ok());
  EXPECT_EQ(out.front(), '[');
  EXPECT_EQ(out.back(), ']');
  EXPECT_TRUE(JsonValue::accept(out));
  EXPECT_EQ(normtest::parse(out).size(), 2u);

  std::string empty;
  ASSERT_TRUE(appendControllerEventLogs({}, empty).ok());
  EXPECT_EQ(empty, "[]");

  records[1].Tries = {std::nan("")};
  std::string kept = "kept";
  Status s = appendControllerEventLogs(records, kept);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message, "json: unsupported value: NaN");
  EXPECT_EQ(kept, "kept");
}

TEST_F(ControllerRecordTest, ConvertsTimeLayout) {
  struct Case {
    const char* text;
    int64_t ms;
  } cases[] = {
      {"10/Feb/2024:13:45:01 +0100", 1707569101000},
      {"10/Feb/2024:13:45:01 +0000", 1707572701000},
      {"10/feb/2024:13:45:01 -0230", 1707581701000},
      {"10/FEB/2024:3:45:01 +0000", 1707536701000},
      {"10/Feb/2024:13:45:01.999 +0000", 1707572701999},
      {"10/Feb/2024:13:45:01,5 +0000", 1707572701500},
      {"10/Feb/2024:13:45:01.1234567891 +0000", 1707572701123},
      {"10/Feb/2024:13:45:01   +0000", 1707572701000},
      {"29/Feb/2024:00:00:00 +0000", 1709164800000},
      {"01/Jan/1970:00:00:00 +0000", 0},
      {"31/Dec/1969:23:59:59.9995 +0000", 0},  // -0.5 ms cut toward zero
      {"31/Dec/1969:23:59:59 +0000", -1000},
      {"01/Jan/1970:00:00:00 +2400", -86400000},
      {"01/Jan/1970:00:00:00 -0060", 3600000},
      // Beyond what int64 nanoseconds hold: clamped to that range.
      {"11/Apr/2262:23:47:16 +0000", 9223372036000},
      {"11/Apr/2262:23:47:17 +0000", 9223372036854},
      {"31/Dec/9999:23:59:59 +0000", 9223372036854},
      {"01/Jan/0000:00:00:00 +0000", -9223372036854},
  };
  for (const auto& c : cases) {
    testsupport::LogCapture cap(DebugLevel);
    EXPECT_EQ(convertTimeToTimestampMs(c.text, normtest::kNowMs), c.ms) << c.text;
    EXPECT_TRUE(cap.lines().empty()) << c.text;
  }
}

TEST_F(ControllerRecordTest, UnparsableTimeGivesNowAndOneWarning) {
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {"2024-02-10T13:45:01Z",
       R"(parsing time "2024-02-10T13:45:01Z" as "02/Jan/2006:15:04:05 -0700": cannot parse "24-02-10T13:45:01Z" as "/")"},
      {"", R"(parsing time "" as "02/Jan/2006:15:04:05 -0700": cannot parse "" as "02")"},
      {"1/Feb/2024:13:45:01 +0000",
       R"(parsing time "1/Feb/2024:13:45:01 +0000" as "02/Jan/2006:15:04:05 -0700": cannot parse "1/Feb/2024:13:45:01 +0000" as "02")"},
      {"10/Fex/2024:13:45:01 +0000",
       R"(parsing time "10/Fex/2024:13:45:01 +0000" as "02/Jan/2006:15:04:05 -0700": cannot parse "Fex/2024:13:45:01 +0000" as "Jan")"},
      {"30/Feb/2024:00:00:00 +0000", R"(parsing time "30/Feb/2024:00:00:00 +0000": day out of range)"},
      {"10/Feb/2024:24:00:00 +0000", R"(parsing time "10/Feb/2024:24:00:00 +0000": hour out of range)"},
      {"10/Feb/2024:13:60:00 +0000", R"(parsing time "10/Feb/2024:13:60:00 +0000": minute out of range)"},
      {"10/Feb/2024:13:45:01 +0000 x", R"(parsing time "10/Feb/2024:13:45:01 +0000 x": extra text: " x")"},
      {"10/Feb/2024:13:45:01 +2500",
       R"(parsing time "10/Feb/2024:13:45:01 +2500": time zone offset hour out of range)"},
      {"10/Feb/2024:13:45:01 0000",
       R"(parsing time "10/Feb/2024:13:45:01 0000" as "02/Jan/2006:15:04:05 -0700": cannot parse "0000" as "-0700")"},
      {"10/Feb/2024:13:45:01\t+0000",
       R"(parsing time "10/Feb/2024:13:45:01\x09+0000" as "02/Jan/2006:15:04:05 -0700": cannot parse "\x09+0000" as " ")"},
  };
  for (const auto& c : cases) {
    testsupport::LogCapture cap(WarnLevel);
    EXPECT_EQ(convertTimeToTimestampMs(c.text, normtest::kNowMs), normtest::kNowMs) << c.text;
    auto lines = cap.lines();
    ASSERT_EQ(lines.size(), 1u) << c.text;
    EXPECT_EQ(lines[0], std::string("[Tarnwick] Error parsing time: ") + c.error);
  }
}

TEST_F(ControllerRecordTest, HeaderNamesLowerCasedValuesKeptOwnHeadersWin) {
  // Captured names in byte order: "X-Dup" < "x-dup", so the lower-case one's value wins;
  // our own "x-request-id" replaces the captured one whatever its case.
  const JsonValue headers = {{"Content-Type", "a"}, {"X-NUM", 5.0},      {"x-list", {1.0, "b"}},
                             {"X-Dup", "first"},    {"x-dup", "second"}, {"X-Request-Id", "client"}};
  RecordHeaders h;
  for (int round = 0; round < 2; ++round) {  // clear() starts afresh
    h.clear();
    h.addCaptured(normtest::node(headers));
    h.set("x-request-id", "ours");
    h.set("X-Tw-Own", "<v>");
    std::string out;
    h.appendTo(out);
    EXPECT_EQ(out, R"({"X-Tw-Own":"\u003cv\u003e","content-type":"a","x-dup":"second","x-list":[1,"b"],)"
                   R"("x-num":5,"x-request-id":"ours"})");
  }
  h.clear();
  h.addCaptured(JsonNode());
  std::string none;
  h.appendTo(none);
  EXPECT_EQ(none, "{}");
}

}  // namespace
