#include "runtime/redis_replies.h"

#include <string_view>

#include "runtime/checked.h"
#include "runtime/errors.h"
#include "runtime/text.h"

namespace nuvra {
namespace {

constexpr std::string_view kPipelined = ") of pipeline caused error: ";

// The reply after a pipeline's "Command # N (...)": the last marker, since the command shows the
// caller's data and the reply of Redis does not.
std::string piped_reply(std::string text) {
  if (!text.starts_with("Command # ")) return text;
  const size_t at = text.rfind(kPipelined);
  if (at == std::string::npos) return text;
  text.erase(0, at + kPipelined.size());
  if (!text.starts_with("(")) return text;
  try {  // an args tuple, as older asyncio pipelines wrote it
    py::object args = py::module_::import("ast").attr("literal_eval")(text);
    if (py::isinstance<py::tuple>(args) && py::len(args) > 0 && py::isinstance<py::str>(py::tuple(args)[0]))
      return str_text(py::tuple(args)[0]);
  } catch (py::error_already_set& e) {
    rethrow_unless_ordinary(e);  // not a tuple after all: the text stands
  }
  return text;
}

// The code redis-py took off the text: in `status_code` (newer versions), else the one its parser
// maps to the error's own class.
std::string code_of(py::handle error) {
  py::object code = attr_or(error, "status_code", py::none());
  if (py::isinstance<py::str>(code)) return str_text(code);
  py::object parser;
  try {
    parser = py::module_::import("redis._parsers.base").attr("BaseParser");
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_ImportError) && !e.matches(PyExc_AttributeError)) throw;
    return "";
  }
  py::handle kind = py::type::of(error);
  std::string found;
  py::list table(py::dict(attr_or(parser, "EXCEPTION_CLASSES", py::dict())).attr("items")());
  for (py::handle entry : table) {
    py::tuple pair(py::reinterpret_borrow<py::object>(entry));
    if (py::object(pair[1]).ptr() != kind.ptr()) continue;
    if (!found.empty()) return "";  // a class of several codes (AuthenticationError): none is sure
    found = str_text(pair[0]);
  }
  return found;
}

}  // namespace

std::string redis_reply(py::handle error) {
  std::string text = str_text(error);
  const int response = PyObject_IsInstance(error.ptr(), py::module_::import("redis.exceptions").attr("ResponseError").ptr());
  if (response < 0) throw py::error_already_set();
  if (response == 0) return text;
  text = piped_reply(std::move(text));
  const std::string code = code_of(error);
  if (code.empty() || text == code || text.starts_with(code + " ")) return text;
  return code + " " + text;
}

}  // namespace nuvra
