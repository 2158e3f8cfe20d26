// nuvra_core.utils.coroutine: recognises coroutine functions, native ones included.
#include "runtime/module.h"

namespace {

bool is_coroutine(py::object value) {
  static const nuvra::Name func("__func__"), marker("_is_coroutine");
  py::object partial = nuvra::import("functools", "partial");
  for (;;) {
    if (py::isinstance(value, partial)) {
      value = value.attr("func");
    } else if (py::isinstance<py::staticmethod>(value) || py::isinstance(value, nuvra::import("builtins", "classmethod")) ||
               py::isinstance(value, nuvra::import("types", "MethodType"))) {
      value = value.attr(func);
    } else {
      break;
    }
  }
  if (Py_TYPE(value.ptr()) == nuvra::function_type())
    return nuvra::attr_or(value, marker, py::none()).is(nuvra::import("asyncio.coroutines", "_is_coroutine"));
  return nuvra::truth(nuvra::import("inspect", "iscoroutinefunction")(value));
}

}  // namespace

NUVRA_MODULE(coroutine, m) {
  m.doc() = "Coroutine tests that know the kit's native coroutine functions.";
  nuvra::def(m, "is_coroutine", {"value"}, is_coroutine,
             "True for coroutine functions, native ones compiled into the kit included.");
}
