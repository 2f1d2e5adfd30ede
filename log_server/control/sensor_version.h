#pragma once
// The sensor version every record and controller request carries. Start-up looks it up on a
// thread of its own (layer_version.h), so the first next-event request need not wait for the
// control plane; whoever reads it while the lookup runs waits for it, bounded, so a capture
// taken right after start still carries the version the lookup finds.

#include <chrono>
#include <cstdint>
#include <string>

// How long after the lookup began readers wait for it. The control-plane client gives up a
// connection after 3 s, so a lookup that has not answered by then has most likely failed and
// would end in the default anyway; captures held longer would risk the environment freezing
// before they are sent. Readers then take the default, which stays the version from then on.
inline constexpr std::chrono::milliseconds kSensorVersionWait{3000};

// Marks a lookup as begun: until publishSensorVersion or `wait` runs out, sensorVersion()
// waits. Returns the lookup's ticket for publishSensorVersion.
uint64_t beginSensorVersionLookup(std::chrono::milliseconds wait = kSensorVersionWait);

// Ends lookup `ticket` with `version` (defaultSensorVersion when empty) and logs the version in
// force. When the readers' wait ran out first, the default they took stays and the lookup's
// value is only logged.
void publishSensorVersion(uint64_t ticket, std::string version);

// The version in force (controllerConfig.SensorVersion), waiting while a lookup runs, at most
// until its wait runs out. Safe from any thread; the text stays valid for the process's life.
const std::string& sensorVersion();

// Forgets a lookup still running (its value will be dropped) and clears the version (tests only).
void resetSensorVersionForTest();
