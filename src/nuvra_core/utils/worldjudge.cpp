// nuvra_core.utils.worldjudge: drives a user's simulator through every call of the simulator
// protocol once, collects findings per call, and prints them as a Markdown report.
#include <string>
#include <vector>

#include "runtime/argcheck.h"
#include "runtime/blocking.h"
#include "runtime/module.h"
#include "runtime/walks.h"

namespace {

py::module_ self_module() { return py::module_::import("nuvra_core.utils.worldjudge"); }

using nuvra::str_text;

struct Row {
  const char* name;
  std::vector<const char*> outputs;
  bool blocking;
  bool none_allowed;
  bool print_result;
};

const std::vector<Row>& rows() {
  static const std::vector<Row> table = {
      {"init", {}, false, true, false},
      {"make", {"spec"}, true, true, false},
      {"sensor_space_info", {"result"}, true, false, true},
      {"action_space_info", {"result"}, true, false, true},
      {"reset", {"obs", "info"}, true, false, false},
      {"action_space_sample", {"action"}, true, false, false},
      {"step", {"obs", "reward", "is_terminated", "is_truncated", "info"}, true, false, false},
      {"set_scenario", {}, false, true, false},
      {"get_scenario", {"scenario"}, false, false, false},
      {"get_render", {"render"}, false, false, false},
      {"close", {}, true, true, false},
  };
  return table;
}

py::dict new_entry(const Row& row) {
  py::dict entry;
  entry["issues"] = py::list();
  entry["result"] = py::none();
  py::list outputs;
  for (const char* o : row.outputs) outputs.append(o);
  entry["expected_params_out"] = outputs;
  entry["is_blocking"] = row.blocking;
  if (row.none_allowed) entry["is_none_allowed"] = true;
  if (row.print_result) entry["is_print_result"] = true;
  return entry;
}

py::dict demo_scenario() {
  py::dict inner, outer;
  inner["scenario"] = 1;
  outer["demo"] = inner;
  return outer;
}

// The first element of an iterable sample (key 0 of a mapping), else the sample itself.
py::object action_of(py::object sample) {
  try {
    py::iter(sample);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_TypeError)) throw;
    return sample;
  }
  return sample[py::int_(0)];
}

// "`step` is missing 1 argument: 'action', check your sim implementation"
std::string missing_argument_issue(const std::string& name, const std::string& t) {
  const size_t missing = t.find("missing ");
  if (missing == std::string::npos) nuvra::value_error("no 'missing ' in the error text: " + t);
  const size_t from = missing + 8;
  const std::string count_text = t.substr(from, t.find(' ', from) - from);
  const long count = nuvra::int_argument<long>(py::int_(py::str(count_text)), "count");
  const size_t colon = t.find(':');
  if (colon == std::string::npos) nuvra::value_error("no ':' in the error text: " + t);
  const size_t second = t.find(':', colon + 1);
  const std::string names = t.substr(colon + 1, second == std::string::npos ? std::string::npos : second - colon - 1);
  return "`" + name + "` is missing " + std::to_string(count) + " argument" + (count > 1 ? "s" : "") + ":" + names +
         ", check your sim implementation";
}

std::string row_error_issue(const std::string& name, const py::error_already_set& e) {
  if (e.matches(nuvra::import("nuvra_core.networking.exception", "NuvraException"))) {
    py::object error = e.value();
    return str_text(error.attr("error_message")) + "\n\n**Stacktrace:**\n\n```text\n" +
           str_text(error.attr("stack_trace")) + "```";
  }
  const std::string t = str_text(e.value());
  if (t.find("required positional argument") != std::string::npos) return missing_argument_issue(name, t);
  if (t.find("not return None") != std::string::npos) return t;
  return "Unable to call '" + name + "', is it defined? (exception: " + t + ")";
}

