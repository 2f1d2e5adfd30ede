#pragma once
// The heartbeat task: one heartbeat at once, then one 10 s after the previous finished.

void heartbeatTimerHandler();
