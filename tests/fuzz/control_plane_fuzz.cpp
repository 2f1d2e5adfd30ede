// Control-plane answers: any GetFunctionConfiguration body must decode or fail cleanly, and a
// decoded configuration written back as the service would send it must decode to the same.
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

#include "platform/lambda_api.h"

namespace {
void check(bool ok) {
  if (!ok) __builtin_trap();
}

std::string reencode(const FunctionConfiguration& cfg) {
  nlohmann::json doc = nlohmann::json::object();
  if (cfg.Variables) {
    nlohmann::json vars = nlohmann::json::object();
    for (const auto& [name, value] : *cfg.Variables) vars[name] = value;
    doc["Environment"] = {{"Variables", vars}};
  }
  nlohmann::json layers = nlohmann::json::array();
  for (const LambdaLayer& layer : cfg.Layers) {
    nlohmann::json entry = nlohmann::json::object();
    if (layer.Arn) entry["Arn"] = *layer.Arn;
    layers.push_back(entry);
  }
  doc["Layers"] = layers;
  doc["RevisionId"] = cfg.RevisionId;
  // Decoded strings are valid UTF-8, so the strict writer must not throw here.
  return doc.dump();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string body(reinterpret_cast<const char*>(data), size);
  Result<FunctionConfiguration> cfg = parseFunctionConfiguration(body);
  if (!cfg.ok()) {
    check(!cfg.error().message.empty());
    return 0;
  }
  Result<FunctionConfiguration> again = parseFunctionConfiguration(reencode(cfg.value()));
  check(again.ok());
  check(again.value().Variables == cfg.value().Variables);
  check(again.value().RevisionId == cfg.value().RevisionId);
  check(again.value().Layers.size() == cfg.value().Layers.size());
  for (size_t i = 0; i < cfg.value().Layers.size(); ++i)
    check(again.value().Layers[i].Arn == cfg.value().Layers[i].Arn);
  return 0;
}