// One row: the call, the shape checks; an ordinary error becomes one issue.
nuvra::Task run_row(py::object client, const Row& row, py::dict entry) {
  const std::string name = row.name;
  py::list issues = entry["issues"];
  bool failed = false;
  std::string issue;
  try {
    py::object call = client.attr(row.name);
    py::object answer;
    if (name == "step") {
      py::object sample = co_await client.attr("action_space_sample")();
      answer = co_await call(action_of(sample));
    } else if (name == "set_scenario") {
      answer = co_await call(demo_scenario());
    } else {
      answer = co_await call();
    }
    if ((name == "sensor_space_info" || name == "action_space_info") &&
        !py::isinstance(answer, nuvra::import("gymnasium.spaces", "Space")))
      issues.append("'" + name + "' did not return a gym space, got " + str_text(py::type::of(answer)));
    if (answer.is_none() && !row.none_allowed) nuvra::plain_error("Method '" + name + "' should not return None");
    entry["result"] = answer;
    if (row.outputs.size() > 1) {
      if (!py::isinstance<py::tuple>(answer)) {
        issues.append("'" + name + "' did not return a tuple");
      } else {
        // By identity, at each element's own position: an array before a None compares fine.
        py::tuple values = answer;
        for (size_t i = 0; i < values.size(); ++i)
          if (values[i].is_none()) issues.append("'" + name + "' returned None for 'None' at position " + std::to_string(i));
      }
    }
  } catch (py::error_already_set& e) {
    nuvra::rethrow_unless_ordinary(e);
    failed = true;
    issue = row_error_issue(name, e);
  }
  if (failed) issues.append(issue);
  co_return py::none();
}

nuvra::Task validate_by_client(py::object client) {
  py::dict table;
  for (const Row& row : rows()) table[row.name] = new_entry(row);
  std::exception_ptr escaped;
  try {
    for (const Row& row : rows()) co_await run_row(client, row, table[row.name]);
  } catch (...) {
    nuvra::park_if_thread_exit();
    escaped = std::current_exception();
  }
  if (escaped) {
    // A validation that ends early still lets go of its connection.
    try {
      co_await client.attr("close")();
    } catch (py::error_already_set& e) {
      nuvra::rethrow_unless_ordinary(e);
    }
    std::rethrow_exception(escaped);
  }
  bool ok = true;
  for (auto item : table) {
    py::dict entry = py::reinterpret_borrow<py::dict>(item.second);
    if (py::len(entry["issues"]) > 0 && py::bool_(entry["is_blocking"])) ok = false;
  }
  co_return py::make_tuple(ok, table);
}

nuvra::Task validate_by_address(py::object address, py::object protocol) {
  nuvra::require_type(address, &PyUnicode_Type, "address");
  nuvra::require_type(protocol, &PyUnicode_Type, "protocol");
  py::object client = nuvra::import("nuvra_core.networking.sim.client", "make")(
      py::arg("run_id") = "sim-validation-run-id", py::arg("sim_id") = "sim-validation-sim-id",
      py::arg("env_id") = "sim-validation-env-id", py::arg("address") = address, py::arg("env_init") = py::dict(),
      py::arg("protocol") = protocol);
  py::object pair = co_await self_module().attr("_validate_by_client")(client);
  co_return pair;
}

constexpr const char* kHost = "127.0.0.1";

nuvra::Task validate_by_path(py::object path, py::object protocol) {
  nuvra::require_type(path, &PyUnicode_Type, "path");
  nuvra::require_type(protocol, &PyUnicode_Type, "protocol");
  py::object absolute = nuvra::import("os.path", "abspath")(path);
  if (!nuvra::truth(nuvra::import("os.path", "exists")(absolute)))
    nuvra::plain_error("Path '" + str_text(absolute) + "' does not exist");
  py::object port = nuvra::import("nuvra_core.networking.wirekit", "get_free_port")();
  py::object server = co_await nuvra::import("nuvra_core.networking.sim.server", "make_in_process")(
      absolute, kHost, port, py::dict(), py::arg("protocol") = protocol);
  py::object pair;
  std::exception_ptr escaped;
  try {
    pair = co_await self_module().attr("_validate_by_address")(py::str(std::string(kHost) + ":" + str_text(port)),
                                                               py::arg("protocol") = protocol);
  } catch (...) {
    nuvra::park_if_thread_exit();
    escaped = std::current_exception();
  }
  if (!server.is_none()) server.attr("terminate")();
  if (escaped) std::rethrow_exception(escaped);
  co_return pair;
}

