// The engine client, the daemon probe, pruning, and image builds.
#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <mutex>
#include <string>

#include "nuvra_core/utils/docker.h"
#include "runtime/argcheck.h"
#include "runtime/walks.h"

namespace docker_util {
namespace {

std::mutex client_mutex;  // serialises the first creation; never held without the GIL released first

// A client is kept only once its engine answered, so a failed ping is never remembered as a
// working engine.
py::object get_client() {
  py::module_ m = self();
  py::object held = m.attr("_docker_client");
  if (!held.is_none()) return held;
  {
    py::gil_scoped_release unlocked;
    client_mutex.lock();
  }
  std::lock_guard<std::mutex> guard(client_mutex, std::adopt_lock);
  held = m.attr("_docker_client");
  if (!held.is_none()) return held;
  py::object made = nuvra::import("docker", "from_env")();
  try {
    made.attr("ping")();
  } catch (py::error_already_set&) {
    try {
      made.attr("close")();
    } catch (py::error_already_set& closing) {
      nuvra::rethrow_unless_ordinary(closing);  // else the ping's error is the one raised
    }
    throw;
  }
  m.attr("_docker_client") = made;
  return made;
}

bool is_docker_running() {
  py::object engine = client();
  try {
    engine.attr("ping")();
    return true;
  } catch (py::error_already_set& e) {
    nuvra::rethrow_unless_ordinary(e);
    return false;
  }
}

void cleanup_docker_resources() {
  try {
    py::object engine = client();
    log().info("Cleaning up dangling Docker images...");
    py::dict dangling;
    dangling["dangling"] = true;
    engine.attr("images").attr("prune")(py::arg("filters") = dangling);
    log().info("Cleaning up stopped Docker containers...");
    engine.attr("containers").attr("prune")();
    log().info("Cleaning up unused Docker networks...");
    engine.attr("networks").attr("prune")();
    log().info("Cleaning up unused Docker volumes...");
    engine.attr("volumes").attr("prune")();
    log().info("Docker cleanup completed successfully");
  } catch (py::error_already_set& e) {
    nuvra::rethrow_unless_ordinary(e);
    log().warning("Docker cleanup encountered an issue: " + nuvra::str_text(e.value()));
  }
}

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

bool truthy_variable(const char* name) {
  const char* raw = std::getenv(name);
  const std::string value = lower(raw != nullptr ? raw : "");
  return value == "true" || value == "1" || value == "yes";
}

bool in_ci() { return truthy_variable("CI") || truthy_variable("GITHUB_ACTIONS"); }

// Build arguments often carry credentials; their values are never written to the log.
bool names_secret(const std::string& name) {
  const std::string n = lower(name);
  for (const char* mark : {"pass", "secret", "token", "key", "credential", "auth", "pwd"})
    if (n.find(mark) != std::string::npos) return true;
  return false;
}

std::string build_arg_text(py::handle build_args) {
  std::string text;
  if (build_args.is_none()) return text;
  for (auto item : nuvra::dict_entries(build_args)) {
    const std::string key = nuvra::str_text(item.first);
    const std::string value = names_secret(key) ? "******" : nuvra::str_text(item.second);
    if (!text.empty()) text += " ";
    text += "--build-arg " + key + "=" + value;
  }
  return text;
}

py::object build_image(py::object image_name, py::object dockerfile_path, py::object context_path,
                       py::object build_args) {
  nuvra::require_str(image_name, "image_name");
  nuvra::require_str(dockerfile_path, "dockerfile_path");
  nuvra::require_str(context_path, "context_path");
  nuvra::require_type_or_none(build_args, &PyDict_Type, "build_args");
  py::object engine = client();
  const std::string name = nuvra::name_text(image_name, "image_name");
  const std::string dockerfile = nuvra::name_text(dockerfile_path, "dockerfile_path");
  const std::string context = nuvra::name_text(context_path, "context_path");
  const bool ci = in_ci();
  if (ci) {
    log().info("CI environment detected - cleaning up Docker resources before build");
    self().attr("cleanup_docker_resources")();
  }
  log().info("Building the image '" + name + "'");
  log().info("CMD: docker build -t " + name + " -f " + dockerfile + " " + build_arg_text(build_args) + " " + context);
  try {
    py::object built = engine.attr("images").attr("build")(py::arg("path") = context_path,
                                                           py::arg("dockerfile") = dockerfile_path,
                                                           py::arg("tag") = image_name, py::arg("buildargs") = build_args);
    py::object image = built[py::int_(0)];
    log().info("Successfully built image '" + name + "' with ID: " + nuvra::str_text(image.attr("id")));
    return image;
  } catch (py::error_already_set& e) {
    nuvra::rethrow_unless_ordinary(e);
    const std::string message = nuvra::str_text(e.value());
    if (e.matches(PyExc_OSError)) {
      py::object number = e.value().attr("errno");
      if (!number.is_none() && nuvra::int_argument<long>(number, "errno") == 28) {
        log().error("[red]Failed to build image '" + name +
                    "': No space left on device. Consider cleaning up Docker resources or increasing disk space.[/red]");
        // The clean-up prunes every stopped container and unused volume of the engine, not only
        // the kit's: it runs unasked only where the machine is disposable.
        if (ci) {
          log().info("Attempting emergency cleanup...");
          self().attr("cleanup_docker_resources")();
        } else {
          log().info("Not a CI environment, so nothing is pruned: free space with 'docker system prune' "
                     "once you have checked what it removes");
        }
      } else {
        log().error("[red]Failed to build image '" + name + "': OSError: " + message + "[/red]");
      }
    } else {
      log().error("[red]Failed to build image '" + name + "': " +
                  nuvra::str_text(py::type::of(e.value()).attr("__name__")) + ": " + message + "[/red]");
    }
    throw;
  }
}

}  // namespace

void init_engine(py::module_& m) {
  nuvra::def(m, "get_client", {}, get_client,
             "The process's Docker engine client, made from the environment on first use.\n\n"
             "It is kept only once the engine answered a ping; until then every call tries again.");
  nuvra::def(m, "is_docker_running", {}, is_docker_running, "Whether the Docker daemon answers a ping.");
  nuvra::def(m, "cleanup_docker_resources", {}, cleanup_docker_resources,
             "Prunes dangling images, stopped containers, unused networks and volumes; never raises.");
  nuvra::def(m, "build_image", {"image_name: str", "dockerfile_path: str", "context_path: str",
                                "build_args: dict | None = None"},
             build_image,
             "Builds the Dockerfile in context_path and tags it image_name; returns the image.\n\n"
             "Values of build arguments whose names mark a secret are masked in the log.");
}

}  // namespace docker_util
