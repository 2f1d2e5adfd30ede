#include "platform/http_receiver.h"

#include <http_parser.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace {

// One connection and the request being parsed on it.
struct Connection {
  UniqueFd fd;
  http_parser parser{};
  ReceivedRequest request;
  size_t maxBody = 0;
  bool tooLarge = false;
  bool complete = false;  // a request is whole and waits to be answered
  bool keepAlive = false;
};

int onUrl(http_parser* p, const char* at, size_t n) {
  auto* c = static_cast<Connection*>(p->data);
  if (c->request.path.size() + n > 8192) return 1;  // a URL this long is not one of ours
  c->request.path.append(at, n);
  return 0;
}

int onBody(http_parser* p, const char* at, size_t n) {
  auto* c = static_cast<Connection*>(p->data);
  if (c->request.body.size() + n > c->maxBody) {
    c->tooLarge = true;
    return 1;
  }
  c->request.body.append(at, n);
  return 0;
}

int onHeadersComplete(http_parser* p) {
  auto* c = static_cast<Connection*>(p->data);
  // A declared length past the bound is refused before any of the body is read.
  if ((p->flags & F_CONTENTLENGTH) && p->content_length > c->maxBody) {
    c->tooLarge = true;
    return -1;
  }
  return 0;
}

int onMessageComplete(http_parser* p) {
  auto* c = static_cast<Connection*>(p->data);
  c->request.method = http_method_str(static_cast<http_method>(p->method));
  c->keepAlive = http_should_keep_alive(p) != 0;
  c->complete = true;
  http_parser_pause(p, 1);  // one request at a time: the rest of the buffer waits for the answer
  return 0;
}

const http_parser_settings& parserSettings() {
  static const http_parser_settings settings = [] {
    http_parser_settings s;
    http_parser_settings_init(&s);
    s.on_url = onUrl;
    s.on_body = onBody;
    s.on_headers_complete = onHeadersComplete;
    s.on_message_complete = onMessageComplete;
    return s;
  }();
  return settings;
}

void answer(int fd, int status, bool keepAlive) {
  const char* reason = "Internal Server Error";
  switch (status) {
    case 200:
      reason = "OK";
      break;
    case 202:
      reason = "Accepted";
      break;
    case 400:
      reason = "Bad Request";
      break;
    case 405:
      reason = "Method Not Allowed";
      break;
    case 413:
      reason = "Payload Too Large";
      break;
    default:
      break;
  }
  std::string text = "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\nContent-Length: 0\r\n" +
                     (keepAlive ? "" : "Connection: close\r\n") + "\r\n";
  // Loopback and a few bytes: a short write means the peer is gone, and the connection ends.
  (void)::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
}

void resetRequest(Connection& c) {
  c.request = {};
  c.complete = false;
  c.tooLarge = false;
}

// Feeds what the socket has to the parser; false when the connection is to be closed.
bool readAndServe(Connection& c, const HttpReceiver::Handler& handler) {
  char buf[16384];
  ssize_t n = ::recv(c.fd.get(), buf, sizeof buf, 0);
  if (n < 0 && (errno == EINTR || errno == EAGAIN)) return true;
  if (n <= 0) return false;
  size_t at = 0;
  while (at < static_cast<size_t>(n)) {
    size_t used = http_parser_execute(&c.parser, &parserSettings(), buf + at, static_cast<size_t>(n) - at);
    at += used;
    if (c.complete) {
      int status = handler(c.request);
      answer(c.fd.get(), status, c.keepAlive);
      if (!c.keepAlive) return false;
      resetRequest(c);
      http_parser_pause(&c.parser, 0);
      continue;
    }
    if (HTTP_PARSER_ERRNO(&c.parser) != HPE_OK) {
      answer(c.fd.get(), c.tooLarge ? 413 : 400, false);
      return false;
    }
    if (used == 0) break;
  }
  return true;
}

}  // namespace

HttpReceiver::~HttpReceiver() {
  stop();
}

Status HttpReceiver::start(const HttpReceiverOptions& options, Handler handler) {
  options_ = options;
  handler_ = std::move(handler);
  auto address = ipLiteralAddress(options.address, options.port);
  if (!address || address->unspecified())
    return Error("http receiver: not a single IP address: " + options.address);
  auto bound = openBoundSocket(SOCK_STREAM, address, options.port, "http receiver");
  if (!bound.ok()) return bound.error();
  listener_ = std::move(bound).value();
  port_ = boundPort(listener_.get());
  wake_ = UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake_) return Error("http receiver: eventfd: " + errnoText(errno));
  thread_ = std::thread([this] { serve(); });
  return Status::Ok();
}

void HttpReceiver::stop() {
  if (!thread_.joinable()) return;
  uint64_t one = 1;
  (void)::write(wake_.get(), &one, sizeof one);
  thread_.join();
}

void HttpReceiver::serve() {
  std::vector<std::unique_ptr<Connection>> conns;
  std::vector<pollfd> fds;
  while (true) {
    fds.assign({{wake_.get(), POLLIN, 0}, {listener_.get(), POLLIN, 0}});
    for (const auto& c : conns) fds.push_back({c->fd.get(), POLLIN, 0});
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[0].revents) return;
    // Connections first: the indexes in `fds` follow `conns` as it was when polled.
    for (size_t i = conns.size(); i-- > 0;) {
      if (!fds[i + 2].revents) continue;
      if (!readAndServe(*conns[i], handler_)) conns.erase(conns.begin() + static_cast<long>(i));
    }
    if (fds[1].revents & POLLIN) {
      UniqueFd fd(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!fd || conns.size() >= options_.maxConnections) continue;
      auto c = std::make_unique<Connection>();
      c->fd = std::move(fd);
      c->maxBody = options_.maxBodyBytes;
      http_parser_init(&c->parser, HTTP_REQUEST);
      c->parser.data = c.get();
      conns.push_back(std::move(c));
    }
  }
}
