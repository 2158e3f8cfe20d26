// nuvra_core.networking.grpc: opening and probing gRPC channels, and carrying failures of
// gRPC calls as NuvraException records.
#include <string>

#include "runtime/argcheck.h"
#include "runtime/module.h"
#include "runtime/probe.h"
#include "runtime/serving.h"

using namespace pybind11::literals;

namespace {

// The logger is built on the first call, and C++ guarantees that this happens once even if threads
// race; later calls share the same object.
const nuvra::Logger& log() {
  static const nuvra::Logger logger("nuvra_core.networking.grpc");
  return logger;
}

// The address names the peer: a str that UTF-8 can carry.
void address_arg(py::handle address) {
  nuvra::require_type(address, &PyUnicode_Type, "address");
  // The returned text is dropped: the call is made for its check alone, after the type check has
  // made sure that there is a str to look at.
  nuvra::name_text(address, "address");
}

// Insecure unless the caller gives channel credentials; the kit's peers speak plain HTTP/2.
py::object make_channel(py::module_ api, py::object address, py::object credentials) {
  // Both kinds of channel get the same options. `api` is grpc or grpc.aio, which offer these two
  // constructors under the same names, so the blocking and the async path share this helper.
  py::list options = nuvra::grpc_client_options();
  if (credentials.is_none()) return api.attr("insecure_channel")(address, "options"_a = options);
  return api.attr("secure_channel")(address, credentials, "options"_a = options);
}

// Blocking variant: the future's result() holds the calling thread until the channel is ready, or
// raises grpc's own FutureTimeoutError once `timeout` seconds have passed.
py::object open_channel(py::object address, py::object timeout_value, py::object keep_open, py::object credentials) {
  address_arg(address);
  long timeout = nuvra::whole_number(timeout_value, "timeout");
  py::module_ grpc = py::module_::import("grpc");
  py::object channel = make_channel(grpc, address, credentials);
  grpc.attr("channel_ready_future")(channel).attr("result")(py::arg("timeout") = timeout);
  // With keep_open false the call works as a probe: the caller still gets the channel object, but
  // it is already closed.
  if (!py::bool_(keep_open)) channel.attr("close")();
  return channel;
}

// The parameters are taken by value so that the coroutine frame owns them; references to a
// caller's objects could dangle after the first suspension.
nuvra::Task wait_ready(py::object address, long timeout, py::object keep_open, py::object credentials) {
  log().debug("[grpc] open_channel_async(address=" + nuvra::str_text(address) + ", timeout=" + std::to_string(timeout) +
              ", keep_open=" + nuvra::str_text(keep_open) + ")");
  py::object channel = make_channel(py::module_::import("grpc.aio"), address, credentials);
  log().debug("[grpc] waiting for channel readiness: " + nuvra::str_text(address));
  // C++ forbids co_await inside a catch block, so the handler only sets this flag and the awaited
  // close follows after it.
  bool timed_out = false;
  try {
    co_await nuvra::import("asyncio", "wait_for")(channel.attr("channel_ready")(), timeout);
  } catch (py::error_already_set& e) {
    // Other errors, a cancellation among them, go on to the caller unchanged.
    if (!e.matches(PyExc_TimeoutError)) throw;
    timed_out = true;
  }
  if (timed_out) {
    // The caller never receives this channel and could not close it, so it is closed before the
    // error is raised.
    co_await channel.attr("close")();
    nuvra::raise(PyExc_TimeoutError, "Timed out after " + std::to_string(timeout) + "s waiting for gRPC channel to " +
                                         nuvra::str_text(address) + " to become ready");
  }
  log().debug("[grpc] channel ready: " + nuvra::str_text(address));
  if (!py::bool_(keep_open)) co_await channel.attr("close")();
  co_return channel;
}

// Arguments are checked when the coroutine is made, not when it first runs.
nuvra::Task open_channel_async(py::object address, py::object timeout, py::object keep_open, py::object credentials) {
  address_arg(address);
  return wait_ready(address, nuvra::whole_number(timeout, "timeout"), keep_open, credentials);
}

bool is_channel_available(py::object address, py::object timeout) {
  address_arg(address);
  // True says only that something accepts TCP connections at the address, not that it speaks gRPC.
  return nuvra::tcp_connects(address, nuvra::whole_number(timeout, "timeout"));
}

py::object record_class() { return nuvra::import("nuvra_core.networking.exception", "NuvraException"); }

// The three details become a record, its to_json() value is turned into text by json.dumps, and
// that text travels as the status details, which gRPC carries as a string.
nuvra::Task abort_with(py::object ctx, py::object e) {
  // py::tuple converts other sequences too, so a list of three details passes the length check
  // below just as a tuple does.
  py::tuple details(nuvra::import("nuvra_core.utils.faultkit", "get_exception_details")(e));
  if (py::len(details) != 3)
    nuvra::value_error("expected 3 exception details (type, message, trace), got " + std::to_string(py::len(details)));
  py::object record = record_class()(details[0], py::str(details[1]), details[2]);
  py::str payload = nuvra::import("json", "dumps")(record.attr("to_json")());
  // On a grpc.aio servicer context abort() raises to end the call, so control normally leaves the
  // coroutine here.
  co_await ctx.attr("abort")(nuvra::import("grpc", "StatusCode").attr("ABORTED"), payload);
  co_return py::none();
}

nuvra::Task abort_with_exception_async(py::object ctx, py::object e) {
  // Checked outside the coroutine, so a wrong `e` raises at the call and not at the await.
  nuvra::require_instance(e, reinterpret_cast<PyTypeObject*>(PyExc_Exception), "e");
  return abort_with(ctx, e);
}

// Makes `exc` the exception being handled while it lives, as an except block does, so
// records read its type and trace.
class Handling {
 public:
  // PyErr_GetHandledException returns a new reference, or null when nothing is being handled;
  // previous_ owns it until the destructor.
  explicit Handling(py::handle exc) : previous_(PyErr_GetHandledException()) { PyErr_SetHandledException(exc.ptr()); }
  // A copy would restore the old exception and drop its reference a second time.
  Handling(const Handling&) = delete;
  Handling& operator=(const Handling&) = delete;
  ~Handling() {
    PyErr_SetHandledException(previous_);
    // PyErr_SetHandledException takes no ownership, so the constructor's reference is released
    // here; the X form accepts null.
    Py_XDECREF(previous_);
  }

