#include "runtime/bounded_stop.h"

#include <memory>
#include <optional>
#include <string>

#include "runtime/blocking.h"
#include "runtime/checked.h"
#include "runtime/errors.h"
#include "runtime/function.h"
#include "runtime/once.h"
#include "runtime/text.h"

namespace nuvra {
// Named, not anonymous: the coroutine frame below holds these types.
namespace stopping {

py::object builtins() { return py::module_::import("builtins"); }

py::object calls_of(py::handle server) {
  py::object calls = attr_or(server, "_calls", py::none());
  if (calls.is_none()) {
    calls = py::dict();
    server.attr("_calls") = calls;
  }
  return calls;
}

// "hook 'a' is" / "hooks 'a', 'b' are": the distinct hooks of the calls in flight.
std::string running_hooks(py::handle server) {
  py::list names;
  for (py::handle name : py::list(calls_of(server).attr("values")()))
    if (!names.contains(name)) names.append(name);
  if (names.empty()) return "";
  std::string text;
  for (py::handle name : names) text += (text.empty() ? "'" : ", '") + str_text(name) + "'";
  return (py::len(names) == 1 ? "hook " : "hooks ") + text + (py::len(names) == 1 ? " is" : " are") + " still running";
}

struct Stopping {
  py::object server, loop, done, finished, signals, previous = py::dict(), watchdog = py::none();
  double bound = kStopBound;
  int received = 0;

  // The loop may be held by a hook: only this thread (or the watchdog) still acts, so it ends the
  // process itself, after the line that says why.
  [[noreturn]] void end_process(const std::string& why) {
    std::string hooks = running_hooks(server);
    std::string line = "error: " + why + (hooks.empty() ? "" : ": " + hooks);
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
};

std::string bound_text(double seconds) { return str_text(py::repr(py::float_(seconds))); }

void on_signal(const std::shared_ptr<Stopping>& s, py::handle signum) {
  const std::string name = str_text(import("signal", "Signals")(signum).attr("name"));
  if (++s->received > 1) s->end_process("a second " + name + " while stopping");
  py::object done = s->done;
  s->loop.attr("call_soon_threadsafe")(
      eval("lambda f: (lambda: f.done() or f.set_result(None))", builtins())(done));
  std::weak_ptr<Stopping> weak = s;
  py::object watch = function(FunctionSpec{.name = "stop_watchdog", .module = builtins()}, [weak]() {
    std::shared_ptr<Stopping> s = weak.lock();
    if (!s) return;
    py::object finished = s->finished;
    const double bound = s->bound;
    s.reset();
    if (truth(call_blocking(finished.attr("wait"), py::make_tuple(bound)))) return;
    if ((s = weak.lock())) s->end_process("the server did not stop within " + bound_text(bound) + " s");
  });
  s->watchdog = import("threading", "Thread")(py::arg("target") = watch, py::arg("name") = "nuvra-stop-watchdog",
                                              py::arg("daemon") = true);
  s->watchdog.attr("start")();
}

}  // namespace stopping

using stopping::builtins;
using stopping::calls_of;

CallInFlight::CallInFlight(py::handle server, const char* hook) {
  task_ = once([] { return import("asyncio", "current_task"); })();
  if (task_.is_none()) return;
  calls_ = calls_of(server);
  calls_[task_] = py::str(hook);
}

CallInFlight::~CallInFlight() {
  if (!calls_ || !Py_IsInitialized()) return;
  PyObject* type;
  PyObject* value;
  PyObject* trace;
  PyErr_Fetch(&type, &value, &trace);  // a frame may end while an error is being raised
  if (PyDict_Check(calls_.ptr()) && PyDict_DelItem(calls_.ptr(), task_.ptr()) < 0) PyErr_Clear();
  PyErr_Restore(type, value, trace);
}

Task cancel_calls(py::object server, double bound) {
  py::list tasks(calls_of(server).attr("keys")());
  py::object current = once([] { return import("asyncio", "current_task"); })();
  py::list others;
  for (py::handle task : tasks)
    if (!task.is(current)) others.append(task);  // a hook that stops its own server is not cancelled
  for (py::handle task : others) task.attr("cancel")();
  if (!others.empty()) co_await import("asyncio", "wait")(others, py::arg("timeout") = bound);
  co_return py::none();
}

Task stop_on_signal_within(py::object server, double bound) {
  auto s = std::make_shared<stopping::Stopping>();
  s->server = server;
  s->bound = bound;
  s->loop = import("asyncio", "get_running_loop")();
  s->done = s->loop.attr("create_future")();
  s->finished = import("threading", "Event")();
  s->signals = py::module_::import("signal");
  // A plain handler, not the loop's: it runs on the main thread even while a hook blocks the loop.
  std::weak_ptr<stopping::Stopping> weak = s;
  py::object handler =
      function(FunctionSpec{.name = "stop_on_signal", .module = builtins(), .params = {"signum", "frame"}},
               [weak](py::object signum, py::object) {
                 if (auto s = weak.lock()) stopping::on_signal(s, signum);
               });
  for (const char* name : {"SIGTERM", "SIGINT"})
    s->previous[name] = s->signals.attr("signal")(s->signals.attr(name), handler);
  std::optional<py::error_already_set> failed;
  try {
    co_await s->done;
  } catch (py::error_already_set& e) {
    failed = e;  // cancelled: the server is stopped all the same
  }
  try {
    co_await cancel_calls(server, bound);
    co_await server.attr("stop")();
  } catch (py::error_already_set& e) {
    if (!failed) failed = e;
  }
  s->finished.attr("set")();
  if (!s->watchdog.is_none()) s->watchdog.attr("join")();
  for (const char* name : {"SIGTERM", "SIGINT"}) s->signals.attr("signal")(s->signals.attr(name), s->previous[name]);
  if (failed) throw *failed;
  co_return py::none();
}

}  // namespace nuvra
