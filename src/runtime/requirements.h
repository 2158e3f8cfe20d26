// Requirement texts that reach pip's command line.
#pragma once

#include <string>
#include <string_view>

#include "runtime/export.h"

namespace nuvra {

// Whether pip would read the requirement (leading blanks ignored) as one of its options:
// -r, -e, --index-url=... A requirement from a manifest or a caller must never be one.
NUVRA_API bool is_option_like(std::string_view requirement);
// The one wording of its refusal: "Invalid dependency '<text>': ...".
NUVRA_API std::string option_refusal(std::string_view requirement);

}  // namespace nuvra
