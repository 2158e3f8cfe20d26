// Native functions: C++ callables that Python sees as ordinary functions, with a real
// signature, attributes, method binding and vectorcall.
#pragma once

#include <pybind11/pybind11.h>

#include <memory>
#include <source_location>
#include <string>
#include <tuple>
#include <utility>
#include <type_traits>
#include <vector>

#include "runtime/boxing.h"
#include "runtime/errors.h"
#include "runtime/export.h"

namespace nuvra {
namespace py = pybind11;

class Task;

// Borrowed arguments, one per declared parameter, in declaration order.
using Slots = PyObject* const*;

struct FunctionObject;

// The type-erased C++ body of a native function.
class NUVRA_API Callable {
 public:
  virtual ~Callable();
  // Returns a new reference, or nullptr with the Python error set.
  virtual PyObject* call(Slots slots, FunctionObject* fn) = 0;
};

// What a native function is made from. `params` are Python parameter texts:
// "self", "x=1", "*", "*args", "y: int = 2", "**kwargs", "/".
struct FunctionSpec {
  std::string name;
  std::string qualname;  // defaults to name
  py::object module;     // the defining module: its name and namespace for defaults
  std::vector<std::string> params;
  std::string doc;
  bool is_async = false;
  std::source_location where = std::source_location::current();
  std::string returns;  // the return annotation as a Python expression; empty for none
};

// Creates a native function around `body`.
NUVRA_API py::object make_function(FunctionSpec spec, std::unique_ptr<Callable> body);

// The native function type, and the name of a native function (for error texts).
NUVRA_API PyTypeObject* function_type();
NUVRA_API const std::string& function_qualname(FunctionObject* fn);
NUVRA_API const char* parameter_name(FunctionObject* fn, size_t index);
// Adds the function's definition site to the traceback of the current error.
NUVRA_API void add_function_traceback(FunctionObject* fn) noexcept;

// Evaluates a Python expression in the module's namespace, with typing's names at hand and
// these modules by their names (`os.path.abspath('x')`, `functools.partial(...)`).
inline constexpr const char* kModulesAtHand[] = {"os", "functools"};
NUVRA_API py::object eval(std::string_view expression, py::handle module);

// Wraps a finished C++ task as a Python coroutine owned by `fn`.
NUVRA_API PyObject* wrap_task(Task&& task, FunctionObject* fn);

namespace detail {

template <class T>
struct Traits : Traits<decltype(&T::operator())> {};
template <class C, class R, class... A>
struct Traits<R (C::*)(A...) const> {
  using Return = R;
  using Args = std::tuple<A...>;
};
template <class C, class R, class... A>
struct Traits<R (C::*)(A...)> : Traits<R (C::*)(A...) const> {};
template <class R, class... A>
struct Traits<R (*)(A...)> {
  using Return = R;
  using Args = std::tuple<A...>;
};
template <class R, class... A>
struct Traits<R(A...)> : Traits<R (*)(A...)> {};

NUVRA_API void argument_type_error(FunctionObject* fn, size_t index, const char* expected, PyObject* given);

// Converts one argument. Exact ints, floats and plain objects take a fast path;
// everything else converts like pybind11.
template <class A, class = void>
struct Loader {
  py::detail::make_caster<A> caster;
  bool load(PyObject* value) { return caster.load(value, true); }
  decltype(auto) get() { return py::detail::cast_op<A>(std::move(caster)); }
};

template <class A>
struct Loader<A, std::enable_if_t<std::is_same_v<std::decay_t<A>, py::object>>> {
  PyObject* value = nullptr;
  bool load(PyObject* v) {
    value = v;
    return true;
  }
  py::object get() { return py::reinterpret_borrow<py::object>(value); }
};

template <class A>
struct Loader<A, std::enable_if_t<std::is_integral_v<std::decay_t<A>> && !std::is_same_v<std::decay_t<A>, bool>>> {
  using T = std::decay_t<A>;
  T value{};
  bool load(PyObject* v) {
    if (PyLong_CheckExact(v)) {
#if PY_VERSION_HEX >= 0x030C0000
      // Most ints fit one machine word: read it in place.
      if (PyUnstable_Long_IsCompact(reinterpret_cast<PyLongObject*>(v))) {
        const Py_ssize_t x = PyUnstable_Long_CompactValue(reinterpret_cast<PyLongObject*>(v));
        if (std::in_range<T>(x)) {
          value = static_cast<T>(x);
          return true;
        }
      }
#endif
      int overflow = 0;
      const long long x = PyLong_AsLongLongAndOverflow(v, &overflow);
      if (overflow == 0 && std::in_range<T>(x) && !(x == -1 && PyErr_Occurred())) {
        value = static_cast<T>(x);
        return true;
      }
      PyErr_Clear();
    }
    py::detail::make_caster<T> caster;
    if (!caster.load(v, true)) return false;
    value = py::detail::cast_op<T>(caster);
    return true;
  }
  T get() { return value; }
};

template <class A>
struct Loader<A, std::enable_if_t<std::is_floating_point_v<std::decay_t<A>>>> {
  using T = std::decay_t<A>;
  T value{};
  bool load(PyObject* v) {
    if (PyFloat_CheckExact(v)) {
      value = static_cast<T>(PyFloat_AS_DOUBLE(v));
      return true;
    }
    py::detail::make_caster<T> caster;
    if (!caster.load(v, true)) return false;
    value = py::detail::cast_op<T>(caster);
    return true;
  }
  T get() { return value; }
};

template <class A>
bool load(Loader<A>& loader, PyObject* value, FunctionObject* fn, size_t index) {
  if (loader.load(value)) return true;
  if (PyErr_Occurred()) return false;
  argument_type_error(fn, index, py::detail::make_caster<A>::name.text, value);
  return false;
}

template <class F, class R, class... A, size_t... I>
PyObject* invoke(F& f, Slots slots, FunctionObject* fn, std::index_sequence<I...>) {
  std::tuple<Loader<A>...> loaders;
  if (!(load<A>(std::get<I>(loaders), slots[I], fn, I) && ...)) return nullptr;
  if constexpr (std::is_void_v<R>) {
    f(std::get<I>(loaders).get()...);
    Py_RETURN_NONE;
  } else if constexpr (std::is_same_v<std::decay_t<R>, Task>) {
    return wrap_task(f(std::get<I>(loaders).get()...), fn);
  } else if constexpr (kMachineInt<std::decay_t<R>>) {
    return box_int(f(std::get<I>(loaders).get()...));
  } else {
    return py::detail::make_caster<R>::cast(f(std::get<I>(loaders).get()...), py::return_value_policy::move, nullptr)
        .ptr();
  }
}

template <class F>
class Body final : public Callable {
 public:
  explicit Body(F f) : f_(std::move(f)) {}
  PyObject* call(Slots slots, FunctionObject* fn) override {
    try {
      return call_with(slots, fn, static_cast<typename Traits<F>::Args*>(nullptr));
    } catch (...) {
      set_python_error_from_current_exception();
      return nullptr;
    }
  }
  static constexpr size_t arity = std::tuple_size_v<typename Traits<F>::Args>;

