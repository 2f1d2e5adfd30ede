// Per-capture floor with libcurl: the least a forwarder built on libcurl must do per capture.
//
// One thread, in a loop: recv() one UDP datagram (blocking, into a reused 64 KiB buffer); gzip
// exactly its bytes with libdeflate at LEVEL into a reused buffer with a compressor made once;
// POST that body on one libcurl easy handle kept for the whole run (HTTP/1.1, connection kept
// alive, headers Content-Type: application/json and Content-Encoding: gzip, no Expect); read the
// reply into a reused buffer. Nothing else: no parsing, no mapping, no queue, no retries, no timers,
// no logging. With `handoff` a second thread does the receiving and hands each datagram to the
// sending thread through a mutex, a condition variable and a one-slot queue (the wake-up of a
// sleeping thread per capture that a listener-plus-drain design pays).
// Runs until killed. Usage: floor_curl UDP_PORT URL LEVEL [handoff] [insecure]
#include <curl/curl.h>
#include <libdeflate.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

namespace {

size_t collect(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

class Forwarder {
 public:
  Forwarder(const char* url, int level, bool insecure)
      : compressor_(libdeflate_alloc_compressor(level)), curl_(curl_easy_init()) {
    curl_easy_setopt(curl_, CURLOPT_URL, url);
    curl_easy_setopt(curl_, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
    headers_ = curl_slist_append(headers_, "Content-Type: application/json");
    headers_ = curl_slist_append(headers_, "Content-Encoding: gzip");
    headers_ = curl_slist_append(headers_, "Expect:");
    curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, headers_);
    curl_easy_setopt(curl_, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(curl_, CURLOPT_WRITEDATA, &reply_);
    curl_easy_setopt(curl_, CURLOPT_NOSIGNAL, 1L);
    if (insecure) {
      curl_easy_setopt(curl_, CURLOPT_SSL_VERIFYPEER, 0L);
      curl_easy_setopt(curl_, CURLOPT_SSL_VERIFYHOST, 0L);
    }
    body_.resize(libdeflate_gzip_compress_bound(compressor_, 65536));
  }

  void forward(const char* data, size_t n) {
    size_t z = libdeflate_gzip_compress(compressor_, data, n, body_.data(), body_.size());
    curl_easy_setopt(curl_, CURLOPT_POSTFIELDS, body_.data());
    curl_easy_setopt(curl_, CURLOPT_POSTFIELDSIZE, static_cast<long>(z));
    reply_.clear();
    if (CURLcode rc = curl_easy_perform(curl_); rc != CURLE_OK)
      std::fprintf(stderr, "floor_curl: %s\n", curl_easy_strerror(rc));
  }

 private:
  libdeflate_compressor* compressor_;
  CURL* curl_;
  curl_slist* headers_ = nullptr;
  std::string body_;
  std::string reply_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: floor_curl UDP_PORT URL LEVEL [handoff] [insecure]\n");
    return 2;
  }
  bool handoff = false, insecure = false;
  for (int i = 4; i < argc; ++i) {
    handoff |= std::strcmp(argv[i], "handoff") == 0;
    insecure |= std::strcmp(argv[i], "insecure") == 0;
  }
  curl_global_init(CURL_GLOBAL_ALL);
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(std::atoi(argv[1])));
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    std::perror("bind");
    return 1;
  }
  std::printf("READY\n");
  std::fflush(stdout);
  Forwarder forwarder(argv[2], std::atoi(argv[3]), insecure);
  static char buf[65536];
  if (!handoff) {
    while (true) {
      ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
      if (n > 0) forwarder.forward(buf, static_cast<size_t>(n));
    }
  }
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::string> slot;  // at most a few: the sender keeps up at these rates
  std::thread receiver([&] {
    while (true) {
      ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
      if (n <= 0) continue;
      std::string datagram(buf, static_cast<size_t>(n));
      std::lock_guard<std::mutex> lock(mu);
      slot.push_back(std::move(datagram));
      cv.notify_one();
    }
  });
  while (true) {
    std::unique_lock<std::mutex> lock(mu);
    cv.wait(lock, [&] { return !slot.empty(); });
    std::string datagram = std::move(slot.front());
    slot.pop_front();
    lock.unlock();
    forwarder.forward(datagram.data(), datagram.size());
  }
}
