// PerceptorComponent's per-step and per-episode work (perceive, reset), its queries, run-time
// perceptors and the clean-up of the Docker containers recorded in its optional `_farcrates`.
#include <optional>
#include <string>

#include "nuvra_core/networking/remote_perceptor/v2/sightpart.h"
#include "runtime/text.h"
#include "runtime/argcheck.h"
#include "runtime/checks.h"
#include "runtime/truth.h"
#include "runtime/walks.h"

using namespace pybind11::literals;

namespace sightpart {
namespace {

py::object type_text(py::handle value) { return py::str(nuvra::type_name(value)); }

py::object keys_or_unknown(py::handle value) {
  if (!PyDict_Check(value.ptr())) return py::str("?");
  return safe_keys(value);
}

// One perceptor's outcome (name, output, error). A perceptor whose implementation is still an
// address was never resolved: refused outside the outcome, so the merge logs it as escaped.
nuvra::Task run_perceptor(py::object perceptor, py::object obs_spec, py::object named) {
  py::object impl = nuvra::attr_or(perceptor, "impl_cls", py::none());
  if (PyUnicode_Check(impl.ptr()) && nuvra::truth(impl.attr("startswith")("http")))
    nuvra::runtime_error("Perceptor '" + nuvra::str_text(perceptor.attr("get_name")()) +
                         "' has impl_cls as URL but was not wrapped by remote init. Ensure is_remote() returns True "
                         "for URL-based perceptors (config.remote_address must be set).");
  std::optional<py::error_already_set> failure;
  try {
    py::object result = co_await perceptor.attr("perceive")(obs_spec, named);
    if (debug_on())
      log(kDebug, "[PerceptorComponent] perceptor %s returned: type=%s, keys=%s", perceptor.attr("get_name")(),
          type_text(result), result.is_none() ? py::object(py::none()) : py::object(safe_keys(result)));
    co_return py::make_tuple(perceptor.attr("get_name")(), result, py::none());
  } catch (py::error_already_set& e) {
    nuvra::rethrow_unless_ordinary(e);
    failure = std::move(e);
  }
  py::object name = perceptor.attr("get_name")();
  log_with_trace(kError, failure->value(), "[PerceptorComponent] Error processing perceptor %s: %s", name,
                 failure->value());
  co_return py::make_tuple(name, py::none(), failure->value());
}

py::object named_sensors(py::handle self, py::object obs, py::object obs_spec, bool debug) {
  py::list sensors = self.attr("sensors");
  if (py::len(sensors) > 0) {
    static const auto& map = nuvra::once([] {
      return nuvra::import("nuvra_core.utils.shapekit", "map_sim_sensors_to_nuvra_sensors");
    });
    py::object named = map(obs, sensors, "sim_sensors_spec"_a = obs_spec);
    if (debug) log(kDebug, "[PerceptorComponent] after sensor mapping: nuvra_sensors keys=%s", keys_or_unknown(named));
    return named;
  }
  py::dict named;  // a new plain dictionary: the caller's observation is never changed
  if (PyDict_Check(obs.ptr()) && PyDict_Update(named.ptr(), obs.ptr()) != 0) throw py::error_already_set();
  if (debug) log(kDebug, "[PerceptorComponent] no sensors configured, nuvra_sensors = obs (keys=%s)", safe_keys(named));
  return named;
}

// Results in list order; an error escaping a perceptor's task is collected in its place.
nuvra::Task run_all(py::list perceptors, py::object obs_spec, py::object named) {
  py::list results;
  const size_t count = perceptors.size();
  if (count == 1) {
    // One perceptor needs no tasks: awaited directly, with gather's collection of errors.
    try {
      results.append(co_await run_perceptor(perceptors[0], obs_spec, named));
    } catch (py::error_already_set& e) {
      nuvra::rethrow_unless_ordinary(e);
      results.append(e.value());
    }
  } else if (count > 1) {
    static const auto& runner = nuvra::once([] { return py::module_::import(
        "nuvra_core.networking.remote_perceptor.v2.sightpart").attr("_run_perceptor"); });
    static const auto& gather = nuvra::once([] { return nuvra::import("asyncio", "gather"); });
    py::list pending;
    for (py::handle p : nuvra::items_snapshot(perceptors)) pending.append(runner(p, obs_spec, named));
    results = co_await gather(*pending, "return_exceptions"_a = true);
  }
  co_return results;
}

void merge(py::dict named, py::handle results, bool debug) {
  for (py::handle r : results) {
    if (PyExceptionInstance_Check(r.ptr())) {
      log_with_trace(kError, r, "[PerceptorComponent] gather raised: %s", r);
      continue;
    }
    py::tuple outcome = py::reinterpret_borrow<py::tuple>(r);
    py::object name = outcome[0], output = outcome[1], error = outcome[2];
    if (!error.is_none()) {
      log(kWarning, "[PerceptorComponent] skipping perceptor %s due to error", name);
      continue;
    }
    if (output.is_none()) {
      log(kWarning, "[PerceptorComponent] perceptor %s returned None, skipping", name);
      continue;
    }
    if (!PyDict_Check(output.ptr())) {
      log(kWarning, "[PerceptorComponent] perceptor %s returned non-dict (type=%s), skipping", name, type_text(output));
      continue;
    }
    for (auto [key, value] : nuvra::dict_entries(output)) {
      if (named.contains(key))
        nuvra::plain_error("Perceptor " + nuvra::str_text(name) + " has a key " + nuvra::str_text(key) +
                           " that already exists in the observation dictionary!");
      named[key] = value;
      // The value's type only: observations never reach the log.
      if (debug) log(kDebug, "[PerceptorComponent] added %s=<%s> from perceptor %s", key, type_text(value), name);
    }
  }
}

nuvra::Task perceive(py::object self, py::object obs, py::object obs_spec) {
  const bool debug = debug_on();
  if (debug)
    log(kDebug, "[PerceptorComponent] perceive input: obs type=%s, obs keys=%s, sensors count=%s", type_text(obs),
        safe_keys(obs), py::len(self.attr("sensors")));
  py::object named = named_sensors(self, obs, obs_spec, debug);
  py::list results = co_await run_all(self.attr("perceptors"), obs_spec, named);
  if (!PyDict_Check(named.ptr())) nuvra::type_error("sensor mapping gave " + nuvra::type_name(named) + ", not dict");
  merge(py::reinterpret_borrow<py::dict>(named), results, debug);
  co_return named;
}

nuvra::Task reset(py::object self) {
  for (py::handle p : snapshot(self.attr("perceptors"))) {
    std::optional<std::string> failure;
    try {
      co_await p.attr("reset")();
    } catch (py::error_already_set& e) {
      nuvra::rethrow_unless_ordinary(e);
      failure = nuvra::str_text(e.value());
    }
    if (failure)
      logger().object().attr("warning")("Error resetting perceptor " + nuvra::str_text(p.attr("get_name")()) + ": " + *failure);
  }
  co_return py::none();
}

py::object get_impl(py::object self, py::object perceptor_name) {
  nuvra::require_type_or_none(perceptor_name, &PyUnicode_Type, "perceptor_name", "get_impl");
  py::list perceptors = self.attr("perceptors");
  if (perceptors.size() == 0) return py::none();
  if (perceptor_name.is_none()) return perceptors[0];
  for (py::handle p : nuvra::items_snapshot(perceptors))
    if (p.attr("get_name")().equal(perceptor_name)) return py::reinterpret_borrow<py::object>(p);
  return py::none();
}

py::object spawn_perceptor(py::object self, py::object perceptor_name, py::object impl_cls, py::object description,
                           py::object options) {
  nuvra::require_type(perceptor_name, &PyUnicode_Type, "perceptor_name", "spawn_perceptor");
  nuvra::require_type_or_none(description, &PyUnicode_Type, "description", "spawn_perceptor");
  nuvra::require_type_or_none(options, &PyDict_Type, "options", "spawn_perceptor");
  py::module_ perceptor = py::module_::import("nuvra_core.orchestration.perceptor.perceptor");
  py::object record = options.is_none() ? perceptor.attr("PerceptorOptions")()
                                        : nuvra::call_with_keywords(perceptor.attr("PerceptorOptions"), options,
                                                                    "PerceptorOptions");
  py::object made = perceptor.attr("Perceptor")("perceptor_name"_a = perceptor_name, "impl_cls"_a = impl_cls,
                                                "description"_a = description, "config"_a = record);
  self.attr("perceptors").attr("append")(made);
  return made;
}

// Docker's container names: [a-zA-Z0-9][a-zA-Z0-9_.-]+. Anything else (a leading "-" would be
// read as an option) is refused before a command line is built from it.
bool docker_name(py::handle name) {
  if (!PyUnicode_Check(name.ptr())) return false;
  const std::string s = nuvra::str_text(name);
  if (s.size() < 2 || !std::isalnum(static_cast<unsigned char>(s[0]))) return false;
  for (char ch : s)
    if (!(std::isalnum(static_cast<unsigned char>(ch)) || ch == '_' || ch == '.' || ch == '-')) return false;
  return true;
}

// `docker <verb> <name>` as an asynchronous child process: the failure's text, or nothing.
nuvra::Task run_docker(std::string verb, py::object name) {
  py::module_ asyncio = py::module_::import("asyncio");
  py::object pipe = asyncio.attr("subprocess").attr("PIPE");
  py::object process = co_await asyncio.attr("create_subprocess_exec")("docker", verb, name, "stdout"_a = pipe,
                                                                         "stderr"_a = pipe);
  py::tuple output;
  try {
    output = co_await process.attr("communicate")();
  } catch (py::error_already_set&) {
    // A cancelled wait leaves no child behind; the wait's own error is the one that leaves.
    try {
      if (process.attr("returncode").is_none()) process.attr("kill")();
    } catch (py::error_already_set& e) {
      nuvra::rethrow_unless_ordinary(e);
    }
    throw;
  }
  const long status = nuvra::int_argument<long>(process.attr("returncode"), "returncode");
  if (status == 0) co_return py::none();
  py::object error = nuvra::import("subprocess", "CalledProcessError")(
      status, py::make_tuple("docker", verb, name), output[0], output[1]);
  co_return py::str(error);
}

nuvra::Task release_broker_containers(py::object self);

nuvra::Task cleanup_farcrates(py::object self) {
  if (nuvra::has_attr(self, "_farcrates")) {
    py::object records = self.attr("_farcrates");
    // Records whose clean-up failed stay, so a later clean-up tries again.
    for (py::handle item : py::list(records.attr("items")())) {
      py::object key = item[py::int_(0)];
      py::object container = item[py::int_(1)][py::str("container_name")];
      py::object failure = py::none();
      if (!docker_name(container)) {
        failure = py::str("not a Docker container name");
      } else {
        failure = co_await run_docker("stop", container);
        if (failure.is_none()) failure = co_await run_docker("rm", container);
      }
      if (failure.is_none()) {
        logger().object().attr("debug")("Cleaned up remote perceptor container '" + nuvra::str_text(container) + "'");
        records.attr("pop")(key, py::none());
      } else {
        logger().object().attr("warning")("Failed to clean up container '" + nuvra::str_text(container) + "': " + nuvra::str_text(failure));
      }
    }
  }
  co_await release_broker_containers(self);
  co_return py::none();
}

nuvra::Task release_broker_containers(py::object self) {
  py::object ids = nuvra::attr_or(self, "_broker_container_ids", py::none());
  if (ids.is_none() || py::len(ids) == 0) co_return py::none();
  py::object container = nuvra::import("nuvra_core.networking.farcrate", "RemoteContainer");
  py::list kept;
  for (py::handle id : snapshot(ids)) {
    std::optional<std::string> failure;
    try {
      co_await container.attr("release")(id);
    } catch (py::error_already_set& e) {
      nuvra::rethrow_unless_ordinary(e);
      failure = nuvra::str_text(e.value());
    }
    if (failure) {
      log(kWarning, "[PerceptorComponent] Failed to release broker container %s: %s", id, py::str(*failure));
      kept.append(id);
    }
  }
  self.attr("_broker_container_ids") = kept;
  co_return py::none();
}

// Runs wherever the component is destroyed, without a loop: all its commands share one short
// budget, so a hanging Docker never holds up interpreter exit; nothing is raised.
constexpr double kFinaliserBudget = 5.0;

void finalise(py::object self) {
  try {
    py::object records = nuvra::attr_or(self, "_farcrates", py::none());
    if (!PyDict_Check(records.ptr()) || py::len(records) == 0) return;
    py::object run = nuvra::import("subprocess", "run");
    py::object clock = nuvra::import("time", "monotonic");
    const double deadline = nuvra::float_argument(clock(), "time.monotonic()") + kFinaliserBudget;
    for (py::handle record : py::list(records.attr("values")())) {
      try {
        py::object name = record[py::str("container_name")];
        if (!docker_name(name)) continue;
        for (const char* verb : {"stop", "rm"}) {
          const double left = deadline - nuvra::float_argument(clock(), "time.monotonic()");
          if (left <= 0) return;
          run(py::make_tuple("docker", verb, name), "capture_output"_a = true, "timeout"_a = left);
        }
      } catch (py::error_already_set& e) {
        nuvra::rethrow_unless_ordinary(e);  // an interrupt leaves; a failed command is skipped
      }
    }
  } catch (py::error_already_set& e) {
    nuvra::rethrow_unless_ordinary(e);
  }
}

}  // namespace

nuvra::Task release_spawned_containers(py::object self) { return release_broker_containers(std::move(self)); }

void add_operations(nuvra::Class& c) {
  c.method("perceive", {"self", "obs", "obs_spec=None"}, perceive)
      .method("reset", {"self"}, reset)
      .method("get_perceptors", {"self"}, [](py::object self) { return snapshot(self.attr("perceptors")); })
      .method("get_perceptor_count", {"self"}, [](py::object self) { return py::len(self.attr("perceptors")); })
      .method("get_perceptor_names", {"self"},
              [](py::object self) {
                py::list names;
                for (py::handle p : snapshot(self.attr("perceptors"))) names.append(p.attr("get_name")());
                return names;
              })
      .method("get_impl", {"self", "perceptor_name=None"}, get_impl)
      .method("spawn_perceptor", {"self", "perceptor_name", "impl_cls", "description=None", "options=None"},
              spawn_perceptor)
      .method("is_initialized", {"self"}, [](py::object self) { return self.attr("_is_initialized"); })
      .method("cleanup_farcrates", {"self"}, cleanup_farcrates)
      .method("__del__", {"self"}, finalise);
}

void add_runner(py::module_& m) {
  nuvra::def(m, "_run_perceptor", {"perceptor", "obs_spec", "nuvra_sensors"}, run_perceptor,
             "One perceptor's task of perceive: its (name, output, error).");
}

}  // namespace sightpart
