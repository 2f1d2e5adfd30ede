#include "log_server/server.h"

#include <curl/curl.h>
#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stop_token>
#include <thread>

#include "log_server/control/controller_config.h"
#include "log_server/control/layer_version.h"
#include "log_server/control/logging_mode.h"
#include "log_server/control/startup_settings.h"
#include "log_server/deliver/controller_client.h"
#include "log_server/deliver/controller_send.h"
#include "log_server/deliver/drain.h"
#include "log_server/intake/queueing.h"
#include "log_server/intake/tcp_server.h"
#include "log_server/intake/udp_server.h"
#include "log_server/lifecycle/extensions_api.h"
#include "log_server/lifecycle/invocation_tracker.h"
#include "log_server/lifecycle/invoke_event.h"
#include "log_server/lifecycle/telemetry_listener.h"
#include "log_server/support/logger.h"
#include "log_server/telemetry/heartbeat.h"
#include "log_server/telemetry/stats.h"
#include "log_server/telemetry/stats_report.h"
#include "platform/codec.h"
#include "platform/env.h"

namespace {

using Clock = std::chrono::steady_clock;

// The platform kills the environment at its deadline; keep a margin, and never take
// longer than the shortest shutdown phase the platform grants external extensions.
constexpr auto kShutdownMargin = std::chrono::milliseconds(200);
constexpr auto kMaxShutdownTime = std::chrono::milliseconds(1800);
// Time kept back at shutdown for the final statistics report.
constexpr auto kFinalReportReserve = std::chrono::milliseconds(250);
// Requests in flight at once from the drain: a capture that comes while one or two requests
// wait for their replies leaves at once; more would only crowd a controller that is slow.
constexpr size_t kDrainSendThreads = 3;
// After runtimeDone, how long a capture that is still on its way (socket, queue) may take to
// reach the drain before an invocation counts as one without a capture.
constexpr auto kCaptureGrace = std::chrono::milliseconds(30);
// The platform times the invocation out at its deadline, the extension's part included.
constexpr auto kInvokeDeadlineMargin = std::chrono::milliseconds(50);

Clock::time_point shutdownDeadline(const Event& event, Clock::time_point arrived) {
  Clock::time_point latest = arrived + kMaxShutdownTime;
  auto it = event.find("deadlineMs");
  if (it == event.end() || !it->is_number()) return latest;
  double deadlineMs = it->get<double>();
  auto nowMs =
      std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch()).count();
  double leftMs = deadlineMs - nowMs - static_cast<double>(kShutdownMargin.count());
  if (!(leftMs > 0)) return arrived;  // past, or not a number
  if (leftMs >= static_cast<double>(kMaxShutdownTime.count())) return latest;
  return std::min(latest, arrived + std::chrono::milliseconds(static_cast<int64_t>(leftMs)));
}

// Ends the process at the deadline whatever the delivery threads are doing.
void startExitWatchdog(Clock::time_point deadline) {
  std::thread([deadline] {
    std::this_thread::sleep_until(deadline);
    Logger::exitNow(0);
  }).detach();
}

// The objects start-up wires together live until the process ends with _Exit, while threads
// still use them: they are never destroyed, and held here so that the leak check of sanitized
// builds sees them reachable.
template <typename T>
T* kept(T* object) {
  static void* held[16];
  static size_t count = 0;
  if (count < std::size(held)) held[count++] = object;
  return object;
}

