/*
 * Turns a sandbox run into one-line trace entries on stdout. Tracer::poll pulls from three
 * sources: the child process output, the Extensions API stub and the controller stub. It keeps a
 * cursor into each, so repeated calls print only new entries. Controller requests pass through
 * describeControllerRequest, which picks a summary by path prefix and hands batch records to
 * describeRecord and bodyText.
 */
#include "tools/sandbox/trace.h"

#include <cstdio>
#include <nlohmann/json.hpp>

#include "platform/codec.h"

namespace sandbox {

void trace(const char* who, const std::string& what) {
  std::printf("%-16s %s\n", who, what.c_str());
}

namespace {

// Bytes from 0x80 up pass, so UTF-8 text counts as printable; control bytes other than newline,
// carriage return and tab do not.
bool printable(const std::string& s) {
  for (unsigned char c : s)
    if (c < 0x20 && c != '\n' && c != '\r' && c != '\t') return false;
  return true;
}

// The result carries its own leading space, so callers append it directly; a missing, undecodable
// or empty body adds nothing to the line.
std::string bodyText(const nlohmann::json& section) {
  auto it = section.find("body64");
  if (it == section.end() || !it->is_string()) return "";
  std::string text;
  if (!base64Decode(it->get<std::string>(), &text).ok() || text.empty()) return "";
  if (!printable(text)) return " body=<" + std::to_string(text.size()) + " bytes>";
  // A 100-byte body becomes its first 77 bytes plus three dots, 80 in total; one of exactly 80
  // stays whole.
  if (text.size() > 80) text = text.substr(0, 77) + "...";
  for (char& c : text)
    if (c == '\n' || c == '\r') c = ' ';
  return " body=" + text;
}

std::string describeRecord(const nlohmann::json& r) {
  const auto& req = r.value("request", nlohmann::json::object());
  const auto& resp = r.value("response", nlohmann::json::object());
  std::string line = req.value("method", "") + " " + req.value("uri", "");
  if (req.contains("querystring")) line += "?" + req.value("querystring", "");
  line += " -> " + std::to_string(resp.value("status", 0));
  line +=
      " latency=" + std::to_string(r.value("latencies", nlohmann::json::object()).value("request", 0)) + "ms";
  line += " client=" + r.value("client_ip", "");
  if (req.contains("headers")) line += " headers=" + std::to_string(req["headers"].size());
  line += bodyText(req);
  std::string respBody = bodyText(resp);
  if (!respBody.empty()) line += " response" + respBody;
  return line;
}

}  // namespace

std::vector<std::string> describeControllerRequest(const testkit::ControllerRequest& req) {
  std::string mode = " [mode " + req.header("X-Tw-Sensor-Logging-Level") + "]";
  if (!req.gzipValid) return {req.method + " " + req.path + ": body is not valid gzip"};
  if (req.path.rfind("/mergedlog", 0) == 0) {
    // With exceptions turned off, malformed JSON yields a discarded value, which fails the array
    // check below instead of throwing.
    auto batch = nlohmann::json::parse(req.body, nullptr, false);
    if (!batch.is_array()) return {"batch that is not a JSON array"};
    std::vector<std::string> out;
    for (const auto& r : batch) out.push_back("record: " + describeRecord(r) + mode);
    return out;
  }
  if (req.path.rfind("/tarnwick/heartbeat", 0) == 0) return {"heartbeat " + req.body + mode};
  if (req.path.rfind("/nginxstats", 0) == 0) {
    auto stats = nlohmann::json::parse(req.body, nullptr, false);
    std::string nonzero;
    if (stats.is_object())
      for (const auto& [k, v] : stats.items())
        if (v.is_number() && v.get<uint64_t>() != 0)
          nonzero += " " + k + "=" + std::to_string(v.get<uint64_t>());
    return {"statistics report:" + (nonzero.empty() ? std::string(" all zero") : nonzero) + mode};
  }
  return {req.method + " " + req.path};
}

// Entries are grouped by source within a call, so their order across sources is not chronological.
// The cursors rely on each source returning its full, append-only history.
void Tracer::poll(const testkit::ChildProcess& ext) {
  std::string out = ext.output();
  while (printed_ < out.size()) {
    size_t nl = out.find('\n', printed_);
    // An unfinished line waits for its newline: "a\nbc" prints "a" and leaves the cursor at 2, so
    // "bc" is printed whole later.
    if (nl == std::string::npos) break;
    trace("[extension]", out.substr(printed_, nl - printed_));
    printed_ = nl + 1;
  }
  auto regs = api_.registrations();
  for (; regs_ < regs.size(); ++regs_)
    trace("[extensions-api]", "register: Lambda-Extension-Name=" +
                                  regs[regs_].header("Lambda-Extension-Name") + " body=" + regs[regs_].body);
  auto polls = api_.nextEventPolls();
  for (; polls_ < polls.size(); ++polls_)
    trace("[extensions-api]", "next-event poll #" + std::to_string(polls_ + 1));
  auto requests = controller_.requests();
  for (; requests_ < requests.size(); ++requests_)
    for (const auto& line : describeControllerRequest(requests[requests_])) trace("[controller]", line);
  std::fflush(stdout);
}

}  // namespace sandbox
