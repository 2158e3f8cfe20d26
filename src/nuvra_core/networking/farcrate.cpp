// nuvra_core.networking.farcrate: remote agents, perceptors and controllers run as containers
// that the compute broker starts, handed back as connected clients, and released at shutdown.
#include <optional>
#include <string>

#include "runtime/argcheck.h"
#include "runtime/module.h"
#include "runtime/text.h"
#include "runtime/walks.h"

namespace {

constexpr long kDnsLabelMax = 63;
constexpr const char* kNamePrefix = "nuvra-job-";
constexpr long kWorstCaseJobIdLen = 36;
constexpr long kHashLen = 8;
constexpr double kRetryPause = 1.0;

struct Kind {
  const char* type;
  long port;
  const char* image;
  const char* image_variable;
  const char* client_module;
};
constexpr Kind kKinds[] = {
    {"remote_agent", 1337, "nuvrainc/remote-agent:latest", "NUVRA_REMOTE_AGENT_IMAGE",
     "nuvra_core.networking.remote_agent.client"},
    {"remote_perceptor", 1337, "nuvrainc/remote-perceptor:latest", "NUVRA_REMOTE_PERCEPTOR_IMAGE",
     "nuvra_core.networking.remote_perceptor.client"},
    {"remote_controller", 1440, "nuvrainc/remote-controller:latest", "NUVRA_REMOTE_CONTROLLER_IMAGE",
     "nuvra_core.networking.remote_controller.client"},
};
constexpr const char* kPassThrough[] = {"NUVRA_PLATFORM_URL", "NUVRA_ENV"};

const nuvra::Logger& log() {
  static const nuvra::Logger logger("nuvra_core.networking.farcrate");
  return logger;
}

py::object environ() { return nuvra::import("os", "environ"); }

const Kind* find_kind(const std::string& type) {
  for (const Kind& k : kKinds)
    if (type == k.type) return &k;
  return nullptr;
}

[[noreturn]] void unknown_type(const std::string& type) {
  PyErr_SetObject(PyExc_KeyError, py::str(type).ptr());
  throw py::error_already_set();
}

std::string broker_container_id(py::object prefix, py::object full_name, py::object job_id) {
  nuvra::require_str(prefix, "prefix");
  nuvra::require_str(full_name, "full_name");
  nuvra::require_str_or_none(job_id, "job_id");
  nuvra::name_text(full_name, "full_name");  // its UTF-8 is hashed
  const std::string digest =
      nuvra::str_text(nuvra::import("hashlib", "sha256")(full_name.attr("encode")("utf-8")).attr("hexdigest")())
          .substr(0, kHashLen);
  // An id opening with "-" is no DNS label: an empty prefix stands as "x", as an empty slug does.
  const std::string lead = py::len(prefix) == 0 ? std::string("x") : nuvra::name_text(prefix, "prefix");
  const std::string job = job_id.is_none() ? nuvra::name_text(environ().attr("get")("NUVRA_JOB_ID", ""), "NUVRA_JOB_ID")
                                           : nuvra::name_text(job_id, "job_id");
  const long job_len = job.empty() ? kWorstCaseJobIdLen : static_cast<long>(job.size());
  const long budget = std::max<long>(kDnsLabelMax - static_cast<long>(std::string(kNamePrefix).size()) - job_len - 1 -
                                         static_cast<long>(py::len(py::str(lead))) - kHashLen - 2,
                                     1);
  py::str cleaned = nuvra::import("re", "sub")("[^a-z0-9_.-]+", "-", full_name.attr("lower")());
  std::string slug = nuvra::str_text(py::str(cleaned[py::slice(0, budget, 1)]).attr("rstrip")("-_."));
  if (slug.empty()) slug = "x";
  return lead + "-" + slug + "-" + digest;
}

std::string get_image(py::object container_type) {
  nuvra::require_str(container_type, "container_type");
  const std::string type = nuvra::name_text(container_type, "container_type");
  const Kind* kind = find_kind(type);
  if (kind == nullptr) unknown_type(type);
  py::object override_value = environ().attr("get")(kind->image_variable);
  return override_value.is_none() ? kind->image : nuvra::name_text(override_value, kind->image_variable);
}

std::string get_job_id() {
  const std::string job = nuvra::name_text(environ().attr("get")("NUVRA_JOB_ID", ""), "NUVRA_JOB_ID");
  if (job.empty()) nuvra::runtime_error("NUVRA_JOB_ID must be set to spawn remote containers via the broker");
  return job;
}

py::object get_broker(py::object cls) {
  if (cls.attr("_broker_client").is_none()) {
    py::object made = nuvra::import("nuvra_core.networking.cratemarket", "ContainerBrokerClient")(
        py::arg("job_id") = get_job_id());
    py::setattr(cls, "_broker_client", made);
  }
  return cls.attr("_broker_client");
}

std::string nuvra_env_text() {
  py::object value = nuvra::import("nuvra_core.settings", "settings").attr("NUVRA_ENV");
  return nuvra::has_attr(value, "value") ? nuvra::str_text(value.attr("value")) : nuvra::str_text(value);
}

py::dict environment(const Kind& kind, py::handle extra_env) {
  py::dict env;
  env["HOST"] = "0.0.0.0";
  env["PORT"] = std::to_string(kind.port);
  for (const char* name : kPassThrough) {
    py::object value = environ().attr("get")(name);
    if (!value.is_none() && nuvra::truth(value)) env[name] = value;
  }
  if (!env.contains("NUVRA_ENV")) env["NUVRA_ENV"] = nuvra_env_text();
  if (!extra_env.is_none())
    for (auto item : nuvra::dict_entries(extra_env)) env[item.first] = item.second;
  return env;
}

std::string seconds_text(double value) { return nuvra::str_text(py::repr(py::float_(value))); }

// Each attempt's init() is bounded by what is left of the deadline, so a hanging server cannot
// hold the caller past it.
nuvra::Task connect_with_retry(py::object cls, std::string type, py::object address, py::object plugin_url,
                               double timeout) {
  const Kind* kind = find_kind(type);
  if (kind == nullptr) nuvra::value_error("Unknown container_type: " + type);
  py::object make_client = nuvra::import(kind->client_module, "make");
  py::module_ asyncio = py::module_::import("asyncio");
  py::object loop = asyncio.attr("get_running_loop")();
  const double deadline = nuvra::float_argument(loop.attr("time")(), "clock") + timeout;
  std::optional<py::error_already_set> last;
  long attempts = 0;
  while (nuvra::float_argument(loop.attr("time")(), "clock") < deadline) {
    py::object client = make_client(py::arg("run_id") = "v2-broker", py::arg("sim_id") = type,
                                    py::arg("env_id") = "v2-" + type, py::arg("address") = address,
                                    py::arg("remote_url") = plugin_url, py::arg("protocol") = "grpc");
    ++attempts;
    try {
      const double remaining = std::max(deadline - nuvra::float_argument(loop.attr("time")(), "clock"), 0.0);
      co_await asyncio.attr("wait_for")(client.attr("init")(), remaining);
      log().object().attr("info")("Connected to %s at %s (attempt %d)", type, address, attempts);
      co_return client;
    } catch (py::error_already_set& e) {
      nuvra::rethrow_unless_ordinary(e);
      last = std::move(e);
    }
    co_await asyncio.attr("sleep")(kRetryPause);
  }
  const std::string cause = last ? nuvra::str_text(last->value()) : "None";
  nuvra::runtime_error("Timed out connecting to " + type + " at " + nuvra::str_text(address) + " after " +
                       seconds_text(timeout) +
                       "s (" + std::to_string(attempts) + " attempts): " + cause);
}

// A container whose connection fails is released and untracked before the error reaches the caller.
nuvra::Task spawn_and_connect(py::object cls, std::string type, py::object plugin_url, py::object container_id,
                              py::object image, py::object extra_env, double connect_timeout) {
  py::object broker = get_broker(cls);
  const Kind* kind = find_kind(type);
  if (kind == nullptr) unknown_type(type);
  std::string resolved = image.is_none() ? std::string() : nuvra::name_text(image, "image");
  if (resolved.empty()) resolved = get_image(py::str(type));
  py::object answer = co_await broker.attr("spawn")(
      py::arg("container_type") = type, py::arg("image") = resolved, py::arg("internal_port") = kind->port,
      py::arg("container_id") = container_id, py::arg("env") = environment(*kind, extra_env));
  py::object spawned = answer["container_id"];
  py::object address = answer["address"];
  cls.attr("_spawned")[spawned] = type;
  log().object().attr("info")("Spawned %s container: id=%s address=%s", type, spawned, address);
  std::optional<py::error_already_set> failure;
  try {
    py::object client = co_await connect_with_retry(cls, type, address, plugin_url, connect_timeout);
    co_return client;
  } catch (py::error_already_set& e) {
    failure = std::move(e);
  }
  log().object().attr("warning")("Releasing %s container %s: it could not be connected", type, spawned);
  try {
    co_await cls.attr("release")(spawned);
  } catch (py::error_already_set& e) {
    nuvra::rethrow_unless_ordinary(e);
    log().object().attr("warning")("Failed to release container %s: %s", spawned, e.value());
    cls.attr("_spawned").attr("pop")(spawned, py::none());
  }
  throw *failure;
}

nuvra::Task release(py::object cls, py::object container_id) {
  py::object broker = get_broker(cls);
  co_await broker.attr("release")(container_id);
  cls.attr("_spawned").attr("pop")(container_id, py::none());
  co_return py::none();
}

// Only the ids released here leave the table: a spawn that completes meanwhile stays tracked.
nuvra::Task release_all(py::object cls) {
  if (py::len(cls.attr("_spawned")) == 0) co_return py::none();
  py::object broker = get_broker(cls);
  py::list ids = py::list(cls.attr("_spawned"));
  for (py::handle id : ids) {
    py::object held = py::reinterpret_borrow<py::object>(id);
    try {
      co_await broker.attr("release")(held);
      cls.attr("_spawned").attr("pop")(held, py::none());
    } catch (py::error_already_set& e) {
      nuvra::rethrow_unless_ordinary(e);
      log().object().attr("warning")("Failed to release container %s: %s", held, e.value());
    }
  }
  co_await broker.attr("close")();
  py::setattr(cls, "_broker_client", py::none());
  co_return py::none();
}

nuvra::Task factory(py::object cls, std::string type, py::object plugin_url, py::object container_id, py::object image,
                    py::object connect_timeout) {
  nuvra::require_str(plugin_url, "plugin_url");
  nuvra::require_str_or_none(container_id, "container_id");
  nuvra::require_str_or_none(image, "image");
  const double timeout = nuvra::real_number(connect_timeout, "connect_timeout");
  py::object client = co_await spawn_and_connect(cls, type, plugin_url, container_id, image, py::none(), timeout);
  co_return client;
}

}  // namespace

