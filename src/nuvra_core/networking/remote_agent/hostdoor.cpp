// nuvra_core.networking.remote_agent.hostdoor: the command line that serves one remote agent.
#include <string>

#include "runtime/bounded_stop.h"
#include "runtime/closing.h"
#include "runtime/module.h"
#include "runtime/serving.h"
#include "runtime/text.h"

namespace {

py::object env_default(const char* name, py::object fallback) {
  py::object value = nuvra::import("os", "environ").attr("get")(name);
  if (value.is_none() || py::len(value) == 0) return fallback;
  return value;
}

py::object parser() {
  py::object parser = nuvra::import("argparse", "ArgumentParser")(py::arg("description") = "Create a server instance.");
  parser.attr("add_argument")("--path", py::arg("type") = nuvra::import("builtins", "str"), py::arg("required") = true,
                              py::arg("help") = "Path to the remote agent implementation");
  parser.attr("add_argument")("--host", py::arg("type") = nuvra::import("builtins", "str"),
                              py::arg("default") = env_default("HOST", py::str("[::]")),
                              py::arg("help") = "Host for the server");
  parser.attr("add_argument")("--port", py::arg("type") = nuvra::import("builtins", "int"),
                              py::arg("default") = env_default("PORT", py::int_(1706)),
                              py::arg("help") = "Port for the server");
  parser.attr("add_argument")("--config", py::arg("type") = nuvra::import("builtins", "str"), py::arg("default") = "{}",
                              py::arg("help") = "Configuration in JSON format");
  parser.attr("add_argument")("--protocol", py::arg("type") = nuvra::import("builtins", "str"),
                              py::arg("choices") = py::make_tuple("grpc", "http"), py::arg("default") = "grpc",
                              py::arg("help") = "Protocol to use");
  parser.attr("add_argument")("--verbose", py::arg("action") = "store_true",
                              py::arg("help") = "Show the traceback of an error that ends the server");
  return parser;
}

// Builds and starts the server, then serves until SIGTERM or SIGINT and awaits its stop.
nuvra::Task start(py::object args) {
  py::object config = nuvra::import("json", "loads")(args.attr("config"));
  py::object server = nuvra::import("nuvra_core.networking.remote_agent.server", "make_from_remote_agent_path")(
      py::arg("path") = args.attr("path"), py::arg("host") = args.attr("host"), py::arg("port") = args.attr("port"),
      py::arg("config") = config, py::arg("protocol") = args.attr("protocol"));
  co_await server.attr("start")();
  co_await nuvra::stop_on_signal_within(server);
  co_return py::none();
}

// A mistake in the options or the implementation ends the program with one line naming it.
int fail(py::error_already_set& e, py::handle options, const std::string& line, int code) {
  if (py::bool_(options.attr("verbose"))) nuvra::import("traceback", "print_exception")(e.value());
  py::print("error: " + line, py::arg("file") = nuvra::import("sys", "stderr"));
  return code;
}

std::string described(py::error_already_set& e) {
  return nuvra::str_text(e.value()) + " (" + nuvra::str_text(py::type::of(e.value()).attr("__name__")) + ")";
}

int main_entry(py::object argv) {
  py::object options = parser().attr("parse_args")(argv);
  try {
    nuvra::import("json", "loads")(options.attr("config"));
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_ValueError)) throw;
    return fail(e, options, "--config is not JSON: " + described(e), 2);
  }
  try {
    nuvra::Closing loop(nuvra::import("asyncio", "new_event_loop")());
    loop.attr("run_until_complete")(
        py::module_::import("nuvra_core.networking.remote_agent.hostdoor").attr("start")(options));
    loop.close();
  } catch (py::error_already_set& e) {
    nuvra::rethrow_unless_ordinary(e);
    return fail(e, options, "cannot serve --path " + nuvra::str_text(options.attr("path")) + ": " + described(e), 1);
  }
  return 0;
}

}  // namespace

NUVRA_MODULE(hostdoor, m) {
  m.doc() =
      "Serves one remote agent from the command line: run `python -m nuvra_core.networking.remote_agent --path "
      "...` or `nuvra-remote-agent-server`. Importing this module runs nothing.";
  m.attr("make_from_remote_agent_path") =
      nuvra::import("nuvra_core.networking.remote_agent.server", "make_from_remote_agent_path");
  nuvra::def(m, "start", {"args"}, start,
             "Builds the server for args.path and serves it until SIGTERM or SIGINT, then awaits its stop.");
  nuvra::def(m, "main", {"argv=None"}, main_entry,
             "Parses the command line (argv, or sys.argv[1:]) and serves until a stop signal.");
}
