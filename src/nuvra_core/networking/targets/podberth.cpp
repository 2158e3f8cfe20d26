// The Kubernetes pod target base: one hosted server as a bare pod, created through the Kubernetes
// API from inside the cluster, reached at its pod IP or through a forwarded local port.
#include "runtime/argcheck.h"
#include "runtime/blocking.h"
#include "runtime/logrelay.h"
#include "runtime/member_text.h"
#include "runtime/module.h"

using namespace pybind11::literals;

namespace {

const nuvra::Logger& log() {
  static const nuvra::Logger l("nuvra_core.networking.targets.podberth");
  return l;
}

std::string id_of(py::handle self) { return nuvra::str_text(self.attr("id")); }

py::object sim_status(const char* member) {
  return nuvra::import("nuvra_core.networking.phaselist", "SimStatus").attr(member);
}


py::object job_settings(py::handle config) { return config.attr("target").attr("kubernetes_job"); }

// The service account's configuration, kept to this target's own client (not the library default).
py::object in_cluster_configuration() {
  py::object configuration = nuvra::import("kubernetes.client", "Configuration")();
  nuvra::import("kubernetes.config", "load_incluster_config")("client_configuration"_a = configuration);
  return configuration;
}

py::dict generate_manifest(py::object, py::object ns, py::object sim_id, py::object port_arg, py::object image,
                           py::object config, py::object job_id, py::object k8s_id, py::object version) {
  nuvra::require_instance(version, &PyUnicode_Type, "version");
  const long port = nuvra::whole_number(port_arg, "port");
  py::object settings = job_settings(config);
  py::object regcred = settings.attr("regcred");
  const bool has_regcred = PyUnicode_Check(regcred.ptr()) && PyUnicode_GET_LENGTH(regcred.ptr()) > 0;
  py::object env = nuvra::import("nuvra_core.settings", "settings").attr("NUVRA_ENV");
  py::object run_environment = nuvra::has_attr(env, "value") ? env.attr("value") : py::str(env);
  py::list env_list;
  env_list.append(py::dict("name"_a = "NUVRA_ENV", "value"_a = run_environment));
  env_list.append(py::dict("name"_a = "HOST", "value"_a = "0.0.0.0"));
  env_list.append(py::dict("name"_a = "PORT", "value"_a = std::to_string(port)));
  py::list ports;
  ports.append(py::dict("containerPort"_a = port, "protocol"_a = "TCP"));
  py::dict container("image"_a = image, "name"_a = "remote-env", "ports"_a = ports, "env"_a = env_list,
                     "terminationMessagePolicy"_a = "FallbackToLogsOnError");
  py::list containers, secrets;
  containers.append(container);
  secrets.append(py::dict("name"_a = has_regcred ? regcred : py::str("nuvra-registry")));
  py::dict metadata("name"_a = py::str(sim_id), "namespace"_a = ns,
                    "labels"_a = py::dict("jobId"_a = job_id, "k8sId"_a = k8s_id));
  py::dict spec("nodeSelector"_a = py::dict("agentpool"_a = settings.attr("node_selector_agentpool")),
                "containers"_a = containers, "terminationGracePeriodSeconds"_a = 10, "imagePullSecrets"_a = secrets);
  return py::dict("apiVersion"_a = "v1", "kind"_a = "Pod", "metadata"_a = metadata, "spec"_a = spec);
}

py::object label(py::object self, py::object value, const char* name) {
  if (!value.is_none()) return value;
  log().warning(nuvra::prefixed(id_of(self), std::string(name) +
                " was not set properly - the simulator pod will not have the correct labels and may be "
                "prematurely cleaned up by the brevantic controller"));
  return py::str("unknown");
}

void init_target(py::object self, py::object id, py::object config, py::object port) {
  nuvra::require_instance(id, &PyUnicode_Type, "id");
  nuvra::name_text(id, "id");  // it names the pod
  const long port_number = nuvra::whole_number(port, "port");
  nuvra::import("nuvra_core.networking.strategy", "SimStrategy").attr("__init__")(self);
  self.attr("id") = id;
  self.attr("config") = config;
  self.attr("port") = port_number;
  py::object configuration = in_cluster_configuration();
  py::object settings = job_settings(config);
  py::object job_id = label(self, settings.attr("job_id"), "job_id");
  py::object k8s_id = label(self, settings.attr("k8s_id"), "k8s_id");
  self.attr("kube_api") = nuvra::import("kubernetes.client", "CoreV1Api")(
      nuvra::import("kubernetes.client", "ApiClient")(configuration));
  self.attr("kube_pod_manifest") = self.attr("_generate_kubernetes_manifest")(
      settings.attr("namespace_sims"), id, port_number, self.attr("image"), config, job_id, k8s_id);
  self.attr("kube_pod_address") = py::none();
}

bool ensure_is_available() {
  log().debug("Loading Kubernetes configuration");
  try {
    in_cluster_configuration();
  } catch (py::error_already_set& e) {
    nuvra::rethrow_unless_ordinary(e);
    const std::string reason = nuvra::str_text(e.value());
    log().error("Failed to load in-cluster config: " + reason);
    nuvra::plain_error_from(e, "Kubernetes is not available, " + reason);
  }
  log().debug("Kubernetes configuration loaded successfully");
  return true;
}

py::object pod_metadata(py::handle self, const char* key) { return self.attr("kube_pod_manifest")["metadata"][key]; }

py::object start(py::object self, py::object version) {
  nuvra::require_instance(version, &PyUnicode_Type, "version");
  return self.attr("kube_api").attr("create_namespaced_pod")(pod_metadata(self, "namespace"),
                                                             self.attr("kube_pod_manifest"));
}

// The forward's kubectl child holds a local port: it ends with the pod.
void stop_forward(py::handle self) {
  py::object forwarder = nuvra::attr_or(self, "thread_port_forward", py::none());
  if (forwarder.is_none()) return;
  try {
    forwarder.attr("stop")();
    forwarder.attr("join")(5.0);
  } catch (py::error_already_set& e) {
    nuvra::rethrow_unless_ordinary(e);
    log().error(nuvra::prefixed(id_of(self), "Failed to stop the port forward: " + nuvra::str_text(e.value())));
  }
}

void stop(py::object self) {
  stop_forward(self);
  py::object name = pod_metadata(self, "name"), ns = pod_metadata(self, "namespace");
  try {
    self.attr("kube_api").attr("delete_namespaced_pod")(name, ns);
  } catch (py::error_already_set& e) {
    nuvra::rethrow_unless_ordinary(e);
    log().error(nuvra::prefixed(id_of(self), "Failed to delete pod " + nuvra::str_text(ns) + "/" + nuvra::str_text(name) +
                                                 " : " + nuvra::str_text(e.value())));
  }
}

bool forwarder_alive(py::handle self) {
  if (!nuvra::has_attr(self, "thread_port_forward")) return false;
  return py::bool_(self.attr("thread_port_forward").attr("is_alive")());
}

void port_forward_start(py::object self) {
  py::object settings = job_settings(self.attr("config"));
  if (!py::bool_(settings.attr("port_forward"))) {
    log().debug(nuvra::prefixed(id_of(self), "Port forwarding disabled, not forwarding"));
    return;
  }
  // A re-read after the manager moved the status on keeps the live forwarder and its port.
  if (forwarder_alive(self)) return;
  nuvra::import("time", "sleep")(1.0);
  self.attr("thread_port_forward_port_host") = nuvra::import("nuvra_core.networking.wirekit", "get_free_port")();
  log().debug(nuvra::prefixed(id_of(self), "Port forwarding enabled. note: this is meant for development, testing "
                                           "and debugging only and unstable by nature"));
  py::object forwarder = nuvra::import("nuvra_core.networking.podkit", "PortForwarder")(
      "service_name"_a = self.attr("id"), "remote_port"_a = self.attr("port"),
      "local_port"_a = self.attr("thread_port_forward_port_host"), "namespace"_a = settings.attr("namespace_sims"));
  self.attr("thread_port_forward") = forwarder;
  forwarder.attr("start")();
}

void process_pod_status(py::object self, py::object pod) {
  bool scheduled = false, initialized = false, ready = false;
  py::object status = pod.attr("status");
  py::object conditions = py::none();
  if (!status.is_none()) conditions = status.attr("conditions");
  if (!conditions.is_none()) {
    for (py::handle c : conditions) {
      if (!py::object(c.attr("status")).equal(py::str("True"))) continue;
      const std::string type = nuvra::str_text(c.attr("type"));
      scheduled |= type == "PodScheduled";
      initialized |= type == "Initialized";
      ready |= type == "Ready";
    }
  }
  self.attr("_status") = sim_status(scheduled ? "SIM_SCHEDULED" : "SIM_AWAIT_SCALE_OUT");
  if (initialized) self.attr("_status") = sim_status("SIM_CREATING");
  if (ready) {
    self.attr("_status") = sim_status("SIM_STARTED");
    self.attr("_port_forward_start")();
  }
}

py::object get_address(py::object self) {
  py::object cached = self.attr("kube_pod_address");
  if (!cached.is_none() && py::object(self.attr("_status")).is(sim_status("SIM_STARTED"))) return cached;
  py::object pod = self.attr("kube_api").attr("read_namespaced_pod")(pod_metadata(self, "name"),
                                                                     pod_metadata(self, "namespace"));
  self.attr("_process_pod_status")(pod);
  py::object status = pod.attr("status");
  py::object ip = py::none();
  if (!status.is_none()) ip = status.attr("pod_ip");
  const bool forwarding = py::bool_(job_settings(self.attr("config")).attr("port_forward"));
  // With forwarding on, an IP before readiness has no forwarder to name yet.
  if (ip.is_none() || (forwarding && !nuvra::has_attr(self, "thread_port_forward_port_host"))) {
    log().debug(nuvra::prefixed(id_of(self), "Awaiting Pod IP (status: '" + nuvra::member_text(self.attr("_status")) + "')"));
    return py::none();
  }
  self.attr("kube_pod_address") =
      forwarding ? "localhost:" + nuvra::str_text(self.attr("thread_port_forward_port_host"))
                 : nuvra::str_text(ip) + ":" + nuvra::str_text(self.attr("port"));
  return self.attr("kube_pod_address");
}

void print_container_logs(py::object self, py::object container_name) {
  nuvra::require_instance(container_name, &PyUnicode_Type, "container_name");
  log().info(nuvra::prefixed(id_of(self), "Opening logs for container '" + nuvra::str_text(container_name) + "'"));
  py::object response = self.attr("kube_api").attr("read_namespaced_pod_log")(
      pod_metadata(self, "name"), pod_metadata(self, "namespace"), "container"_a = container_name, "follow"_a = true,
      "_preload_content"_a = false);
  try {
    nuvra::relay_log_lines(response.attr("stream")(), log(), "[" + id_of(self) + "] ");
  } catch (...) {
    nuvra::park_if_thread_exit();
    response.attr("release_conn")();
    throw;
  }
  response.attr("release_conn")();
}

void print_logs(py::object self) {
  py::object body = py::cpp_function([self]() { self.attr("_print_container_logs")("remote-env"); });
  self.attr("thread_container_sim_logs") = nuvra::start_daemon_thread(body);
}

}  // namespace

