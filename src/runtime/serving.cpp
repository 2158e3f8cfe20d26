#include "runtime/serving.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "runtime/argcheck.h"
#include "runtime/classes.h"
#include "runtime/errors.h"
#include "runtime/truth.h"
#include "runtime/function.h"
#include "runtime/listening.h"
#include "runtime/text.h"
#include "runtime/urls.h"
#include "runtime/wirecodec.h"
#include "runtime/walks.h"

namespace nuvra {
namespace {

py::object record_class() { return import("nuvra_core.networking.exception", "NuvraException"); }

py::object json_text(py::handle record) { return import("json", "dumps")(record.attr("to_json")()); }

// A record from the JSON of its to_json(); anything else becomes the message of a plain record.
py::object record_from_text(py::handle text) {
  py::object data;
  try {
    data = import("json", "loads")(text);
  } catch (py::error_already_set& e) {
    rethrow_unless_ordinary(e);
    data = py::none();
  }
  if (py::isinstance<py::dict>(data) && data.contains("error_type")) return record_class().attr("from_json")(data);
  return record_class()("Exception", py::str(text), "");
}

}  // namespace

namespace {
template <class F>
py::object once(py::gil_safe_call_once_and_store<py::object>& slot, F make) {
  return slot.call_once_and_store_result(make).get_stored();
}
}  // namespace

py::object wire_messages() {
  PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<py::object> slot;
  return once(slot, [] { return py::module_::import("nuvra_core.proto.brevantic.v1.main_pb2"); });
}
py::object serialize_value() {
  PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<py::object> slot;
  return once(slot, [] { return import("nuvra_core.networking.serializer", "Serializer").attr("serialize"); });
}
py::object serialize_space() {
  PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<py::object> slot;
  return once(slot, [] {
    return import("nuvra_core.networking.serializer", "Serializer").attr("serialize_gym_space_as_datatype");
  });
}
py::object deserialize_value() {
  PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<py::object> slot;
  return once(slot, [] { return import("nuvra_core.networking.deserializer", "Deserializer").attr("deserialize"); });
}

py::list grpc_client_options() {
  double bound = kDefaultIdleSeconds;
  try {
    bound = server_idle_seconds();
  } catch (py::error_already_set& e) {
    rethrow_unless_ordinary(e);
    if (!e.matches(PyExc_ValueError)) throw;  // a bad setting is the servers' to refuse
  }
  py::list options;
  options.append(py::make_tuple("grpc.client_idle_timeout_ms", std::max(1L, std::lround(bound * 500))));
  return options;
}

py::object open_transport(const std::string& protocol, py::handle address) {
  if (protocol == "http") return import("aiohttp", "ClientSession")();
  return import("grpc.aio", "insecure_channel")(address, py::arg("options") = grpc_client_options());
}

std::string hook_url(const std::string& address) {
  if (address.rfind("http://", 0) == 0 || address.rfind("https://", 0) == 0) return address + "/";
  return "http://" + address + "/";
}

py::object error_record(py::handle exc) {
  const int is_record = PyObject_IsInstance(exc.ptr(), record_class().ptr());
  if (is_record < 0) throw py::error_already_set();
  if (is_record == 1) return py::reinterpret_borrow<py::object>(exc);
  py::object lines = import("traceback", "format_exception")(exc);
  return record_class()(py::str(py::type::of(exc).attr("__name__")), py::str(exc), py::str("").attr("join")(lines));
}

py::object grpc_method(py::object behaviour, py::object request_cls, py::object response_cls) {
  return import("grpc", "unary_unary_rpc_method_handler")(
      behaviour, py::arg("request_deserializer") = request_cls.attr("FromString"),
      py::arg("response_serializer") = response_cls.attr("SerializeToString"));
}

namespace {
// Connections that never send a request, send it slowly, or stay idle between calls are ended
// after the idle bound; a second server on a port in use is refused, not given half its
// connections (SO_REUSEPORT).
py::list grpc_server_options() {
  const long bound_ms = std::lround(server_idle_seconds() * 1000);
  py::list options;
  options.append(py::make_tuple("grpc.so_reuseport", 0));
  options.append(py::make_tuple("grpc.server_handshake_timeout_ms", bound_ms));
  options.append(py::make_tuple("grpc.max_connection_idle_ms", bound_ms));
  options.append(py::make_tuple("grpc.keepalive_time_ms", bound_ms));
  options.append(py::make_tuple("grpc.keepalive_timeout_ms", std::min(bound_ms, 20000L)));
  return options;
}
}  // namespace

Task start_grpc(std::string service, py::dict handlers, std::string host, long port) {
  py::list options = grpc_server_options();
  require_bindable(host, port);
  raise_descriptor_limit();
  py::object server = import("grpc.aio", "server")(py::arg("options") = options);
  py::object generic = import("grpc", "method_handlers_generic_handler")(service, handlers);
  server.attr("add_generic_rpc_handlers")(py::make_tuple(generic));
  py::object bound;
  try {
    // gRPC wants an IPv6 host in brackets, however it was given.
    bound = server.attr("add_insecure_port")(usable_address(host, port));
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_RuntimeError)) throw;
    bound = py::int_(0);
  }
  if (py::int_(bound).cast<long>() == 0)
    raise(PyExc_OSError, "cannot listen on " + usable_address(host, port) + ": the address cannot be bound");
  co_await server.attr("start")();
  co_return py::make_tuple(server, bound);
}

