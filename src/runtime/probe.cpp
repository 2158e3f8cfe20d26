#include "runtime/probe.h"

namespace nuvra {

bool tcp_connects(py::handle address, long timeout) {
  py::object sock;
  bool connected = false;
  try {
    py::list parts = address.attr("split")(":");
    if (py::len(parts) != 2) return false;
    py::object port = py::int_(parts[1]);
    py::module_ s = py::module_::import("socket");
    sock = s.attr("socket")(s.attr("AF_INET"), s.attr("SOCK_STREAM"));
    sock.attr("settimeout")(timeout);
    sock.attr("connect")(py::make_tuple(parts[0], port));
    connected = true;
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
  }
  if (sock) sock.attr("close")();
  return connected;
}

}  // namespace nuvra
