// Intake costs: decoding a capture (against nlohmann's own parser as a reference), the
// scanner behind the body rule, and the rate one UDP listener sustains with nothing lost.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <limits>
#include <string>
#include <thread>

#include "log_server/intake/event_log.h"
#include "log_server/intake/udp_server.h"
#include "log_server/support/logger.h"
#include "log_server/telemetry/stats.h"
#include "platform/json_reader.h"
#include "testkit/agent_sender.h"

namespace {

// An API Gateway HTTP API 2.0 capture of about `target` bytes: the usual headers, cookies
// and request context, and JSON bodies carried as escaped strings, grown item by item.
std::string apiGatewayCapture(size_t target) {
  JsonValue headers = {
      {"accept", "application/json"},
      {"accept-encoding", "gzip, deflate, br"},
      {"content-type", "application/json"},
      {"host", "abc123.execute-api.eu-west-1.amazonaws.com"},
      {"user-agent", "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 Chrome/120.0 Safari/537.36"},
      {"x-amzn-trace-id", "Root=1-65f0c2a4-5b3c1d2e3f4a5b6c7d8e9f01"},
      {"x-forwarded-for", "203.0.113.9"},
      {"x-forwarded-port", "443"},
      {"x-forwarded-proto", "https"}};
  JsonValue request = {{"version", "2.0"},
                       {"routeKey", "POST /orders/{id}"},
                       {"rawPath", "/orders/12345"},
                       {"rawQueryString", "expand=items&currency=EUR"},
                       {"cookies", {"session=0f3c9a7e5d", "theme=dark"}},
                       {"headers", headers},
                       {"queryStringParameters", {{"expand", "items"}, {"currency", "EUR"}}},
                       {"pathParameters", {{"id", "12345"}}},
                       {"requestContext",
                        {{"accountId", "123456789012"},
                         {"apiId", "abc123"},
                         {"domainName", "abc123.execute-api.eu-west-1.amazonaws.com"},
                         {"http",
                          {{"method", "POST"},
                           {"path", "/orders/12345"},
                           {"protocol", "HTTP/1.1"},
                           {"sourceIp", "203.0.113.9"},
                           {"userAgent", "Mozilla/5.0"}}},
                         {"requestId", "JKJaXmPLvHcESHA="},
                         {"stage", "$default"},
                         {"time", "12/Mar/2024:19:03:58 +0000"},
                         {"timeEpoch", 1710270238000}}},
                       {"isBase64Encoded", false}};
  JsonValue response = {{"statusCode", 200},
                        {"headers", {{"content-type", "application/json"}, {"cache-control", "no-store"}}},
                        {"isBase64Encoded", false}};
  JsonValue items = JsonValue::array();
  JsonValue capture;
  for (int i = 0;; ++i) {
    request["body"] = JsonValue({{"orderId", 12345}, {"items", items}}).dump();
    response["body"] = JsonValue({{"ok", true}, {"items", items}}).dump();
    capture = {{"request", request}, {"response", response},          {"request_id", "8f1c2e4a-0b7d"},
               {"latency", 37.25},   {"requestBodyTruncated", false}, {"responseBodyTruncated", false}};
    std::string text = capture.dump();
    if (text.size() >= target) return text;
    items.push_back({{"sku", "SKU-" + std::to_string(100000 + i)},
                     {"name", "Item \u00e9 number " + std::to_string(i)},
                     {"qty", i % 7 + 1},
                     {"price", 9.99 + i}});
  }
}

const std::string& capture(int64_t size) {
  static const std::string small = apiGatewayCapture(2048), large = apiGatewayCapture(60 * 1024);
  return size <= 2048 ? small : large;
}

void BM_DecodeEventLog(benchmark::State& state) {
  const std::string& text = capture(state.range(0));
  for (auto _ : state) {
    auto log = decodeEventLog(text);
    if (!log.ok()) state.SkipWithError(log.error().message.c_str());
    benchmark::DoNotOptimize(log);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_DecodeEventLog)->Arg(2048)->Arg(60 * 1024);

// Reference: nlohmann's parser on the same text (integers kept, UTF-8 checked, no repair).
void BM_NlohmannParseReference(benchmark::State& state) {
  const std::string& text = capture(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(JsonValue::parse(text, nullptr, false));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_NlohmannParseReference)->Arg(2048)->Arg(60 * 1024);

void BM_ExactlyOneJsonValue(benchmark::State& state) {
  const std::string& text = capture(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(exactlyOneJsonValue(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ExactlyOneJsonValue)->Arg(2048)->Arg(60 * 1024);

// One listener, one sender keeping at most `window` datagrams unhandled, and a consumer
// emptying the queue: captures per second with none lost ("lost" must stay 0).
void BM_UdpIntake(benchmark::State& state) {
  const std::string& text = capture(state.range(0));
  // In flight at most what the default socket receive buffer holds.
  const uint64_t window = std::max<uint64_t>(1, (128 * 1024) / text.size());
  logger.Level = ErrorLevel;
  Result<UniqueFd> socket = openUdpSocket("127.0.0.1", 0);
  if (!socket.ok()) return state.SkipWithError(socket.error().message.c_str());
  uint16_t port = boundPort(socket.value().get());
  std::jthread listener(
      [fd = std::move(socket).value()](std::stop_token stop) mutable { serveUDP(stop, std::move(fd)); });
  std::jthread consumer([](std::stop_token stop) {
    while (!stop.stop_requested())
      benchmark::DoNotOptimize(EventLogQueue.get(std::numeric_limits<int64_t>::max(), stop));
  });
  testkit::UdpSender sender;
  if (Status s = sender.connect("127.0.0.1", port); !s.ok())
    return state.SkipWithError(s.error().message.c_str());
  clearStats();
  uint64_t sent = 0;
  auto handled = [] { return extensionStats.TotalEventsReceived.load(std::memory_order_relaxed); };
  for (auto _ : state) {
    while (sent - handled() >= window) std::this_thread::yield();
    if (!sender.send(text).ok()) state.SkipWithError("send failed");
    ++sent;
  }
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (handled() < sent && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  state.counters["lost"] = static_cast<double>(sent - handled());
  state.counters["queued"] = static_cast<double>(extensionStats.QueuedEvents.load());
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_UdpIntake)->Arg(2048)->Arg(60 * 1024)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
