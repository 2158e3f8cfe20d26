// nuvra_core.utils.loopkit: event loops, worker threads, the async bridge and child-output relays.
#include "nuvra_core/utils/loopkit.h"

#include <memory>
#include <string>

#include "runtime/blocking.h"

namespace loopkit {
namespace {

py::module_ asyncio() { return py::module_::import("asyncio"); }
py::module_ self_module() { return py::module_::import("nuvra_core.utils.loopkit"); }

void log_thread_count() {
  log().debug("async threads running: #" + std::to_string(py::len(self_module().attr("threads_running"))));
}

py::object start_registered_thread(py::object body, py::tuple args, bool daemon) {
  py::object thread = nuvra::import("threading", "Thread")(py::arg("target") = body, py::arg("args") = args,
                                                           py::arg("daemon") = daemon);
  thread.attr("start")();
  self_module().attr("threads_running").attr("append")(thread);
  log_thread_count();
  return thread;
}

py::object get_event_loop() {
  try {
    return asyncio().attr("get_event_loop")();
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_RuntimeError)) throw;
    return asyncio().attr("new_event_loop")();
  }
}

py::object run_in_thread(py::object fn, py::args args, py::kwargs kwargs) {
  py::object body = nuvra::function(
      nuvra::FunctionSpec{.name = "body", .qualname = "run_in_thread.<locals>.body", .module = self_module()},
      [fn, args, kwargs]() {
        try {
          fn(*args, **kwargs);
        } catch (py::error_already_set& e) {
          nuvra::rethrow_unless_ordinary(e);
          log().error("Error in thread: " + nuvra::str_text(e.value()));
        }
      });
  return start_registered_thread(body, py::tuple(), true);
}

// What the worker of run_async_in_thread hands back: its value, or what it raised.
struct Outcome {
  py::object result = py::none();
  py::object error;
};

// Whether an error of the worker is ordinary (of the Exception family), as is_ordinary asks of a caught one.
bool ordinary_error(const py::object& error) {
  const int r = PyObject_IsInstance(error.ptr(), PyExc_Exception);
  if (r < 0) throw py::error_already_set();
  return r == 1;
}

// Ends a worker's loop the way asyncio.run ends its own: cancel what is left, shut down
// async generators and the default executor, then close, so no selector is left open.
void close_loop(py::object loop, Outcome& outcome) {
  try {
    py::object pending = asyncio().attr("all_tasks")(loop);
    if (py::len(pending) > 0) {
      for (py::handle task : pending) task.attr("cancel")();
      loop.attr("run_until_complete")(
          asyncio().attr("gather")(*py::tuple(pending), py::arg("return_exceptions") = true));
    }
    loop.attr("run_until_complete")(loop.attr("shutdown_asyncgens")());
    loop.attr("run_until_complete")(loop.attr("shutdown_default_executor")());
  } catch (py::error_already_set& e) {
    // The first error is kept, but an interrupt or exit request wins over an ordinary one.
    if (!outcome.error || (!nuvra::is_ordinary(e) && ordinary_error(outcome.error))) outcome.error = e.value();
  }
  asyncio().attr("set_event_loop")(py::none());
  loop.attr("close")();
}

// This thread's current loop, or None. The stock policy's get_event_loop makes one itself, with a
// DeprecationWarning, on a main thread that never set one; its thread-local slot tells without that.
py::object current_loop() {
  py::object policy = asyncio().attr("get_event_loop_policy")();
  py::object stock = nuvra::import("asyncio.events", "BaseDefaultEventLoopPolicy");
  if (py::isinstance(policy, stock) && nuvra::has_attr(policy, "_local"))
    return nuvra::attr_or(policy.attr("_local"), "_loop", py::none());
  return policy.attr("get_event_loop")();
}

}  // namespace

const nuvra::Logger& log() {
  static const nuvra::Logger l("nuvra_core.utils.loopkit");
  return l;
}

py::object get_or_create_event_loop() {
  py::object version = py::module_::import("sys").attr("version_info");
  const int major = nuvra::int_argument<int>(version[py::int_(0)], "sys.version_info");
  const int minor = nuvra::int_argument<int>(version[py::int_(1)], "sys.version_info");
  if (major >= 3 && minor >= 10) {
    try {
      return asyncio().attr("get_running_loop")();
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_RuntimeError)) throw;
    }
    try {
      py::object loop = current_loop();
      if (!loop.is_none() && !nuvra::truth(loop.attr("is_closed")())) return loop;
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_RuntimeError)) throw;
    }
    py::object loop = asyncio().attr("new_event_loop")();
    asyncio().attr("set_event_loop")(loop);
    return loop;
  }
  return asyncio().attr("get_event_loop")();
}

py::object run_async_in_thread(py::object fn, py::args args, py::kwargs kwargs) {
  auto outcome = std::make_shared<Outcome>();
  py::object body = nuvra::function(
      nuvra::FunctionSpec{
          .name = "body", .qualname = "run_async_in_thread.<locals>.body", .module = self_module(), .params = {"loop"}},
      [fn, args, kwargs, outcome](py::object loop) {
        asyncio().attr("set_event_loop")(loop);
        try {
          outcome->result = nuvra::call_blocking(loop.attr("run_until_complete"), py::make_tuple(fn(*args, **kwargs)));
        } catch (py::error_already_set& e) {
          // Everything, cancellation and exit requests included, goes back to the caller.
          outcome->error = e.value();
        }
        close_loop(loop, *outcome);
      });
  py::object loop = asyncio().attr("new_event_loop")();
  py::object thread = start_registered_thread(body, py::make_tuple(loop), false);
  thread.attr("join")();
  self_module().attr("threads_running").attr("remove")(thread);
  log_thread_count();
  if (outcome->error) {
    nuvra::restore_exception(outcome->error.release().ptr());
    throw py::error_already_set();
  }
  return outcome->result;
}

}  // namespace loopkit

NUVRA_MODULE(loopkit, m) {
  m.doc() = "Event loops, worker threads, the async bridge and relays of child-process output.";
  m.attr("logger") = loopkit::log().object();
  m.attr("threads_running") = py::list();
  py::object get_or_create = nuvra::def(m, "get_or_create_event_loop", {}, loopkit::get_or_create_event_loop,
                                        "Returns the running loop, else this thread's open current loop, else a new "
                                        "loop made current.");
  get_or_create.attr("__signature__") =
      get_or_create.attr("__signature__").attr("replace")(py::arg("return_annotation") = "asyncio.BaseEventLoop");
  nuvra::def(m, "get_event_loop", {}, loopkit::get_event_loop,
             "Returns asyncio.get_event_loop(), or a new loop (not made current) when there is none.");
  nuvra::def(m, "run_in_thread", {"fn", "*args", "**kwargs"}, loopkit::run_in_thread,
             "Starts fn(*args, **kwargs) on a daemon thread and returns the thread at once.");
  nuvra::def(m, "run_async_in_thread", {"fn", "*args", "**kwargs"}, loopkit::run_async_in_thread,
             "Runs the coroutine function on a new thread with its own loop and returns its value.");
  loopkit::init_bridge(m);
  loopkit::init_relays(m);
}
