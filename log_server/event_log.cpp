#include "log_server/event_log.h"

Result<EventLog> decodeEventLog(std::string_view) { return Error("not implemented"); }
