// Python text as the C++ side stores, logs and echoes it: the one place text crosses into C++.
// str() of a value may hold code points UTF-8 cannot encode (lone surrogates, which valid JSON
// such as "\ud800" carries). Text for logs and messages replaces them with U+FFFD; text that names
// something (a path, a name, a key) is refused naming the argument, as Python's open() refuses it.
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

// Text that names something: str(value) as UTF-8; a lone surrogate raises UnicodeEncodeError
// "... surrogates not allowed in argument '<argument>'" (with "<function>() " when given).
NUVRA_API std::string name_text(py::handle value, std::string_view argument, std::string_view function = {});

// A path argument: a str or os.PathLike (os.fspath; bytes decoded as os.fsdecode does) as UTF-8,
// refused as name_text refuses; anything else is the TypeError "... must be str or os.PathLike, not <type>".
NUVRA_API std::string path_text(py::handle value, std::string_view argument, std::string_view function = {});

// The UnicodeEncodeError of name_text for `text` (a str holding a lone surrogate).
[[noreturn]] NUVRA_API void unencodable_argument(py::handle text, std::string_view argument,
                                                 std::string_view function = {});

// str(value) as a Python str that UTF-8 can always encode (lone surrogates replaced by U+FFFD).
NUVRA_API py::str clean_str(py::handle value);

}  // namespace nuvra
