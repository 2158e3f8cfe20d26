// Secrets inside configuration models: masked in every dump unless a caller asks to reveal them.
#pragma once

#include <pybind11/pybind11.h>

#include <string>
#include <string_view>

#include "runtime/export.h"

namespace nuvra {
namespace py = pybind11;

// The dump context that reveals secrets: model_dump(context={"reveal_secrets": True}).
// Only the payload handed to a job API or a container asks for it.
inline constexpr const char* kRevealSecrets = "reveal_secrets";

// `text` (an error's text, say) with every occurrence of the password of `url` masked.
NUVRA_API std::string mask_url_password_in(std::string_view url, std::string text);

// A field serializer body (value, info) for fields that hold secrets, also nested in maps and lists:
// revealed when the context asks for it; else masked text in JSON mode and the secret objects in Python mode.
NUVRA_API py::object dump_secrets(py::object value, py::object info);

}  // namespace nuvra
