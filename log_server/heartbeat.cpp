#include "log_server/heartbeat.h"

void heartbeatTimerHandler() {}
