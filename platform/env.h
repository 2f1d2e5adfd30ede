#pragma once
// Environment access: unset and empty both read as the empty text.

#include <cstdlib>
#include <string>

inline std::string getEnv(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}
