#include "runtime/seconds_setting.h"

#include <cmath>
#include <cstdlib>
#include <string_view>

#include "runtime/errors.h"
#include "runtime/text.h"

namespace nuvra {

double seconds_setting(const char* name, double fallback, double low, double high, const std::string& range) {
  const char* raw = std::getenv(name);
  if (raw == nullptr || *raw == '\0') return fallback;
  char* end = nullptr;
  const double seconds = std::strtod(raw, &end);
  while (end != nullptr && (*end == ' ' || *end == '\t')) ++end;
  if (end == raw || *end != '\0' || !std::isfinite(seconds) || seconds < low || seconds > high)
    value_error(std::string(name) + " must be a number of seconds " + range + ", got '" +
                echo_text(std::string_view(raw)) + "'");
  return seconds;
}

}  // namespace nuvra