Task abort_call(py::object context, py::object exc) {
  py::object payload = json_text(error_record(exc));
  co_await context.attr("abort")(import("grpc", "StatusCode").attr("ABORTED"), payload);
  co_return py::none();
}

Task grpc_call(py::object stub, py::object request) {
  co_return co_await grpc_call(stub, request, py::none(), false);
}

Task grpc_call(py::object stub, py::object request, py::object metadata, bool trailing) {
  py::object details;
  try {
    // The bound aiohttp's session puts on every HTTP call (five minutes), so a peer that never
    // answers holds a gRPC caller no longer than an HTTP one.
    py::object call = metadata.is_none() ? stub(request, py::arg("timeout") = kCallTimeout)
                                         : stub(request, py::arg("timeout") = kCallTimeout, py::arg("metadata") = metadata);
    py::object reply = co_await call;
    if (!trailing) co_return reply;
    py::object told = co_await call.attr("trailing_metadata")();
    co_return py::make_tuple(reply, told);
  } catch (py::error_already_set& e) {
    if (!e.matches(import("grpc.aio", "AioRpcError").ptr())) throw;
    if (!py::object(e.value().attr("code")()).is(import("grpc", "StatusCode").attr("ABORTED"))) throw;
    details = e.value().attr("details")();
  }
  py::object record = record_from_text(details);
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(record.ptr())), record.ptr());
  throw py::error_already_set();
}

std::string bind_host(const std::string& host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
  return host;
}

bool port_in_range(py::handle given, const std::string& source) {
  int overflow = 0;
  const long long port = PyLong_AsLongLongAndOverflow(given.ptr(), &overflow);
  if (port == -1 && PyErr_Occurred()) throw py::error_already_set();
  if (overflow == 0 && port >= 1 && port <= 65535) return true;
  py::print("error: " + source + " must be from 1 to 65535, not " + str_text(given),
            py::arg("file") = import("sys", "stderr"));
  return false;
}

Task start_http(py::object handler, std::string host, long port) {
  const double idle = server_idle_seconds();
  require_bindable(host, port);
  raise_descriptor_limit();
  py::module_ web = py::module_::import("aiohttp.web");
  py::object app = web.attr("Application")();
  app.attr("router").attr("add_post")("/", handler);
  // aiohttp's keep-alive timer runs from the connection's start and closes a connection whose
  // next request has not fully arrived (no headers yet, or headers sent a byte at a time).
  py::object runner = web.attr("AppRunner")(app, py::arg("access_log") = py::none(),
                                            py::arg("keepalive_timeout") = idle);
  co_await runner.attr("setup")();
  py::object site = web.attr("TCPSite")(runner, bind_host(host), port);
  std::string failure;
  try {
    co_await site.attr("start")();
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_OSError)) throw;
    failure = os_error_reason(e.value());
  }
  if (!failure.empty()) {
    co_await runner.attr("cleanup")();
    raise(PyExc_OSError, "cannot listen on " + usable_address(host, port) + ": " + failure);
  }
  py::list addresses = runner.attr("addresses");
  py::object bound = py::len(addresses) > 0 ? py::object(py::tuple(addresses[0])[1]) : py::object(py::int_(port));
  co_return py::make_tuple(runner, bound);
}

py::str encode_datatype(py::handle message) {
  py::object raw = message.attr("SerializeToString")();
  return py::str(import("base64", "b64encode")(raw).attr("decode")("ascii"));
}

namespace {
py::bytes datatype_bytes(py::handle text) {
  if (!PyUnicode_Check(text.ptr())) type_error("a hook-call value must be base64 text, not " + type_name(text));
  return import("base64", "b64decode")(text, py::arg("validate") = true);
}
}  // namespace

py::object decode_datatype(py::handle text) {
  return import("nuvra_core.proto.brevantic.v1.main_pb2", "DataType").attr("FromString")(datatype_bytes(text));
}

