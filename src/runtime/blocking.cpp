#include "runtime/blocking.h"
#include "runtime/thread_exit_guard.h"

#include <cxxabi.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <new>

#if defined(__GLIBC__)
// glibc's thread-exit unwind calls the handlers of this list at its first frame when they lie
// outside the thread's stack, before any frame's cleanup runs: a buffer on the heap is such a handler.
extern "C" void nuvra_cleanup_push(struct _pthread_cleanup_buffer* buffer, void (*routine)(void*), void* arg) noexcept
    __asm__("_pthread_cleanup_push");
extern "C" void nuvra_cleanup_pop(struct _pthread_cleanup_buffer* buffer, int execute) noexcept
    __asm__("_pthread_cleanup_pop");
#endif

namespace nuvra {
namespace detail {
// Native calls come mostly from one thread: comparing its id costs less than this library's
// thread-local lookup, a call into the dynamic linker.
std::atomic<uintptr_t> g_last_guarded{0};
}  // namespace detail

namespace {

bool interpreter_finalizing() {
#if PY_VERSION_HEX >= 0x030D0000
  return Py_IsFinalizing() != 0;
#else
  return _Py_IsFinalizing() != 0;
#endif
}

#if defined(__GLIBC__)
extern "C" void on_thread_exit(void*) {
  // Another pthread_exit (or a cancellation) goes on as it would have.
  if (interpreter_finalizing()) park_exiting_thread();
}

// Takes the handler off when the thread ends normally, so a reused thread descriptor never holds it
// (nor passes for the guarded thread whose id it takes over).
struct ExitHandler {
  _pthread_cleanup_buffer* buffer = nullptr;
  ~ExitHandler() {
    uintptr_t self = detail::thread_id();
    detail::g_last_guarded.compare_exchange_strong(self, 0, std::memory_order_relaxed);
    if (buffer == nullptr) return;
    nuvra_cleanup_pop(buffer, 0);
    delete buffer;
  }
};

thread_local bool t_guarded = false;
thread_local ExitHandler t_handler;
#endif

}  // namespace

void guard_thread_exit() noexcept {
#if defined(__GLIBC__)
  const uintptr_t self = detail::thread_id();
  if (detail::g_last_guarded.load(std::memory_order_relaxed) == self) return;
  ExitHandler& handler = t_handler;  // its destructor, registered now, forgets this thread's id
  if (!t_guarded) {
    t_guarded = true;
    auto* buffer = new (std::nothrow) _pthread_cleanup_buffer{};
    if (buffer == nullptr) return;
    nuvra_cleanup_push(buffer, on_thread_exit, nullptr);
    handler.buffer = buffer;
  }
  detail::g_last_guarded.store(self, std::memory_order_relaxed);
#endif
}

void park_exiting_thread() noexcept {
  for (;;) pause();
}

void park_if_thread_exit() noexcept {
  try {
    throw;
  } catch (abi::__forced_unwind&) {
    park_exiting_thread();
  } catch (...) {  // NOLINT(bugprone-empty-catch): any other exception stays the caller's
  }
}

void park_if_detached() noexcept {
  // 3.12 clears the thread's current state when it lets the GIL go, and sets it again only once it
  // holds the GIL: null here means the thread left its state behind and is being unwound.
#if PY_VERSION_HEX >= 0x030D0000
  if (PyThreadState_GetUnchecked() == nullptr) park_exiting_thread();
#else
  if (_PyThreadState_UncheckedGet() == nullptr) park_exiting_thread();
#endif
}

void restore_thread(PyThreadState* state) noexcept {
  try {
    PyEval_RestoreThread(state);
  } catch (abi::__forced_unwind&) {
    park_exiting_thread();
  }
}

py::object call_blocking(py::handle callable, py::handle args, py::handle kwargs) {
  PyObject* result = nullptr;
  try {
    result = PyObject_Call(callable.ptr(), args.ptr(), kwargs.ptr());
  } catch (abi::__forced_unwind&) {
    park_exiting_thread();
  }
  if (result == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(result);
}

}  // namespace nuvra
