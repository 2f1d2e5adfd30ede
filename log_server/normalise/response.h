#pragma once
// The response mapping: the handler's captured response becomes the record's response
// section (headers, status, encoded body) as far as the logging mode allows. Pure but for counting.

#include <string_view>

#include "log_server/normalise/capture_settings.h"
#include "log_server/normalise/controller_record.h"
#include "platform/error.h"
#include "platform/json_reader.h"

// Replaces eventlog.Response and nothing else. Default mode: "headers", "body64" (empty when
// the content-type pattern rejects the body, when the body is dropped for size, or when
// there is none) and "status"; metadata mode: "headers" and "status"; minimum and no-logging
// modes: "status" only. Members of an unexpected kind read as absent; never fails.
Status processResponse(const CaptureSettings& settings, JsonNode response, ControllerEventLog& eventlog,
                       std::string_view httpVersion, bool responseBodyTruncated,
                       std::string_view awsRequestId);
