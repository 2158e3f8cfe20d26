// nuvra_core.networking.sim.v2.worldpart: one simulator node's connection to one simulator,
// reached at an address, through the container broker, or in a local Docker container.
#include <algorithm>
#include <string>

#include "runtime/argcheck.h"
#include "runtime/blocking.h"
#include "runtime/module.h"
#include "runtime/serving.h"
#include "runtime/text.h"
#include "runtime/truth.h"
#include "runtime/unpacking.h"

namespace {

constexpr long kSimPort = 1337;
constexpr long kStartConcurrency = 8;
constexpr double kConnectTimeout = 30.0;  // how long a started simulator may take to listen
constexpr double kRetryPause = 0.5;

const nuvra::Logger& log() {
  static const nuvra::Logger l("nuvra_core.networking.sim.v2.worldpart");
  return l;
}

py::module_ self_module() { return py::module_::import("nuvra_core.networking.sim.v2.worldpart"); }

std::string error_text(const py::error_already_set& e) { return nuvra::echo_text(e.value()); }

py::dict sim_env() {
  py::dict env;
  env["HOST"] = "0.0.0.0";
  env["PORT"] = std::to_string(kSimPort);
  return env;
}

py::object get_container_semaphore() {
  py::module_ m = self_module();
  if (m.attr("_CONTAINER_START_SEMAPHORE").is_none())
    m.attr("_CONTAINER_START_SEMAPHORE") = nuvra::import("asyncio", "Semaphore")(m.attr("_CONTAINER_START_CONCURRENCY"));
  return m.attr("_CONTAINER_START_SEMAPHORE");
}

std::string published_container_host() {
  py::object given = nuvra::import("os", "environ").attr("get")("NUVRA_DOCKER_PUBLISHED_HOST", "");
  if (nuvra::truth(given)) return nuvra::str_text(given);
  if (nuvra::truth(nuvra::import("os.path", "exists")("/.dockerenv"))) return "host.docker.internal";
  return "127.0.0.1";  // published ports bind loopback
}

// Blocking, on a worker thread: starts the container and returns its id. No call over the
// simulator protocol here: readiness is the asynchronous client's init().
py::object start_container(py::object sim_image, py::object port, py::object container_name, py::object sim_id) {
  nuvra::require_type(sim_image, &PyUnicode_Type, "sim_image");
  nuvra::name_text(sim_image, "sim_image");
  const long host_port = nuvra::whole_number(port, "port");
  nuvra::require_type(container_name, &PyUnicode_Type, "container_name");
  nuvra::require_type_or_none(sim_id, &PyUnicode_Type, "sim_id");
  py::module_ docker = py::module_::import("nuvra_core.utils.docker");
  py::object image = sim_image, tag = py::str("latest");
  if (nuvra::str_text(sim_image).find('@') == std::string::npos) {  // a digest reference goes whole
    py::tuple split = docker.attr("split_image_reference")(sim_image);
    image = split[0];
    tag = split[1];
  }
  py::dict ports;
  ports[py::int_(kSimPort)] = py::int_(host_port);
  return docker.attr("start_container")(py::arg("image") = image, py::arg("tag") = tag,
                                        py::arg("name") = container_name, py::arg("ports") = ports,
                                        py::arg("env_vars") = sim_env(), py::arg("try_host") = false);
}

void construct(py::object self, py::object sim_id, py::object env_init) {
  nuvra::require_type(sim_id, &PyUnicode_Type, "sim_id");
  nuvra::require_type_or_none(env_init, &PyDict_Type, "env_init");
  self.attr("sim_id") = sim_id;
  self.attr("env_init") = (!env_init.is_none() && nuvra::truth(env_init)) ? env_init : py::dict();
  self.attr("sim_client") = py::none();
  self.attr("_is_initialized") = false;
  self.attr("_spawned_container_id") = py::none();
  self.attr("_spawned_container_name") = py::none();
  self.attr("_broker_client") = py::none();
  self.attr("_broker_container_id") = py::none();
}

void log_connected(py::handle self, const std::string& address, const char* suffix = "") {
  log().info("[" + nuvra::echo_text(self.attr("sim_id")) + "] - Connected to sim at " + address + suffix);
}

// The one way every path connects: a client from the simulator client module, made ready. A
// simulator in a container just started may not listen yet, so those paths retry (`started`)
// until the connection deadline; a given address is tried once.
nuvra::Task connect(py::object self, py::object address, bool started = false) {
  const std::string sim_id = nuvra::str_text(self.attr("sim_id"));
  py::object make = nuvra::import("nuvra_core.networking.sim.client", "make");
  py::object loop = nuvra::import("asyncio", "get_running_loop")();
  const double deadline = nuvra::float_argument(loop.attr("time")(), "clock") + kConnectTimeout;
  for (;;) {
    py::object client = make(py::arg("run_id") = "v2-sim-run", py::arg("sim_id") = self.attr("sim_id"),
                             py::arg("env_id") = "env-" + sim_id, py::arg("address") = address,
                             py::arg("env_init") = self.attr("env_init"), py::arg("protocol") = "grpc");
    self.attr("sim_client") = client;
    const double remaining = deadline - nuvra::float_argument(loop.attr("time")(), "clock");
    bool refused = false;
    try {
      co_await client.attr("init")(py::arg("timeout") = std::max(remaining, 0.1));
    } catch (py::error_already_set& e) {
      if (!started || !e.matches(nuvra::error_class(nuvra::ErrorKind::kConnection))) throw;
      if (deadline - nuvra::float_argument(loop.attr("time")(), "clock") <= kRetryPause) throw;
      refused = true;
    }
    if (!refused) co_return py::none();
    co_await nuvra::import("asyncio", "sleep")(kRetryPause);
  }
}

nuvra::Task init_sim_client(py::object self) {
  py::object env_init = self.attr("env_init");
  py::object address = env_init.attr("get")("sim_address");
  py::object image = env_init.attr("get")("sim_image");
  if (nuvra::truth(image) && !nuvra::truth(address)) {
    py::object environ = nuvra::import("os", "environ");
    py::object compute_url = environ.attr("get")("NUVRA_COMPUTE_URL", "");
    py::object job_id = environ.attr("get")("NUVRA_JOB_ID", "");
    if (nuvra::truth(compute_url) && nuvra::truth(job_id))
      co_await self.attr("_init_via_broker")(image, compute_url, job_id);
    else
      co_await self.attr("_init_via_docker")(image);
    co_return py::none();
  }
  if (!nuvra::truth(address)) nuvra::value_error("env_init must include 'sim_address' or 'sim_image'");
  co_await connect(self, address);
  log_connected(self, nuvra::str_text(address));
  co_return py::none();
}

nuvra::Task init_via_broker(py::object self, py::object sim_image, py::object compute_url, py::object job_id) {
  nuvra::require_type(sim_image, &PyUnicode_Type, "sim_image");
  nuvra::require_type(compute_url, &PyUnicode_Type, "compute_url");
  nuvra::require_type(job_id, &PyUnicode_Type, "job_id");
  py::object broker = nuvra::import("nuvra_core.networking.cratemarket", "ContainerBrokerClient")(
      py::arg("job_id") = job_id, py::arg("compute_url") = compute_url);
  self.attr("_broker_client") = broker;
  py::object reply = co_await broker.attr("spawn")(py::arg("container_type") = "sim", py::arg("image") = sim_image,
                                                   py::arg("internal_port") = kSimPort,
                                                   py::arg("container_id") = self.attr("sim_id"),
                                                   py::arg("env") = sim_env());
  self.attr("_broker_container_id") = reply["container_id"];
  py::object address = reply["address"];
  co_await connect(self, address, true);
  log_connected(self, nuvra::str_text(address), " (via broker)");
  co_return py::none();
}

nuvra::Task init_via_docker(py::object self, py::object sim_image) {
  nuvra::require_type(sim_image, &PyUnicode_Type, "sim_image");
  py::module_ m = self_module();
  py::object port = nuvra::import("nuvra_core.networking.wirekit", "get_free_port")();
  std::string suffix = nuvra::str_text(nuvra::import("uuid", "uuid4")().attr("hex")).substr(0, 8);
  // The container's name must be the id itself, not a lookalike with replacement characters.
  std::string name = "nuvra-sim-" + nuvra::name_text(self.attr("sim_id"), "sim_id") + "-" + suffix;
  for (char& c : name)
    if (c == '/') c = '-';
  self.attr("_spawned_container_name") = name;
  py::object semaphore = m.attr("_get_container_semaphore")();
  co_await semaphore.attr("acquire")();
  std::string address;
  std::exception_ptr escaped;
  try {
    py::object start = nuvra::import("functools", "partial")(
        m.attr("_start_container"), py::arg("sim_image") = sim_image, py::arg("port") = port,
        py::arg("container_name") = name, py::arg("sim_id") = self.attr("sim_id"));
    py::object loop = nuvra::import("asyncio", "get_running_loop")();
    py::object container_id = co_await loop.attr("run_in_executor")(py::none(), start);
    self.attr("_spawned_container_id") = container_id;
    address = nuvra::str_text(m.attr("_published_container_host")()) + ":" + nuvra::str_text(port);
    co_await connect(self, py::str(address), true);
  } catch (...) {
    nuvra::park_if_thread_exit();
    escaped = std::current_exception();
  }
  semaphore.attr("release")();
  if (escaped) std::rethrow_exception(escaped);
  log_connected(self, address);
  co_return py::none();
}

nuvra::Task init(py::object self) {
  co_await self.attr("_init_sim_client")();
  self.attr("_is_initialized") = true;
  log().debug("SimComponent initialized for sim_id: " + nuvra::echo_text(self.attr("sim_id")));
  co_return py::none();
}

py::object require_client(py::handle self) {
  py::object client = self.attr("sim_client");
  if (client.is_none()) nuvra::runtime_error("Sim client not initialized");
  return client;
}

py::object reencoded(py::handle value) {
  return nuvra::deserialize_value()(nuvra::serialize_value()(value));
}

// The forwarding calls: the client guard outside, one error line before the error goes on.
nuvra::Task forward(py::object self, const char* method, py::tuple args, const char* prefix) {
  py::object client = require_client(self);
  try {
    py::object result = co_await client.attr(method)(*args);
    co_return result;
  } catch (py::error_already_set& e) {
    if (nuvra::is_ordinary(e)) log().error(prefix + error_text(e));
    throw;
  }
}

nuvra::Task make(py::object self, py::object run_id, py::object env_id, py::object env_init) {
  nuvra::require_type(run_id, &PyUnicode_Type, "run_id");
  nuvra::require_type(env_id, &PyUnicode_Type, "env_id");
  nuvra::require_type(env_init, &PyDict_Type, "env_init");
  py::object client = require_client(self);
  try {
    py::object result = co_await client.attr("make")(run_id, env_id, env_init);
    if (!result.is_none() && !py::isinstance<py::dict>(result))
      nuvra::type_error("Expected dict, got " + nuvra::type_name(result));
    co_return result;
  } catch (py::error_already_set& e) {
    if (nuvra::is_ordinary(e)) log().error("Error making sim environment: " + error_text(e));
    throw;
  }
}

nuvra::Task reset(py::object self) {
  py::object client = require_client(self);
  try {
    py::object result = co_await client.attr("reset")();
    py::list values = nuvra::exactly_values(result, 2, "reset");
    py::object observation = reencoded(values[0]);
    co_return py::make_tuple(observation, reencoded(values[1]));
  } catch (py::error_already_set& e) {
    if (nuvra::is_ordinary(e)) log().error("Error resetting sim environment: " + error_text(e));
    throw;
  }
}

nuvra::Task step(py::object self, py::object action) {
  py::object client = require_client(self);
  try {
    py::object result = co_await client.attr("step")(action);
    py::list v = nuvra::exactly_values(result, 5, "step");
    py::object observation = reencoded(v[0]);
    co_return py::make_tuple(observation, v[1], v[2], v[3], reencoded(v[4]));
  } catch (py::error_already_set& e) {
    if (nuvra::is_ordinary(e)) log().error("Error stepping sim environment: " + error_text(e));
    throw;
  }
}

nuvra::Task set_scenario(py::object self, py::object scenario) {
  co_await forward(self, "set_scenario", py::make_tuple(scenario), "Error setting scenario: ");
  co_return py::none();
}

// close: a failed step is a warning and the next step runs.
nuvra::Task close_client(py::object self) {
  py::object client = self.attr("sim_client");
  if (client.is_none()) co_return py::none();
  std::string failure;
  try {
    co_await client.attr("close")();
  } catch (py::error_already_set& e) {
    nuvra::rethrow_unless_ordinary(e);
    failure = "Error closing sim client: " + error_text(e);
  }
  if (!failure.empty()) log().warning(failure);
  co_return py::none();
}

// The broker session is closed whenever one was opened, also after a refused spawn; only a
// container the broker handed out is released.
nuvra::Task release_broker(py::object self) {
  py::object broker = self.attr("_broker_client");
  if (broker.is_none()) co_return py::none();
  py::object container_id = self.attr("_broker_container_id");
  std::string failure;
  if (!container_id.is_none()) {
    try {
      co_await broker.attr("release")(container_id);
      log().debug("Released broker sim container " + nuvra::str_text(container_id));
    } catch (py::error_already_set& e) {
      nuvra::rethrow_unless_ordinary(e);
      failure = "Error releasing broker sim container: " + error_text(e);
    }
    if (!failure.empty()) log().warning(failure);
  }
  try {
    co_await broker.attr("close")();
  } catch (py::error_already_set& e) {
    nuvra::rethrow_unless_ordinary(e);
  }
  self.attr("_broker_client") = py::none();
  self.attr("_broker_container_id") = py::none();
  co_return py::none();
}

// The stop blocks for Docker's grace period, so it runs on a worker thread.
nuvra::Task stop_container(py::object self) {
  py::object container_id = self.attr("_spawned_container_id");
  if (container_id.is_none()) co_return py::none();
  std::string failure;
  try {
    py::object stop = py::module_::import("nuvra_core.utils.docker").attr("stop");
    py::object loop = nuvra::import("asyncio", "get_running_loop")();
    co_await loop.attr("run_in_executor")(py::none(), stop, container_id);
    log().debug("Stopped spawned sim container " + nuvra::str_text(container_id));
  } catch (py::error_already_set& e) {
    nuvra::rethrow_unless_ordinary(e);
    failure = "Error stopping spawned sim container: " + error_text(e);
  }
  if (!failure.empty()) log().warning(failure);
  self.attr("_spawned_container_id") = py::none();
  self.attr("_spawned_container_name") = py::none();
  co_return py::none();
}

nuvra::Task close_component(py::object self) {
  co_await close_client(self);
  co_await release_broker(self);
  co_await stop_container(self);
  co_return py::none();
}

void add_query(nuvra::Class& c, const char* name, const char* prefix) {
  c.method(name, {"self"}, [name, prefix](py::object self) { return forward(self, name, py::tuple(), prefix); });
}

}  // namespace

