// nuvra_core.networking.remote_agent.hostroot: ServerBase, the base of remote-agent protocol servers,
// and its per-request dispatch onto the implementation.
#include <string>
#include <vector>

#include "runtime/argcheck.h"
#include "runtime/module.h"
#include "runtime/serving.h"

namespace {

// Turns a request message into an awaited call on the implementation object and wraps the result
// in a response message. One static route table drives the request methods, their docstrings and
// their abstract marks, so a new route needs just a table entry. construct builds the
// implementation from the class it is given and stores it as self.hostbody, which dispatch reads
// on each call. The module then marks the request methods abstract, so a protocol server must name
// them again and can pass the call up to the dispatch here.
enum class Encoding { kNone, kSerialize, kRaw, kSpace };

// One request method: the request fields decoded in order, the response message and its field.
struct Route {
  const char* name;
  // The order matters: dispatch passes the values positionally, so it must match the parameter
  // order of the hook, whatever the hook calls its parameters.
  std::vector<const char*> fields;
  const char* response;
  // Null for the routes whose response is returned without a value; dispatch builds a keyword from
  // it in the other encodings, so there it must be set.
  const char* response_field;
  Encoding encoding;
};

// The table is a const function static, so its entries never move. The request methods keep raw
// pointers to them for as long as the process runs.
const std::vector<Route>& routes() {
  static const std::vector<Route> table = {
      {"make", {"remote_url"}, "RemoteAgentMakeResponse", nullptr, Encoding::kNone},
      {"reset", {}, "RemoteAgentResetResponse", nullptr, Encoding::kNone},
      {"close", {}, "RemoteAgentCloseResponse", nullptr, Encoding::kNone},
      {"compute_reward", {"transformed_sensors", "action", "sim_reward"}, "ComputeRewardResponse", "reward",
       Encoding::kSerialize},
      {"compute_action_mask", {"transformed_sensors", "action"}, "ComputeActionMaskResponse", "action_mask",
       Encoding::kSerialize},
      {"compute_success_criteria", {"transformed_sensors", "action"}, "ComputeSuccessCriteriaResponse",
       "success_criteria", Encoding::kRaw},
      {"compute_termination", {"transformed_sensors", "action"}, "ComputeTerminationResponse", "termination",
       Encoding::kRaw},
      {"transform_sensors", {"transformed_sensors", "action"}, "TransformSensorResponse", "transformed_sensors",
       Encoding::kSerialize},
      {"transform_action", {"transformed_sensors", "action"}, "TransformActionResponse", "transformed_action",
       Encoding::kSerialize},
      {"filtered_sensor_space", {}, "FilteredSensorSpaceResponse", "filtered_sensors", Encoding::kSerialize},
      {"get_custom_action_space", {}, "GetCustomActionSpaceResponse", "action_space", Encoding::kSpace},
  };
  return table;
}

py::object deserialize() { return nuvra::deserialize_value(); }
py::object serializer() {
  // The stored object is deliberately not destroyed at exit, because releasing a Python object
  // after the interpreter has shut down would crash. The helper also keeps the import from
  // deadlocking between the GIL and the static's own lock.
  PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<py::object> slot;
  return slot
      .call_once_and_store_result([] { return nuvra::import("nuvra_core.networking.serializer", "Serializer"); })
      .get_stored();
}
py::object proto() { return nuvra::wire_messages(); }

// The arguments are taken by value so that the coroutine frame owns them across the await; the
// route may be a pointer since it lives in the static table. A route without fields never touches
// req, which is why None works as its default.
nuvra::Task dispatch(const Route* route, py::object self, py::object req) {
  py::object body = self.attr("hostbody");
  // The hook is looked up before the request is decoded, so a missing hook raises first.
  py::object method = body.attr(route->name);
  py::list args;
  // The address of make travels as text; every other field is a DataType.
  for (const char* field : route->fields)
    args.append(route->encoding == Encoding::kNone ? py::object(req.attr(field)) : deserialize()(req.attr(field)));
  // Exceptions from the hook are not caught here; they reach the protocol server, which turns them
  // into its own error form.
  py::object result = co_await method(*args);
  py::object response_cls = proto().attr(route->response);
  switch (route->encoding) {
    case Encoding::kNone:
      // The hook's result is dropped: make, reset and close answer with an empty message.
      co_return response_cls();
    case Encoding::kRaw:
      // The value goes into the field as the hook returned it, so it must be of a type that the
      // message constructor accepts for that field.
      co_return response_cls(**py::dict(py::arg(route->response_field) = result));
    case Encoding::kSerialize:
      // The field name is known only at run time, hence the keyword dictionary. For compute_reward
      // this amounts to ComputeRewardResponse(reward=Serializer.serialize(result)).
      co_return response_cls(**py::dict(py::arg(route->response_field) = serializer().attr("serialize")(result)));
    case Encoding::kSpace:
      // No custom space: a DataType holding none, as every reply value has exactly one member set.
      if (result.is_none())
        co_return response_cls(**py::dict(py::arg(route->response_field) = serializer().attr("serialize")(result)));
      co_return response_cls(
          **py::dict(py::arg(route->response_field) = serializer().attr("serialize_gym_space_as_datatype")(result)));
  }
  // Each encoding above returns, so this is reached only if the value lies outside the enum.
  co_return py::none();
}

// "Awaits hostbody.compute_reward(transformed_sensors, action, sim_reward) with the request's fields ..."
std::string route_doc(const Route& r) {
  // For reset, which has no fields and no response field, the text is "Awaits hostbody.reset() and
  // returns a RemoteAgentResetResponse; errors propagate unchanged."
  std::string fields;
  for (const char* f : r.fields) fields += std::string(fields.empty() ? "" : ", ") + f;
  std::string doc = std::string("Awaits hostbody.") + r.name + "(" + fields + ")";
  if (!r.fields.empty()) doc += r.encoding == Encoding::kNone ? " with the request's field" : " with the request's decoded fields";
  doc += std::string(" and returns a ") + r.response;
  if (r.response_field != nullptr) doc += std::string(" with its ") + r.response_field;
  return doc + "; errors propagate unchanged.";
}

// The default of `config`: each server gets a fresh dictionary; it reads as {} in signatures.
py::object make_fresh_config(py::module_& m) {
  // The class is instantiated at once, and that single instance serves as a marker that construct
  // recognises by identity, so a dictionary passed by the caller is never mistaken for the
  // default.
  return nuvra::Class(m, "_FreshConfig").method("__repr__", {"self"}, [](py::object) { return "{}"; }).build()();
}

// Imports the marker back from this module by name, so the first call must come after module
// initialisation has set _NO_CONFIG. construct, which runs later, meets this.
py::object no_config() {
  PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<py::object> slot;
  return slot
      .call_once_and_store_result(
          [] { return nuvra::import("nuvra_core.networking.remote_agent.hostroot", "_NO_CONFIG"); })
      .get_stored();
}

// The steps are ordered: arguments are checked before the implementation is built, and its methods
// are vetted on the finished instance. Extra positional and keyword arguments go to the
// implementation's constructor.
void construct(py::object self, py::object hostbody, py::object host, py::object port, py::object config,
               py::object moniker, py::args args, py::kwargs kwargs) {
  // Other numeric types are converted with int(), which truncates: 8080.0 and 8080.9 both become
  // 8080. A string such as "8080" is not a number by this test and goes unchanged to the type
  // check below.
  if (PyNumber_Check(port.ptr()) && !PyLong_Check(port.ptr())) port = py::int_(port);
  // A new dictionary for each server keeps one server's changes to its config out of the others.
  if (config.is(no_config())) config = py::dict();
  nuvra::require_exact(host, &PyUnicode_Type, "host");
  nuvra::require_exact(port, &PyLong_Type, "port");
  nuvra::require_exact(config, &PyDict_Type, "config");
  if (!moniker.is_none()) nuvra::require_exact(moniker, &PyUnicode_Type, "historian_moniker_mqtt");
  py::object interface = nuvra::import("nuvra_core.networking.remote_agent.hostnative", "ServerNuvra");
  // None is tested first because issubclass raises its own TypeError for anything that is not a
  // class.
  if (hostbody.is_none() || !py::bool_(nuvra::import("builtins", "issubclass")(hostbody, interface)))
    nuvra::plain_error("hostbody must be an instance of ServerNuvra");
  self.attr("id") = py::str(nuvra::import("uuid", "uuid4")());
  self.attr("host") = host;
  self.attr("port") = port;
  self.attr("hostbody") = hostbody(*args, **py::dict(kwargs));
  self.attr("config") = config;
  // The stop functions of the protocol servers read None here as "not serving", so a server that
  // was never started can be stopped.
  self.attr("_server") = py::none();
  self.attr("sim_id") = nuvra::import("os", "environ").attr("get")("NUVRA_SIM_ID", "sim-unknown");
  self.attr("run_id") = py::str("unknown");
  self.attr("_historian") = py::tuple();
  // Telemetry is enabled only when a moniker is given, and it needs run_id and sim_id, which are
  // therefore set above.
  if (!moniker.is_none())
    nuvra::import("nuvra_core.singletons.pulseledger", "pulseledger")
        .attr("enable")(py::arg("run_id") = self.attr("run_id"), py::arg("moniker_mqtt") = moniker,
                        py::arg("source") = self.attr("sim_id"));
  py::object instance = self.attr("hostbody");
  py::object is_coroutine = nuvra::import("nuvra_core.utils.coroutine", "is_coroutine");
  for (py::handle name : py::list(nuvra::import("builtins", "dir")(instance))) {
    const std::string text = nuvra::str_text(name);
    // Names with a leading underscore are exempt, so private helpers and special methods may be
    // synchronous.
    if (!text.empty() && text[0] == '_') continue;
    // Plain data attributes are skipped; a public attribute that holds a callable, such as a
    // class, is held to the async rule too.
    if (!PyCallable_Check(py::object(instance.attr(name)).ptr())) continue;
    if (!py::bool_(is_coroutine(instance.attr(name))))
      nuvra::plain_error("Method '" + text + "' in hostbody must be async");
  }
  // The protocol servers initialise in start; a coroutine made here would only warn unawaited.
  py::object pending = self.attr("init")();
  // An init that is an ordinary function may return something without close, and that is accepted.
  if (nuvra::has_attr(pending, "close")) pending.attr("close")();
}

nuvra::Task handle_log(py::object, py::object category, py::object category_sub, py::object obj) {
  nuvra::import("nuvra_core.singletons.pulseledger", "pulseledger")
      .attr("sink")(py::arg("category") = category, py::arg("category_sub") = category_sub, py::arg("data") = obj);
  co_return py::none();
}

// A plain function rather than a coroutine, so wrong types are rejected before the coroutine of
// handle_log is created.
nuvra::Task checked_log(py::object self, py::object category, py::object category_sub, py::object obj) {
  nuvra::require_exact(category, &PyUnicode_Type, "category");
  nuvra::require_exact(category_sub, &PyUnicode_Type, "category_sub");
  return handle_log(self, category, category_sub, obj);
}

}  // namespace

