// The thread-exit guard's test where native calls and coroutine steps begin (runtime-internal).
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>

#include "runtime/blocking.h"

namespace nuvra {
namespace detail {

// Distinct among live threads: the thread pointer (one load on GCC), else pthread_self().
inline uintptr_t thread_id() noexcept {
#if defined(__GNUC__) && !defined(__clang__)
  return reinterpret_cast<uintptr_t>(__builtin_thread_pointer());
#else
  return static_cast<uintptr_t>(pthread_self());
#endif
}

// The thread that passed guard_thread_exit() last (0 for none), forgotten as it ends.
extern std::atomic<uintptr_t> g_last_guarded;

}  // namespace detail

// guard_thread_exit(), called only when the thread is not the one guarded last.
inline void guard_this_thread() noexcept {
  if (detail::g_last_guarded.load(std::memory_order_relaxed) != detail::thread_id()) guard_thread_exit();
}

}  // namespace nuvra
