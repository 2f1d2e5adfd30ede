#include "platform/http_client.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>

namespace {

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

std::string_view trimSpace(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

// Per-transfer state filled by the callbacks.
struct Transfer {
  HttpResponse* response;
  bool keepBody;
  bool headersDone = false;  // the final (non-1xx) header block has ended
};

size_t onHeader(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  std::string_view line(data, len);
  if (line.rfind("HTTP/", 0) == 0) {
    // A new status line: 1xx interim answers come before the final one.
    t->response->headers.clear();
    t->headersDone = false;
    std::string_view rest = trimSpace(line);
    size_t sp = rest.find(' ');
    std::string_view afterVersion = sp == std::string_view::npos ? "" : rest.substr(sp + 1);
    size_t sp2 = afterVersion.find(' ');
    std::string_view code = afterVersion.substr(0, sp2);
    std::string_view reason = sp2 == std::string_view::npos ? "" : trimSpace(afterVersion.substr(sp2 + 1));
    long status = 0;
    for (char c : code) status = (c >= '0' && c <= '9') ? status * 10 + (c - '0') : status;
    t->response->status = status;
    t->response->statusText = std::string(code);
    t->response->statusText += ' ';
    t->response->statusText += reason.empty() ? std::string_view(httpStatusText(status)) : reason;
    return len;
  }
  std::string_view trimmed = trimSpace(line);
  if (trimmed.empty()) {
    if (t->response->status >= 200) t->headersDone = true;
    return len;
  }
  size_t colon = trimmed.find(':');
  if (colon != std::string_view::npos) {
    t->response->headers.add(std::string(trimmed.substr(0, colon)),
                             std::string(trimSpace(trimmed.substr(colon + 1))));
  }
  return len;
}

size_t onBody(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  if (t->keepBody) t->response->body.append(data, size * n);
  return size * n;
}

struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// host and port of a URL (no user info, brackets stripped from IPv6).
void splitHostPort(const std::string& url, std::string& scheme, std::string& host, std::string& port) {
  size_t schemeEnd = url.find("://");
  scheme = schemeEnd == std::string::npos ? "" : url.substr(0, schemeEnd);
  std::transform(scheme.begin(), scheme.end(), scheme.begin(), ::tolower);
  size_t start = schemeEnd == std::string::npos ? 0 : schemeEnd + 3;
  size_t end = url.find_first_of("/?#", start);
  std::string authority = url.substr(start, end == std::string::npos ? std::string::npos : end - start);
  if (size_t at = authority.rfind('@'); at != std::string::npos) authority = authority.substr(at + 1);
  if (!authority.empty() && authority[0] == '[') {
    size_t close = authority.find(']');
    host = authority.substr(1, close == std::string::npos ? std::string::npos : close - 1);
    if (close != std::string::npos && close + 1 < authority.size() && authority[close + 1] == ':')
      port = authority.substr(close + 2);
  } else {
    size_t colon = authority.rfind(':');
    host = authority.substr(0, colon);
    if (colon != std::string::npos) port = authority.substr(colon + 1);
  }
  std::transform(host.begin(), host.end(), host.begin(), ::tolower);
  if (port.empty()) port = scheme == "https" ? "443" : "80";
}

bool isLoopback(const std::string& host) {
  if (host == "localhost") return true;
  in_addr a4;
  if (inet_pton(AF_INET, host.c_str(), &a4) == 1) return (ntohl(a4.s_addr) >> 24) == 127;
  in6_addr a6;
  if (inet_pton(AF_INET6, host.c_str(), &a6) == 1) return IN6_IS_ADDR_LOOPBACK(&a6);
  return false;
}

// CIDR match for IPv4 and IPv6 literals.
bool cidrContains(std::string_view cidr, const std::string& host) {
  size_t slash = cidr.find('/');
  std::string net(cidr.substr(0, slash));
  int bits = std::atoi(std::string(cidr.substr(slash + 1)).c_str());
  unsigned char a[16], b[16];
  int len = 0;
  if (inet_pton(AF_INET, net.c_str(), a) == 1 && inet_pton(AF_INET, host.c_str(), b) == 1) {
    len = 4;
  } else if (inet_pton(AF_INET6, net.c_str(), a) == 1 && inet_pton(AF_INET6, host.c_str(), b) == 1) {
    len = 16;
  } else {
    return false;
  }
  if (bits < 0 || bits > len * 8) return false;
  for (int i = 0; i < len && bits > 0; ++i, bits -= 8) {
    unsigned char mask = bits >= 8 ? 0xff : static_cast<unsigned char>(0xff << (8 - bits));
    if ((a[i] & mask) != (b[i] & mask)) return false;
  }
  return true;
}

bool noProxyMatches(std::string_view noProxy, const std::string& host, const std::string& port) {
  std::string list(noProxy);
  std::transform(list.begin(), list.end(), list.begin(), ::tolower);
  size_t start = 0;
  while (start <= list.size()) {
    size_t comma = list.find(',', start);
    std::string_view entry =
        trimSpace(std::string_view(list).substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    start = comma == std::string::npos ? list.size() + 1 : comma + 1;
    if (entry.empty()) continue;
    if (entry == "*") return true;
    if (entry.find('/') != std::string_view::npos) {
      if (cidrContains(entry, host)) return true;
      continue;
    }
    // Optional port: host:port, [v6]:port, or a bare IPv6 literal.
    std::string entryHost(entry), entryPort;
    if (entry.front() == '[') {
      size_t close = entry.find(']');
      entryHost = std::string(entry.substr(1, close - 1));
      if (close + 1 < entry.size() && entry[close + 1] == ':') entryPort = std::string(entry.substr(close + 2));
    } else if (std::count(entry.begin(), entry.end(), ':') == 1) {
      size_t colon = entry.find(':');
      entryHost = std::string(entry.substr(0, colon));
      entryPort = std::string(entry.substr(colon + 1));
    }
    if (!entryPort.empty() && entryPort != port) continue;
    in6_addr tmp;
    bool entryIsIp = inet_pton(AF_INET, entryHost.c_str(), &tmp) == 1 || inet_pton(AF_INET6, entryHost.c_str(), &tmp) == 1;
    if (entryIsIp) {
      if (entryHost == host) return true;
      continue;
    }
    if (entryHost.rfind("*.", 0) == 0) entryHost.erase(0, 1);
    if (entryHost.front() == '.') {
      if (host.size() > entryHost.size() && host.compare(host.size() - entryHost.size(), entryHost.size(), entryHost) == 0)
        return true;
      continue;
    }
    if (host == entryHost) return true;
    if (host.size() > entryHost.size() && host[host.size() - entryHost.size() - 1] == '.' &&
        host.compare(host.size() - entryHost.size(), entryHost.size(), entryHost) == 0)
      return true;
  }
  return false;
}

std::string firstEnv(const char* a, const char* b) {
  for (const char* name : {a, b}) {
    const char* v = std::getenv(name);
    if (v && *v) return v;
  }
  return {};
}

}  // namespace

std::string HttpHeaders::get(std::string_view name) const {
  for (const auto& [k, v] : items_)
    if (iequals(k, name)) return v;
  return {};
}

bool HttpHeaders::has(std::string_view name) const {
  for (const auto& kv : items_)
    if (iequals(kv.first, name)) return true;
  return false;
}

std::string proxyFromEnvironment(const std::string& url) {
  std::string scheme, host, port;
  splitHostPort(url, scheme, host, port);
  std::string proxy = scheme == "https" ? firstEnv("HTTPS_PROXY", "https_proxy") : firstEnv("HTTP_PROXY", "http_proxy");
  if (proxy.empty() || isLoopback(host)) return {};
  if (noProxyMatches(firstEnv("NO_PROXY", "no_proxy"), host, port)) return {};
  if (proxy.find("://") == std::string::npos) proxy = "http://" + proxy;
  return proxy;
}

const std::string& defaultCaBundle() {
  static const std::string path = [] {
    for (const char* p : {"/etc/ssl/certs/ca-certificates.crt", "/etc/pki/tls/certs/ca-bundle.crt",
                          "/etc/ssl/cert.pem", "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem"}) {
      if (::access(p, R_OK) == 0) return std::string(p);
    }
    return std::string();
  }();
  return path;
}

HttpClient::HttpClient(HttpClientOptions options) : options_(std::move(options)) {
  if (options_.caInfo.empty()) options_.caInfo = defaultCaBundle();
}

HttpClient::~HttpClient() { closeIdle(); }

void* HttpClient::borrow() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!idle_.empty()) {
      void* h = idle_.back();
      idle_.pop_back();
      return h;
    }
  }
  return curl_easy_init();
}

