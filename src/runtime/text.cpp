#include "runtime/text.h"

#include "runtime/argcheck.h"
#include "runtime/checked.h"
#include "runtime/errors.h"

namespace nuvra {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD
constexpr std::string_view kEllipsis = "\xE2\x80\xA6";     // U+2026

void append_utf8(std::string& out, Py_UCS4 c) {
  if (c >= 0xD800 && c <= 0xDFFF) {
    out.append(kReplacement);
  } else if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

// The UTF-8 of a str, code point by code point; only reached when the str holds a surrogate.
std::string replaced(PyObject* s) {
  const Py_ssize_t n = PyUnicode_GET_LENGTH(s);
  const int kind = PyUnicode_KIND(s);
  const void* data = PyUnicode_DATA(s);
  std::string out;
  out.reserve(static_cast<std::size_t>(n) + 8);
  for (Py_ssize_t i = 0; i < n; ++i) append_utf8(out, PyUnicode_READ(kind, data, i));
  return out;
}

py::str as_str(py::handle value) {
  if (PyUnicode_Check(value.ptr())) return py::reinterpret_borrow<py::str>(value);
  return py::str(value);
}

}  // namespace

std::string str_text(py::handle value) {
  py::str s = as_str(value);
  Py_ssize_t size = 0;
  if (const char* utf8 = PyUnicode_AsUTF8AndSize(s.ptr(), &size)) return {utf8, static_cast<std::size_t>(size)};
  if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) throw py::error_already_set();
  PyErr_Clear();
  return replaced(s.ptr());
}

std::string echo_text(std::string_view text, std::size_t limit) {
  std::size_t points = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;  // continuation byte
    if (points++ == limit) return std::string(text.substr(0, i)).append(kEllipsis);
  }
  return std::string(text);
}

std::string echo_text(py::handle value, std::size_t limit) {
  py::str s = as_str(value);
  if (static_cast<std::size_t>(PyUnicode_GET_LENGTH(s.ptr())) > limit) {
    py::str head = py::reinterpret_steal<py::str>(PyUnicode_Substring(s.ptr(), 0, static_cast<Py_ssize_t>(limit)));
    if (!head) throw py::error_already_set();
    return str_text(head).append(kEllipsis);
  }
  return str_text(s);
}

void unencodable_argument(py::handle text, std::string_view argument, std::string_view function) {
  PyObject* s = text.ptr();
  const Py_ssize_t n = PyUnicode_GET_LENGTH(s);
  Py_ssize_t at = 0;
  while (at < n) {
    const Py_UCS4 c = PyUnicode_READ_CHAR(s, at);
    if (c >= 0xD800 && c <= 0xDFFF) break;
    ++at;
  }
  const std::string reason = "surrogates not allowed in " + argument_words(function, argument);
  PyObject* error = PyObject_CallFunction(PyExc_UnicodeEncodeError, "sOnns", "utf-8", s, at, at + 1, reason.c_str());
  if (error == nullptr) throw py::error_already_set();
  PyErr_SetObject(PyExc_UnicodeEncodeError, error);
  Py_DECREF(error);
  throw py::error_already_set();
}

std::string name_text(py::handle value, std::string_view argument, std::string_view function) {
  py::str s = as_str(value);
  Py_ssize_t size = 0;
  if (const char* utf8 = PyUnicode_AsUTF8AndSize(s.ptr(), &size)) return {utf8, static_cast<std::size_t>(size)};
  if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) throw py::error_already_set();
  PyErr_Clear();
  unencodable_argument(s, argument, function);
}

std::string path_text(py::handle value, std::string_view argument, std::string_view function) {
  PyObject* v = value.ptr();
  if (!PyUnicode_Check(v) && !PyBytes_Check(v) && !has_attr(reinterpret_cast<PyObject*>(Py_TYPE(v)), "__fspath__"))
    argument_type_error(function, argument, "str or os.PathLike", value);
  py::object path = py::reinterpret_steal<py::object>(PyOS_FSPath(v));
  if (!path) throw py::error_already_set();
  if (PyBytes_Check(path.ptr())) {
    path = py::reinterpret_steal<py::object>(PyUnicode_DecodeFSDefaultAndSize(PyBytes_AS_STRING(path.ptr()), PyBytes_GET_SIZE(path.ptr())));
    if (!path) throw py::error_already_set();
  }
  return name_text(path, argument, function);
}

py::str clean_str(py::handle value) {
  py::str s = as_str(value);
  if (PyUnicode_AsUTF8AndSize(s.ptr(), nullptr) != nullptr) return s;
  if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) throw py::error_already_set();
  PyErr_Clear();
  const std::string utf8 = replaced(s.ptr());
  return py::str(utf8.data(), utf8.size());
}

}  // namespace nuvra
