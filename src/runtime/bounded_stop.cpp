#include "runtime/bounded_stop.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "runtime/argcheck.h"
#include "runtime/blocking.h"
#include "runtime/checked.h"
#include "runtime/errors.h"
#include "runtime/function.h"
#include "runtime/listening.h"
#include "runtime/once.h"
#include "runtime/text.h"
#include "runtime/truth.h"

namespace nuvra {
// Named, not anonymous: the coroutine frame below holds these types.
namespace stopping {

py::object builtins() { return py::module_::import("builtins"); }

// Set on a server by cancel_calls until it serves again.
constexpr const char* kCancelling = "_cancelling_calls";

py::object calls_of(py::handle server) {
  py::object calls = attr_or(server, "_calls", py::none());
  if (calls.is_none()) {
    calls = py::dict();
    server.attr("_calls") = calls;
  }
  return calls;
}

// The hook a task runs; a worker thread started from it (asyncio.to_thread) runs in a copy of the
// task's context, so a stop can name the hook behind a thread that keeps the process alive.
const py::object& hook_var() {
  return once([] { return import("contextvars", "ContextVar")("nuvra_hook", py::arg("default") = py::none()); });
}

// The hook behind an executor work item, when it was started with asyncio.to_thread in a hook.
std::string hook_of_work(py::handle work) {
  if (!py::isinstance(work, import("functools", "partial"))) return "";
  py::object context = attr_or(work.attr("func"), "__self__", py::none());
  if (!py::isinstance(context, import("contextvars", "Context"))) return "";
  py::object hook = context.attr("get")(hook_var());
  return hook.is_none() ? "" : str_text(hook);
}

// The worker threads of the loop's default executor while the loop is open: their work is the
// server's (asyncio.run waits for it before it closes the loop).
py::object loop_workers(py::handle loop) {
  if (truth(loop.attr("is_closed")())) return py::set();
  py::object threads = attr_or(attr_or(loop, "_default_executor", py::none()), "_threads", py::none());
  return threads.is_none() ? py::set() : py::set(threads);
}

// What keeps the process from ending, one item each: the hooks in flight, executor threads working
// for a hook or for the server's open loop and, when `all_threads`, every other thread the
// interpreter joins at exit. Idle executor workers and the loop's executor shutdown are left out.
std::vector<std::string> still_running(py::handle server, py::handle loop, bool all_threads) {
  std::vector<std::string> items;
  auto add = [&items](std::string item) {
    if (std::find(items.begin(), items.end(), item) == items.end()) items.push_back(std::move(item));
  };
  for (py::handle name : py::list(calls_of(server).attr("values")())) add("hook '" + str_text(name) + "'");
  const py::object& work =
      once([] { return import("concurrent.futures.thread", "_WorkItem").attr("run").attr("__code__"); });
  const py::object& worker = once([] { return import("concurrent.futures.thread", "_worker").attr("__code__"); });
  const py::object& loop_shutdown =
      once([] { return import("asyncio", "BaseEventLoop").attr("_do_shutdown").attr("__code__"); });
  py::module_ threading = py::module_::import("threading");
  py::set pooled(loop_workers(loop));
  py::object frames = import("sys", "_current_frames")();
  py::object main = threading.attr("main_thread")(), current = threading.attr("current_thread")();
  for (py::handle thread : py::list(threading.attr("enumerate")())) {
    if (thread.is(main) || thread.is(current) || truth(thread.attr("daemon"))) continue;
    std::optional<std::string> hook;
    bool idle = false;
    for (py::object frame = frames.attr("get")(thread.attr("ident"), py::none()); !frame.is_none() && !hook && !idle;
         frame = frame.attr("f_back")) {
      py::object code = frame.attr("f_code");
      if (code.is(work))
        hook = hook_of_work(frame.attr("f_locals")["self"].attr("fn"));
      else
        idle = code.is(worker) || code.is(loop_shutdown);
    }
    const std::string name = "thread '" + str_text(thread.attr("name")) + "'";
    if (hook && !hook->empty())
      add("hook '" + *hook + "' in " + name);
    else if (!idle && (all_threads || (hook && pooled.contains(thread))))
      add(name);
  }
  return items;
}

// "a is still running" / "a, b and c are still running"; empty when nothing runs.
std::string running_text(const std::vector<std::string>& items) {
  std::string text;
  for (size_t i = 0; i < items.size(); ++i)
    text += (i == 0 ? "" : i + 1 == items.size() ? " and " : ", ") + items[i];
  return items.empty() ? "" : text + (items.size() == 1 ? " is" : " are") + " still running";
}

bool shutting_down() { return truth(attr_or(py::module_::import("threading"), "_SHUTTING_DOWN", py::bool_(false))); }

struct Stopping {
  py::object server, loop, done, signals, previous = py::dict();
  double bound = kStopBound;
  int received = 0;
  bool stopped = false;   // server.stop() has returned
  bool disarmed = false;  // the bound passed with nothing of the server left: signals go to the earlier handlers