py::object read_datatype_text(py::handle text) {
  py::bytes raw = datatype_bytes(text);
  return codec::read_value(std::string_view(PyBytes_AS_STRING(raw.ptr()), static_cast<size_t>(PyBytes_GET_SIZE(raw.ptr()))));
}

Task post_hook_call(py::object session, py::object url, std::string method, py::list params) {
  py::dict body = hook_call_body(method, params);
  py::tuple replied = co_await post_json(session, url, body);
  co_return hook_call_result(replied[1]);
}

py::dict hook_call_body(const std::string& method, py::list params) {
  py::list texts;
  for (py::handle p : params) texts.append(encode_datatype(p));
  py::dict body;
  body["method"] = py::str(method);
  body["params"] = texts;
  return body;
}

Task post_json(py::object session, py::object url, py::dict body) {
  py::object response = co_await session.attr("post")(url, py::arg("json") = body);
  const long status = int_argument<long>(response.attr("status"), "status");
  py::object raw = co_await response.attr("read")();
  response.attr("release")();
  // A proxy or a server that is not ours answers with a page, not a record: say what came back.
  py::object reply;
  try {
    reply = import("json", "loads")(raw);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_ValueError)) throw;
  }
  if (!reply) {
    raise(ErrorKind::kConnection, "HTTP " + std::to_string(status) + " from " + redacted_url(str_text(url)) +
                                      " is not a JSON reply: " +
                                      echo_text(raw.attr("decode")("utf-8", "replace")));
  }
  co_return py::make_tuple(status, reply);
}

py::object hook_call_result(py::object reply) {
  if (py::isinstance<py::dict>(reply) && reply.contains("result")) return decode_datatype(reply["result"]);
  py::object error = py::isinstance<py::dict>(reply) && reply.contains("error") ? py::object(reply["error"])
                                                                                 : py::object(reply);
  py::object record = py::isinstance<py::dict>(error) && error.contains("error_type")
                          ? record_class().attr("from_json")(error)
                          : record_from_text(py::str(error));
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(record.ptr())), record.ptr());
  throw py::error_already_set();
}

}  // namespace nuvra

namespace nuvra {

py::object load_implementation(py::object path, py::object base) {
  py::module_ os_path = py::module_::import("os.path");
  py::module_ util = py::module_::import("importlib.util");
  std::string full = name_text(os_path.attr("abspath")(path), "path");
  py::object file = py::str(full);
  py::dict options;
  if (truth(os_path.attr("isdir")(full))) {
    file = os_path.attr("join")(full, "__init__.py");
    options["submodule_search_locations"] = py::make_tuple(py::str(full));
  }
  if (!truth(os_path.attr("isfile")(file))) value_error("No Python implementation at '" + full + "'");
  std::string digest = str_text(import("hashlib", "sha1")(py::bytes(full)).attr("hexdigest")());
  std::string name = "nuvra_impl_" + digest.substr(0, 12);
  py::object spec = util.attr("spec_from_file_location")(name, file, **options);
  py::object module = util.attr("module_from_spec")(spec);
  py::dict modules = py::module_::import("sys").attr("modules");
  modules[py::str(name)] = module;
  try {
    spec.attr("loader").attr("exec_module")(module);
  } catch (py::error_already_set&) {
    // The module may have removed itself: nothing to take back then.
    if (PyDict_DelItemString(modules.ptr(), name.c_str()) < 0) PyErr_Clear();
    throw;
  }
  py::list found;
  std::string unfinished;  // the abstract subclasses, each with the methods it still lacks
  py::object is_abstract = import("inspect", "isabstract");
  for (auto item : dict_entries(module.attr("__dict__"))) {
    py::handle value = item.second;
    if (!PyType_Check(value.ptr()) || value.is(base)) continue;
    const int derived = PyObject_IsSubclass(value.ptr(), base.ptr());
    if (derived < 0) throw py::error_already_set();
    if (derived == 0) continue;
    if (str_text(value.attr("__module__")) != name) continue;
    if (!truth(is_abstract(value))) {
      found.append(value);
      continue;
    }
    py::list missing = import("builtins", "sorted")(value.attr("__abstractmethods__"));
    unfinished += std::string(unfinished.empty() ? "" : "; ") + str_text(value.attr("__qualname__")) +
                  " still lacks " + str_text(py::str(", ").attr("join")(missing));
  }
  std::string wanted = str_text(base.attr("__qualname__"));
  if (py::len(found) != 1)
    value_error("'" + full + "' must define exactly one concrete subclass of " + wanted + ", found " +
                std::to_string(py::len(found)) + (py::len(found) == 0 && !unfinished.empty() ? " (" + unfinished + ")" : ""));
  return found[0];
}

}  // namespace nuvra
