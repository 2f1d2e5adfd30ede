#include "log_server/lifecycle/extensions_api.h"

#include <fmt/format.h>

#include <sstream>

#include "log_server/support/logger.h"
#include "log_server/telemetry/stats.h"
#include "platform/http_client.h"

namespace {
std::string baseAddress(const std::string& endpoint) {
  return fmt::format("http://{}/2020-01-01/extension", endpoint);
}

// The Extensions API is on loopback and speaks plain HTTP/1.1; no proxy, no limits of
// its own. Both calls share its connection pool.
HttpClient& extensionsClient() {
  static HttpClient client(HttpClientOptions{});
  return client;
}

const char* kindName(nlohmann::json::value_t t) {
  switch (t) {
    case nlohmann::json::value_t::array:
      return "array";
    case nlohmann::json::value_t::string:
      return "string";
    case nlohmann::json::value_t::boolean:
      return "bool";
    default:
      return "number";
  }
}
}  // namespace

Result<std::string> registerExtension(const std::string& runtimeAPIEndpoint, bool invoke) {
  std::string url = fmt::format("{}/register", baseAddress(runtimeAPIEndpoint));
  logger.Debug("[Tarnwick] Registering extension using URL: {}", url);
  const std::string_view kBody =
      invoke ? R"({"events":["INVOKE","SHUTDOWN"]})" : R"({"events":["SHUTDOWN"]})";
  logger.Debug("[Tarnwick] Body for registering extension is: {}", kBody);

  HttpRequest req;
  req.method = "POST";
  req.url = url;
  req.body = kBody;
  req.timeoutMs = kRegisterTimeoutMs;
  req.keepBody = false;
  req.headers = {{"Content-Type", "application/json"},
                 {kExtensionNameHeader, kExtensionName},
                 {"User-Agent", kExtensionUserAgent}};
  logger.Debug("[Tarnwick] Lambda-Extension-Name {} User-Agent {}", kExtensionName, kExtensionUserAgent);

  auto res = extensionsClient().perform(req);
  if (!res.ok()) {
    if (res.error().code == kHttpBodyReadFailed) {
      logger.Error("[Tarnwick] Error in reading response body: {}", res.error().message);
      return Error(fmt::format("error reading response body: {}", res.error().message), res.error());
    }
    logger.Error("[Tarnwick] Error in connecting to API endpoing: {}", res.error().message);
    return res.error();
  }
  const HttpResponse& resp = res.value();
  if (resp.status == 200) return resp.headers.get(kExtensionIdHeader);
  logger.Error("[Tarnwick] Response code: {}", resp.status);
  return Error(fmt::format("failed to register extension: {}", resp.statusText));
}

Result<Event> decodeEvent(std::string_view body) {
  Event event;
  try {
    std::istringstream in{std::string(body)};
    in >> event;  // reads one value; what follows it is left unread
  } catch (const nlohmann::json::exception& e) {
    return Error(e.what());
  }
  if (event.is_null()) return Event::object();
  if (!event.is_object()) {
    return Error(fmt::format("json: cannot unmarshal {} into an event object", kindName(event.type())));
  }
  return event;
}

Result<Event> getNextEvent(const std::string& runtimeAPIEndpoint, const std::string& extensionID) {
  std::string url = fmt::format("{}/event/next", baseAddress(runtimeAPIEndpoint));
  logger.Debug("[Tarnwick] Get next event using URL: {}", url);
  HttpRequest req;
  req.url = url;
  req.timeoutMs = 0;  // the platform holds the poll open for as long as the function lives
  req.headers = {{kExtensionIdHeader, extensionID},
                 {kExtensionNameHeader, kExtensionName},
                 {"User-Agent", kExtensionUserAgent}};
  auto res = extensionsClient().perform(req);
  if (!res.ok()) {
    incrementStats(extensionStats.NextEventApiAccessError);
    return res.error();
  }
  const HttpResponse& resp = res.value();
  if (resp.status != 200) {
    incrementStats(extensionStats.NextEventApiErrorResponse);
    return Error(fmt::format("failed to get next event: {}", resp.statusText));
  }
  auto event = decodeEvent(resp.body);
  if (!event.ok()) {
    incrementStats(extensionStats.NextEventApiRespParseError);
    return event.error();
  }
  incrementStats(extensionStats.NextEventSuccessCount);
  return event;
}