 private:
  template <class... A>
  PyObject* call_with(Slots slots, FunctionObject* fn, std::tuple<A...>*) {
    return invoke<F, typename Traits<F>::Return, A...>(f_, slots, fn, std::index_sequence_for<A...>{});
  }
  F f_;
};

NUVRA_API void check_arity(const FunctionSpec& spec, size_t arity);

}  // namespace detail

// A native function from a C++ callable whose parameters match `spec.params` one to one
// (`*args` as py::args, `**kwargs` as py::kwargs); arguments are converted like pybind11's.
template <class F>
py::object function(FunctionSpec spec, F f) {
  using Decayed = std::decay_t<F>;
  detail::check_arity(spec, detail::Body<Decayed>::arity);
  if constexpr (std::is_same_v<std::decay_t<typename detail::Traits<Decayed>::Return>, Task>) spec.is_async = true;
  return make_function(std::move(spec), std::make_unique<detail::Body<Decayed>>(std::move(f)));
}

// A module-level function.
template <class F>
py::object def(py::module_& m, std::string name, std::vector<std::string> params, F f, std::string doc = {},
               std::source_location where = std::source_location::current()) {
  py::object fn = function(
      FunctionSpec{.name = name, .qualname = name, .module = m, .params = std::move(params), .doc = std::move(doc),
                   .where = where},
      std::move(f));
  m.attr(name.c_str()) = fn;
  return fn;
}

// An interned attribute name, made once.
class Name {
 public:
  explicit Name(const char* text) : ptr_(PyUnicode_InternFromString(text)) {
    if (ptr_ == nullptr) throw py::error_already_set();
  }
  operator py::handle() const { return ptr_; }  // NOLINT: used as a name wherever pybind11 takes one
  PyObject* ptr() const { return ptr_; }

 private:
  PyObject* ptr_;  // leaked: lives as long as the process
};

}  // namespace nuvra
