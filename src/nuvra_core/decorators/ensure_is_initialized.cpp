// nuvra_core.decorators.ensure_is_initialized: refuse an object's operations until its init() has run.
#include <string>

#include "runtime/checks.h"
#include "runtime/hooks.h"
#include "runtime/module.h"
#include "runtime/keywordcall.h"

namespace {

constexpr const char* kModule = "nuvra_core.decorators.ensure_is_initialized";

// Operations that always run: readying the object and asking whether it is ready.
constexpr const char* kAlwaysAllowed[] = {"init", "is_initialized"};

std::string function_name(py::handle func) {
  return nuvra::str_text(nuvra::attr_or(func, "__name__", py::repr(func)));
}

bool is_initialized(py::handle self) {
  static const nuvra::Name kFlag("_is_initialized");
  return nuvra::truthy(nuvra::attr_or(self, kFlag, py::bool_(false)));
}

[[noreturn]] void refuse(py::handle self, py::handle func) {
  std::string who = nuvra::str_text(py::type::of(self).attr("__name__"));
  static const nuvra::Name kName("name");
  py::object name = nuvra::attr_or(self, kName, py::none());
  if (py::isinstance<py::str>(name)) who += " '" + nuvra::str_text(name) + "'";
  nuvra::raise(nuvra::ErrorKind::kRuntime, who + " is not initialized: await init() before " +
                                               function_name(func) + "()");
}

py::handle guarded_object(py::args args, py::handle func) {
  if (args.empty())
    nuvra::type_error(function_name(func) +
                      "() is guarded by ensure_is_initialized and needs its object as first argument");
  return args[0];
}

nuvra::Task guarded_async(py::object func, py::args args, py::kwargs kwargs) {
  py::handle self = guarded_object(args, func);
  if (!is_initialized(self)) refuse(self, func);
  py::object result = co_await nuvra::keywordcall::call(func, args, kwargs);
  co_return result;
}

// The wrapper carries the wrapped function's name, documentation and signature (functools.wraps).
py::object ensure_is_initialized(py::module_ m, py::object func) {
  if (!PyCallable_Check(func.ptr())) nuvra::argument_type_error("ensure_is_initialized", "func", "callable", func);
  nuvra::FunctionSpec spec{.name = "guarded", .module = m, .params = {"*args", "**kwargs"}};
  py::object wrapper;
  if (nuvra::truth(nuvra::import("inspect", "iscoroutinefunction")(func))) {
    wrapper = nuvra::function(spec, [func](py::args args, py::kwargs kwargs) { return guarded_async(func, args, kwargs); });
  } else {
    wrapper = nuvra::function(spec, [func](py::args args, py::kwargs kwargs) -> py::object {
      py::handle self = guarded_object(args, func);
      if (!is_initialized(self)) refuse(self, func);
      return nuvra::keywordcall::call(func, args, kwargs);
    });
  }
  nuvra::import("functools", "update_wrapper")(wrapper, func);
  wrapper.attr("__signature__") = nuvra::import("inspect", "signature")(func);
  return wrapper;
}

bool always_allowed(const std::string& name, py::handle key, py::handle exclude) {
  for (const char* allowed : kAlwaysAllowed)
    if (name == allowed) return true;
  return !exclude.is_none() && exclude.contains(key);
}

// Guards the class's own public instance operations in place; inherited ones, static and class
// methods and properties are left as they are.
py::object guard_class(py::module_ m, py::object cls, py::object exclude) {
  if (!PyType_Check(cls.ptr()))
    nuvra::argument_type_error("ensure_cls_is_initialized", "cls", "a class", cls);
  py::dict own = py::reinterpret_borrow<py::dict>(cls.attr("__dict__").attr("copy")());
  for (auto [key, value] : own) {
    if (!py::isinstance<py::str>(key)) continue;
    const std::string name = nuvra::str_text(key);  // compared with ASCII names only
    if (name.starts_with("_") || always_allowed(name, key, exclude)) continue;
    if (py::isinstance<py::staticmethod>(value) || PyObject_TypeCheck(value.ptr(), &PyClassMethod_Type) ||
        PyObject_TypeCheck(value.ptr(), &PyProperty_Type) || py::isinstance<py::type>(value) || !PyCallable_Check(value.ptr()))
      continue;
    py::object guarded = ensure_is_initialized(m, py::reinterpret_borrow<py::object>(value));
    py::setattr(cls, key, guarded);
  }
  return cls;
}

}  // namespace

NUVRA_MODULE(ensure_is_initialized, m) {
  m.doc() = "Guards that refuse an object's operations until its init() has set _is_initialized.";
  nuvra::def(
      m, "ensure_is_initialized", {"func"}, [m](py::object func) { return ensure_is_initialized(m, func); },
      "Decorator: the call is refused with a RuntimeError until the object (the first argument) has a true "
      "_is_initialized. The wrapper keeps the function's name, documentation and signature, and is a coroutine "
      "function when the function is one.");
  nuvra::def(
      m, "ensure_cls_is_initialized", {"cls=None", "exclude=None"},
      [m](py::object cls, py::object exclude) -> py::object {
        if (!exclude.is_none() && !py::isinstance<py::list>(exclude) && !py::isinstance<py::tuple>(exclude) &&
            !py::isinstance<py::set>(exclude) && !py::isinstance<py::frozenset>(exclude))
          nuvra::argument_type_error("ensure_cls_is_initialized", "exclude", "a list of names or None", exclude);
        if (!cls.is_none()) return guard_class(m, cls, exclude);
        // Used as @ensure_cls_is_initialized(exclude=[...]): the class comes next.
        return nuvra::function(
            nuvra::FunctionSpec{.name = "decorate", .qualname = "ensure_cls_is_initialized.<locals>.decorate",
                                .module = m, .params = {"cls"}},
            [m, exclude](py::object cls) { return guard_class(m, cls, exclude); });
      },
      "Class decorator: guards the class's own public operations with ensure_is_initialized, except init, "
      "is_initialized and the names in exclude. Construction and everything inherited always run.");
}