nuvra::Task validate(py::object sim, py::object protocol) {
  nuvra::require_type(protocol, &PyUnicode_Type, "protocol");
  py::module_ m = self_module();
  if (py::isinstance(sim, m.attr("Client"))) {
    py::object pair = co_await m.attr("_validate_by_client")(sim);
    co_return pair;
  }
  const bool address = nuvra::truth(nuvra::import("operator", "contains")(sim, ":"));
  py::object pair = co_await m.attr(address ? "_validate_by_address" : "_validate_by_path")(sim, py::arg("protocol") = protocol);
  co_return pair;
}

// A sample is the simulator's value: a text one is shown as it stands, never read as markup or emoji codes.
void shown(py::module_& m, py::handle value) {
  m.attr("console").attr("print")(value, py::arg("markup") = false, py::arg("emoji") = false);
}

void print_issues(py::object issues) {
  nuvra::require_instance(issues, &PyDict_Type, "issues");
  py::module_ m = self_module();
  py::object info = m.attr("logger").attr("info");
  info("# Validation Results\n");
  for (auto item : nuvra::dict_entries(issues)) {
    py::object entry = py::reinterpret_borrow<py::object>(item.second);
    const bool blocking = py::bool_(entry[py::str("is_blocking")]);
    const bool print_result = py::bool_(entry.attr("get")("is_print_result", false));
    py::object found = entry[py::str("issues")];
    info("## `" + str_text(item.first) + "`\n");
    if (py::len(found) == 0) info("\u2705  No issues found\n");
    if (print_result) info("**Result:**\n\n```python\n" + str_text(entry[py::str("result")]) + "\n```\n");
    for (py::handle issue : found)
      info(std::string("- ") + (blocking ? "\u274C" : "\u26A0\uFE0F") + "  " + str_text(issue) + "\n");
  }
  auto sample = [&](const char* name) -> py::object {
    py::object entry = py::dict(issues).attr("get")(name);
    if (entry.is_none() || !py::bool_(entry.attr("__contains__")("result"))) return py::tuple();
    return entry[py::str("result")];
  };
  info("## Sample Values\n");
  info("### Action\n");
  info("```python");
  shown(m, sample("action_space_sample"));
  info("```\n");
  info("### Sensors\n");
  info("```python");
  shown(m, sample("step"));
  info("```\n");
}

}  // namespace

NUVRA_MODULE(worldjudge, m) {
  m.doc() = "Checks a simulator against the simulator protocol and reports what it finds.";
  m.attr("console") = nuvra::import("rich.console", "Console")();
  m.attr("logger") = nuvra::import("nuvra_core.utils.logger", "get_logger")("nuvra_core.utils.worldjudge");
  m.attr("Client") = nuvra::import("nuvra_core.networking.sim.client", "Client");
  nuvra::def(m, "validate", {"sim", "protocol='grpc'"}, validate,
             "(ok, findings) for a Client, an address 'host:port' (any text with a colon) or a script path.");
  nuvra::def(m, "_validate_by_path", {"path", "protocol='grpc'"}, validate_by_path,
             "Serves the simulator script at `path` in process, validates it, and stops it.");
  nuvra::def(m, "_validate_by_address", {"address", "protocol='grpc'"}, validate_by_address,
             "Validates the simulator served at `address`.");
  nuvra::def(m, "_validate_by_client", {"c"}, validate_by_client,
             "Runs every call of the protocol once on `c`, in order; returns (ok, findings).");
  nuvra::def(m, "print_issues", {"issues"}, print_issues, "Logs the findings of validate as a Markdown report.");
}
