#include "log_server/tcp_server.h"

void startTCPServer(std::stop_token, const std::string&, uint64_t) {}
