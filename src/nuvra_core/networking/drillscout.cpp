// Read-only discovery of a training environment's service addresses from its custom resource.
#include "runtime/argcheck.h"
#include "runtime/module.h"
#include "runtime/nesting.h"
#include "runtime/walks.h"

using namespace pybind11::literals;

namespace {

constexpr const char* kVersion = "v1alpha1";
constexpr const char* kPlural = "trainingenvironments";

py::module_* g_module = nullptr;  // leaked with the module

const nuvra::Logger& log() {
  static const nuvra::Logger l("nuvra_core.networking.drillscout");
  return l;
}

// Set: not None, and not false, zero or empty.
bool is_set(py::handle value) { return value && !value.is_none() && nuvra::truth(value); }

py::dict as_map(py::handle value, const char* what) {
  if (!PyDict_Check(value.ptr()))
    nuvra::type_error(std::string("'") + what + "' must be a mapping, not " + nuvra::type_name(value));
  return py::reinterpret_borrow<py::dict>(value);
}

// map.get(key): a key's own __eq__ error is the call's error, not a miss.
py::object entry(const py::dict& map, const char* key) {
  PyObject* v = PyDict_GetItemWithError(map.ptr(), py::str(key).ptr());
  if (v == nullptr && PyErr_Occurred()) throw py::error_already_set();
  return v != nullptr ? py::reinterpret_borrow<py::object>(v) : py::none();
}

bool contains(const py::dict& map, const char* key) {
  const int r = PyDict_Contains(map.ptr(), py::str(key).ptr());
  if (r < 0) throw py::error_already_set();
  return r == 1;
}

struct Extractor {
  std::string ns;

  py::object as_dns(py::handle service_name) const {
    if (service_name.is_none() || !is_set(service_name)) return py::none();
    return py::str(nuvra::name_text(service_name, "resource") + "." + ns + ".svc.cluster.local");
  }