NUVRA_MODULE(worldpart, m) {
  m.doc() = "SimComponent: one simulator node's connection to one simulator.";
  m.attr("logger") = nuvra::import("nuvra_core.utils.logger", "get_logger")("nuvra_core.networking.sim.v2.worldpart");
  m.attr("Serializer") = nuvra::import("nuvra_core.networking.serializer", "Serializer");
  m.attr("Deserializer") = nuvra::import("nuvra_core.networking.deserializer", "Deserializer");
  m.attr("Client") = nuvra::import("nuvra_core.networking.sim.client", "Client");
  m.attr("_CONTAINER_START_CONCURRENCY") = kStartConcurrency;
  m.attr("_CONTAINER_START_SEMAPHORE") = py::none();
  nuvra::def(m, "_get_container_semaphore", {}, get_container_semaphore,
             "The process's one semaphore of local container starts, made at the first start.");
  nuvra::def(m, "_published_container_host", {}, published_container_host,
             "The host at which ports published by local containers are reached from here.");
  nuvra::def(m, "_start_container", {"sim_image", "port", "container_name", "sim_id=None"}, start_container,
             "Blocking: starts one simulator container (port 1337 published on `port`) and returns its id.");

  nuvra::Class c(m, "SimComponent");
  c.doc("One connection to one simulator: at env_init's 'sim_address', or a 'sim_image' container from the "
        "broker (NUVRA_COMPUTE_URL and NUVRA_JOB_ID set) or the local Docker engine.")
      .init({"self", "sim_id", "env_init=None"}, construct)
      .method("init", {"self"}, init)
      .method("_init_sim_client", {"self"}, init_sim_client)
      .method("_init_via_broker", {"self", "sim_image", "compute_url", "job_id"}, init_via_broker)
      .method("_init_via_docker", {"self", "sim_image"}, init_via_docker)
      .method("get_sim_id", {"self"}, [](py::object self) { return self.attr("sim_id"); })
      .method("make", {"self", "run_id", "env_id", "env_init"}, make)
      .method("reset", {"self"}, reset)
      .method("step", {"self", "action"}, step);
  add_query(c, "sensor_space_info", "Error getting sensor space info: ");
  add_query(c, "action_space_info", "Error getting action space info: ");
  add_query(c, "action_space_sample", "Error sampling action space: ");
  c.method("set_scenario", {"self", "scenario"}, set_scenario);
  add_query(c, "get_scenario", "Error getting scenario: ");
  add_query(c, "get_render", "Error getting render: ");
  c.method("close", {"self"}, close_component)
      .method("get_sim_client", {"self"}, [](py::object self) { return self.attr("sim_client"); })
      .method("is_initialized", {"self"}, [](py::object self) { return self.attr("_is_initialized"); })
      .build();
}