NUVRA_MODULE(farcrate, m) {
  m.doc() = "Remote components in containers that the compute broker starts, returned as connected clients.";
  m.attr("_DNS_LABEL_MAX") = kDnsLabelMax;
  m.attr("_NAME_PREFIX") = kNamePrefix;
  m.attr("_WORST_CASE_JOB_ID_LEN") = kWorstCaseJobIdLen;
  m.attr("_HASH_LEN") = kHashLen;
  py::dict ports, images, variables;
  for (const Kind& k : kKinds) {
    ports[k.type] = k.port;
    images[k.type] = k.image;
    variables[k.type] = k.image_variable;
  }
  m.attr("_DEFAULT_PORTS") = ports;
  m.attr("_DEFAULT_IMAGES") = images;
  m.attr("_IMAGE_ENV_VARS") = variables;
  m.attr("logger") = log().object();
  nuvra::def(m, "broker_container_id", {"prefix: str", "full_name: str", "job_id: str | None = None"},
             broker_container_id,
             "The broker's container id of one logical container: prefix-slug-hash, short enough that the\n"
             "broker's pod name stays within 63 characters.");
  nuvra::def(m, "_get_image", {"container_type: str"}, get_image, "The image of a container type (its variable wins).");
  nuvra::def(m, "_get_job_id", {}, get_job_id, "NUVRA_JOB_ID, which must be set and non-empty.");

  auto with_type = [](const char* type) {
    return [type](py::object cls, py::object plugin_url, py::object container_id, py::object image,
                  py::object connect_timeout) {
      return factory(cls, type, plugin_url, container_id, image, connect_timeout);
    };
  };
  const std::vector<std::string> factory_params = {"cls", "plugin_url: str", "container_id: str | None = None",
                                                   "image: str | None = None", "connect_timeout: float = 30.0"};
  py::object cls =
      nuvra::Class(m, "RemoteContainer")
          .doc("Spawn and connect to remote containers via the compute broker.\n\n"
               "Tracks all spawned containers for bulk cleanup on shutdown.")
          .attr("_broker_client", py::none())
          .attr("_spawned", py::dict())
          .classmethod("_get_broker", {"cls"}, get_broker)
          .classmethod("_spawn_and_connect",
                       {"cls", "container_type: str", "plugin_url: str", "container_id: str | None = None",
                        "image: str | None = None", "extra_env: dict | None = None", "connect_timeout: float = 180.0"},
                       [](py::object cls, py::object container_type, py::object plugin_url, py::object container_id,
                          py::object image, py::object extra_env, py::object connect_timeout) {
                         nuvra::require_str(container_type, "container_type");
                         nuvra::require_str(plugin_url, "plugin_url");
                         nuvra::require_str_or_none(container_id, "container_id");
                         nuvra::require_str_or_none(image, "image");
                         nuvra::require_type_or_none(extra_env, &PyDict_Type, "extra_env");
                         const double timeout = nuvra::real_number(connect_timeout, "connect_timeout");
                         return spawn_and_connect(cls, nuvra::name_text(container_type, "container_type"), plugin_url,
                                                  container_id, image, extra_env, timeout);
                       })
          .classmethod("_connect_with_retry",
                       {"cls", "container_type: str", "address: str", "plugin_url: str", "timeout: float"},
                       [](py::object cls, py::object container_type, py::object address, py::object plugin_url,
                          py::object timeout) {
                         nuvra::require_str(container_type, "container_type");
                         nuvra::require_str(address, "address");
                         nuvra::require_str(plugin_url, "plugin_url");
                         return connect_with_retry(cls, nuvra::name_text(container_type, "container_type"), address,
                                                   plugin_url, nuvra::real_number(timeout, "timeout"));
                       })
          .classmethod("agent", factory_params, with_type("remote_agent"))
          .classmethod("perceptor", factory_params, with_type("remote_perceptor"))
          .classmethod("controller", factory_params, with_type("remote_controller"))
          .classmethod("release", {"cls", "container_id: str"},
                       [](py::object cls, py::object container_id) {
                         nuvra::require_str(container_id, "container_id");
                         return release(cls, container_id);
                       })
          .classmethod("release_all", {"cls"}, release_all)
          .build();
  (void)cls;
}