void HttpClient::giveBack(void* handle) {
  std::lock_guard<std::mutex> lock(mu_);
  if (idle_.size() < options_.maxPooledHandles) {
    idle_.push_back(handle);
    return;
  }
  curl_easy_cleanup(static_cast<CURL*>(handle));
}

void HttpClient::closeIdle() {
  std::vector<void*> handles;
  {
    std::lock_guard<std::mutex> lock(mu_);
    handles.swap(idle_);
  }
  for (void* h : handles) curl_easy_cleanup(static_cast<CURL*>(h));
}

Result<HttpResponse> HttpClient::perform(const HttpRequest& req) {
  CURL* curl = static_cast<CURL*>(borrow());
  if (!curl) return Error("curl_easy_init failed");
  // reset keeps the handle's live connections, which is what makes keep-alive work.
  curl_easy_reset(curl);

  HttpResponse response;
  Transfer transfer{&response, req.keepBody};
  char errbuf[CURL_ERROR_SIZE] = {0};

  curl_easy_setopt(curl, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);  // threads: no SIGALRM for timeouts
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, req.timeoutMs);
  if (options_.connectTimeoutMs > 0) curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, options_.connectTimeoutMs);
  if (options_.tcpKeepAliveSec > 0) {
    curl_easy_setopt(curl, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(curl, CURLOPT_TCP_KEEPIDLE, options_.tcpKeepAliveSec);
    curl_easy_setopt(curl, CURLOPT_TCP_KEEPINTVL, options_.tcpKeepAliveSec);
  }
  if (options_.maxIdleSec > 0) curl_easy_setopt(curl, CURLOPT_MAXAGE_CONN, options_.maxIdleSec);
  curl_easy_setopt(curl, CURLOPT_HTTP_VERSION,
                   options_.http2OverTls ? CURL_HTTP_VERSION_2TLS : CURL_HTTP_VERSION_1_1);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, options_.verifyPeer ? 1L : 0L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, options_.verifyPeer ? 2L : 0L);
  if (!options_.caInfo.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, options_.caInfo.c_str());
  // curl would read some proxy variables by itself; the choice is made here, explicitly.
  std::string proxy = options_.proxyFromEnvironment ? proxyFromEnvironment(req.url) : std::string();
  curl_easy_setopt(curl, CURLOPT_PROXY, proxy.c_str());

  if (req.method == "GET") {
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  } else {
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, req.body.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
    if (req.method != "POST") curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }

  std::unique_ptr<curl_slist, SlistDeleter> headers;
  for (const auto& [name, value] : req.headers) {
    // "Name;" is curl's way to send a header with an empty value.
    std::string line = value.empty() ? name + ";" : name + ": " + value;
    headers.reset(curl_slist_append(headers.release(), line.c_str()));
  }
  if (headers) curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.get());
  if (!req.awsSigV4.empty()) {
    curl_easy_setopt(curl, CURLOPT_AWS_SIGV4, req.awsSigV4.c_str());
    curl_easy_setopt(curl, CURLOPT_USERPWD, req.awsCredentials.c_str());
  }

  CURLcode rc = curl_easy_perform(curl);
  // Forget pointers into this call's stack before the handle goes back to the pool.
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, nullptr);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);
  if (!req.awsSigV4.empty()) curl_easy_setopt(curl, CURLOPT_USERPWD, "");
  giveBack(curl);

  if (rc != CURLE_OK) {
    Error err(errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc)));
    err.code = transfer.headersDone ? kHttpBodyReadFailed : kHttpSendFailed;
    return err;
  }
  return response;
}

const char* httpStatusText(long status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 415: return "Unsupported Media Type";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "";
  }
}
