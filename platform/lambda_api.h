#pragma once
// Client for the AWS Lambda control plane (GetFunctionConfiguration, UpdateFunctionConfiguration),
// signed with SigV4 by libcurl. Immutable after creation: safe to use from any thread.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/error.h"
#include "platform/http_client.h"

struct LambdaLayer {
  // Absent when the entry carried no ARN text.
  std::optional<std::string> Arn;
};

struct FunctionConfiguration {
  // Absent when the configuration has no Environment or the Environment has no Variables.
  std::optional<std::map<std::string, std::string>> Variables;
  std::vector<LambdaLayer> Layers;  // in the order the service gave them
  std::string RevisionId;           // "" when the service sent none
  // The service could not give the variables (its Environment carries an Error, as when it
  // cannot decrypt them): "CODE: message". Variables is then absent, which does not mean none.
  std::optional<std::string> VariablesError;
};

struct LambdaClientOptions {
  long connectTimeoutMs = 3000;
  long requestTimeoutMs = 10000;  // whole request; there are no retries
  std::string caBundle{};         // CA certificates to trust; empty: the system's
};

class LambdaClient {
 public:
  // A client configured as AWS SDKs are inside Lambda: region from AWS_REGION, else
  // AWS_DEFAULT_REGION; credentials from AWS_ACCESS_KEY_ID, AWS_SECRET_ACCESS_KEY and
  // AWS_SESSION_TOKEN; endpoint from AWS_ENDPOINT_URL_LAMBDA, else AWS_ENDPOINT_URL, else
  // https://lambda.REGION.amazonaws.com; trusting the CA bundle AWS_CA_BUNDLE names, as the AWS
  // SDKs do, else the system's. Missing region or credentials give an error.
  static Result<std::shared_ptr<LambdaClient>> fromEnvironment(LambdaClientOptions options = {});

  LambdaClient(const LambdaClient&) = delete;
  LambdaClient& operator=(const LambdaClient&) = delete;

  // GET /2015-03-31/functions/NAME/configuration. Service errors carry their code (see below).
  Result<FunctionConfiguration> GetFunctionConfiguration(const std::string& functionName);

  // PUT of the same path: replaces the function's environment variables with `variables`.
  // A non-empty `revisionId` makes the service refuse (412) when the function changed since.
  Status UpdateFunctionConfiguration(const std::string& functionName,
                                     const std::map<std::string, std::string>& variables,
                                     const std::string& revisionId);

  const std::string& endpoint() const { return endpoint_; }
  const std::string& region() const { return region_; }

 private:
  LambdaClient(LambdaClientOptions options, std::string region, std::string endpoint, std::string accessKeyId,
               std::string secretAccessKey, std::string sessionToken);

  Result<HttpResponse> call(const char* operation, const std::string& method, const std::string& functionName,
                            const std::string& body);
  Error serviceError(const char* operation, const HttpResponse& response) const;
  // Removes every credential text from a message that may echo the request.
  std::string redact(std::string text) const;

  LambdaClientOptions options_;
  std::string region_;
  std::string endpoint_;
  std::string accessKeyId_;
  std::string secretAccessKey_;
  std::string sessionToken_;
  HttpClient http_;
};

// A service error (the service answered with a status other than 2xx) carries the error code
// in Error::code and the service's own message as its cause. Transport failures carry no code.
inline bool isLambdaServiceError(const Error& e) {
  return !e.code.empty() && e.cause != nullptr;
}
inline const std::string& lambdaServiceErrorMessage(const Error& e) {
  return e.cause->message;
}

// Decodes the body of a GetFunctionConfiguration answer. A body that is not a JSON object, or
// whose Environment, Variables or Layers have the wrong shape, is an error.
Result<FunctionConfiguration> parseFunctionConfiguration(const std::string& body);

// The path segment for a function name: every byte but A-Z a-z 0-9 - _ . ~ percent-escaped.
std::string escapePathSegment(const std::string& segment);
