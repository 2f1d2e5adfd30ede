#include "platform/http_receiver.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <unistd.h>

#include <mutex>
#include <vector>

namespace {

// Sends `raw` on a fresh connection and returns all the server wrote until it closed (or 2 s).
std::string exchange(uint16_t port, const std::string& raw) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return "connect failed";
  (void)::send(fd.get(), raw.data(), raw.size(), MSG_NOSIGNAL);
  std::string out;
  char buf[4096];
  pollfd p{fd.get(), POLLIN, 0};
  while (::poll(&p, 1, 2000) > 0) {
    ssize_t n = ::recv(fd.get(), buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

size_t countOf(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

class HttpReceiverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    HttpReceiverOptions o;
    o.maxBodyBytes = 64;
    ASSERT_TRUE(receiver_
                    .start(o,
                           [this](const ReceivedRequest& r) {
                             std::lock_guard<std::mutex> lock(mu_);
                             got_.push_back(r);
                             return 200;
                           })
                    .ok());
  }
  std::vector<ReceivedRequest> got() {
    std::lock_guard<std::mutex> lock(mu_);
    return got_;
  }
  HttpReceiver receiver_;
  std::mutex mu_;
  std::vector<ReceivedRequest> got_;
};

TEST_F(HttpReceiverTest, KeepAliveRequestsInOneWriteAreEachAnswered) {
  std::string one = "POST /a HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\n[1]";
  std::string last =
      "POST /b HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n"
      "2\r\n[2\r\n1\r\n]\r\n0\r\n\r\n";
  std::string answer = exchange(receiver_.port(), one + one + last);
  EXPECT_EQ(countOf(answer, "HTTP/1.1 200 OK"), 3u) << answer;
  auto g = got();
  ASSERT_EQ(g.size(), 3u);
  EXPECT_EQ(g[0].method, "POST");
  EXPECT_EQ(g[0].path, "/a");
  EXPECT_EQ(g[1].body, "[1]");
  EXPECT_EQ(g[2].path, "/b");
  EXPECT_EQ(g[2].body, "[2]");
}

TEST_F(HttpReceiverTest, OversizedOrMalformedRequestsAreRefusedAndNeverHandedOn) {
  struct Case {
    const char* name;
    std::string raw;
    const char* status;
  } cases[] = {
      {"declared length past the bound", "POST / HTTP/1.1\r\nContent-Length: 65\r\n\r\n", "413"},
      {"chunks past the bound",
       "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n41\r\n" + std::string(65, 'x'), "413"},
      {"no request line", "hello\r\n\r\n", "400"},
      {"two lengths", "POST / HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab", "400"},
      {"bad header", "POST / HTTP/1.1\r\nNo colon here\r\n\r\n", "400"},
  };
  for (const auto& c : cases) {
    std::string answer = exchange(receiver_.port(), c.raw);
    EXPECT_EQ(answer.rfind(std::string("HTTP/1.1 ") + c.status, 0), 0u) << c.name << ": " << answer;
  }
  EXPECT_TRUE(got().empty());
}

TEST(HttpReceiver, BindsASingleAddressOnly) {
  HttpReceiver r;
  HttpReceiverOptions o;
  o.address = "0.0.0.0";
  EXPECT_FALSE(r.start(o, [](const ReceivedRequest&) { return 200; }).ok());
}

}  // namespace
