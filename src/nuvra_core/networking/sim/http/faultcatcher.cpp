// nuvra_core.networking.sim.http.faultcatcher: decorators that turn errors of HTTP handlers into
// NuvraException records.
#include <string>

#include "runtime/module.h"

namespace {

// Provides two decorators that turn an ordinary error of a handler into a NuvraException record.
// The synchronous one goes through call, which raises the record with the original error chained
// to it; the asynchronous one goes through call_async, which returns the record as the JSON body
// of a 500 response. Both let an error that is already a record, or is not ordinary, pass
// unchanged, and both build the record with record_of. The record class is looked up once and kept
// for the life of the process.
py::object record_class() {
  PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<py::object> slot;
  return slot
      .call_once_and_store_result([] { return nuvra::import("nuvra_core.networking.exception", "NuvraException"); })
      .get_stored();
}

// The record of the error being handled: type "Exception", its text, its traceback.
py::object record_of(py::handle error) {
  // format_exception returns a list of strings that carry their own line ends, so joining them
  // without a separator gives the usual traceback text.
  py::object lines = nuvra::import("traceback", "format_exception")(error);
  return record_class()(py::arg("error_type") = "Exception", py::arg("error_message") = py::str(error),
                        py::arg("stack_trace") = py::str("").attr("join")(lines));
}

bool is_record(const py::error_already_set& e) { return e.matches(record_class().ptr()); }

// update_wrapper copies the name and docstring of func onto the wrapper and returns the wrapper,
// so callers can return this result directly.
py::object wraps(py::object func, py::object wrapper) {
  return nuvra::import("functools", "update_wrapper")(wrapper, func);
}

py::object call(py::object func, py::args args, py::kwargs kwargs) {
  try {
    return func(*args, **kwargs);
  } catch (py::error_already_set& e) {
    // Letting records through keeps nested decorators from wrapping a record in a second one.
    if (is_record(e) || !nuvra::is_ordinary(e)) throw;
    // Built while no Python error is set: record_of calls into Python, which must not happen
    // between the restore and the fetch below.
    py::object record = record_of(e.value());
    e.restore();  // handled while the record is raised, as an except block would chain it
    PyObject* handled = nuvra::fetch_exception();
    // Returns a new reference, or null when no exception is being handled, hence the Py_XDECREF
    // below.
    PyObject* previous = PyErr_GetHandledException();
    PyErr_SetHandledException(handled);
    // PyErr_SetObject takes the exception being handled as the __context__ of the new one, so the
    // original must be in place before this line and the previous one put back after it.
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(record.ptr())), record.ptr());
    PyErr_SetHandledException(previous);
    Py_XDECREF(previous);
    Py_DECREF(handled);
    // The constructor takes the pending Python error, here the record, and carries it on as a C++
    // exception.
    throw py::error_already_set();
  }
}

nuvra::Task call_async(py::object func, py::args args, py::kwargs kwargs) {
  py::object failure;
  try {
    // Calling func and awaiting its result both happen inside the try, so an error raised before
    // the first await is caught as well.
    py::object result = co_await func(*args, **kwargs);
    co_return result;
  } catch (py::error_already_set& e) {
    if (is_record(e) || !nuvra::is_ordinary(e)) throw;
    // Carries the exception out of the catch block, so that the reply is built after the handler
    // has ended.
    failure = e.value();
  }
  py::object web = py::module_::import("aiohttp.web");
  py::object text = nuvra::import("json", "dumps")(record_of(failure).attr("to_json")());
  // The failure becomes a normal return value, so aiohttp sends this response instead of handling
  // an exception itself.
  co_return web.attr("Response")(py::arg("status") = 500, py::arg("content_type") = "application/json",
                                 py::arg("text") = text);
}

py::object http_faultcatcher(py::module_ m, py::object func) {
  // The lambda holds its own reference to func, which keeps the handler alive as long as the
  // wrapper.
  py::object wrapper = nuvra::function(
      nuvra::FunctionSpec{.name = "wrapper", .module = m, .params = {"*args", "**kwargs"}},
      [func](py::args args, py::kwargs kwargs) { return call(func, args, kwargs); });
  return wraps(func, wrapper);
}

py::object http_faultcatcher_async(py::module_ m, py::object func) {
  py::object wrapper = nuvra::function(
      nuvra::FunctionSpec{.name = "wrapper", .module = m, .params = {"*args", "**kwargs"}},
      [func](py::args args, py::kwargs kwargs) { return call_async(func, args, kwargs); });
  return wraps(func, wrapper);
}

}  // namespace

NUVRA_MODULE(faultcatcher, m) {
  m.doc() = "Decorators that report every ordinary error of an HTTP handler as a NuvraException record.";
  m.attr("NuvraException") = record_class();
  nuvra::def(m, "http_faultcatcher", {"func"}, [m](py::object func) { return http_faultcatcher(m, func); },
             "Wraps a synchronous function: an ordinary error leaves it as a NuvraException record.");
  nuvra::def(m, "http_faultcatcher_async", {"func"},
             [m](py::object func) { return http_faultcatcher_async(m, func); },
             "Wraps an aiohttp handler: an ordinary error becomes a 500 reply whose JSON body is the record.");
}
