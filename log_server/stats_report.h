#pragma once
// The statistics task: every 60 s the counters go to the controller, then are reset.

void statsTimerHandler();
// One final report (shutdown path).
void sendStats();
