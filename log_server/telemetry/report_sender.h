#pragma once
// How the heartbeat and the statistics report reach the controller: start-up hands them the
// delivery stage's sender, so that telemetry, which every stage counts into, depends on none.

#include <functional>
#include <optional>
#include <string_view>

#include "platform/error.h"
#include "platform/http_client.h"

// POSTs `payload` to `path`, ending by `parent` when given; an error when no reply came.
using ReportSender =
    std::function<Status(std::string_view payload, std::string_view path, std::optional<Deadline> parent)>;
