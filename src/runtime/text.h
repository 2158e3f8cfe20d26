// Python text as the C++ side stores, logs and echoes it. str() of a value may hold code points
// UTF-8 cannot encode (lone surrogates, which valid JSON such as "\ud800" carries): they become
// U+FFFD here, so outside text never fails a conversion with the binding library's cast message.
#pragma once

#include <pybind11/pybind11.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "runtime/export.h"

namespace nuvra {
namespace py = pybind11;

// How much of a text taken from outside (an entry, a peer's reply) a log line or reply repeats.
inline constexpr std::size_t kEchoLimit = 200;

// str(value) as UTF-8, lone surrogates replaced by U+FFFD.
NUVRA_API std::string str_text(py::handle value);

// str_text(value), cut to at most `limit` characters with "…" appended when cut.
NUVRA_API std::string echo_text(py::handle value, std::size_t limit = kEchoLimit);

// A UTF-8 text cut to at most `limit` code points, with "…" appended when cut.
NUVRA_API std::string echo_text(std::string_view text, std::size_t limit = kEchoLimit);

// str(value) as a Python str that UTF-8 can always encode (lone surrogates replaced by U+FFFD).
NUVRA_API py::str clean_str(py::handle value);

}  // namespace nuvra
