// Monikers, and the information record of a broker, historian or simulator container.
#include <filesystem>
#include <string>
#include <system_error>

#include "nuvra_core/utils/docker.h"
#include "runtime/argcheck.h"

namespace docker_util {
namespace {

using nuvra::str_text;

std::string scheme_of(py::handle type) {
  if (type.is_none()) return "";
  const std::string t = str_text(type);
  if (t == "mqtt" || t == "tcp" || t == "emqx") return "tcp";
  if (t == "timescaledb" || t == "postgresql") return "postgresql";
  return "";
}

std::string construct_moniker(py::object type, py::object host, py::object user, py::object password, py::object port) {
  nuvra::require_type_or_none(type, &PyUnicode_Type, "type");
  nuvra::require_str(host, "host");
  nuvra::require_str(user, "user");
  nuvra::require_str(password, "password");
  nuvra::require_str(port, "port");
  std::string moniker;
  if (const std::string scheme = scheme_of(type); !scheme.empty()) moniker += scheme + "://";
  const std::string u = nuvra::name_text(user, "user"), p = nuvra::name_text(password, "password");
  if (!u.empty() && !p.empty()) moniker += u + ":" + p + "@";
  moniker += nuvra::name_text(host, "host");
  if (const std::string pt = nuvra::name_text(port, "port"); !pt.empty()) moniker += ":" + pt;
  return moniker;
}

// The service's connection details as written into the container's environment.
struct ServiceEnv {
  std::string user, pass, host = kLoopbackHost, port;
  py::object moniker_type = py::none();
};

// An entry is NAME=VALUE split at its first "=": values (base64 passwords) may hold "=", and a
// name matches only as a whole (NUVRA_USERNAME is not NUVRA_USER).
ServiceEnv read_env(py::handle env) {
  ServiceEnv out;
  for (py::handle entry : env) {
    const std::string line = str_text(entry);
    const auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    const std::string name = line.substr(0, eq), value = line.substr(eq + 1);
    if (name == "NUVRA_USER") out.user = value;
    else if (name == "NUVRA_PASS") out.pass = value;
    else if (name == "NUVRA_HOST") out.host = value;
    else if (name == "NUVRA_PORT") out.port = value;
    else if (name == "NUVRA_MONIKER_TYPE") out.moniker_type = py::str(value);
  }
  return out;
}

py::object member(py::handle map, const char* key) {
  if (map.is_none() || !py::isinstance<py::dict>(map)) return py::none();
  return py::reinterpret_borrow<py::dict>(map).attr("get")(key);
}

py::dict not_installed() {
  py::dict record;
  record["status"] = "Not installed";
  record["moniker"] = "run `nuvra historian start`";
  return record;
}

// The historian's output folders on the data mount; None when there is no mount or its folder
// cannot be read (with a warning: the container itself is still described).
py::object historian_output(py::handle mounts, const std::string& container_name) {
  std::string folder;
  bool mounted = false;
  if (!mounts.is_none())
    for (py::handle mount : mounts)
      if (str_text(member(mount, "Type")) == "bind" && str_text(member(mount, "Destination")) == "/data") {
        folder = str_text(member(mount, "Source"));
        mounted = true;
      }
  if (!mounted) return py::none();
  std::error_code error;
  std::string listing;
  for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    const std::string entry = it->path().filename().string();
    std::error_code kind_error;
    if (entry.size() >= 6 && entry.ends_with(".delta") && it->is_directory(kind_error)) {
      if (!listing.empty()) listing += "\n";
      listing += "file://" + folder + "/" + entry;
    }
  }
  if (error) {
    log().warning("Historian output folder '" + folder + "' of container '" + container_name +
                  "' cannot be read: " + error.message());
    return py::none();
  }
  return py::str(listing);
}

std::string version_of(const std::string& image_id) {
  const auto colon = image_id.find(':');
  if (colon == std::string::npos) nuvra::value_error("image id without an algorithm: " + image_id);
  std::string digest = image_id.substr(colon + 1);
  digest = digest.substr(0, digest.find(':'));
  return digest.substr(0, 12);
}

py::dict describe(py::handle container, const std::string& container_name, bool is_docker_host) {
  py::object attrs = container.attr("attrs");
  py::object config = member(attrs, "Config");
  py::object env = member(config, "Env");
  if (env.is_none()) env = py::list();
  ServiceEnv service = read_env(env);

  py::object ports = member(member(attrs, "NetworkSettings"), "Ports");
  py::list published;
  if (!ports.is_none())
    for (auto item : py::reinterpret_borrow<py::dict>(ports))
      if (!item.second.is_none()) published.append(item.first);
  std::string mapping;
  for (py::handle key : published) mapping += (mapping.empty() ? "" : ",") + str_text(key);

  if (service.port.empty()) {
    if (py::len(published) > 0) {
      py::list bindings = py::reinterpret_borrow<py::dict>(ports)[published[0]];
      if (py::len(bindings) > 0) {
        py::object host_port = member(bindings[0], "HostPort");
        service.port = host_port.is_none() ? "Unknown" : str_text(host_port);
      }
    } else {
      service.port = "None";  // nothing published and no port written: nothing to reach
    }
  }

  py::object moniker = self().attr("construct_moniker")(
      py::arg("type") = service.moniker_type, py::arg("host") = is_docker_host ? service.host : kLoopbackHost,
      py::arg("user") = service.user, py::arg("password") = service.pass, py::arg("port") = service.port);
  py::object output = historian_output(member(attrs, "Mounts"), container_name);

  py::dict record;
  record["name"] = container_name;
  record["image"] = member(config, "Image");
  record["version"] = version_of(str_text(member(attrs, "Image")));
  record["host"] = kLoopbackHost;
  record["ports"] = mapping;
  record["moniker"] = moniker;
  record["status"] = container.attr("status");
  record["logs"] = "docker logs -f " + container_name;
  py::dict credentials;
  credentials["user"] = service.user;
  credentials["pass"] = service.pass;
  record["credentials"] = credentials;
  record["env"] = env;
  record["historian_output"] = output;
  return record;
}

py::dict get_info_container(py::object container_name, py::object is_docker_host) {
  nuvra::require_str(container_name, "container_name");
  const bool docker_host = py::bool_(is_docker_host);
  py::object engine = client();
  const std::string name = nuvra::name_text(container_name, "container_name");
  try {
    return describe(engine.attr("containers").attr("get")(name), name, docker_host);
  } catch (py::error_already_set& e) {
    if (is_error(e, "NotFound")) return not_installed();
    nuvra::rethrow_unless_ordinary(e);
    log().info("Error (" + str_text(py::type::of(e.value())) + "): " + str_text(e.value()));
    return not_installed();
  }
}

}  // namespace

void init_info(py::module_& m) {
  nuvra::def(m, "construct_moniker",
             {"type: str | None = None", "host: str = ''", "user: str = ''", "password: str = ''", "port: str = ''"},
             construct_moniker,
             "The one-line connection text of a service: [scheme://][user:password@]host[:port].");
  nuvra::def(m, "get_info_container", {"container_name: str", "is_docker_host: bool = False"}, get_info_container,
             "The information record of a container (image, version, ports, moniker, credentials, historian\n"
             "output), or the not-installed record when there is no such container.");
}

}  // namespace docker_util
