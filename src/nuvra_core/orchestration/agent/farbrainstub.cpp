// nuvra_core.orchestration.agent.farbrainstub: proxies that forward agent hooks to an implementation over HTTP.
//
// One hook call is one POST {"method", "params"} with each argument a base64 protobuf DataType; the
// reply is {"result"} or {"error"}. The exchange runs on a daemon thread and is awaited with a bound,
// so a silent peer neither stalls the event loop nor holds the interpreter at exit.
#include <string>
#include <utility>

#include "runtime/argcheck.h"
#include "runtime/blocking.h"
#include "runtime/hooks.h"
#include "runtime/module.h"
#include "runtime/pickling.h"
#include "runtime/urls.h"
#include "runtime/walks.h"

namespace {

constexpr const char* kModule = "nuvra_core.orchestration.agent.farbrainstub";

const nuvra::Logger& log() {
  static const nuvra::Logger l(kModule);
  return l;
}

struct Names {
  nuvra::Name url{"url"}, timeout{"timeout"}, rpc{"_rpc"};
};
const Names& names() {
  static const Names* n = new Names();
  return *n;
}

py::object module_attr(const char* name) { return py::module_::import(kModule).attr(name); }

void replace_all(std::string& haystack, const std::string& needle, const std::string& with) {
  if (needle.empty()) return;
  for (size_t at = haystack.find(needle); at != std::string::npos; at = haystack.find(needle, at + with.size()))
    haystack.replace(at, needle.size(), with);
}

// Error texts never show credentials or query values of the address, also where the HTTP library quotes it.
struct Redactor {
  std::string url, shown, userinfo, query;
  explicit Redactor(std::string address) : url(std::move(address)), shown(url) {
    try {
      py::object parts = nuvra::import("urllib.parse", "urlsplit")(url);
      std::string netloc = nuvra::str_text(parts.attr("netloc"));
      query = nuvra::str_text(parts.attr("query"));
      if (size_t at = netloc.rfind('@'); at != std::string::npos) userinfo = netloc.substr(0, at);
      shown = nuvra::redacted_url(url);
    } catch (py::error_already_set& e) {
      nuvra::rethrow_unless_ordinary(e);
      shown = "<unparsable URL>";
    }
  }
  void apply(std::string& message) const {
    replace_all(message, userinfo + "@", "<redacted>@");
    replace_all(message, "?" + query, "?<redacted>");
  }
  // The text with the address redacted, also where the HTTP library quotes only its path and
  // query ("Max retries exceeded with url: /rpc?token=..."), and every other URL in it.
  std::string redact(std::string text) const {
    replace_all(text, url, shown);
    apply(text);
    return nuvra::redacted_text(text);
  }
  std::string wrap(const std::string& method, const std::string& error) const {
    return "[RPC Error] " + shown + " " + method + ": " + redact(error);
  }
};

// The cause a failed call is raised from: the library's error with its text redacted (its own
// chain, which quotes the address again, left behind), so no printed traceback shows a secret.
py::object redacted_cause(const Redactor& redactor, py::handle error) {
  const std::string text = redactor.redact(nuvra::str_text(error));
  try {
    return py::type::of(error)(text);
  } catch (py::error_already_set& e) {
    nuvra::rethrow_unless_ordinary(e);  // a class that wants other arguments: the text alone then
  }
  return py::reinterpret_borrow<py::object>(PyExc_RuntimeError)(text);
}

py::object timeout_of(py::handle self) { return self.attr(names().timeout); }

void init_mixin(py::object self, py::object url, py::object timeout) {
  nuvra::require_type(url, &PyUnicode_Type, "url");
  if (!PyNumber_Check(timeout.ptr()) || PyBool_Check(timeout.ptr()))
    nuvra::argument_type_error({}, "timeout", "a positive number of seconds", timeout);
  if (nuvra::float_argument(timeout, "timeout") <= 0)  // a TypeError too, as callers have caught it
    nuvra::type_error("argument 'timeout' must be a positive number of seconds, not " + nuvra::str_text(py::repr(timeout)));
  self.attr(names().url) = url;
  self.attr(names().timeout) = timeout;
}

// Steps after encoding; any failure becomes the "[RPC Error]" RuntimeError, chained to its cause.
py::object exchange(const std::string& url, const std::string& method, py::list encoded, py::object timeout) {
  try {
    py::dict body;
    body["method"] = method;
    body["params"] = encoded;
    py::dict options;
    options["json"] = body;
    options["timeout"] = timeout;
    // Runs on a daemon thread (see remote_call), so the wait may outlast the interpreter.
    py::object reply =
        nuvra::call_blocking(nuvra::import("requests", "post"), py::make_tuple(url), options).attr("json")();
    if (nuvra::truth(reply.attr("__contains__")("result"))) {
      py::object message = module_attr("proto").attr("DataType")();
      py::object raw = nuvra::import("base64", "b64decode")(reply["result"].attr("encode")("utf-8"));
      message.attr("ParseFromString")(raw);
      return module_attr("Deserializer").attr("deserialize")(message);
    }
    nuvra::runtime_error(nuvra::truth(reply.attr("__contains__")("error")) ? nuvra::str_text(reply.attr("get")("error"))
                                                                           : std::string("Unknown RPC error"));
  } catch (py::error_already_set& e) {
    nuvra::rethrow_unless_ordinary(e);
    const Redactor redactor(url);
    py::object error = py::reinterpret_borrow<py::object>(PyExc_RuntimeError)(
        redactor.wrap(method, nuvra::str_text(e.value())));
    py::object cause = redacted_cause(redactor, e.value());
    if (!PyExceptionInstance_Check(cause.ptr()))
      cause = py::reinterpret_borrow<py::object>(PyExc_RuntimeError)(py::str(cause));
    PyException_SetCause(error.ptr(), cause.release().ptr());  // steals; also suppresses the context
    PyException_SetContext(error.ptr(), nullptr);
    PyErr_SetObject(PyExc_RuntimeError, error.ptr());
    throw py::error_already_set();
  }
}

py::list encode(py::list params) {
  py::object serialize = module_attr("Serializer").attr("serialize");
  py::object b64 = nuvra::import("base64", "b64encode");
  py::list encoded;
  for (auto value : nuvra::items_snapshot(params)) encoded.append(b64(serialize(value).attr("SerializeToString")()).attr("decode")("ascii"));
  return encoded;
}

py::object rpc(py::object self, py::object method, py::object params) {
  py::list encoded = encode(params);  // a value the serializer refuses fails here, unwrapped, before anything is sent
  // The address and the method name are sent on: text UTF-8 cannot carry is refused, naming them.
  return exchange(nuvra::name_text(self.attr(names().url), "url"), nuvra::name_text(method, "method"), encoded,
                  timeout_of(self));
}

// Settles a future from the worker thread, unless the awaiting side gave up on it.
void settle(py::object future, py::object result, py::object error) {
  if (py::bool_(future.attr("done")())) return;
  if (error.is_none()) {
    future.attr("set_result")(result);
  } else {
    future.attr("set_exception")(error);
  }
}

// One hook call: self._rpc on a daemon thread, awaited on the loop for at most the proxy's timeout.
nuvra::Task remote_call(py::object self, std::string method, py::list params) {
  py::object loop = nuvra::import("asyncio", "get_running_loop")();
  py::object future = loop.attr("create_future")();
  py::object bound_rpc = self.attr(names().rpc);
  py::object settle_fn = module_attr("_settle");
  py::object worker = nuvra::function(
      nuvra::FunctionSpec{.name = "worker", .qualname = "remote_call.<locals>.worker", .module = py::module_::import(kModule)},
      [=]() mutable {
        py::object result = py::none(), error = py::none();
        try {
          result = bound_rpc(method, params);
        } catch (py::error_already_set& e) {
          error = e.value();
        }
        try {
          loop.attr("call_soon_threadsafe")(settle_fn, future, result, error);
        } catch (py::error_already_set& e) {
          nuvra::rethrow_unless_ordinary(e);
          // the loop closed meanwhile: nobody waits for this reply
        }
      });
  nuvra::import("threading", "Thread")(py::arg("target") = worker, py::arg("daemon") = true).attr("start")();
  py::object timeout = timeout_of(self);
  try {
    co_return co_await nuvra::import("asyncio", "wait_for")(future, timeout);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_TimeoutError)) throw;
    nuvra::runtime_error(Redactor(nuvra::str_text(self.attr(names().url)))
                             .wrap(method, "no reply within " + nuvra::str_text(timeout) + " seconds"));
  }
}

