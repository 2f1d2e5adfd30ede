#include "log_server/stats_report.h"

void statsTimerHandler() {}
void sendStats() {}
