#include "platform/proxy_env.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstdlib>
#include <string_view>

#include "platform/text.h"

namespace {

// host and port of a URL (no user info, brackets stripped from IPv6).
void splitHostPort(const std::string& url, std::string& scheme, std::string& host, std::string& port) {
  size_t schemeEnd = url.find("://");
  scheme = schemeEnd == std::string::npos ? "" : url.substr(0, schemeEnd);
  toLowerAscii(scheme);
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
  toLowerAscii(host);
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
  toLowerAscii(list);
  size_t start = 0;
  while (start <= list.size()) {
    size_t comma = list.find(',', start);
    std::string_view entry = trimAsciiSpace(
        std::string_view(list).substr(start, comma == std::string::npos ? std::string::npos : comma - start));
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
      if (close + 1 < entry.size() && entry[close + 1] == ':')
        entryPort = std::string(entry.substr(close + 2));
    } else if (std::count(entry.begin(), entry.end(), ':') == 1) {
      size_t colon = entry.find(':');
      entryHost = std::string(entry.substr(0, colon));
      entryPort = std::string(entry.substr(colon + 1));
    }
    if (!entryPort.empty() && entryPort != port) continue;
    in6_addr tmp;
    bool entryIsIp =
        inet_pton(AF_INET, entryHost.c_str(), &tmp) == 1 || inet_pton(AF_INET6, entryHost.c_str(), &tmp) == 1;
    if (entryIsIp) {
      if (entryHost == host) return true;
      continue;
    }
    if (entryHost.rfind("*.", 0) == 0) entryHost.erase(0, 1);
    if (entryHost.front() == '.') {
      if (host.size() > entryHost.size() &&
          host.compare(host.size() - entryHost.size(), entryHost.size(), entryHost) == 0)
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

std::string proxyFromEnvironment(const std::string& url) {
  std::string scheme, host, port;
  splitHostPort(url, scheme, host, port);
  std::string proxy =
      scheme == "https" ? firstEnv("HTTPS_PROXY", "https_proxy") : firstEnv("HTTP_PROXY", "http_proxy");
  if (proxy.empty() || isLoopback(host)) return {};
  if (noProxyMatches(firstEnv("NO_PROXY", "no_proxy"), host, port)) return {};
  if (proxy.find("://") == std::string::npos) proxy = "http://" + proxy;
  return proxy;
}
