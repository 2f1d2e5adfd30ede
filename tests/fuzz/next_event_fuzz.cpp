// Next-event answers: any body must decode to an object or an error, never crash.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "log_server/lifecycle/extensions_api.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto event = decodeEvent(std::string_view(reinterpret_cast<const char*>(data), size));
  if (event.ok() && !event.value().is_object()) __builtin_trap();
  return 0;
}
