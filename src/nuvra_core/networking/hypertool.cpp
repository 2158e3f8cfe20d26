// nuvra_core.networking.hypertool: the readiness probe of resources reached over HTTP.
#include <string>

#include "runtime/argcheck.h"
#include "runtime/module.h"

namespace {

const nuvra::Logger& log() {
  static const nuvra::Logger logger("nuvra_core.networking.hypertool");
  return logger;
}

// A TCP connection only: no request is sent, so any server that accepts counts.
bool is_available(py::object address, py::object timeout_value) {
  nuvra::require_type(address, &PyUnicode_Type, "address");
  nuvra::name_text(address, "address");  // a host UTF-8 cannot carry is the caller's error, not an outage
  long timeout = nuvra::whole_number(timeout_value, "timeout");
  py::object sock;
  try {
    py::module_ s = py::module_::import("socket");
    sock = s.attr("socket")(s.attr("AF_INET"), s.attr("SOCK_STREAM"));
    sock.attr("settimeout")(timeout);
    py::list parts = address.attr("split")(":");
    if (py::len(parts) != 2) {
      nuvra::value_error("Invalid address: " + nuvra::str_text(address) +
                         ". The address should be in the format 'host:port'");
    }
    sock.attr("connect")(py::make_tuple(parts[0], py::int_(parts[1])));
    sock.attr("close")();
    return true;
  } catch (py::error_already_set& e) {
    nuvra::rethrow_unless_ordinary(e);
    log().debug("Failed to connect to the server: " + nuvra::str_text(e.value()));
    if (sock) sock.attr("close")();
    return false;
  }
}

}  // namespace

NUVRA_MODULE(hypertool, m) {
  m.doc() = "The TCP readiness probe for resources that speak HTTP.";
  nuvra::def(
      m, "is_available", {"address: str", "timeout: int = 10"}, is_available,
      "Whether a TCP connection to 'host:port' succeeds within `timeout` seconds; failures are logged at debug level.");
}
