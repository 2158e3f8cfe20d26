// Hooks whose body finishes at once (the base versions of interface hooks: answer None or False,
// hand an argument back): a plain function of its (borrowed) arguments, without a C++ coroutine
// frame to make and destroy. Such a body only computes its answer, so it runs at the call, and the
// coroutine holds that answer, or the error, until its first step hands it over as a Task's would.
//   .attr("reset", nuvra::ready_hook(hooks, "reset", {"self"}, no_reset, "Clears per-episode state."))
// with `py::object no_reset(py::handle self) { return py::none(); }`.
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

// The coroutine of one call of `fn` whose body gave `result` (stolen), or nullptr with its error set.
NUVRA_API PyObject* wrap_ready(FunctionObject* fn, PyObject* result);

template <class... A>
class ReadyBody final : public Callable {
 public:
  using F = py::object (*)(A...);
  explicit ReadyBody(F f) : f_(f) {}
  PyObject* call(Slots slots, FunctionObject* fn) override {
    PyObject* result = nullptr;
    try {
      result = run(slots, std::index_sequence_for<A...>{});
    } catch (...) {
      set_python_error_from_current_exception();
    }
    return wrap_ready(fn, result);
  }
  int start(Slots slots, FunctionObject*, Started& out) override {
    try {
      out.value = run(slots, std::index_sequence_for<A...>{});
    } catch (...) {
      set_python_error_from_current_exception();
    }
    return out.value != nullptr ? 1 : -1;
  }

 private:
  template <size_t... I>
  PyObject* run(Slots args, std::index_sequence<I...>) const {
    return f_(py::handle(args[I])...).release().ptr();
  }
  F f_;
};

}  // namespace detail

template <class... A>
py::object ready_hook(const HookMaker& hooks, std::string name, std::vector<std::string> params,
                      py::object (*body)(A...), std::string doc = {}) {
  static_assert((std::is_same_v<A, py::handle> && ...), "a ready hook takes its arguments as py::handle");
  FunctionSpec spec = hooks.spec(std::move(name), std::move(params), std::move(doc));
  spec.is_async = true;
  detail::check_arity(spec, sizeof...(A));
  return detail::make_checked_function(std::move(spec), std::make_unique<detail::ReadyBody<A...>>(body));
}

}  // namespace nuvra