  // Depth first: an endpoint key at the top of a map wins over anything nested deeper.
  py::object first_endpoint(py::handle obj) const {
    thread_local int depth = 0;
    nuvra::WalkLevel level(depth, "An endpoint description");
    if (PyUnicode_Check(obj.ptr())) return py::reinterpret_borrow<py::object>(obj);
    if (PyList_Check(obj.ptr()) || PyTuple_Check(obj.ptr())) {
      for (py::handle item : obj) {
        py::object r = first_endpoint(item);
        if (is_set(r)) return r;
      }
      return py::none();
    }
    if (!PyDict_Check(obj.ptr())) return py::none();
    py::dict map = py::reinterpret_borrow<py::dict>(obj);
    static constexpr const char* kKeys[] = {"dns", "serviceDns", "service", "service_name", "host", "address", "url", "ip"};
    for (const char* key : kKeys) {
      py::object v = entry(map, key);
      if (!is_set(v)) continue;
      if (!PyUnicode_Check(v.ptr()))
        nuvra::type_error(std::string("endpoint '") + key + "' must be str, not " + nuvra::type_name(v));
      const std::string k = key;
      return k == "service" || k == "service_name" ? as_dns(v) : v;
    }
    for (auto item : nuvra::dict_entries(map)) {
      py::object r = first_endpoint(item.second);
      if (is_set(r)) return r;
    }
    return py::none();
  }
};

struct Component {
  const char* result;
  const char* first;
  const char* second;  // nullptr: none
  const char* suffix;
  const char* spec;
};
constexpr Component kComponents[] = {
    {"sim", "simulator", "sim", "-simulator", "simulator"},
    {"remote_perceptor", "perceptor", nullptr, "-perceptor", "perceptor"},
    {"remote_teacher", "agent", "teacher", "-agent", "agent"},
    {"remote_controller", "controller", nullptr, "-controller", "controller"},
};

py::dict extract_connection_urls(py::object resource, py::object namespace_) {
  nuvra::require_instance(resource, &PyDict_Type, "resource");
  nuvra::require_instance(namespace_, &PyUnicode_Type, "namespace");
  const Extractor x{nuvra::name_text(namespace_, "namespace")};
  py::dict doc = py::reinterpret_borrow<py::dict>(resource);
  py::object status_v = entry(doc, "status"), spec_v = entry(doc, "spec");
  py::dict status = is_set(status_v) ? as_map(status_v, "status") : py::dict();
  py::dict spec = is_set(spec_v) ? as_map(spec_v, "spec") : py::dict();
  py::object name = py::str("");
  if (contains(doc, "metadata")) {
    py::dict metadata = as_map(entry(doc, "metadata"), "metadata");
    if (contains(metadata, "name")) name = entry(metadata, "name");
  }
  py::object values[4];
  for (int i = 0; i < 4; ++i) {
    const Component& c = kComponents[i];
    values[i] = x.first_endpoint(entry(status, c.first));
    if (!is_set(values[i]) && c.second != nullptr) values[i] = x.first_endpoint(entry(status, c.second));
  }
  for (int i = 0; i < 4; ++i)
    if (!is_set(values[i]) && is_set(name))
      values[i] = x.as_dns(py::str(nuvra::name_text(name, "resource") + kComponents[i].suffix));
  for (int i = 0; i < 4; ++i) {
    if (is_set(values[i])) continue;
    py::object part = entry(spec, kComponents[i].spec);
    py::dict component = is_set(part) ? as_map(part, kComponents[i].spec) : py::dict();
    part = entry(component, "template");
    py::dict tmpl = is_set(part) ? as_map(part, "template") : py::dict();
    values[i] = x.first_endpoint(entry(tmpl, "metadata"));
  }
  py::dict out;
  for (int i = 0; i < 4; ++i) out[kComponents[i].result] = is_set(values[i]) ? values[i] : py::none();
  return out;
}

void init_discovery(py::object self, py::object environment_name, py::object namespace_) {
  nuvra::require_instance(environment_name, &PyUnicode_Type, "environment_name");
  nuvra::require_instance_or_none(namespace_, &PyUnicode_Type, "namespace");
  // Both name the resource in the API request.
  nuvra::name_text(environment_name, "environment_name");
  if (!namespace_.is_none()) nuvra::name_text(namespace_, "namespace");
  self.attr("environment_name") = environment_name;
  if (is_set(namespace_)) {
    self.attr("namespace") = namespace_;
  } else {
    py::object env = nuvra::import("os", "environ").attr("get")("NAMESPACE");
    self.attr("namespace") = env.is_none() ? py::str("default") : env;
  }
  self.attr("_custom_api") = py::none();
}

// In-cluster first, then the kube-config file; loaded into a configuration of this object's own,
// so the client library's process-wide default stays untouched.
py::object ensure_api(py::object self) {
  py::object api = self.attr("_custom_api");
  if (!api.is_none()) return api;
  py::module_ client = py::module_::import("kubernetes.client");
  py::module_ config = py::module_::import("kubernetes.config");
  py::object configuration = client.attr("Configuration")();
  try {
    config.attr("load_incluster_config")("client_configuration"_a = configuration);
  } catch (py::error_already_set& e) {
    nuvra::rethrow_unless_ordinary(e);
    configuration = client.attr("Configuration")();
    config.attr("load_kube_config")("client_configuration"_a = configuration);
  }
  api = client.attr("CustomObjectsApi")(client.attr("ApiClient")(configuration));
  self.attr("_custom_api") = api;
  return api;
}

py::object get_resource(py::object self) {
  return self.attr("_ensure_api")().attr("get_namespaced_custom_object")(
      "group"_a = g_module->attr("GROUP"), "version"_a = kVersion, "namespace"_a = self.attr("namespace"),
      "plural"_a = kPlural, "name"_a = self.attr("environment_name"));
}

nuvra::Task discover(py::object self, py::object timeout_arg, py::object poll_arg) {
  const double timeout = nuvra::real_number(timeout_arg, "timeout_s", "a number");
  const double poll = nuvra::real_number(poll_arg, "poll_s", "a number");
  py::object loop = nuvra::import("asyncio", "get_running_loop")();
  const double deadline = nuvra::float_argument(loop.attr("time")(), "clock") + timeout;
  py::object last = py::dict();
  while (nuvra::float_argument(loop.attr("time")(), "clock") < deadline) {
    // Off the loop: the read blocks until the API server answers.
    py::object resource = co_await loop.attr("run_in_executor")(py::none(), self.attr("_get_resource"));
    last = g_module->attr("extract_connection_urls")(resource, self.attr("namespace"));
    for (auto item : nuvra::dict_entries(last))
      if (is_set(item.second)) co_return last;
    co_await nuvra::import("asyncio", "sleep")(poll);
  }
  log().warning("[TrainingEnvironmentEndpointDiscovery] endpoint discovery timed out for " +
                nuvra::str_text(self.attr("namespace")) + "/" + nuvra::str_text(self.attr("environment_name")));
  co_return last;
}

nuvra::Task discover_urls(py::object environment_name, py::object namespace_, py::object timeout, py::object poll) {
  py::object discovery = g_module->attr("TrainingEnvironmentEndpointDiscovery")(environment_name, namespace_);
  py::object result = co_await discovery.attr("discover_connection_urls")(timeout, poll);
  co_return result;
}

}  // namespace

NUVRA_MODULE(drillscout, m) {
  g_module = new py::module_(m);
  m.doc() = "Read-only discovery of a training environment's service addresses from its custom resource.";
  m.attr("GROUP") = nuvra::import("nuvra_core.settings", "settings").attr("NUVRA_TRAINING_ENVIRONMENT_GROUP");
  m.attr("VERSION") = kVersion;
  m.attr("PLURAL") = kPlural;
  nuvra::def(m, "extract_connection_urls", {"resource: Dict[str, Any]", "namespace: str"}, extract_connection_urls);
  m.attr("extract_connection_urls").attr("__doc__") = "Best-effort parser for TrainingEnvironment status shapes.";
  nuvra::Class(m, "TrainingEnvironmentEndpointDiscovery")
      .doc("Read-only TrainingEnvironment endpoint discovery for runtime nodes.")
      .init({"self", "environment_name: str", "namespace: Optional[str] = None"}, init_discovery)
      .method("_ensure_api", {"self"}, ensure_api)
      .method("_get_resource", {"self"}, get_resource)
      .method("discover_connection_urls", {"self", "timeout_s: float = 60.0", "poll_s: float = 2.0"}, discover)
      .build();
  nuvra::def(m, "discover_training_environment_connection_urls",
             {"*", "environment_name: str", "namespace: Optional[str] = None", "timeout_s: float = 60.0",
              "poll_s: float = 2.0"},
             discover_urls);
}
