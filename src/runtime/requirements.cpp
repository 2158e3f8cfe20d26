#include "runtime/requirements.h"

namespace nuvra {

bool is_option_like(std::string_view requirement) {
  const size_t first = requirement.find_first_not_of(" \t\r\n\f\v");
  return first != std::string_view::npos && requirement[first] == '-';
}

std::string option_refusal(std::string_view requirement) {
  return "Invalid dependency '" + std::string(requirement) +
         "': a requirement must not begin with '-', pip would read it as an option";
}

}  // namespace nuvra
