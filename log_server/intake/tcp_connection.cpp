// One TCP connection: lines split off the byte stream, decoded and queued.

#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <string>
#include <string_view>

#include "log_server/intake/event_log.h"
#include "log_server/intake/queueing.h"
#include "log_server/intake/tcp_server.h"
#include "log_server/support/logger.h"
#include "log_server/telemetry/stats.h"

namespace {

std::atomic<size_t> connectionsRunning{0};

// Counts the connection thread in and, after everything else it did, out.
struct RunningConnection {
  RunningConnection() { connectionsRunning.fetch_add(1, std::memory_order_relaxed); }
  ~RunningConnection() { connectionsRunning.fetch_sub(1, std::memory_order_release); }
};

// A line kept for the next one may not pin a big buffer for the connection's life.
constexpr size_t kKeptLineCapacity = 64 * 1024;

// Handles one whole line (line feed included); false when the connection must close.
bool handleLine(std::string_view line) {
  incrementStats(extensionStats.TotalEventsReceived);
  return decodeAndQueue(line, extensionStats.TcpServerUnMarshalError);
}

void handleOverlongLine() {
  incrementStats(extensionStats.TotalEventsReceived);
  incrementStats(extensionStats.TcpServerUnMarshalError);
  logger.Error("Error unmarshalling data: line longer than {} bytes\n", kMaxTcpLineBytes);
}

void clearLine(std::string& line) {
  if (line.capacity() > kKeptLineCapacity) {
    std::string().swap(line);
  } else {
    line.clear();
  }
}

}  // namespace

size_t openTcpConnections() {
  return connectionsRunning.load(std::memory_order_acquire);
}

void handleTCPConnection(UniqueFd connection) {
  RunningConnection running;
  char buffer[kTcpReadBufferSize];
  std::string pending;    // the start of a line whose line feed has not come yet
  bool skipping = false;  // that line is already too long: its bytes are dropped
  for (;;) {
    ssize_t n = ::recv(connection.get(), buffer, sizeof buffer, 0);
    if (n <= 0) {
      if (n < 0 && errno == EINTR) continue;
      // Also the normal end: the bytes of an unfinished last line are dropped.
      std::string error = n == 0 ? "EOF"
                                 : fmt::format("read tcp {}->{}: {}", localAddressText(connection.get()),
                                               peerAddressText(connection.get()), errnoText(errno));
      logger.Error("Error reading from TCP connection: {}\n", error);
      incrementStats(extensionStats.TcpServerReadErrors);
      return;
    }
    std::string_view chunk(buffer, static_cast<size_t>(n));
    while (!chunk.empty()) {
      size_t lf = chunk.find('\n');
      if (lf == std::string_view::npos) {
        // Without its line feed the line already holds this many bytes: with it, more.
        if (!skipping && pending.size() + chunk.size() >= kMaxTcpLineBytes) {
          skipping = true;
          clearLine(pending);
        }
        if (!skipping) pending.append(chunk);
        break;
      }
      std::string_view end = chunk.substr(0, lf + 1);
      chunk.remove_prefix(lf + 1);
      bool keepOpen = true;
      if (skipping || pending.size() + end.size() > kMaxTcpLineBytes) {
        handleOverlongLine();
        skipping = false;
      } else if (pending.empty()) {
        keepOpen = handleLine(end);  // the whole line is in the buffer: no copy
      } else {
        pending.append(end);
        keepOpen = handleLine(pending);
      }
      clearLine(pending);
      if (!keepOpen) return;
    }
  }
}