// Set once the UDP listener, stopped, has read what was still waiting in its socket.
class IntakeRead {
 public:
  void done() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      done_ = true;
    }
    cv_.notify_all();
  }
  void waitUntil(Clock::time_point until) {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait_until(lock, until, [&] { return done_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
};

// On SHUTDOWN: no more captures are taken; what is queued or retained goes out, then one
// final statistics report, all before `deadline`. Captures still unread in the listener's
// socket (those that came just before a freeze) are read first.
void drainOnShutdown(Drain& drain, IntakeRead* intakeRead, const ReportSender* report,
                     Clock::time_point deadline) {
  // The final report gets the last slice of the time, so a long backlog cannot crowd it out.
  auto reserve = report ? std::min<Clock::duration>(kFinalReportReserve, (deadline - Clock::now()) / 4)
                        : Clock::duration::zero();
  if (intakeRead) intakeRead->waitUntil(deadline - reserve);
  (void)drain.finish(deadline - reserve);
  if (!report) return;
  // Whatever is still queued or batched now goes with the process: say so, once.
  if (size_t undelivered = drain.undelivered(); undelivered > 0)
    logger.Warn("[Tarnwick] Shutdown deadline reached: {} captures left undelivered", undelivered);
  sendStats(*report, deadline);
}

// With delivery before the freeze: holds the environment (no next-event call) until the
// invocation's capture has left, bounded; see InvocationTracker::waitForEnd.
void waitForInvocationEnd(InvocationTracker& tracker, const InvokeEvent& invoke, Clock::time_point arrived,
                          const FlushSettings& flush) {
  InvocationTracker::Limits limits{
      flush.timeout, std::min<std::chrono::milliseconds>(kCaptureGrace, flush.timeout), std::nullopt};
  if (invoke.deadline) limits.deadline = std::max(arrived, *invoke.deadline - kInvokeDeadlineMargin);
  InvocationTracker::End end = tracker.waitForEnd(invoke.requestId, arrived, limits);
  if (end != InvocationTracker::End::kTimedOut) return;
  // Once at Warn: a function whose captures never match (or an agent that never sends) would
  // otherwise fill the log with one line per invocation.
  static bool warned = false;
  if (!warned) {
    warned = true;
    logger.Warn(
        "[Tarnwick] Invocation {} ended without its capture delivered within {} ms; the environment "
        "was released (further ones are logged at debug level)",
        invoke.requestId, flush.timeout.count());
  } else {
    logger.Debug("[Tarnwick] Invocation {} ended without its capture delivered", invoke.requestId);
  }
}

}  // namespace

void runExtension() {
  // A fixed threshold for mmap-ed allocations: glibc otherwise raises it, and with it the size
  // of free heap it keeps, to the largest block freed so far (a big batch after an outage), so
  // memory would stay with the process after the load that needed it.
  ::mallopt(M_MMAP_THRESHOLD, 128 * 1024);
  std::stop_source stop;
  logger.Level = strToLogLevel(getEnv("TW_EXTENSION_LOG_LEVEL"));
  curl_global_init(CURL_GLOBAL_ALL);

  LambdaFunctionName = getEnv("AWS_LAMBDA_FUNCTION_NAME");
  logger.Info("[Tarnwick] Lambda function name is: {}", LambdaFunctionName);

  std::string runtimeAPIEndpoint = getEnv("AWS_LAMBDA_RUNTIME_API");
  if (runtimeAPIEndpoint.empty())
    logger.Fatal("[Tarnwick] AWS_LAMBDA_RUNTIME_API environment variable not set");

  const FlushSettings flush = readFlushSettings();
  auto registered = registerExtension(runtimeAPIEndpoint, flush.atInvocationEnd);
  if (!registered.ok())
    logger.Fatal("[Tarnwick] Failed to register extension: {}\n", registered.error().message);
  std::string extensionID = registered.value();
  logger.Info("[Tarnwick] Extension registered, extensionId: {}", extensionID);
  incrementStats(extensionStats.ExtensionRegisterCount);

  ListenerSettings listener = readListenerSettings();
  initControllerconfig();
  const bool controllerDefined = controllerConfig.controllerDefined();
  // On a thread of its own, started just before the first next-event request, which so waits neither
  // for the control plane nor for the CPU the lookup's TLS set-up takes; whatever reads the
  // version waits for the lookup instead (sensor_version.h).
  std::function<void()> lookUpSensorVersion = [] {};
  if (controllerDefined) lookUpSensorVersion = startSensorVersionLookup();
  ControllerAddress address = controllerBaseAddress(
      controllerConfig.RelayProtocol, controllerConfig.ControllerUrl, controllerConfig.ControllerPort);
  // Never destroyed: the process ends with _Exit while threads may still use them.
  auto* client =
      kept(new ControllerClient(address.url, address.useHttps, !controllerConfig.VerifyServerCert));
  // A mode named in a controller's 200 reply takes effect at once and is persisted.
  auto* sender = kept(new ControllerSender(*client, processControllerResponse));
  ReportSender* report = nullptr;
  ReportSender* startupHeartbeat = nullptr;
  ControllerClient* reportClient = nullptr;
  if (controllerDefined) {
    // Heartbeats and statistics keep connections of their own: one falls due at every thaw after
    // a long freeze, and on the captures' kept connection it would make the capture of that very
    // invocation open a new one (round trips the function waits for, or a later thaw). The
    // heartbeat at start goes through the captures' client, opening the connection the first
    // capture will find while the function initialises.
    reportClient =
        kept(new ControllerClient(address.url, address.useHttps, !controllerConfig.VerifyServerCert));
    auto through = [](ControllerSender* via) {
      return kept(new ReportSender(
          [via](std::string_view payload, std::string_view path, std::optional<Deadline> parent) {
            return via->send(payload, path, parent);
          }));
    };
    report = through(kept(new ControllerSender(*reportClient, processControllerResponse)));
    startupHeartbeat = through(sender);
  }
  DrainSettings drainSettings;
  drainSettings.sender = controllerDefined ? sender : nullptr;
  drainSettings.maxBatchSize = controllerConfig.MaxBatchSize;
  drainSettings.sendThreads = kDrainSendThreads;
  // For the end-to-end suite only: a per-attempt limit short enough to try within seconds.
  if (auto ms = parseUnsignedDecimal(getEnv("TW_INTERNAL_ATTEMPT_TIMEOUT_MS")); ms && *ms > 0)
    drainSettings.retry.attemptTimeout = std::chrono::milliseconds(*ms);
  InvocationTracker* tracker = nullptr;
  if (flush.atInvocationEnd) {
    tracker = kept(new InvocationTracker());
    drainSettings.onTaken = [tracker](std::string_view id) { tracker->captureTaken(id); };
    drainSettings.onSettled = [tracker](std::string_view id) { tracker->captureSettled(id); };
    auto* telemetry = kept(new TelemetryListener(*tracker));
    if (Status s = telemetry->start(runtimeAPIEndpoint, extensionID); !s.ok()) {
      logger.Warn(
          "[Tarnwick] Telemetry API subscription failed; an invocation without a capture holds the "
          "environment up to {} ms: {}",
          flush.timeout.count(), s.error().message);
    }
  }
  auto* drain = kept(new Drain(drainSettings));
  // A capture that finds nothing queued is processed on the listener's thread.
  setDirectIntake(drain);
  logger.Debug("[Tarnwick] serverAddr {} serverPort {} protocol {}", listener.serverAddr, listener.serverPort,
               listener.protocol);

  std::stop_token token = stop.get_token();
  IntakeRead* intakeRead = nullptr;
  if (listener.protocol == "udp") {
    intakeRead = kept(new IntakeRead());
    std::thread(startUDPServer, token, listener.serverAddr, listener.serverPort, [intakeRead] {
      intakeRead->done();
    }).detach();
  } else {
    std::thread(startTCPServer, token, listener.serverAddr, listener.serverPort).detach();
  }
  std::thread([drain, token] { drain->run(token); }).detach();
  // Without a controller nothing is ever sent: no reports, no heartbeats.
  if (report) {
    std::thread([report] { statsTimerHandler(*report); }).detach();
    std::thread([report, startupHeartbeat] { heartbeatTimerHandler(*startupHeartbeat, *report); }).detach();
  }

  lookUpSensorVersion();
  while (true) {
    auto event = getNextEvent(runtimeAPIEndpoint, extensionID);
    if (!event.ok()) {
      logger.Error("Error getting next event: {}\n", event.error().message);
      stop.request_stop();
      Logger::exitNow(0);
    }
    const Event& e = event.value();
    if (tracker) {
      if (auto invoke = readInvokeEvent(e, std::chrono::system_clock::now(), Clock::now())) {
        waitForInvocationEnd(*tracker, *invoke, Clock::now(), flush);
        continue;
      }
    }
    auto type = e.find("eventType");
    if (type != e.end() && type->is_string() && type->get_ref<const std::string&>() == "SHUTDOWN") {
      Clock::time_point deadline = shutdownDeadline(e, Clock::now());
      startExitWatchdog(deadline);
      logger.Info("Shutdown event received");
      incrementStats(extensionStats.ShutdownEvents);
      stop.request_stop();
      drainOnShutdown(*drain, intakeRead, report, deadline);
      client->Shutdown();
      if (reportClient) reportClient->Shutdown();
      Logger::exitNow(0);
    }
  }
}