NUVRA_MODULE(hostroot, m) {
  m.doc() = "ServerBase: identity, vetting, telemetry and request dispatch of remote-agent servers.";
  m.attr("proto") = proto();
  m.attr("ServerNuvra") = nuvra::import("nuvra_core.networking.remote_agent.hostnative", "ServerNuvra");
  m.attr("pulseledger") = nuvra::import("nuvra_core.singletons.pulseledger", "pulseledger");
  m.attr("is_coroutine") = nuvra::import("nuvra_core.utils.coroutine", "is_coroutine");
  m.attr("Serializer") = serializer();
  m.attr("Deserializer") = nuvra::import("nuvra_core.networking.deserializer", "Deserializer");
  // Set before the class is declared: the signature of __init__ refers to the marker by this name,
  // and no_config imports it by the same name.
  m.attr("_NO_CONFIG") = make_fresh_config(m);
  nuvra::Class base(m, "ServerBase", {nuvra::import("abc", "ABC")});
  base.doc(
      "The base of remote-agent protocol servers: it makes, vets and owns the implementation instance.\n\n"
      "Raises TypeError for a host, port, config or moniker of the wrong type, and Exception when hostbody is not "
      "a ServerNuvra subclass or one of its public methods is not a coroutine.")
      .init({"self", "hostbody", "host: str", "port: int", "config: dict = _NO_CONFIG",
             "historian_moniker_mqtt: Optional[str] = None", "*args", "**kwargs"},
            construct)
      .method("_handle_log", {"self", "category: str", "category_sub: str", "obj"}, checked_log)
      .bare_abstract("init", {"self"}, true)
      .bare_abstract("start", {"self"}, true)
      .bare_abstract("stop", {"self"}, true);
  for (const Route& route : routes()) {
    const Route* r = &route;
    // make has to be given its request since it reads remote_url from it.
    std::vector<std::string> params = {"self", r->name == std::string("make") ? "req" : "req=None"};
    base.method(r->name, params, [r](py::object self, py::object req) { return dispatch(r, self, req); });
  }
  py::object cls = base.build();
  // The functions are taken from the class dictionary so that their docstrings can be written
  // directly.
  py::object methods = cls.attr("__dict__");
  methods["_handle_log"].attr("__doc__") = "Hands one telemetry event to pulseledger.sink without waiting.";
  methods["init"].attr("__doc__") = "The protocol server's initialisation hook.";
  methods["start"].attr("__doc__") = "Starts serving; the protocol servers define it.";
  methods["stop"].attr("__doc__") = "Stops serving; the protocol servers define it.";
  for (const Route& route : routes()) methods[route.name].attr("__doc__") = py::str(route_doc(route));
  py::object abstract = nuvra::import("abc", "abstractmethod");
  // Marking happens after the class exists, and abstractmethod only sets a flag on the function.
  // The class's own set of abstract names does not follow, so it is computed again below.
  for (const Route& route : routes()) abstract(cls.attr("__dict__")[route.name]);
  // Python refuses to instantiate a class while this set is not empty. It must be assigned after
  // the marks, and it takes in init, start and stop as well if they carry the flag.
  cls.attr("__abstractmethods__") =
      nuvra::eval("frozenset(n for n, v in vars(ServerBase).items() if getattr(v, '__isabstractmethod__', False))", m);
}