// The hooks of one proxy: each sends its own name and its arguments in parameter order.
template <size_t N>
struct Forward;

template <>
struct Forward<0> {
  static py::object make(const nuvra::HookMaker& hooks, std::string name) {
    return hooks.hook(name, {"self"}, [name](py::object self) { return remote_call(self, name, py::list()); });
  }
};
template <>
struct Forward<1> {
  static py::object make(const nuvra::HookMaker& hooks, std::string name, const char* a) {
    return hooks.hook(name, {"self", a}, [name](py::object self, py::object x) {
      py::list params;
      params.append(x);
      return remote_call(self, name, params);
    });
  }
};
template <>
struct Forward<2> {
  static py::object make(const nuvra::HookMaker& hooks, std::string name, const char* a, const char* b) {
    return hooks.hook(name, {"self", a, b}, [name](py::object self, py::object x, py::object y) {
      py::list params;
      params.append(x);
      params.append(y);
      return remote_call(self, name, params);
    });
  }
};
template <>
struct Forward<3> {
  static py::object make(const nuvra::HookMaker& hooks, std::string name, const char* a, const char* b, const char* c) {
    return hooks.hook(name, {"self", a, b, c}, [name](py::object self, py::object x, py::object y, py::object z) {
      py::list params;
      params.append(x);
      params.append(y);
      params.append(z);
      return remote_call(self, name, params);
    });
  }
};

