#include "platform/lambda_api.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <utility>

#include "platform/env.h"

namespace {

constexpr const char* kApiVersionPath = "/2015-03-31/functions/";
// Longest service message kept in an error; the rest of a (say) HTML error page is noise in the log.
constexpr size_t kMaxServiceMessage = 1024;

using Json = nlohmann::json;

bool isAsciiAlnum(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool validRegion(const std::string& region) {
  if (region.empty()) return false;
  for (unsigned char c : region)
    if (!isAsciiAlnum(c) && c != '-') return false;
  return true;
}

std::string trimTrailingSlashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

bool hasHttpScheme(const std::string& url) {
  return url.rfind("http://", 0) == 0 || url.rfind("https://", 0) == 0;
}

// The code part of an error type: "Code:http://..." or "aws.lambda#Code" give "Code".
std::string errorCodeOf(std::string type) {
  if (size_t colon = type.find(':'); colon != std::string::npos) type.resize(colon);
  if (size_t hash = type.rfind('#'); hash != std::string::npos) type.erase(0, hash + 1);
  return type;
}

std::string stringMember(const Json& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::string capped(std::string text) {
  if (text.size() > kMaxServiceMessage) {
    text.resize(kMaxServiceMessage);
    text += "...";
  }
  return text;
}

HttpClientOptions httpOptions(const LambdaClientOptions& options) {
  HttpClientOptions o;
  o.connectTimeoutMs = options.connectTimeoutMs;
  o.proxyFromEnvironment = true;  // as every other client of ours; loopback is never proxied
  o.maxPooledHandles = 2;
  o.caInfo = options.caBundle;
  return o;
}

}  // namespace

Result<FunctionConfiguration> parseFunctionConfiguration(const std::string& body) {
  Json doc = Json::parse(body, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return Error("answer is not a JSON object");
  FunctionConfiguration cfg;
  if (auto env = doc.find("Environment"); env != doc.end() && !env->is_null()) {
    if (!env->is_object()) return Error("Environment is not an object");
    if (auto err = env->find("Error"); err != env->end() && !err->is_null()) {
      std::string code = err->is_object() ? stringMember(*err, "ErrorCode") : std::string();
      std::string message = err->is_object() ? stringMember(*err, "Message") : std::string();
      cfg.VariablesError = (code.empty() ? std::string("UnknownError") : code) + ": " + capped(message);
    }
    if (auto vars = env->find("Variables"); vars != env->end() && !vars->is_null()) {
      if (!vars->is_object()) return Error("Environment.Variables is not an object");
      std::map<std::string, std::string> out;
      // A variable we could not read would be dropped by the next update: refuse instead.
      for (auto it = vars->begin(); it != vars->end(); ++it) {
        if (!it.value().is_string()) return Error(fmt::format("variable {} is not a string", it.key()));
        out.emplace(it.key(), it.value().get<std::string>());
      }
      cfg.Variables = std::move(out);
    }
  }
  if (auto layers = doc.find("Layers"); layers != doc.end() && !layers->is_null()) {
    if (!layers->is_array()) return Error("Layers is not a list");
    for (const Json& layer : *layers) {
      LambdaLayer l;
      if (layer.is_object()) {
        if (auto arn = layer.find("Arn"); arn != layer.end() && arn->is_string())
          l.Arn = arn->get<std::string>();
      }
      cfg.Layers.push_back(std::move(l));
    }
  }
  cfg.RevisionId = stringMember(doc, "RevisionId");
  return cfg;
}

std::string escapePathSegment(const std::string& segment) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : segment) {
    if (isAsciiAlnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

Result<std::shared_ptr<LambdaClient>> LambdaClient::fromEnvironment(LambdaClientOptions options) {
  std::string region = getEnv("AWS_REGION");
  if (region.empty()) region = getEnv("AWS_DEFAULT_REGION");
  if (region.empty()) return Error("missing AWS region: neither AWS_REGION nor AWS_DEFAULT_REGION is set");
  // The region goes into the host name and into curl's "aws:amz:REGION:lambda" provider text.
  if (!validRegion(region)) return Error(fmt::format("invalid AWS region \"{}\"", region));

  std::string keyId = getEnv("AWS_ACCESS_KEY_ID");
  std::string secret = getEnv("AWS_SECRET_ACCESS_KEY");
  if (keyId.empty() || secret.empty())
    return Error("missing AWS credentials: AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY must both be set");
  // curl splits "key:secret" at the first colon.
  if (keyId.find(':') != std::string::npos) return Error("invalid AWS_ACCESS_KEY_ID");

  std::string endpoint;
  if (getEnv("AWS_IGNORE_CONFIGURED_ENDPOINT_URLS") != "true") {
    endpoint = getEnv("AWS_ENDPOINT_URL_LAMBDA");
    if (endpoint.empty()) endpoint = getEnv("AWS_ENDPOINT_URL");
  }
  if (endpoint.empty()) {
    endpoint = fmt::format("https://lambda.{}.amazonaws.com", region);
  } else if (!hasHttpScheme(endpoint)) {
    return Error(
        fmt::format("invalid Lambda endpoint URL \"{}\": it must start with http:// or https://", endpoint));
  }
  if (options.caBundle.empty()) options.caBundle = getEnv("AWS_CA_BUNDLE");
  return std::shared_ptr<LambdaClient>(new LambdaClient(options, std::move(region),
                                                        trimTrailingSlashes(endpoint), std::move(keyId),
                                                        std::move(secret), getEnv("AWS_SESSION_TOKEN")));
}

LambdaClient::LambdaClient(LambdaClientOptions options, std::string region, std::string endpoint,
                           std::string accessKeyId, std::string secretAccessKey, std::string sessionToken)
    : options_(options),
      region_(std::move(region)),
      endpoint_(std::move(endpoint)),
      accessKeyId_(std::move(accessKeyId)),
      secretAccessKey_(std::move(secretAccessKey)),
      sessionToken_(std::move(sessionToken)),
      http_(httpOptions(options)) {}

Result<HttpResponse> LambdaClient::call(const char* operation, const std::string& method,
                                        const std::string& functionName, const std::string& body) {
  if (functionName.empty()) return Error(fmt::format("{}: the function name is empty", operation));
  HttpRequest req;
  req.method = method;
  // No query: curl 7.88 signs the path and query as they stand.
  req.url = endpoint_ + kApiVersionPath + escapePathSegment(functionName) + "/configuration";
  req.timeoutMs = options_.requestTimeoutMs;
  req.awsSigV4 = "aws:amz:" + region_ + ":lambda";
  req.awsCredentials = accessKeyId_ + ":" + secretAccessKey_;
  // curl signs every header added here, so only the ones meant to be signed are added.
  if (!sessionToken_.empty()) req.headers.emplace_back("X-Amz-Security-Token", sessionToken_);
  if (method != "GET") req.headers.emplace_back("Content-Type", "application/json");
  req.body = body;

  auto res = http_.perform(req);
  if (!res.ok()) return Error(redact(fmt::format("{}: {}", operation, res.error().message)));
  if (res.value().status < 200 || res.value().status > 299) return serviceError(operation, res.value());
  return std::move(res).value();
}

Error LambdaClient::serviceError(const char* operation, const HttpResponse& response) const {
  std::string code = errorCodeOf(response.headers.get("X-Amzn-ErrorType"));
  std::string message;
  Json doc = Json::parse(response.body, nullptr, false);
  if (!doc.is_discarded() && doc.is_object()) {
    message = stringMember(doc, "message");
    if (message.empty()) message = stringMember(doc, "Message");
    if (code.empty()) code = errorCodeOf(stringMember(doc, "__type"));
    if (code.empty()) code = errorCodeOf(stringMember(doc, "code"));
  } else {
    message = response.body;
  }
  if (code.empty()) code = "UnknownError";
  message = redact(capped(std::move(message)));

  std::string text = fmt::format("{}: status {}, {}: {}", operation, response.status, code, message);
  if (std::string id = response.headers.get("X-Amzn-RequestId"); !id.empty())
    text += fmt::format(" (request id {})", id);
  Error err(std::move(text), Error(std::move(message)));
  err.code = std::move(code);
  return err;
}

std::string LambdaClient::redact(std::string text) const {
  for (const std::string* secret : {&secretAccessKey_, &sessionToken_, &accessKeyId_}) {
    if (secret->size() < 4) continue;  // too short to be a real credential; replacing would garble text
    for (size_t pos = text.find(*secret); pos != std::string::npos; pos = text.find(*secret, pos)) {
      text.replace(pos, secret->size(), "[redacted]");
      pos += 10;
    }
  }
  return text;
}

Result<FunctionConfiguration> LambdaClient::GetFunctionConfiguration(const std::string& functionName) {
  auto res = call("GetFunctionConfiguration", "GET", functionName, "");
  if (!res.ok()) return res.error();
  auto cfg = parseFunctionConfiguration(res.value().body);
  if (!cfg.ok())
    return Error(fmt::format("GetFunctionConfiguration: malformed answer: {}", cfg.error().message));
  return cfg;
}

Status LambdaClient::UpdateFunctionConfiguration(const std::string& functionName,
                                                 const std::map<std::string, std::string>& variables,
                                                 const std::string& revisionId) {
  Json doc = {{"Environment", {{"Variables", Json::object()}}}};
  Json& vars = doc["Environment"]["Variables"];
  for (const auto& [name, value] : variables) vars[name] = value;
  if (!revisionId.empty()) doc["RevisionId"] = revisionId;
  // JSON cannot carry invalid UTF-8; such bytes become U+FFFD rather than an exception.
  std::string body = doc.dump(-1, ' ', false, Json::error_handler_t::replace);
  auto res = call("UpdateFunctionConfiguration", "PUT", functionName, body);
  if (!res.ok()) return res.error();
  return Status::Ok();
}
