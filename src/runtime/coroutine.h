// C++20 coroutines that await Python awaitables and that Python awaits.
//
// A function returning nuvra::Task is an async native function: calling it from Python
// gives a coroutine object that asyncio drives like any other. Inside, `co_await x` takes
// any Python awaitable (a py::object); what it yields goes to the event loop, and its
// result or exception (CancelledError included) comes back at the co_await.
#pragma once

#include <pybind11/pybind11.h>

#include <coroutine>
#include <exception>
#include <type_traits>
#include <utility>

#include "runtime/boxing.h"
#include "runtime/export.h"

namespace nuvra {
namespace py = pybind11;

// `co_await nuvra::while_handling(e, awaitable)`: awaits with `e` as the exception being
// handled, as `except ...: await awaitable` would in Python: sys.exc_info() inside the
// awaited code sees it, and what that code raises gets it as context.
struct WhileHandling {
  py::object exception;
  py::object awaitable;
};
inline WhileHandling while_handling(py::object exception, py::object awaitable) {
  return {std::move(exception), std::move(awaitable)};
}

// `co_await nuvra::await_method(obj, name, args...)`: `co_await obj.name(*args)`, the call and its
// await in one step. A native hook found on the object starts in the awaiting frame, with no
// coroutine object of its own unless it has to wait; anything else is called and awaited as
// `co_await nuvra::call_method(...)` would. The arguments are borrowed: hold them across the await.
struct MethodCall {
  static constexpr size_t kMost = 6;
  PyObject* name;
  size_t nargs;                // the object included
  PyObject* slots[kMost];      // the object, then the arguments
};
template <class Name, class... A>
MethodCall await_method(py::handle obj, const Name& name, const A&... args) {
  static_assert(1 + sizeof...(A) <= MethodCall::kMost, "at most five arguments");
  return MethodCall{name.ptr(), 1 + sizeof...(A), {obj.ptr(), py::handle(args).ptr()...}};
}

class Task {
 public:
  struct promise_type;
  using Handle = std::coroutine_handle<promise_type>;

  // Where the frame waits: the iterator of the awaitable it is suspended on.
  struct Awaiter {
    py::object awaitable;
    promise_type* promise = nullptr;
    py::object handling;  // the exception being handled while waiting, if any
    const MethodCall* call = nullptr;  // a method to call first (await_method); it lives as long as the await
    bool await_ready() const noexcept { return false; }
    NUVRA_API bool await_suspend(Handle h);
    NUVRA_API py::object await_resume();
  };

  struct promise_type {
    PyObject* result = nullptr;        // owned; the co_return value
    std::exception_ptr error;          // what escaped the body
    PyObject* pending = nullptr;       // owned; the iterator being awaited
    PyObject* resume_value = nullptr;  // owned; what the awaited iterator returned
    PyObject* resume_error = nullptr;  // owned; what it raised
    PyObject* handling = nullptr;      // owned; the exception being handled while the iterator runs

    Task get_return_object() noexcept { return Task(Handle::from_promise(*this)); }
    std::suspend_always initial_suspend() noexcept { return {}; }
    std::suspend_always final_suspend() noexcept { return {}; }
    NUVRA_API void unhandled_exception() noexcept;  // keeps what escaped; parks a thread ended at shutdown
    template <class T>
    void return_value(T&& value) {
      using D = std::decay_t<T>;
      if constexpr (std::is_base_of_v<py::handle, D>) {
        result = py::reinterpret_borrow<py::object>(value).release().ptr();
      } else if constexpr (detail::kMachineInt<D>) {
        result = detail::box_int(value);
        if (result == nullptr) throw py::error_already_set();
      } else {
        result = py::cast(std::forward<T>(value)).release().ptr();
      }
    }
    Awaiter await_transform(py::object awaitable) { return Awaiter{std::move(awaitable)}; }
    Awaiter await_transform(WhileHandling&& w) {
      return Awaiter{std::move(w.awaitable), nullptr, std::move(w.exception)};
    }
    NUVRA_API Awaiter await_transform(Task&& task);
    Awaiter await_transform(const MethodCall& call) { return Awaiter{py::object(), nullptr, py::object(), &call}; }

    NUVRA_API static void* operator new(size_t size);
    NUVRA_API static void operator delete(void* frame, size_t size) noexcept;
    NUVRA_API ~promise_type();
  };

  Task(Task&& other) noexcept : handle_(std::exchange(other.handle_, {})) {}
  Task& operator=(Task&&) = delete;
  ~Task() {
    if (handle_) handle_.destroy();
  }
  Handle release() noexcept { return std::exchange(handle_, {}); }

 private:
  explicit Task(Handle h) noexcept : handle_(h) {}
  Handle handle_;
};

// The Python type of native coroutine objects.
NUVRA_API PyTypeObject* coroutine_type();

}  // namespace nuvra
