// nuvra_core.networking.cratemarket: the asynchronous client of the compute service's
// container broker (spawn, release and list a job's containers under /containers).
#include <optional>
#include <string>

#include "runtime/argcheck.h"
#include "runtime/module.h"

namespace {

constexpr const char* kDefaultComputeUrl = "http://nuvra-compute:8000";

const nuvra::Logger& log() {
  static const nuvra::Logger logger("nuvra_core.networking.cratemarket");
  return logger;
}

std::string get_compute_url() {
  py::object value = nuvra::import("os", "environ").attr("get")("NUVRA_COMPUTE_URL");
  return value.is_none() ? kDefaultComputeUrl : nuvra::name_text(value, "NUVRA_COMPUTE_URL");
}

// One id fills exactly one path segment: "/" is encoded, and an id of dots only cannot climb.
std::string segment(const std::string& id) {
  std::string encoded = nuvra::str_text(nuvra::import("urllib.parse", "quote")(id, py::arg("safe") = ""));
  if (!encoded.empty() && encoded.find_first_not_of('.') == std::string::npos) {
    std::string dots;
    for (size_t i = 0; i < encoded.size(); ++i) dots += "%2E";
    return dots;
  }
  return encoded;
}

py::object url(py::handle self, const std::string& path) {
  return nuvra::import("yarl", "URL")(nuvra::str_text(self.attr("compute_url")) + path, py::arg("encoded") = true);
}

nuvra::Task get_session(py::object self) {
  if (self.attr("_session").is_none()) self.attr("_session") = nuvra::import("aiohttp", "ClientSession")();
  co_return py::object(self.attr("_session"));
}

void init(py::object self, py::object job_id, py::object compute_url) {
  nuvra::require_str(job_id, "job_id");
  nuvra::name_text(job_id, "job_id");  // it fills a path segment of every request
  nuvra::require_type_or_none(compute_url, &PyUnicode_Type, "compute_url");
  self.attr("job_id") = job_id;
  std::string base = compute_url.is_none() ? std::string() : nuvra::name_text(compute_url, "compute_url");
  if (base.empty()) base = get_compute_url();
  while (!base.empty() && base.back() == '/') base.pop_back();
  self.attr("compute_url") = base;
  self.attr("_session") = py::none();
}

nuvra::Task spawn(py::object self, py::object container_type, py::object image, py::object internal_port,
                  py::object container_id, py::object env, py::object volumes) {
  py::object session = co_await get_session(self);
  py::dict body;
  body["container_type"] = container_type;
  body["image"] = image;
  body["job_id"] = self.attr("job_id");
  body["internal_port"] = internal_port;
  if (!container_id.is_none()) body["container_id"] = container_id;
  if (!env.is_none() && py::len(env) > 0) body["env"] = env;
  if (!volumes.is_none() && py::len(volumes) > 0) body["volumes"] = volumes;
  log().object().attr("info")("Requesting container from broker: type=%s image=%s job=%s", container_type, image,
                              self.attr("job_id"));
  py::object response = co_await session.attr("post")(url(self, "/containers"), py::arg("json") = body);
  std::optional<py::error_already_set> failure;
  py::object answer;
  try {
    const long status = nuvra::int_argument<long>(response.attr("status"), "status");
    if (status != 201) {
      py::object detail = co_await response.attr("text")();
      nuvra::runtime_error("Broker spawn failed (" + std::to_string(status) + "): " + nuvra::str_text(detail));
    }
    answer = co_await response.attr("json")();
    if (!PyDict_Check(answer.ptr()))
      nuvra::type_error("Broker spawn answer must be a JSON object, not " + nuvra::type_name(answer));
    py::dict record = answer;
    log().object().attr("info")("Broker spawned container: id=%s address=%s", record.attr("get")("container_id"),
                                record.attr("get")("address"));
  } catch (py::error_already_set& e) {
    failure = std::move(e);
  }
  response.attr("release")();
  if (failure) throw *failure;
  co_return answer;
}

nuvra::Task release(py::object self, py::object container_id) {
  py::object session = co_await get_session(self);
  const std::string path = "/containers/" + segment(nuvra::name_text(self.attr("job_id"), "job_id")) + "/" +
                           segment(nuvra::name_text(container_id, "container_id"));
  py::object response = co_await session.attr("delete")(url(self, path));
  std::optional<py::error_already_set> failure;
  try {
    const long status = nuvra::int_argument<long>(response.attr("status"), "status");
    if (status != 204 && status != 404) {
      py::object detail = co_await response.attr("text")();
      log().object().attr("warning")("Broker release failed (%s): %s", status, detail);
    }
  } catch (py::error_already_set& e) {
    failure = std::move(e);
  }
  response.attr("release")();
  if (failure) throw *failure;
  co_return py::none();
}

nuvra::Task list_containers(py::object self) {
  py::object session = co_await get_session(self);
  const std::string path = "/containers/" + segment(nuvra::name_text(self.attr("job_id"), "job_id"));
  py::object response = co_await session.attr("get")(url(self, path));
  std::optional<py::error_already_set> failure;
  py::object result = py::list();
  try {
    if (nuvra::int_argument<long>(response.attr("status"), "status") == 200) {
      result = co_await response.attr("json")();
      if (!result.is_none() && !PyList_Check(result.ptr()))
        nuvra::type_error("Broker list answer must be a JSON array, not " + nuvra::type_name(result));
    }
  } catch (py::error_already_set& e) {
    failure = std::move(e);
  }
  response.attr("release")();
  if (failure) throw *failure;
  co_return result;
}

nuvra::Task close_session(py::object self) {
  py::object session = self.attr("_session");
  if (!session.is_none()) {
    co_await session.attr("close")();
    self.attr("_session") = py::none();
  }
  co_return py::none();
}

}  // namespace

NUVRA_MODULE(cratemarket, m) {
  m.doc() = "The asynchronous HTTP client of the compute service's container broker.";
  m.attr("_DEFAULT_COMPUTE_URL") = kDefaultComputeUrl;
  m.attr("logger") = log().object();
  nuvra::def(m, "_get_compute_url", {}, get_compute_url,
             "NUVRA_COMPUTE_URL whenever it is set (even empty), else the in-cluster default.");
  nuvra::Class(m, "ContainerBrokerClient")
      .doc("Spawns, lists and releases the containers of one job through the broker's /containers API.")
      .init({"self", "job_id: str", "compute_url: str | None = None"}, init)
      .method("_get_session", {"self"}, get_session)
      .method("spawn",
              {"self", "container_type: str", "image: str", "internal_port: int = 1337",
               "container_id: str | None = None", "env: dict | None = None", "volumes: dict | None = None"},
              [](py::object self, py::object container_type, py::object image, py::object internal_port,
                 py::object container_id, py::object env, py::object volumes) {
                nuvra::require_str(container_type, "container_type");
                nuvra::require_str(image, "image");
                py::int_ port(nuvra::whole_number(internal_port, "internal_port"));
                nuvra::require_type_or_none(container_id, &PyUnicode_Type, "container_id");
                nuvra::require_type_or_none(env, &PyDict_Type, "env");
                nuvra::require_type_or_none(volumes, &PyDict_Type, "volumes");
                return spawn(self, container_type, image, port, container_id, env, volumes);
              })
      .method("release", {"self", "container_id: str"},
              [](py::object self, py::object container_id) {
                nuvra::require_str(container_id, "container_id");
                return release(self, container_id);
              })
      .method("list_containers", {"self"}, list_containers)
      .method("close", {"self"}, close_session)
      .build();
}