 private:
  PyObject* previous_;
};

[[noreturn]] void raise_record_of(py::error_already_set& failure) {
  py::object record;
  {
    Handling handling(failure.value());
    record = record_class().attr("from_exception")(failure.value());
    // This must happen while `handling` lives: PyErr_SetObject takes the exception being handled
    // as the new one's __context__.
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(record.ptr())), record.ptr());  // chains the failure
  }
  // Picks up the error set above; the pending error and the handled exception are separate states,
  // so restoring the latter did not clear it.
  throw py::error_already_set();
}

py::object run(py::object method, py::args args, py::kwargs kwargs) {
  if (method.is_none()) {
    log().warning("method is None, skipping");
    return py::none();
  }
  if (!PyCallable_Check(method.ptr())) {
    log().warning("method is not callable: " + nuvra::str_text(method) + ", skipping");
    return py::none();
  }
  try {
    return method(*args, **kwargs);
  } catch (py::error_already_set& failure) {
    // Comes back only for ordinary failures; the others leave from here as they are, without a
    // record.
    nuvra::rethrow_unless_ordinary(failure);
    raise_record_of(failure);
  }
}

}  // namespace

NUVRA_MODULE(grpc, m) {
  m.doc() = "gRPC channel helpers and the remote error record on gRPC calls.";
  nuvra::def(
      m, "open_channel", {"address: str", "timeout: int = 10", "keep_open: bool = True", "credentials=None"},
      open_channel,
      "Opens a channel to `address` and waits up to `timeout` seconds until it is ready.\n\n"
      "Insecure unless `credentials` (grpc.ChannelCredentials) are given; closed again when `keep_open` is false.");
  nuvra::def(m, "open_channel_async",
             {"address: str", "timeout: int = 10", "keep_open: bool = True", "credentials=None"}, open_channel_async,
             "Opens a grpc.aio channel to `address` and awaits its readiness; TimeoutError after `timeout` seconds.");
  nuvra::def(m, "is_channel_available", {"address: str", "timeout: int = 1"}, is_channel_available,
             "Whether a TCP connection to 'host:port' succeeds within `timeout` seconds; opens no gRPC channel.");
  nuvra::def(m, "abort_with_exception_async", {"ctx", "e"}, abort_with_exception_async,
             "Ends the servicer call with status ABORTED and the NuvraException JSON of `e` as details; "
             "await it inside the handler of `e`.");
  nuvra::def(m, "run", {"method", "*args", "**kwargs"}, run,
             "Calls `method`; its failures are raised as NuvraException records.");
}
