// The cold-start floor: the least a C++ extension can do before its first next-event
// request — register and poll with libcurl, nothing else. Linked like the extension.
#include <curl/curl.h>
#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {
size_t collect(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}
size_t headerId(char* data, size_t size, size_t n, void* out) {
  std::string line(data, size * n);
  const std::string name = "Lambda-Extension-Identifier:";
  if (line.size() > name.size() && strncasecmp(line.c_str(), name.c_str(), name.size()) == 0) {
    std::string v = line.substr(name.size());
    while (!v.empty() && (v.back() == '\r' || v.back() == '\n' || v.back() == ' ')) v.pop_back();
    while (!v.empty() && v.front() == ' ') v.erase(0, 1);
    *static_cast<std::string*>(out) = v;
  }
  return size * n;
}
}  // namespace

int main() {
  const char* api = std::getenv("AWS_LAMBDA_RUNTIME_API");
  if (!api) return 1;
  curl_global_init(CURL_GLOBAL_ALL);
  CURL* c = curl_easy_init();
  std::string base = std::string("http://") + api + "/2020-01-01/extension";
  std::string id, body;
  curl_slist* h = nullptr;
  h = curl_slist_append(h, "Lambda-Extension-Name: TarnwickLogServer");
  h = curl_slist_append(h, "Content-Type: application/json");
  curl_easy_setopt(c, CURLOPT_URL, (base + "/register").c_str());
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, R"({"events":["SHUTDOWN"]})");
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, h);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, headerId);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &id);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &body);
  if (curl_easy_perform(c) != CURLE_OK) return 1;
  curl_slist_free_all(h);
  h = curl_slist_append(nullptr, ("Lambda-Extension-Identifier: " + id).c_str());
  curl_easy_setopt(c, CURLOPT_URL, (base + "/event/next").c_str());
  curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, h);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, nullptr);
  curl_easy_perform(c);
  std::fflush(stdout);
  std::_Exit(0);
}