NUVRA_MODULE(podberth, m) {
  m.doc() = "The Kubernetes pod target base: a hosted server as a bare pod in the cluster.";
  m.attr("SimStrategy") = nuvra::import("nuvra_core.networking.strategy", "SimStrategy");
  m.attr("TrainerConfig") = nuvra::import("nuvra_core.config.drillsetup", "TrainerConfig");
  m.attr("get_random_string") = nuvra::import("nuvra_core.networking.targets.secondberth", "get_random_string");
  nuvra::Class(m, "BaseKuberenetesTarget", {m.attr("SimStrategy")})
      .doc("A target whose hosted server runs as the pod named after the target id. Subclasses set `image` "
           "(with its tag) before calling this constructor and may amend `kube_pod_manifest` before `start`.")
      .init({"self", "id: str", "config: TrainerConfig", "port: int"}, init_target)
      .staticmethod("ensure_is_available", {}, ensure_is_available)
      .method("get_id", {"self"}, [](py::object self) -> py::object { return self.attr("id"); })
      .method("start", {"self", "version: str = 'latest'"}, start)
      .method("stop", {"self"}, stop)
      .method("_generate_kubernetes_manifest",
              {"self", "ns: str", "sim_id: str", "port: int", "image: str", "config: TrainerConfig", "job_id: str",
               "k8s_id: str", "version: str = 'latest'"},
              generate_manifest)
      .method("get_address", {"self"}, get_address)
      .method("print_logs", {"self"}, print_logs)
      .method("_process_pod_status", {"self", "pod"}, process_pod_status)
      .method("_port_forward_start", {"self"}, port_forward_start)
      .method("_print_container_logs", {"self", "container_name: str"}, print_container_logs)
      .build();
}
