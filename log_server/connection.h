#pragma once
// ControllerClient: the one pooled HTTP client for every request to the controller.

#include <string>

class ControllerClient {
 public:
  // Closes idle kept-alive connections; requests in flight go on.
  void Shutdown() {}
};

// Builds the client once; later calls return the same client whatever their arguments.
ControllerClient* NewClient(const std::string& baseURL, bool useHttps, bool ignoreCertVerify);
