// Async hooks of the agent interfaces users derive from.
//
// A hook is a coroutine function. Parameters annotated `dict`, `list` or `str` (or `Optional[...]` of
// one) accept exactly that built-in type, checked at the call before a coroutine exists, so a wrong
// argument fails where it was passed, not where the coroutine is awaited.
//   nuvra::HookMaker hooks(m, "AgentTeacher");
//   Class(m, "AgentTeacher", {abc}).attr("compute_reward", hooks.abstract("compute_reward",
//       {"self", "transformed_sensors: dict", "action", "sim_reward"}))
//       .attr("reset", hooks.hook("reset", {"self"}, reset_body));
#pragma once

#include <pybind11/pybind11.h>

#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "runtime/coroutine.h"
#include "runtime/export.h"
#include "runtime/function.h"

namespace nuvra {
namespace py = pybind11;

// "`<name>` method is not implemented": what awaiting an interface's abstract hook raises.
NUVRA_API std::string method_not_implemented_message(std::string_view name);

namespace detail {
// Wraps `body` so the exact-type parameters of `spec` are checked before it runs.
NUVRA_API py::object make_checked_function(FunctionSpec spec, std::unique_ptr<Callable> body);
}  // namespace detail

// A native function whose `dict`/`list`/`str` parameters accept exactly that type (see above).
template <class F>
py::object checked_function(FunctionSpec spec, F f) {
  using Decayed = std::decay_t<F>;
  detail::check_arity(spec, detail::Body<Decayed>::arity);
  if constexpr (std::is_same_v<std::decay_t<typename detail::Traits<Decayed>::Return>, Task>) spec.is_async = true;
  return detail::make_checked_function(std::move(spec), std::make_unique<detail::Body<Decayed>>(std::move(f)));
}

// What the hook interfaces share with the objects users derive from them.
// The `name` attribute when the object has one (only a missing attribute counts), else its class name.
NUVRA_API py::object display_name(py::handle self);
// "<prefix><name>": the object's `_get_name()` (looked up on it, so subclasses may replace it) as text.
NUVRA_API std::string prefixed_name(py::handle self, std::string_view prefix);

// obj.name(*args) through vectorcall, without a bound method or an argument tuple: the hook
// calls that run every step (overrides on the object win, as with any attribute call).
template <class... A>
py::object call_method(py::handle obj, const Name& name, const A&... args) {
  PyObject* slots[] = {obj.ptr(), py::handle(args).ptr()...};
  PyObject* result = PyObject_VectorcallMethod(name.ptr(), slots, (1 + sizeof...(A)) | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                               nullptr);
  if (result == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(result);
}

// A tuple of interned keyword names for call_method_with_keywords, made once by its caller.
NUVRA_API py::handle keyword_names(std::initializer_list<const char*> names);

// obj.name(*args), the last len(keywords) of `args` passed under those names: the per-step calls
// with keywords, without a dictionary of them made and read on every call. The arguments are
// objects the caller holds (no accessor, whose value would be a temporary here).
template <class... A>
py::object call_method_with_keywords(py::handle obj, const Name& name, py::handle keywords, const A&... args) {
  static_assert((std::is_base_of_v<py::handle, A> && ...), "pass objects, not accessors");
  PyObject* slots[] = {obj.ptr(), args.ptr()...};
  const size_t positional = 1 + sizeof...(A) - static_cast<size_t>(PyTuple_GET_SIZE(keywords.ptr()));
  PyObject* result =
      PyObject_VectorcallMethod(name.ptr(), slots, positional | PY_VECTORCALL_ARGUMENTS_OFFSET, keywords.ptr());
  if (result == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(result);
}

// The truth of a hook's answer; an error of the test itself propagates.
inline bool truthy(py::handle value) {
  const int answer = PyObject_IsTrue(value.ptr());
  if (answer < 0) throw py::error_already_set();
  return answer == 1;
}

// Makes the hooks of one class of a module.
class NUVRA_API HookMaker {
 public:
  HookMaker(py::module_ module, std::string class_name);

  // A hook with a body of its own (a function returning nuvra::Task).
  template <class F>
  py::object hook(std::string name, std::vector<std::string> params, F body, std::string doc = {}) const {
    return checked_function(spec(std::move(name), std::move(params), std::move(doc)), std::move(body));
  }
  // A plain method, or a static one, with the same argument checks (for `from_json(data: dict)`).
  template <class F>
  py::object method(std::string name, std::vector<std::string> params, F body, std::string doc = {}) const {
    return checked_function(spec(std::move(name), std::move(params), std::move(doc)), std::move(body));
  }
  template <class F>
  py::object static_method(std::string name, std::vector<std::string> params, F body, std::string doc = {}) const {
    return as_static(method(std::move(name), std::move(params), std::move(body), std::move(doc)));
  }
  // An abstract hook: marked for abc, and raising NotImplementedError with
  // method_not_implemented_message(name) when the base version is awaited.
  py::object abstract(std::string name, std::vector<std::string> params, std::string doc = {}) const;

  FunctionSpec spec(std::string name, std::vector<std::string> params, std::string doc) const;

 private:
  static py::object as_static(py::object fn);
  py::module_ module_;
  std::string class_name_;
};

}  // namespace nuvra
