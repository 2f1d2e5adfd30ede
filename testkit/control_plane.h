#pragma once
// Runs the Lambda control-plane stand-in (control_plane_stub.py, real HTTP on loopback, SigV4
// checked by botocore) as a child process and scripts it. Thread-safe; stops the child on destruction.

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace testkit {

// The identity the stand-in accepts. Clients signing with anything else are refused with 403.
struct ControlPlaneIdentity {
  std::string functionName = "test-function";
  std::string region = "us-east-1";
  std::string service = "lambda";
  std::string accessKeyId = "AKIATESTCONTROLPLANE";
  std::string secretAccessKey = "cPlaneTestSecret/Key+0123456789abcdefABCD";
  std::string sessionToken = "IQoJb3JpZ2luX2VjEtestSessionTokenForTheStandIn==";
};

// One scripted answer, used instead of the normal one for the next request it matches.
struct ControlPlaneFailure {
  int status = 500;
  std::string code;                    // X-Amzn-ErrorType; empty: no such header
  std::string message;                 // JSON {"message": ...} unless rawBody is set
  std::string messageKey = "message";  // "Message" as some errors spell it
  std::optional<std::string> rawBody;  // sent as text/plain instead of JSON
  std::string method;                  // "GET" or "PUT"; empty: any request
  double hangSeconds = 0;              // wait this long before answering
  // Set: a read is answered 200 with the function's configuration, whose Environment holds
  // an Error with this code and `message` instead of its Variables, as the service answers
  // when it cannot decrypt them. status, rawBody and messageKey are not used.
  std::string environmentErrorCode;
};

struct ControlPlaneState {
  int requests = 0;                  // control-plane requests received, refused ones included
  std::vector<std::string> updates;  // bodies of the signed PUTs received, in order
  std::string revisionId;            // the function's current revision
  std::optional<std::map<std::string, std::string>> variables;
};

class ControlPlaneStub {
 public:
  explicit ControlPlaneStub(ControlPlaneIdentity identity = {});
  ~ControlPlaneStub();
  ControlPlaneStub(const ControlPlaneStub&) = delete;
  ControlPlaneStub& operator=(const ControlPlaneStub&) = delete;

  bool running() const { return port_ > 0; }
  int port() const { return port_; }
  // http://127.0.0.1:PORT, as AWS_ENDPOINT_URL_LAMBDA takes it.
  std::string endpoint() const;
  const ControlPlaneIdentity& identity() const { return identity_; }
  // The environment a client needs to reach and sign for this stand-in.
  std::map<std::string, std::optional<std::string>> clientEnvironment() const;

  // Replaces the function's variables (nullopt: no Environment at all) and layers (each an ARN,
  // nullopt: an entry without one); gives the function a new revision id, or `revisionId`.
  // Also drops scripted failures and deploys not yet used.
  bool setConfiguration(std::optional<std::map<std::string, std::string>> variables,
                        std::vector<std::optional<std::string>> layerArns = {}, std::string revisionId = "");
  bool failNext(const ControlPlaneFailure& failure);
  // Answers every signed request `seconds` late from now on (0: at once again).
  bool delayAnswers(double seconds);
  // Sets these variables (and a new revision) right after the next read has taken its answer,
  // as a deploy landing between our read and our write would.
  bool deployAfterNextRead(const std::map<std::string, std::string>& variables);

  ControlPlaneState state() const;
  // Waits until at least n update bodies have been received.
  bool waitForUpdates(size_t n, std::chrono::milliseconds timeout) const;

 private:
  bool post(const std::string& path, const std::string& body) const;

  ControlPlaneIdentity identity_;
  pid_t pid_ = -1;
  int port_ = 0;
};

}  // namespace testkit
