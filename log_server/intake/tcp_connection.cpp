// One TCP connection: lines split off the byte stream, decoded and queued.

#include <sys/socket.h>

#include <algorithm>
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

std::atomic<size_t> connectionsOpen{0};

// The memory of every connection's unfinished line, against kMaxTcpPendingBytes.
std::atomic<size_t> pendingBytes{0};

// One connection's unfinished line, its memory counted in pendingBytes.
class PendingLine {
 public:
  ~PendingLine() { clear(); }
  const std::string& text() const { return text_; }
  bool empty() const { return text_.empty(); }
  size_t size() const { return text_.size(); }
  // Appends `more`; false (nothing appended) when all connections together would hold too much.
  bool append(std::string_view more) {
    size_t need = text_.size() + more.size();
    if (need > text_.capacity()) {
      size_t want = std::max(need, std::min(2 * text_.capacity(), kMaxTcpLineBytes));
      size_t grow = want - counted_;
      if (pendingBytes.fetch_add(grow, std::memory_order_relaxed) + grow > kMaxTcpPendingBytes) {
        pendingBytes.fetch_sub(grow, std::memory_order_relaxed);
        return false;
      }
      counted_ = want;
      text_.reserve(want);
    }
    text_.append(more);
    return true;
  }
  // Empties the line and gives its memory back: an idle connection holds nothing.
  void clear() {
    std::string().swap(text_);
    pendingBytes.fetch_sub(counted_, std::memory_order_relaxed);
    counted_ = 0;
  }

 private:
  std::string text_;
  size_t counted_ = 0;  // what this line has counted in pendingBytes
};

// Handles one whole line (line feed included); false when the connection must close. A lone
// capture's send is never left to this thread (unlike UDP's): no other thread can read the
// connection's next line, so the agent's next capture would wait a round trip to the controller.
bool handleLine(std::string_view line) {
  incrementStats(extensionStats.TotalEventsReceived);
  return decodeAndQueue(line, extensionStats.TcpServerUnMarshalError);
}

void handleOverlongLine(bool overBudget) {
  incrementStats(extensionStats.TotalEventsReceived);
  incrementStats(extensionStats.TcpServerUnMarshalError);
  if (overBudget) {
    logger.Error("Error unmarshalling data: unfinished lines of all connections over {} bytes\n",
                 kMaxTcpPendingBytes);
  } else {
    logger.Error("Error unmarshalling data: line longer than {} bytes\n", kMaxTcpLineBytes);
  }
}

}  // namespace

TcpConnectionSlot::TcpConnectionSlot() : held_(true) {
  connectionsOpen.fetch_add(1, std::memory_order_relaxed);
}

TcpConnectionSlot::~TcpConnectionSlot() {
  if (held_) connectionsOpen.fetch_sub(1, std::memory_order_release);
}

size_t openTcpConnections() {
  return connectionsOpen.load(std::memory_order_acquire);
}

void handleTCPConnection(UniqueFd accepted, TcpConnectionSlot slot) {
  // Locals, so that the descriptor is closed before the slot is given back.
  const TcpConnectionSlot held = std::move(slot);
  const UniqueFd connection = std::move(accepted);
  char buffer[kTcpReadBufferSize];
  PendingLine pending;      // the start of a line whose line feed has not come yet
  bool skipping = false;    // that line is already too long: its bytes are dropped
  bool overBudget = false;  // ... because all connections together hold too much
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
          pending.clear();
        }
        if (!skipping && !pending.append(chunk)) {
          skipping = overBudget = true;
          pending.clear();
        }
        break;
      }
      std::string_view end = chunk.substr(0, lf + 1);
      chunk.remove_prefix(lf + 1);
      bool keepOpen = true;
      if (skipping || pending.size() + end.size() > kMaxTcpLineBytes) {
        handleOverlongLine(overBudget);
        skipping = overBudget = false;
      } else if (pending.empty()) {
        keepOpen = handleLine(end);  // the whole line is in the buffer: no copy
      } else if (!pending.append(end)) {
        handleOverlongLine(true);
      } else {
        keepOpen = handleLine(pending.text());  // still counted while it is decoded
      }
      pending.clear();
      if (!keepOpen) return;
    }
  }
}
