// nuvra_core.networking.remote_perceptor.v2.sightpart: the perceptors of one session of the
// perceptor node, each resolved once into something callable on every observation: a local
// perceptor, a wrapper around a remote client (cluster endpoint or broker container), or a
// perceptor whose class was downloaded into this process.
#include "nuvra_core/networking/remote_perceptor/v2/sightpart.h"

#include <optional>

#include "runtime/argcheck.h"
#include "runtime/blocking.h"
#include "runtime/text.h"
#include "runtime/truth.h"
#include "runtime/urls.h"

using namespace pybind11::literals;

namespace sightpart {

constexpr const char* kModule = "nuvra_core.networking.remote_perceptor.v2.sightpart";

const nuvra::StdLogger& logger() {
  static const nuvra::StdLogger l(kModule);
  return l;
}

bool debug_on() { return nuvra::truth(logger().object().attr("isEnabledFor")(kDebug)); }

py::list safe_keys(py::handle value) {
  if (value.is_none()) return py::list();
  if (PyDict_Check(value.ptr())) return py::reinterpret_steal<py::list>(PyDict_Keys(value.ptr()));
  py::list out;
  if (PyList_Check(value.ptr())) {
    out.append("<list[" + std::to_string(PyList_GET_SIZE(value.ptr())) + "]>");
  } else if (nuvra::has_attr(value, "keys")) {
    return py::list(value.attr("keys")());
  } else {
    out.append("<" + nuvra::type_name(value) + ">");
  }
  return out;
}

namespace {

py::object environ_get(const char* name) { return nuvra::import("os", "environ").attr("get")(name); }

bool set_and_non_empty(const char* name) {
  py::object value = environ_get(name);
  return !value.is_none() && py::len(value) > 0;
}

bool broker_available() { return set_and_non_empty("NUVRA_COMPUTE_URL") && set_and_non_empty("NUVRA_JOB_ID"); }

// Each simulator replica gets its own, stateful, broker container of a perceptor.
std::string salted_component_name(py::object name) {
  nuvra::require_type(name, &PyUnicode_Type, "name", "_salted_component_name");
  py::object sim_id = environ_get("NUVRA_SIM_ID");
  // The name is sent on to the broker: text UTF-8 cannot carry is refused, not replaced.
  if (!sim_id.is_none() && py::len(sim_id) > 0)
    return nuvra::name_text(sim_id, "NUVRA_SIM_ID") + ":" + nuvra::name_text(name, "name", "_salted_component_name");
  return nuvra::name_text(name, "name", "_salted_component_name");
}

void append_definitions(py::list& into, py::handle given) {
  if (given.is_none() || !nuvra::truth(given)) return;
  py::object schema = nuvra::import("nuvra_core.orchestration.perceptor.perceptor", "PerceptorSchema");
  for (py::handle entry : given) {
    if (nuvra::has_attr(entry, "model_dump"))
      into.append(schema.attr("from_json")(entry.attr("model_dump")()));
    else
      into.append(entry);
  }
}

void construct(py::object self, py::object perceptors, py::object sightbodys, py::object sensors,
               py::object unique_id, py::object connection_urls, py::object scale_via_cluster) {
  nuvra::require_type_or_none(perceptors, &PyList_Type, "perceptors", "PerceptorComponent");
  nuvra::require_type_or_none(sightbodys, &PyList_Type, "sightbodys", "PerceptorComponent");
  nuvra::require_type_or_none(sensors, &PyList_Type, "sensors", "PerceptorComponent");
  nuvra::require_type(unique_id, &PyUnicode_Type, "unique_id", "PerceptorComponent");
  nuvra::require_type_or_none(connection_urls, &PyDict_Type, "connection_urls", "PerceptorComponent");
  py::list resolved;
  append_definitions(resolved, sightbodys);
  append_definitions(resolved, perceptors);
  self.attr("perceptors") = resolved;
  self.attr("sensors") = (sensors.is_none() || !nuvra::truth(sensors)) ? py::list() : sensors;
  self.attr("unique_id") = unique_id;
  self.attr("connection_urls") = connection_urls.is_none() ? py::dict() : connection_urls.attr("copy")();
  self.attr("scale_via_cluster") = nuvra::truth(scale_via_cluster);
  self.attr("_is_initialized") = false;
  // The broker containers this component spawned, released when it is cleaned up.
  self.attr("_broker_container_ids") = py::list();
}

py::object cluster_endpoint(py::handle self, py::handle name) {
  py::object by_name = self.attr("connection_urls").attr("get")("remote_perceptor_by_name");
  if (by_name.is_none() || !nuvra::truth(by_name)) return py::none();
  if (!PyDict_Check(by_name.ptr())) return py::none();
  return by_name.attr("get")(name);
}

// Steps 6 to 10 of one remote perceptor: the wrapper or the in-process perceptor it becomes.
nuvra::Task resolve_remote(py::object self, py::object perceptor, py::object name) {
  py::object address = perceptor.attr("get_impl_cls")();
  const long length = (address.is_none() || !nuvra::truth(address)) ? 0 : static_cast<long>(py::len(address));
  log(kDebug, "[PerceptorComponent] remote init step 1/2: got remote_url for %s (len=%d)", name, length);
  py::object endpoint = cluster_endpoint(self, name);
  py::object wrapper_cls = py::module_::import(kModule).attr("RemotePerceptorWrapper");
  if (nuvra::truth(self.attr("scale_via_cluster"))) {
    if (!PyUnicode_Check(endpoint.ptr()) || py::len(endpoint) == 0)
      nuvra::value_error("scale_via_cluster=True requires a remote perceptor endpoint for perceptor '" + nuvra::str_text(name) +
                         "'");
    py::object get_client = nuvra::import("nuvra_core.networking.remote_perceptor.farsighthostkit", "get_client");
    py::object client = co_await get_client(endpoint, "protocol"_a = "grpc", "remote_url"_a = address);
    // init() hands the server the plug-in address (its make), as the broker road's client gets:
    // an isolation server serves nothing before that.
    co_await client.attr("init")();
    log(kDebug, "[PerceptorComponent] cluster remote client for %s at %s", name, endpoint);
    co_return wrapper_cls(client, name);
  }
  if (broker_available()) {
    py::module_ farcrate = py::module_::import("nuvra_core.networking.farcrate");
    py::object id = farcrate.attr("broker_container_id")("p", salted_component_name(name));
    py::object client =
        co_await farcrate.attr("RemoteContainer").attr("perceptor")("plugin_url"_a = address, "container_id"_a = id);
    self.attr("_broker_container_ids").attr("append")(id);
    log(kInfo, "Spawned remote perceptor '%s' via broker", name);
    co_return wrapper_cls(client, name);
  }
  // A token in the plug-in address never reaches the log.
  const py::str shown(PyUnicode_Check(address.ptr()) ? nuvra::redacted_url(nuvra::str_text(address)) : nuvra::str_text(address));
  log(kDebug, "[PerceptorComponent] remote init step 2/2: downloading %s in-process for %s", shown, name);
  py::object loaded = co_await nuvra::import("nuvra_core.utils.addonkit", "load_from_url")(address);
  if (!PySequence_Check(loaded.ptr()) || py::len(loaded) != 3)
    nuvra::value_error("load_from_url of '" + nuvra::str_text(name) + "' gave no (module, class, dependencies) triple");
  perceptor.attr("impl_cls") = loaded[py::int_(1)];
  logger().object().attr("debug")("Initialized remote perceptor '" + nuvra::str_text(name) + "' in-process from " +
                                  nuvra::str_text(shown));
  co_return perceptor;
}

nuvra::Task init_perceptors(py::object self) {
  py::list resolved;
  for (py::handle entry : snapshot(self.attr("perceptors"))) {
    py::object perceptor = py::reinterpret_borrow<py::object>(entry);
    co_await perceptor.attr("init")();
    const bool remote = nuvra::truth(perceptor.attr("is_remote")());
    py::object impl = nuvra::attr_or(perceptor, "impl_cls", py::none());
    py::object name = perceptor.attr("get_name")();
    log(kDebug, "[PerceptorComponent] perceptor %s: is_remote=%s, impl_cls type=%s", name, py::bool_(remote),
        py::str(nuvra::type_name(impl)));
    if (!remote) {
      resolved.append(perceptor);
      continue;
    }
    std::optional<py::error_already_set> failure;
    try {
      resolved.append(co_await resolve_remote(self, perceptor, name));
    } catch (py::error_already_set& e) {
      nuvra::rethrow_unless_ordinary(e);
      failure = std::move(e);
    }
    if (failure) {
      py::object trace = py::str("").attr("join")(nuvra::import("traceback", "format_exception")(failure->value()));
      log(kError, "Failed to initialize remote perceptor '%s': %s\nFull traceback:\n%s", name, failure->value(),
          trace);
      throw *failure;
    }
  }
  self.attr("perceptors") = resolved;
  co_return py::none();
}

nuvra::Task init(py::object self) {
  std::exception_ptr escaped;
  try {
    co_await self.attr("_init_perceptors")();
  } catch (...) {
    nuvra::park_if_thread_exit();
    escaped = std::current_exception();
  }
  if (escaped) {
    // A failed init gives back what it spawned; its own error is the one that leaves.
    try {
      co_await release_spawned_containers(self);
    } catch (py::error_already_set& e) {
      nuvra::rethrow_unless_ordinary(e);
      log(kWarning, "[PerceptorComponent] Releasing spawned containers after a failed init failed: %s",
          py::str(nuvra::echo_text(e.value())));
    }
    std::rethrow_exception(escaped);
  }
  self.attr("_is_initialized") = true;
  log(kDebug, "PerceptorComponent initialized with %d perceptors", py::len(self.attr("perceptors")));
  co_return py::none();
}

void wrapper_construct(py::object self, py::object client, py::object name) {
  nuvra::require_type(name, &PyUnicode_Type, "name", "RemotePerceptorWrapper");
  self.attr("client") = client;
  self.attr("name") = name;
}

nuvra::Task wrapper_perceive(py::object self, py::object obs_spec, py::object obs) {
  nuvra::require_instance(obs, &PyDict_Type, "obs", "RemotePerceptorWrapper.perceive");
  py::object name = self.attr("name");
  std::optional<py::error_already_set> failure;
  try {
    if (debug_on())
      log(kDebug, "[RemotePerceptorWrapper] calling remote perceptor %s with obs keys=%s", name, safe_keys(obs));
    py::object result = co_await self.attr("client").attr("perceive")(obs_spec, obs);
    const bool is_dict = PyDict_Check(result.ptr());
    if (debug_on())
      log(kDebug, "[RemotePerceptorWrapper] remote perceptor %s returned: type=%s, keys=%s", name,
          py::str(nuvra::type_name(result)), is_dict ? py::object(safe_keys(result)) : py::object(py::str("?")));
    if (!is_dict && !result.is_none())
      nuvra::type_error("remote perceptor '" + nuvra::str_text(name) + "' returned " + nuvra::type_name(result) +
                        ", expected a dict or None");
    co_return result;
  } catch (py::error_already_set& e) {
    nuvra::rethrow_unless_ordinary(e);
    failure = std::move(e);
  }
  log_with_trace(kError, failure->value(), "%s",
                 py::str("Error calling remote perceptor '" + nuvra::echo_text(name) + "': " + nuvra::echo_text(failure->value())));
  throw *failure;
}

nuvra::Task wrapper_reset(py::object self) {
  std::optional<py::error_already_set> failure;
  try {
    co_await self.attr("client").attr("reset")();
    co_return py::none();
  } catch (py::error_already_set& e) {
    nuvra::rethrow_unless_ordinary(e);
    failure = std::move(e);
  }
  logger().object().attr("error")("Error resetting remote perceptor '" + nuvra::echo_text(self.attr("name")) +
                                  "': " + nuvra::echo_text(failure->value()));
  throw *failure;
}

void init_component(py::module_& m) {
  nuvra::Class c(m, "PerceptorComponent");
  c.doc("A component that provides perceptor processing.\n\nIt encapsulates the perceptor processing logic and can "
        "be used by EventPerceptorProcessor or other event-driven systems: the perceptors of one session, "
        "resolved once and run on every observation.");
  c.init({"self", "perceptors=None", "sightbodys=None", "sensors=None", "unique_id='default'",
          "connection_urls=None", "scale_via_cluster=False"},
         construct);
  c.method("init", {"self"}, init);
  c.method("_init_perceptors", {"self"}, init_perceptors);
  add_operations(c);
  py::object guard = nuvra::import("nuvra_core.decorators.ensure_is_initialized", "ensure_cls_is_initialized");
  // The clean-up runs on components whatever their state: a fresh one has nothing to clean.
  m.attr("PerceptorComponent") = guard(c.build(), "exclude"_a = py::make_tuple("_init_perceptors", "cleanup_farcrates"));
}

void init_wrapper(py::module_& m) {
  nuvra::Class(m, "RemotePerceptorWrapper")
      .doc("Wrapper for remote perceptor that implements the perceptor interface.")
      .init({"self", "client", "name"}, wrapper_construct)
      .method("perceive", {"self", "obs_spec", "obs"}, wrapper_perceive)
      .method("reset", {"self"}, wrapper_reset)
      .method("get_name", {"self"}, [](py::object self) { return self.attr("name"); })
      .build();
}

}  // namespace
}  // namespace sightpart

NUVRA_MODULE(sightpart, m) {
  using namespace sightpart;
  m.doc() = "PerceptorComponent: the perceptors of one session of the perceptor node, and RemotePerceptorWrapper.";
  m.attr("logger") = logger().object();
  nuvra::def(m, "_broker_available", {}, broker_available,
             "True when NUVRA_COMPUTE_URL and NUVRA_JOB_ID are both set and non-empty.");
  nuvra::def(m, "_salted_component_name", {"name"}, salted_component_name,
             "The broker name of a component in this simulator replica: '<NUVRA_SIM_ID>:<name>', or the name.");
  nuvra::def(m, "_safe_keys", {"obj"}, [](py::object obj) { return safe_keys(obj); },
             "The top-level keys of a value for log lines.");
  add_runner(m);
  init_wrapper(m);
  init_component(m);
}
