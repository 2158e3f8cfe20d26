// nuvra_core.decorators.faultnet: methods that hand their exceptions to a handler of their object.
#include "runtime/module.h"
#include "runtime/keywordcall.h"

namespace {

// Makes `e` the exception being handled for one scope, as an except block would, so the
// handler sees it in sys.exc_info() and anything it raises gets `e` as its context.
class Handling {
 public:
  explicit Handling(py::handle e) : saved_(PyErr_GetHandledException()) { PyErr_SetHandledException(e.ptr()); }
  ~Handling() {
    PyErr_SetHandledException(saved_);
    Py_XDECREF(saved_);
  }
  Handling(const Handling&) = delete;
  Handling& operator=(const Handling&) = delete;

 private:
  PyObject* saved_;
};

[[noreturn]] void raise_again(py::object e) {
  nuvra::restore_exception(e.release().ptr());
  throw py::error_already_set();
}

// Calls the handler named `method` with e and the function's name, or raises e again.
py::object route(py::object self, py::object e, py::object func, py::object method) {
  Handling handling(e);
  if (!nuvra::has_attr(self, method)) raise_again(e);
  return py::getattr(self, method)(e, func.attr("__name__"));
}

nuvra::Task wrapped_async(py::object method, py::object func, py::object self, py::args args, py::kwargs kwargs) {
  py::object error;
  try {
    py::object result = co_await nuvra::keywordcall::call(func, nuvra::keywordcall::prepend(self, args), kwargs);
    co_return result;
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
    error = e.value();
  }
  py::object handled = route(self, error, func, method);
  if (nuvra::truth(nuvra::import("inspect", "isawaitable")(handled))) co_await nuvra::while_handling(error, handled);
  co_return py::none();
}

py::object wrap(py::module_ m, py::object method, py::object func) {
  nuvra::FunctionSpec spec{.name = "wrapped",
                           .qualname = "faultnet.<locals>.decorator.<locals>.wrapped",
                           .module = m,
                           .params = {"self", "*args", "**kwargs"}};
  // A coroutine function gets an async wrapper: its errors, and a coroutine handler, are awaited.
  if (nuvra::truth(nuvra::import("nuvra_core.utils.coroutine", "is_coroutine")(func))) {
    return nuvra::function(spec, [method, func](py::object self, py::args args, py::kwargs kwargs) {
      return wrapped_async(method, func, self, args, kwargs);
    });
  }
  return nuvra::function(spec, [method, func](py::object self, py::args args, py::kwargs kwargs) -> py::object {
    try {
      return nuvra::keywordcall::call(func, nuvra::keywordcall::prepend(self, args), kwargs);
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_Exception)) throw;
      route(self, e.value(), func, method);
      return py::none();
    }
  });
}

}  // namespace

NUVRA_MODULE(faultnet, m) {
  m.doc() = "faultnet: a decorator routing a method's exceptions to a handler method of its object.";
  nuvra::def(
      m, "faultnet", {"method='handle_exception'"},
      [m](py::object method) {
        return nuvra::function(
            nuvra::FunctionSpec{
                .name = "decorator", .qualname = "faultnet.<locals>.decorator", .module = m, .params = {"func"}},
            [m, method](py::object func) { return wrap(m, method, func); });
      },
      "Decorator factory: exceptions of the decorated method go to self.<method>(e, name) when the object has it; "
      "otherwise they are raised as before.");
}
