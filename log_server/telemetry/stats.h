#pragma once
// The 46 process-wide counters, their compact JSON form and their reset.
// Lock-free: increments are relaxed atomic additions from any thread; only the
// report task snapshots and clears.

#include <atomic>
#include <cstdint>
#include <string>

// X(field, json key) in report order.
#define TW_STATS_FIELDS(X)                                                  \
  X(ExtensionRegisterCount, "ExtensionRegisterCount")                       \
  X(NextEventSuccessCount, "NextEventSuccessCount")                         \
  X(NextEventApiAccessError, "NextEventApiAccessError")                     \
  X(NextEventApiErrorResponse, "NextEventApiErrorResponse")                 \
  X(NextEventApiRespParseError, "NextEventApiRespParseError")               \
  X(ShutdownEvents, "ShutdownEvents")                                       \
  X(QueuedEvents, "QueuedEvents")                                           \
  X(EventEnqueueFailures, "EventEnqueueFailure")                            \
  X(SkipMethods, "SkipMethods")                                             \
  X(SkipUris, "SkipUris")                                                   \
  X(SkipContentType, "SkipContentType")                                     \
  X(RequestBodyTruncated, "RequestBodyTruncated")                           \
  X(ResponseBodyTruncated, "ResponseBodyTruncated")                         \
  X(RequestBodyEncoded, "RequestBodyEncoded")                               \
  X(ResponseBodyEncoded, "ResponseBodyEncoded")                             \
  X(DequeuedEvents, "DequeuedEvents")                                       \
  X(CompressionFailures, "CompressionFailures")                             \
  X(ControllerTransmitFailures, "ControllerTransmitFailures")               \
  X(EventSkippedNoLoggingMode, "EventSkippedNoLoggingMode")                 \
  X(TotalEventsReceived, "TotalEventsReceived")                             \
  X(NewHttpRequestCreationFailed, "NewHttpRequestCreationFailed")           \
  X(HttpRequestSendFailures, "HttpRequestSendFailures")                     \
  X(HeartbeatSendFailure, "HeartbeatSendFailure")                           \
  X(GetFunctionConfigurationFailed, "GetFunctionConfigurationFailed")       \
  X(UpdateFunctionConfigurationFailed, "UpdateFunctionConfigurationFailed") \
  X(ControllerEndpointNotDefined, "ControllerEndpointNotDefined")           \
  X(ProcessRequestErrors, "ProcessRequestErrors")                           \
  X(ProcessResponseErrors, "ProcessResponseErrors")                         \
  X(ControllerLogCompressionFailure, "ControllerLogCompressionFailure")     \
  X(GzipHandlerCloseFailed, "GzipHandlerCloseFailed")                       \
  X(SetEnvironmentVariableFailures, "SetEnvironmentVariableFailures")       \
  X(StatsJsonMarshalFailed, "StatsJsonMarshalFailed")                       \
  X(StatsSendFailures, "StatsSendFailures")                                 \
  X(NextEventNewRequestFailures, "NextEventNewRequestFailures")             \
  X(TcpServerListenFailures, "TcpServerListenFailures")                     \
  X(TcpServerAcceptFailures, "TcpServerAcceptFailures")                     \
  X(TcpServerUnMarshalError, "TcpServerUnMarshalError")                     \
  X(TcpServerReadErrors, "TcpServerReadErrors")                             \
  X(UdpServerListenFailure, "UdpServerListenFailure")                       \
  X(UdpServerReadErrors, "UdpServerReadErrors")                             \
  X(UdpServerUnmarshalError, "UdpServerUnmarshalError")                     \
  X(RequestBodyBase64DecodeFailures, "RequestBodyBase64DecodeFailures")     \
  X(QueuedEventTypeMismatch, "QueuedEventTypeMismatch")                     \
  X(EventProcessingErrors, "EventProcessingErrors")                         \
  X(LogJsonMarshalFailed, "LogJsonMarshalFailed")                           \
  X(UnsupportedEventType, "UnsupportedEventType")

using StatCounter = std::atomic<uint64_t>;

struct ExtensionStats {
#define TW_STATS_DECLARE(field, key) StatCounter field{0};
  TW_STATS_FIELDS(TW_STATS_DECLARE)
#undef TW_STATS_DECLARE
};

// A plain copy of the counters, taken with one atomic load each.
struct StatsSnapshot {
#define TW_STATS_DECLARE(field, key) uint64_t field = 0;
  TW_STATS_FIELDS(TW_STATS_DECLARE)
#undef TW_STATS_DECLARE
};

inline constexpr int kStatsCounterCount = 46;

// Process-wide: every stage counts into it and the report thread reads and resets it.
extern ExtensionStats extensionStats;

inline void incrementStats(StatCounter& counter) {
  counter.fetch_add(1, std::memory_order_relaxed);
}
inline void resetStats(StatCounter& counter) {
  counter.exchange(0, std::memory_order_relaxed);
}

// Resets every counter, in report order.
void clearStats();
StatsSnapshot snapshotStats(const ExtensionStats& stats = extensionStats);
// Compact JSON object with all 46 members in report order.
std::string statsToJson(const StatsSnapshot& snapshot);
