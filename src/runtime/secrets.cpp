#include "runtime/secrets.h"

#include "runtime/classes.h"
#include "runtime/nesting.h"
#include "runtime/once.h"
#include "runtime/text.h"
#include "runtime/truth.h"
#include "runtime/walks.h"

namespace nuvra {
namespace {

bool is_secret(py::handle value) {
  const py::object& kinds = once([] {
    return py::make_tuple(import("pydantic", "SecretStr"), import("pydantic", "SecretBytes"), import("pydantic", "Secret"));
  });
  const int found = PyObject_IsInstance(value.ptr(), kinds.ptr());
  if (found < 0) throw py::error_already_set();
  return found == 1;
}

bool reveal_requested(py::handle info) {
  py::object context = info.attr("context");
  if (!py::isinstance<py::dict>(context)) return false;
  py::dict d = py::reinterpret_borrow<py::dict>(context);
  return d.contains(kRevealSecrets) && truth(d[kRevealSecrets]);
}

py::object walk(py::handle value, bool reveal, bool json) {
  thread_local int depth = 0;
  WalkLevel level(depth, "A value with secrets");
  if (is_secret(value)) {
    if (reveal) return value.attr("get_secret_value")();
    return json ? py::object(py::str(value)) : py::reinterpret_borrow<py::object>(value);
  }
  if (py::isinstance<py::dict>(value)) {
    py::dict out;
    // Held entries: a secret's __str__ or get_secret_value may change the dict.
    for (auto& [key, item] : dict_entries(value)) out[key] = walk(item, reveal, json);
    return out;
  }
  if (py::isinstance<py::list>(value)) {
    py::list out;
    for (auto item : value) out.append(walk(item, reveal, json));
    return out;
  }
  return py::reinterpret_borrow<py::object>(value);
}

}  // namespace

py::object dump_secrets(py::object value, py::object info) {
  bool json = str_text(info.attr("mode")) == "json";
  return walk(value, reveal_requested(info), json);
}

}  // namespace nuvra
