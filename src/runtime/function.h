// Native functions: C++ callables that Python sees as ordinary functions, with a real
// signature, attributes, method binding and vectorcall.
#pragma once

#include <pybind11/pybind11.h>

#include <limits>
#include <memory>
#include <source_location>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <type_traits>
#include <vector>

#include "runtime/argcheck.h"
#include "runtime/boxing.h"
#include "runtime/errors.h"
#include "runtime/export.h"

namespace nuvra {
namespace py = pybind11;

class Task;

// Borrowed arguments, one per declared parameter, in declaration order.
using Slots = PyObject* const*;

struct FunctionObject;

// What a call awaited at once by a native frame starts there (Callable::start): a Task body's
// frame, made and not run yet (its handle's address, owned by the receiver), or a ready answer.
struct Started {
  void* frame = nullptr;
  bool hold_function = false;  // the frame reads the function's closure (see wrap_task)
  PyObject* value = nullptr;   // owned
};

// The type-erased C++ body of a native function.
class NUVRA_API Callable {
 public:
  virtual ~Callable();
  // Returns a new reference, or nullptr with the Python error set.
  virtual PyObject* call(Slots slots, FunctionObject* fn) = 0;
  // Starts the call for an await in a native frame, without a coroutine object: 1 when `out` is
  // filled, 0 when this body has no such start (the caller calls it), -1 with the Python error set.
  virtual int start(Slots, FunctionObject*, Started&) { return 0; }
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

// Wraps a finished C++ task as a Python coroutine owned by `fn`. With `hold_function` the coroutine
// keeps `fn` alive until its frame is gone: a lambda body's frame reads its captures from the
// function's closure.
NUVRA_API PyObject* wrap_task(Task&& task, FunctionObject* fn, bool hold_function = false);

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

// The errors of an argument that cannot convert, naming the function and the parameter.
NUVRA_API void argument_range_error(FunctionObject* fn, size_t index, long long low, unsigned long long high);
NUVRA_API void argument_unencodable(FunctionObject* fn, size_t index, PyObject* text);
NUVRA_API void argument_float_overflow(FunctionObject* fn, size_t index);

// Integers: an exact int that fits takes the fast path. Otherwise what pybind11 accepts (an int, a
// value with __index__ or __int__, never a float), with the value's own errors passed through and
// a value out of range an OverflowError naming the parameter.
template <class A>
struct Loader<A, std::enable_if_t<std::is_integral_v<std::decay_t<A>> && !std::is_same_v<std::decay_t<A>, bool>>> {
  using T = std::decay_t<A>;
  T value{};
  bool load(PyObject* v, FunctionObject* fn, size_t index) {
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
    }
    if (PyFloat_Check(v) || PyComplex_Check(v) || !(PyLong_Check(v) || PyNumber_Check(v))) return false;
    py::object integer = py::reinterpret_borrow<py::object>(v);
    if (!PyLong_Check(v)) {
      integer = py::reinterpret_steal<py::object>(PyIndex_Check(v) ? PyNumber_Index(v) : PyNumber_Long(v));
      if (!integer) return false;  // the value's own error
    }
    if (fits_integer(integer.ptr(), value)) return true;
    argument_range_error(fn, index, static_cast<long long>(std::numeric_limits<T>::min()),
                         static_cast<unsigned long long>(std::numeric_limits<T>::max()));
    return false;
  }
  T get() { return value; }
};

// Floats: a float, or a number with __float__ or __index__; its own errors pass through.
template <class A>
struct Loader<A, std::enable_if_t<std::is_floating_point_v<std::decay_t<A>>>> {
  using T = std::decay_t<A>;
  T value{};
  bool load(PyObject* v, FunctionObject* fn, size_t index) {
    if (PyFloat_Check(v)) {
      value = static_cast<T>(PyFloat_AS_DOUBLE(v));
      return true;
    }
    if (PyUnicode_Check(v) || PyBytes_Check(v) || !PyNumber_Check(v)) return false;
    const double x = PyFloat_AsDouble(v);
    if (x == -1.0 && PyErr_Occurred()) {
      if (PyErr_ExceptionMatches(PyExc_TypeError)) {
        PyErr_Clear();  // not a real number after all: the parameter's own TypeError
      } else if (PyErr_ExceptionMatches(PyExc_OverflowError)) {
        PyErr_Clear();
        argument_float_overflow(fn, index);
      }
      return false;
    }
    value = static_cast<T>(x);
    return true;
  }
  T get() { return value; }
};

// bool: True, False, None (false) or a value with __bool__, as pybind11 converts; __bool__'s own
// error passes through.
template <class A>
struct Loader<A, std::enable_if_t<std::is_same_v<std::decay_t<A>, bool>>> {
  bool value = false;
  bool load(PyObject* v, FunctionObject*, size_t) {
    if (v == Py_True || v == Py_False || v == Py_None) {
      value = v == Py_True;
      return true;
    }
    PyNumberMethods* number = Py_TYPE(v)->tp_as_number;
    if (number == nullptr || number->nb_bool == nullptr) return false;
    const int r = number->nb_bool(v);
    if (r < 0) return false;  // __bool__'s own error
    value = r == 1;
    return true;
  }
  bool get() { return value; }
};

// Text: a str as UTF-8, a lone surrogate refused naming the parameter; bytes as pybind11 takes them.
template <class A>
struct Loader<A, std::enable_if_t<std::is_same_v<std::decay_t<A>, std::string> ||
                                  std::is_same_v<std::decay_t<A>, std::string_view>>> {
  using T = std::decay_t<A>;
  py::detail::make_caster<T> caster;
  T value{};
  bool load(PyObject* v, FunctionObject* fn, size_t index) {
    if (PyUnicode_Check(v)) {
      Py_ssize_t size = 0;
      const char* utf8 = PyUnicode_AsUTF8AndSize(v, &size);  // kept by the str, which the call holds
      if (utf8 == nullptr) {
        if (PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) {
          PyErr_Clear();
          argument_unencodable(fn, index, v);
        }
        return false;
      }
      value = T(utf8, static_cast<std::size_t>(size));
      return true;
    }
    if (!caster.load(v, true)) return false;
    value = py::detail::cast_op<T>(std::move(caster));
    return true;
  }
  T get() { return std::move(value); }
};

template <class A>
bool load(Loader<A>& loader, PyObject* value, FunctionObject* fn, size_t index) {
  bool loaded = false;
  if constexpr (requires { loader.load(value, fn, index); }) {
    loaded = loader.load(value, fn, index);
  } else {
    loaded = loader.load(value);
  }
  if (loaded) return true;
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
    // The frame outlives this call and its converted arguments: it must own what it reads.
    static_assert((!std::is_reference_v<A> && ...),
                  "a native coroutine takes its parameters by value: a reference would dangle once the call returns");
    return wrap_task(f(std::get<I>(loaders).get()...), fn, std::is_class_v<F> && !std::is_empty_v<F>);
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
  int start(Slots slots, FunctionObject* fn, Started& out) override {
    if constexpr (std::is_same_v<std::decay_t<typename Traits<F>::Return>, Task>) {
      try {
        return start_with(slots, fn, out, static_cast<typename Traits<F>::Args*>(nullptr));
      } catch (...) {
        set_python_error_from_current_exception();
        return -1;
      }
    } else {
      return 0;
    }
  }
  static constexpr size_t arity = std::tuple_size_v<typename Traits<F>::Args>;

 private:
  template <class... A>
  PyObject* call_with(Slots slots, FunctionObject* fn, std::tuple<A...>*) {
    return invoke<F, typename Traits<F>::Return, A...>(f_, slots, fn, std::index_sequence_for<A...>{});
  }
  template <class... A>
  int start_with(Slots slots, FunctionObject* fn, Started& out, std::tuple<A...>*) {
    return start_task<A...>(slots, fn, out, std::index_sequence_for<A...>{});
  }
  template <class... A, size_t... I>
  int start_task(Slots slots, FunctionObject* fn, Started& out, std::index_sequence<I...>) {
    std::tuple<Loader<A>...> loaders;
    if (!(load<A>(std::get<I>(loaders), slots[I], fn, I) && ...)) return -1;
    out.frame = f_(std::get<I>(loaders).get()...).release().address();
    out.hold_function = std::is_class_v<F> && !std::is_empty_v<F>;
    return 1;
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
