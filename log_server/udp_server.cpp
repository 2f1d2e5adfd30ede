#include "log_server/udp_server.h"

void startUDPServer(std::stop_token, const std::string&, uint64_t) {}