py::object step_hook(const nuvra::HookMaker& hooks, const char* name) {
  return Forward<2>::make(hooks, name, "transformed_sensors", "action");
}
py::object reward_hook(const nuvra::HookMaker& hooks) {
  return Forward<3>::make(hooks, "compute_reward", "transformed_sensors", "action", "sim_reward");
}
py::object sensors_hook(const nuvra::HookMaker& hooks) {
  return Forward<2>::make(hooks, "transform_sensors", "sensors", "action");
}

// The custom action space is optional: a failed call means none, with a warning.
nuvra::Task custom_action_space(py::object self) {
  try {
    co_return co_await remote_call(self, "get_custom_action_space", py::list());
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_RuntimeError)) throw;
    log().warning("No custom action space: " + nuvra::str_text(e.value()));
  }
  co_return py::none();
}

void proxy_init(py::module_& m, nuvra::Class& cls) {
  cls.init({"self", "url: str", "*", "timeout=30"}, [m](py::object self, py::object url, py::object timeout) {
    nuvra::require_type(url, &PyUnicode_Type, "url");
    m.attr("RemoteRPCMixin").attr("__init__")(self, url, py::arg("timeout") = timeout);
  });
}

void init_proxies(py::module_& m) {
  py::object mixin = m.attr("RemoteRPCMixin");
  {
    nuvra::HookMaker hooks(m, "RemoteProxyAgentTeacher");
    nuvra::Class cls(m, "RemoteProxyAgentTeacher", {mixin});
    cls.doc("The proxy of a remote AgentTeacher implementation.");
    proxy_init(m, cls);
    cls.attr("compute_reward", reward_hook(hooks))
        .attr("compute_success_criteria", step_hook(hooks, "compute_success_criteria"))
        .attr("compute_termination", step_hook(hooks, "compute_termination"))
        .attr("compute_action_mask", step_hook(hooks, "compute_action_mask"))
        .attr("transform_action", step_hook(hooks, "transform_action"))
        .attr("transform_sensors", sensors_hook(hooks))
        .attr("filtered_sensor_space", Forward<0>::make(hooks, "filtered_sensor_space"))
        .attr("get_custom_action_space", hooks.hook("get_custom_action_space", {"self"}, custom_action_space))
        .attr("is_compute_done", step_hook(hooks, "is_compute_done"))
        .build();
  }
  {
    // Peers speak these parameters: compute_action without the action, transform_sensors with it.
    nuvra::HookMaker hooks(m, "RemoteProxyAgentController");
    nuvra::Class cls(m, "RemoteProxyAgentController", {mixin});
    cls.doc("The proxy of a remote AgentController implementation.");
    proxy_init(m, cls);
    cls.attr("compute_action", Forward<1>::make(hooks, "compute_action", "transformed_sensors"))
        .attr("compute_success_criteria", step_hook(hooks, "compute_success_criteria"))
        .attr("compute_termination", step_hook(hooks, "compute_termination"))
        .attr("transform_sensors", sensors_hook(hooks))
        .attr("filtered_sensor_space", Forward<0>::make(hooks, "filtered_sensor_space"))
        .build();
  }
  {
    nuvra::HookMaker hooks(m, "RemoteProxyAgentOrchestrator");
    nuvra::Class cls(m, "RemoteProxyAgentOrchestrator", {mixin});
    cls.doc("The proxy of a remote AgentOrchestrator implementation.");
    proxy_init(m, cls);
    cls.attr("compute_selection", Forward<1>::make(hooks, "compute_selection", "transformed_sensors"))
        .attr("filtered_sensor_space", Forward<0>::make(hooks, "filtered_sensor_space"))
        .build();
  }
  {
    nuvra::HookMaker hooks(m, "RemoteProxyAgentCoach");
    nuvra::Class cls(m, "RemoteProxyAgentCoach", {mixin});
    cls.doc("The proxy of a remote AgentCoach implementation.");
    proxy_init(m, cls);
    cls.attr("compute_reward", reward_hook(hooks))
        .attr("compute_success_criteria", step_hook(hooks, "compute_success_criteria"))
        .attr("compute_termination", step_hook(hooks, "compute_termination"))
        .attr("transform_action", step_hook(hooks, "transform_action"))
        .attr("transform_sensors", sensors_hook(hooks))
        .attr("is_compute_done", step_hook(hooks, "is_compute_done"))
        .build();
  }
}

}  // namespace

