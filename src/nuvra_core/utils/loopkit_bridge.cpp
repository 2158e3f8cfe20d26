// The async bridge: coroutine functions called from synchronous code, and the reverse wrappers.
#include <string>

#include "nuvra_core/utils/loopkit.h"

namespace loopkit {
namespace {

constexpr const char* kNoCurrentLoop = "There is no current event loop in thread";

py::object is_async_func(py::object func) {
  py::object r = nuvra::import("nuvra_core.utils.coroutine", "is_coroutine")(func);
  if (nuvra::truth(r)) return r;
  py::module_ inspect = py::module_::import("inspect");
  r = inspect.attr("iscoroutinefunction")(func);
  if (nuvra::truth(r)) return r;
  return inspect.attr("isasyncgenfunction")(func);
}

// Only a failure to get the loop is retried: fn has not run yet, so nothing runs twice.
py::object loop_or_retry(py::object fn, py::args args, py::kwargs kwargs, py::object& result) {
  try {
    return get_or_create_event_loop();
  } catch (py::error_already_set& e) {
    nuvra::rethrow_unless_ordinary(e);
    if (nuvra::str_text(e.value()).find(kNoCurrentLoop) == std::string::npos) throw;
    result = nuvra::import("asyncio", "run")(fn(*args, **kwargs));
    return py::none();
  }
}

py::object call(py::object self, py::args args, py::kwargs kwargs) {
  py::object fn = self.attr("fn");
  if (!nuvra::truth(is_async_func(fn))) return fn(*args, **kwargs);
  py::object result;
  py::object loop = loop_or_retry(fn, args, kwargs, result);
  if (result) return result;
  if (loop.is_none()) nuvra::runtime_error("No event loop found.");
  if (nuvra::truth(loop.attr("is_running")())) {
    log().debug(
        "Running async function in a thread as there is an event loop running already. This might cause unwanted "
        "side effects.");
    return run_async_in_thread(fn, args, kwargs);
  }
  return loop.attr("run_until_complete")(fn(*args, **kwargs));
}

nuvra::Task call_in_loop(py::object func, py::args args, py::kwargs kwargs) { co_return func(*args, **kwargs); }

py::object asyncify(py::module_ m, py::object func, const char* owner) {
  return nuvra::function(nuvra::FunctionSpec{.name = "wrapper",
                                             .qualname = std::string(owner) + ".<locals>.wrapper",
                                             .module = m,
                                             .params = {"*args", "**kwargs"}},
                         [func](py::args args, py::kwargs kwargs) { return call_in_loop(func, args, kwargs); });
}

constexpr const char* kBridgeDoc =
    "A class to run async functions in a synchronous way.\n\n"
    "Calling it runs fn to completion and returns its value, on this thread's loop or, when a loop is already "
    "running here, on a worker thread with its own loop. Do not nest bridges: a coroutine run through the bridge "
    "must not reach another bridged call that uses objects of its loop, which fails with \"attached to a different "
    "loop\" errors.";

}  // namespace

void init_bridge(py::module_& m) {
  py::object bridge = nuvra::Class(m, "AsyncToSync")
                          .doc(kBridgeDoc)
                          .init({"self", "fn"}, [](py::object self, py::object fn) { self.attr("fn") = fn; })
                          .method("__call__", {"self", "*args", "**kwargs"}, call)
                          .build();
  nuvra::def(
      m, "async_to_sync", {"fn"}, [bridge](py::object fn) { return bridge(fn); },
      "Decorator: wraps fn in an AsyncToSync, so calling it runs fn to completion from synchronous code.");
  nuvra::def(
      m, "asyncify", {"func"}, [m](py::object func) { return asyncify(m, func, "asyncify"); },
      "Returns a coroutine function that calls func on the awaiting loop's thread.");
  nuvra::def(
      m, "wrap_async", {"func"},
      [m](py::object func) { return nuvra::truth(is_async_func(func)) ? func : asyncify(m, func, "wrap_async"); },
      "Returns func when it is asynchronous, else a coroutine function that calls it.");
  nuvra::def(m, "is_async_func", {"func"}, is_async_func,
             "True for coroutine functions (native ones included) and asynchronous generator functions.");
}

}  // namespace loopkit
