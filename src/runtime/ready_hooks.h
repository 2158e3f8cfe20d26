// Hooks whose body finishes at once (the base versions of interface hooks: answer None or False,
// hand an argument back): a plain function of its arguments, run when the coroutine is first
// awaited, as a Task body would be, but without a C++ coroutine frame to make and destroy.
//   .attr("reset", nuvra::ready_hook(hooks, "reset", {"self"}, no_reset, "Clears per-episode state."))
// with `py::object no_reset(py::object self) { return py::none(); }`.
#pragma once

#include <pybind11/pybind11.h>

#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "runtime/errors.h"
#include "runtime/export.h"
#include "runtime/function.h"
#include "runtime/hooks.h"

namespace nuvra {
namespace py = pybind11;

namespace detail {

// Calls a ready body on the held arguments: a new reference, or nullptr with the error set.
using ReadyThunk = PyObject* (*)(void* body, PyObject* const* args);
inline constexpr size_t kMostReadyArguments = 4;

// The coroutine of one call of `fn`, holding its arguments until the body has run.
NUVRA_API PyObject* wrap_ready(FunctionObject* fn, ReadyThunk thunk, void* body, Slots args, size_t nargs);

template <class... A>
class ReadyBody final : public Callable {
 public:
  using F = py::object (*)(A...);
  explicit ReadyBody(F f) : f_(f) {}
  PyObject* call(Slots slots, FunctionObject* fn) override {
    return wrap_ready(fn, &thunk, reinterpret_cast<void*>(f_), slots, sizeof...(A));
  }

 private:
  static PyObject* thunk(void* body, PyObject* const* args) {
    try {
      return run(reinterpret_cast<F>(body), args, std::index_sequence_for<A...>{});
    } catch (...) {
      set_python_error_from_current_exception();
      return nullptr;
    }
  }
  template <size_t... I>
  static PyObject* run(F f, PyObject* const* args, std::index_sequence<I...>) {
    return f(py::reinterpret_borrow<py::object>(args[I])...).release().ptr();
  }
  F f_;  // a plain function: the coroutine may outlive the native function that made it
};

}  // namespace detail

template <class... A>
py::object ready_hook(const HookMaker& hooks, std::string name, std::vector<std::string> params,
                      py::object (*body)(A...), std::string doc = {}) {
  static_assert((std::is_same_v<A, py::object> && ...), "a ready hook takes its arguments as py::object");
  static_assert(sizeof...(A) <= detail::kMostReadyArguments, "a ready hook takes at most four arguments");
  FunctionSpec spec = hooks.spec(std::move(name), std::move(params), std::move(doc));
  spec.is_async = true;
  detail::check_arity(spec, sizeof...(A));
  return detail::make_checked_function(std::move(spec), std::make_unique<detail::ReadyBody<A...>>(body));
}

}  // namespace nuvra
