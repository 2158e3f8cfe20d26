/*
 * Tests whether a TCP port answers by opening an IPv4 connection and closing it again without
 * sending anything.
 */
#include "runtime/probe.h"
#include "runtime/errors.h"

namespace nuvra {

bool tcp_connects(py::handle address, long timeout) {
  py::object sock;
  bool connected = false;
  try {
    py::list parts = address.attr("split")(":");
    if (py::len(parts) != 2) return false;
    // Converted before the socket exists, so a port that is no number fails with nothing to close.
    py::object port = py::int_(parts[1]);
    py::module_ s = py::module_::import("socket");
    sock = s.attr("socket")(s.attr("AF_INET"), s.attr("SOCK_STREAM"));
    sock.attr("settimeout")(timeout);
    sock.attr("connect")(py::make_tuple(parts[0], port));
    connected = true;
  } catch (py::error_already_set& e) {
    rethrow_unless_ordinary(e);
  }
  if (sock) sock.attr("close")();
  return connected;
}

}  // namespace nuvra