NUVRA_MODULE(farbrainstub, m) {
  py::module_::import("nuvra_core.utils.logger");
  m.doc() = "Proxies of agent implementations that run in another process, reached over HTTP.";
  m.attr("json") = py::module_::import("json");
  m.attr("base64") = py::module_::import("base64");
  m.attr("requests") = py::module_::import("requests");
  m.attr("proto") = py::module_::import("nuvra_core.proto.brevantic.v1.main_pb2");
  m.attr("Serializer") = nuvra::import("nuvra_core.networking.serializer", "Serializer");
  m.attr("Deserializer") = nuvra::import("nuvra_core.networking.deserializer", "Deserializer");
  nuvra::def(m, "_settle", {"future", "result", "error"}, settle, "Settles a future unless it is done.");
  nuvra::HookMaker hooks(m, "RemoteRPCMixin");
  nuvra::Class(m, "RemoteRPCMixin")
      .doc("Turns one hook call into one HTTP request to a remote implementation; `timeout` bounds each call.")
      .init({"self", "url: str", "*", "timeout=30"}, init_mixin)
      .method("__getstate__", {"self"}, [](py::object self) { return nuvra::attribute_state(self); })
      .attr("_rpc", hooks.method("_rpc", {"self", "method: str", "params: list"}, rpc,
                                 "Blocking: sends the call and returns the decoded result."))
      .build();
  init_proxies(m);
}
