#pragma once
// The request headers of a trigger event that may carry them twice: payload 1.0 events (REST
// APIs, load balancers with multi-value headers on) have "headers" with one value per name
// and "multiValueHeaders" with every value. Looking one up and copying them into a record.
// Pure functions over the captured event; safe from any thread.

#include <string>
#include <string_view>

#include "log_server/normalise/controller_record.h"
#include "platform/json_doc.h"

// How header names are matched: load balancers send them lower-cased, REST APIs as the client
// spelt them.
enum class HeaderNames : bool { kLowerCase, kAnyCase };

// What repeated values of a header are joined with: "," as API Gateway joins repeated headers
// for payload 2.0 events ("Duplicate headers are combined with commas",
// https://docs.aws.amazon.com/apigateway/latest/developerguide/http-api-develop-integrations-lambda.html),
// except for "cookie", whose values are joined with "; " as one Cookie header carries them
// (RFC 6265 section 5.4).
std::string_view headerJoinSeparator(std::string_view name);

// The value of header `lowerName`: every text value of its "multiValueHeaders" entry joined
// (into `joined` when there are several), else its "headers" text; empty when absent. Either
// object may be absent.
std::string_view headerValue(JsonNode headers, JsonNode multiValueHeaders, std::string_view lowerName,
                             HeaderNames names, std::string& joined);

// True when either object has a header named `lowerName` in any letter case.
bool hasHeader(JsonNode headers, JsonNode multiValueHeaders, std::string_view lowerName);

// Adds every captured header, each name once: a "multiValueHeaders" entry with its text values
// joined in place of the "headers" value of the same name, other "headers" values as they are.
void addCapturedHeaders(RecordHeaders& out, JsonNode headers, JsonNode multiValueHeaders);
