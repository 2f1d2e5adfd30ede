#include "log_server/connection.h"

ControllerClient* NewClient(const std::string&, bool, bool) {
  static ControllerClient client;
  return &client;
}
