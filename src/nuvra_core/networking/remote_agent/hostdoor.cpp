// nuvra_core.networking.remote_agent.hostdoor: the command line that serves one remote agent.
#include <string>

#include "runtime/bounded_stop.h"
#include "runtime/closing.h"
#include "runtime/listening.h"
#include "runtime/module.h"
#include "runtime/serving.h"
#include "runtime/text.h"

namespace {

py::object env_default(const char* name, py::object fallback) {
  py::object value = nuvra::import("os", "environ").attr("get")(name);
  if (value.is_none() || py::len(value) == 0) return fallback;
  return value;
}

// The name the user typed: `python -m ...` shows the module, a console script its own name.
py::object program_name() {
  py::list argv = nuvra::import("sys", "argv");
  if (argv.empty()) return py::none();
  py::object base = nuvra::import("os.path", "basename")(argv[0]);
  if (nuvra::str_text(base) == "__main__.py") return py::str("python -m nuvra_core.networking.remote_agent");
  return base;
}

constexpr const char* kEpilog =
    "Serves the one concrete subclass of ServerNuvra (nuvra_core.networking.remote_agent.hostnative; also "
    "offered as nuvra_core.networking.RemoteAgentServerNuvra) defined in the file or package folder at --path, "
    "until SIGTERM or SIGINT. A second signal, or a stop longer than 5 s, ends the process naming the hook "
    "still running.";

py::object parser() {
  py::object parser = nuvra::import("argparse", "ArgumentParser")(
      py::arg("prog") = program_name(), py::arg("description") = "Create a server instance.",
      py::arg("epilog") = kEpilog);
  py::object text = nuvra::import("builtins", "str");
  parser.attr("add_argument")("--path", py::arg("type") = text, py::arg("required") = true,
                              py::arg("help") = "Path to the remote agent implementation: a Python file or a package "
                                                "folder holding exactly one concrete ServerNuvra subclass (required)");
  parser.attr("add_argument")("--host", py::arg("type") = text, py::arg("default") = env_default("HOST", py::str("[::]")),
                              py::arg("help") = "Host for the server (default: $HOST when set, else [::], every "
                                                "address)");
  // PORT is read after parsing, so a refusal can say where the value came from.
  parser.attr("add_argument")("--port", py::arg("type") = nuvra::import("builtins", "int"),
                              py::arg("help") = "Port for the server, from 1 to 65535 (default: $PORT when set, else "
                                                "1706)");
  parser.attr("add_argument")("--config", py::arg("type") = text, py::arg("default") = "{}",
                              py::arg("help") = "Configuration in JSON format: a JSON object the server keeps as its "
                                                "`config` attribute for a server subclass to read; the kit's servers "
                                                "read nothing from it (default: {})");
  parser.attr("add_argument")("--protocol", py::arg("type") = text, py::arg("choices") = py::make_tuple("grpc", "http"),
                              py::arg("default") = "grpc",
                              py::arg("help") = "Protocol to use: grpc, or http for the JSON hook-call form on POST / "
                                                "(default: grpc)");
  parser.attr("add_argument")("--verbose", py::arg("action") = "store_true",
                              py::arg("help") = "Show the traceback of an error that ends the server (default: off)");
  return parser;
}

// Builds and starts the server, then serves until SIGTERM or SIGINT and awaits its stop.
nuvra::Task start(py::object args) {
  py::object config = nuvra::import("json", "loads")(args.attr("config"));
  py::object server = nuvra::import("nuvra_core.networking.remote_agent.server", "make_from_remote_agent_path")(
      py::arg("path") = args.attr("path"), py::arg("host") = args.attr("host"), py::arg("port") = args.attr("port"),
      py::arg("config") = config, py::arg("protocol") = args.attr("protocol"));
  std::string what = "Remote agent";
  std::string kind = nuvra::str_text(args.attr("protocol"));
  co_await nuvra::listen_until_signal(server, what, kind);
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
  py::object cli = parser();
  py::object options = cli.attr("parse_args")(argv);
  const char* source = "--port";
  if (options.attr("port").is_none()) {
    source = "PORT";
    py::object text = env_default("PORT", py::str("1706"));
    try {
      options.attr("port") = nuvra::import("builtins", "int")(text);
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_ValueError)) throw;
      cli.attr("error")("argument --port: invalid int value in PORT: " + nuvra::str_text(py::repr(text)));
    }
  }
  if (!nuvra::port_in_range(options.attr("port"), source)) return 2;
  py::object config;
  try {
    config = nuvra::import("json", "loads")(options.attr("config"));
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_ValueError)) throw;
    return fail(e, options, "--config is not JSON: " + described(e), 2);
  }
  // The server keeps it as its config mapping: anything else is the option's mistake, not --path's.
  if (!py::isinstance<py::dict>(config)) {
    py::print("error: --config must be a JSON object, not " + nuvra::type_name(config),
              py::arg("file") = nuvra::import("sys", "stderr"));
    return 2;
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
      "...` or `nuvra-remote-agent-server`. Importing this module runs nothing: it defines start and main, and binds "
      "make_from_remote_agent_path, the factory of nuvra_core.networking.remote_agent.server.";
  m.attr("make_from_remote_agent_path") =
      nuvra::import("nuvra_core.networking.remote_agent.server", "make_from_remote_agent_path");
  nuvra::def(m, "start", {"args"}, start,
             "Builds the server for args.path and serves it until SIGTERM or SIGINT, then awaits its stop.");
  nuvra::def(m, "main", {"argv=None"}, main_entry,
             "Parses the command line (argv, or sys.argv[1:]) and serves until a stop signal.");
}
