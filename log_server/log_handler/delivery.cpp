#include "log_server/log_handler/delivery.h"

void processQueue(std::stop_token) {}
void drainOnShutdown(std::chrono::steady_clock::time_point) {}
