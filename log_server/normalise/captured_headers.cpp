#include "log_server/normalise/captured_headers.h"

#include "platform/text.h"

namespace {

// The member `lowerName` of `obj`, in any letter case when `names` says so: the exact
// lower-case name first (a binary search), then a scan.
JsonNode findHeader(JsonNode obj, std::string_view lowerName, HeaderNames names) {
  if (JsonNode v = obj.find(lowerName); v || names == HeaderNames::kLowerCase) return v;
  for (size_t i = 0; i < obj.size() && obj.isObject(); ++i) {
    if (equalsIgnoreCase(obj.keyAt(i), lowerName)) return obj.valueAt(i);
  }
  return {};
}

// The only text element of `values`, or absent when it has none or several (`count` says).
JsonNode soleText(JsonNode values, size_t& count) {
  count = 0;
  JsonNode sole;
  for (size_t i = 0; i < values.size() && values.isArray(); ++i) {
    const JsonNode v = values.at(i);
    if (!v.isString()) continue;
    if (++count == 1) sole = v;
  }
  return count == 1 ? sole : JsonNode();
}

}  // namespace

std::string_view headerJoinSeparator(std::string_view name) {
  return equalsIgnoreCase(name, "cookie") ? std::string_view("; ") : std::string_view(",");
}

std::string_view headerValue(JsonNode headers, JsonNode multiValueHeaders, std::string_view lowerName,
                             HeaderNames names, std::string& joined) {
  if (const JsonNode values = findHeader(multiValueHeaders, lowerName, names); values.isArray()) {
    size_t count = 0;
    if (const JsonNode sole = soleText(values, count)) return sole.text();
    if (count > 1) {
      joined.clear();
      const std::string_view separator = headerJoinSeparator(lowerName);
      bool first = true;
      for (size_t i = 0; i < values.size(); ++i) {
        const JsonNode v = values.at(i);
        if (!v.isString()) continue;
        if (!first) joined.append(separator);
        joined.append(v.text());
        first = false;
      }
      return joined;
    }
  }
  return findHeader(headers, lowerName, names).text();
}

bool hasHeader(JsonNode headers, JsonNode multiValueHeaders, std::string_view lowerName) {
  return findHeader(headers, lowerName, HeaderNames::kAnyCase) ||
         findHeader(multiValueHeaders, lowerName, HeaderNames::kAnyCase);
}

void addCapturedHeaders(RecordHeaders& out, JsonNode headers, JsonNode multiValueHeaders) {
  // Both objects keep their members in byte order of their names: one walk through the two
  // adds each name once, in that order, so names equal once lower-cased resolve as they do
  // among single-value headers (the last in byte order wins).
  const size_t singles = headers.isObject() ? headers.size() : 0;
  const size_t multis = multiValueHeaders.isObject() ? multiValueHeaders.size() : 0;
  size_t i = 0, j = 0;
  while (i < singles || j < multis) {
    const int order = i == singles  ? 1
                      : j == multis ? -1
                                    : headers.keyAt(i).compare(multiValueHeaders.keyAt(j));
    if (order < 0) {
      out.addCaptured(headers.keyAt(i), headers.valueAt(i));
      ++i;
      continue;
    }
    const std::string_view name = multiValueHeaders.keyAt(j);
    const JsonNode values = multiValueHeaders.valueAt(j);
    size_t count = 0;
    bool added = true;
    // One value is carried over as captured, without copying it; several are joined.
    if (const JsonNode sole = soleText(values, count)) {
      out.addCaptured(name, sole);
    } else if (count > 1) {
      out.addJoined(name, values, headerJoinSeparator(name));
    } else {
      added = false;
    }
    // The single value of the same name is the last of them: it gives way to all of them.
    if (order == 0) {
      if (!added) out.addCaptured(headers.keyAt(i), headers.valueAt(i));
      ++i;
    }
    ++j;
  }
}