  std::vector<std::string> running(bool all_threads) {
    try {
      return still_running(server, loop, all_threads);
    } catch (py::error_already_set& e) {
      rethrow_unless_ordinary(e);
      return {};  // the line goes out all the same
    }
  }

  // The loop may be held by a hook, or the interpreter may wait for a thread at exit: only this
  // thread (or the watchdog) still acts, so it ends the process itself, after the line that says why.
  [[noreturn]] void end_process(const std::string& why) {
    std::string what = running_text(running(stopped || shutting_down()));
    std::string line = "error: " + why + (what.empty() ? "" : ": " + what);
    py::object err = import("sys", "stderr");
    try {
      import("sys", "stdout").attr("flush")();
      py::print(line, py::arg("file") = err, py::arg("flush") = true);
    } catch (py::error_already_set& e) {
      rethrow_unless_ordinary(e);
    }
    import("os", "_exit")(1);
    std::abort();  // os._exit does not return
  }

  // Main thread only, as the signal module requires.
  void restore_handlers() {
    for (const char* name : {"SIGTERM", "SIGINT"}) {
      if (!previous.contains(name)) continue;  // left ignored, as it was
      py::object earlier = previous[name];
      signals.attr("signal")(signals.attr(name), earlier.is_none() ? signals.attr("SIG_DFL") : earlier);
    }
  }
};

std::string bound_text(double seconds) { return str_text(py::repr(py::float_(seconds))); }

// Until the process ends: at the bound, the stop must be over and nothing of the server may still
// run (a hook, its worker thread, a thread the exit waits for); otherwise the process ends here.
void watch(const std::shared_ptr<Stopping>& s) {
  call_blocking(import("time", "sleep"), py::make_tuple(s->bound));
  const std::string bound = bound_text(s->bound);
  if (!s->stopped) s->end_process("the server did not stop within " + bound + " s");
  if (shutting_down() || !s->running(false).empty())
    s->end_process("the process did not end within " + bound + " s of the stop");
  s->disarmed = true;  // a program that goes on after serving keeps its own handling of signals
}

void on_signal(const std::shared_ptr<Stopping>& s, py::handle signum) {
  if (s->disarmed) {
    s->restore_handlers();
    s->signals.attr("raise_signal")(signum);
    return;
  }
  const std::string name = str_text(import("signal", "Signals")(signum).attr("name"));
  if (++s->received > 1) s->end_process("a second " + name + " while stopping");
  py::object done = s->done;
  s->loop.attr("call_soon_threadsafe")(
      eval("lambda f: (lambda: f.done() or f.set_result(None))", builtins())(done));
  py::object target = function(FunctionSpec{.name = "stop_watchdog", .module = builtins()}, [s]() { watch(s); });
  import("threading", "Thread")(py::arg("target") = target, py::arg("name") = "nuvra-stop-watchdog",
                                py::arg("daemon") = true)
      .attr("start")();
}

}  // namespace stopping

using stopping::builtins;
using stopping::calls_of;

CallInFlight::CallInFlight(py::handle server, const char* hook) {
  task_ = once([] { return import("asyncio", "current_task"); })();
  if (task_.is_none()) return;
  calls_ = calls_of(server);
  calls_[task_] = py::str(hook);
  token_ = stopping::hook_var().attr("set")(py::str(hook));
  // A call that begins while its server stops is cancelled at its first wait, as the earlier ones were.
  if (truth(attr_or(server, stopping::kCancelling, py::bool_(false)))) task_.attr("cancel")();
}

CallInFlight::~CallInFlight() {
  if (!calls_ || !Py_IsInitialized()) return;
  PyObject* type;
  PyObject* value;
  PyObject* trace;
  PyErr_Fetch(&type, &value, &trace);  // a frame may end while an error is being raised
  if (PyDict_Check(calls_.ptr()) && PyDict_DelItem(calls_.ptr(), task_.ptr()) < 0) PyErr_Clear();
  // Fails only when the frame ends in another context than it began: the variable goes with that.
  PyObject* reset = PyObject_CallMethod(stopping::hook_var().ptr(), "reset", "O", token_.ptr());
  if (reset == nullptr) PyErr_Clear();
  Py_XDECREF(reset);
  PyErr_Restore(type, value, trace);
}

Task cancel_calls(py::object server, double bound) {
  server.attr(stopping::kCancelling) = true;
  py::object calls = calls_of(server);
  py::object current = once([] { return import("asyncio", "current_task"); })();
  py::object clock = import("time", "monotonic");
  const double deadline = float_argument(clock(), "monotonic") + bound;
  // Until no call is left: those that began while the earlier ones were awaited are awaited too.
  while (true) {
    py::list others;
    for (py::handle task : py::list(calls.attr("keys")()))
      if (!task.is(current) && !truth(task.attr("done")())) others.append(task);  // a hook that stops its own server goes on
    if (others.empty()) break;
    // Once: a second cancellation would cut the clean-up the first one started.
    for (py::handle task : others)
      if (int_argument<long>(task.attr("cancelling")(), "cancelling") == 0) task.attr("cancel")();
    const double left = deadline - float_argument(clock(), "monotonic");
    if (left <= 0) break;
    co_await import("asyncio", "wait")(others, py::arg("timeout") = left);
  }
  co_return py::none();
}

void accept_calls(py::handle server) { server.attr(stopping::kCancelling) = false; }

namespace stopping {

// The stop's state with its handlers in place (main thread only).
std::shared_ptr<Stopping> watching(py::object server, double bound) {
  auto s = std::make_shared<Stopping>();
  s->server = server;
  s->bound = bound;
  s->loop = import("asyncio", "get_running_loop")();
  s->done = s->loop.attr("create_future")();
  s->signals = py::module_::import("signal");
  // A plain handler, not the loop's: it runs on the main thread even while a hook blocks the loop,
  // and after the loop is gone while the exit waits for a thread. It keeps the stop's state for as
  // long as it is installed.
  py::object handler =
      function(FunctionSpec{.name = "stop_on_signal", .module = builtins(), .params = {"signum", "frame"}},
               [s](py::object signum, py::object) { on_signal(s, signum); });
  for (const char* name : {"SIGTERM", "SIGINT"}) {
    // A signal ignored when the program started (SIGINT in a shell's background job, or set so
    // by nohup-like parents) stays ignored: whoever started it meant it.
    if (s->signals.attr("getsignal")(s->signals.attr(name)).is(s->signals.attr("SIG_IGN"))) continue;
    s->previous[name] = s->signals.attr("signal")(s->signals.attr(name), handler);
  }
  return s;
}

Task stop_when_told(std::shared_ptr<Stopping> s) {
  std::optional<py::error_already_set> failed;
  try {
    co_await s->done;
  } catch (py::error_already_set& e) {
    failed = e;  // cancelled: the server is stopped all the same
  }
  try {
    co_await cancel_calls(s->server, s->bound);
    co_await s->server.attr("stop")();
  } catch (py::error_already_set& e) {
    if (!failed) failed = e;
  }
  s->stopped = true;
  // Stopped without a signal: nothing asked the process to end. After one, the handlers and the
  // watchdog stay until it does.
  if (s->received == 0) s->restore_handlers();
  if (failed) throw *failed;
  co_return py::none();
}

}  // namespace stopping

Task stop_on_signal_within(py::object server, double bound) {
  std::shared_ptr<stopping::Stopping> s = stopping::watching(server, bound);
  co_await stopping::stop_when_told(s);
  co_return py::none();
}

Task listen_until_signal(py::object server, std::string what, std::string protocol, double bound) {
  // The handlers come first: a signal sent as soon as the port opens would otherwise find the
  // default action and kill the server mid-start.
  std::shared_ptr<stopping::Stopping> s = stopping::watching(server, bound);
  try {
    co_await start_listening(server, what, protocol);
  } catch (...) {
    park_if_thread_exit();
    s->restore_handlers();
    throw;
  }
  co_await stopping::stop_when_told(s);
  co_return py::none();
}

}  // namespace nuvra
