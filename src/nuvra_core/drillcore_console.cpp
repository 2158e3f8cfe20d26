// The system step of TrainerBase and its console report: standard output switched by the prints
// setting, the banner, the run-information table and the environment report, one logger line each.
#include <unistd.h>

#include "nuvra_core/drillcore.h"
#include "runtime/argcheck.h"

namespace drillcore {
namespace {

constexpr const char* kRule = "=";
constexpr long kLabelWidth = 22;

constexpr const char* kBanner =
    "  _   _  _   _ __     __ ____      _    \n"
    " | \\ | || | | |\\ \\   / /|  _ \\    / \\   \n"
    " |  \\| || | | | \\ \\ / / | |_) |  / _ \\  \n"
    " | |\\  || |_| |  \\ V /  |  _ <  / ___ \\ \n"
    " |_| \\_| \\___/    \\_/   |_| \\_\\/_/   \\_\\\n"
    "\n"
    "            train your orchestration";

// Python's own rules throughout: lengths count characters and upper-casing follows str.upper.
void write(py::handle line) { log().info(nuvra::str_text(line)); }

void write_row(std::string_view label, py::handle value) {
  write(py::str(label).attr("ljust")(kLabelWidth) + py::str(" : ") + py::str(value));
}

void rule(py::handle self) { self.attr("print_log_line")(); }

void print_log_line_body(py::object, py::object header, py::object length) {
  nuvra::require_instance(length, &PyLong_Type, "length");
  if (!header.is_none() && py::len(header) > 0) {
    py::object framed = py::str(" ") + header.attr("upper")() + py::str(" ");
    write(framed.attr("center")(length, kRule));
    return;
  }
  write(py::str(kRule) * length);
}

void print_header_body(py::object self, py::object length) {
  nuvra::require_instance(length, &PyLong_Type, "length");
  py::list lines = py::str(kBanner).attr("split")("\n");
  size_t widest = 0;
  for (py::handle line : lines) widest = std::max(widest, py::len(line));
  for (py::handle line : lines) write(line.attr("ljust")(widest).attr("center")(length));
  rule(self);
}

std::string versions() {
  py::object debug = imported("debug");
  return "Main=" + nuvra::str_text(debug.attr("get_nuvra_version")()) + ", Core=" + nuvra::str_text(debug.attr("get_nuvra_core_version")()) +
         ", Train=" + nuvra::str_text(debug.attr("get_nuvra_train_version")()) +
         ", CLI=" + nuvra::str_text(debug.attr("get_nuvra_cli_version")());
}

// Each value is read as its row is written, so a failing read leaves the rows before it.
void print_run_info_body(py::object self) {
  write_row("Compiled", py::str("True"));
  write_row("Run ID", settings().attr("RUN_ID"));
  write_row("PID", py::int_(getpid()));
  write_row("Nuvra environment", settings().attr("NUVRA_ENV"));
  write_row("Version", py::str(versions()));
  py::object target = self.attr("config").attr("target");
  write_row("Target", target.attr("type"));
  write_row("Sim Info", target.attr("sim_info"));
  write_row("Sim Protocol", target.attr("protocol"));
  write_row("Telemetry Enabled", py::str(nuvra::truthy(settings().attr("NUVRA_TELEMETRY_OPT_OUT")) ? "False" : "True"));
  rule(self);
}

void print_debug_info_body(py::object self) {
  if (!nuvra::truthy(self.attr("config").attr("flags").attr("print_debug_info"))) return;
  py::dict report = imported("debug").attr("get_debug_info")();
  for (auto [key, value] : report) write_row(nuvra::str_text(key), value);
  rule(self);
}

// The null-device stream this module opened last; released once a later switch replaces it.
void switch_stdout(bool prints) {
  py::module_ sys = py::module_::import("sys");
  py::object previous = sys.attr("stdout");
  py::object next = prints ? sys.attr("__stdout__")
                           : py::module_::import("builtins")
                                 .attr("open")(nuvra::import("os", "devnull"), "w", py::arg("encoding") = "utf-8");
  sys.attr("stdout") = next;
  py::object opened = module().attr("_null_stdout");
  if (!opened.is_none() && opened.is(previous) && !opened.is(next)) opened.attr("close")();
  if (!prints) module().attr("_null_stdout") = next;
  else if (opened.is(previous)) module().attr("_null_stdout") = py::none();
}

// The environment report runs external commands: it is gathered on a worker thread.
nuvra::Task init_system_body(py::object self) {
  switch_stdout(nuvra::truthy(settings().attr("NUVRA_PRINTS_ENABLED")));
  self.attr("_print_header")();
  self.attr("_print_run_info")();
  co_await on_worker(self.attr("_print_debug_info"));
  co_return py::none();
}

}  // namespace

py::object init_system(const nuvra::HookMaker& hooks) {
  module().attr("_null_stdout") = py::none();
  return hooks.method("init_system", {"self"}, init_system_body,
                      "The system step: points standard output by the prints setting, then writes the console report.");
}

py::object print_log_line(const nuvra::HookMaker& hooks) {
  return hooks.method("print_log_line", {"self", "header: Optional[str] = None", "length: int = 80"},
                      print_log_line_body, "Writes a rule line of '=', with the header upper-cased in its middle.");
}

py::object print_run_info(const nuvra::HookMaker& hooks) {
  return hooks.method("_print_run_info", {"self"}, print_run_info_body,
                      "Writes the run-information table and a rule line.");
}

py::object print_header(const nuvra::HookMaker& hooks) {
  return hooks.method("_print_header", {"self", "length: int = 80"}, print_header_body,
                      "Writes the banner, centred as one block, and a rule line.");
}

py::object print_debug_info(const nuvra::HookMaker& hooks) {
  return hooks.method("_print_debug_info", {"self"}, print_debug_info_body,
                      "Writes the environment report and a rule line when the print_debug_info flag is on.");
}

}  // namespace drillcore
