// Free local ports and TCP probes. Sockets come from the host's socket module, which
// releases the GIL while it connects.
#include <exception>
#include <string>

#include "nuvra_core/networking/wirekit.h"
#include "runtime/argcheck.h"
#include "runtime/probe.h"

namespace wirekit {
namespace {

constexpr double kCheckTimeout = 0.2;
constexpr const char* kCheckHost = "127.0.0.1";
// A host of this machine answers or refuses at once; the bound is for a host that is not.
constexpr double kHostCheckTimeout = 1.0;

py::module_ socket_module() { return py::module_::import("socket"); }

py::object tcp_socket() {
  py::module_ s = socket_module();
  return s.attr("socket")(s.attr("AF_INET"), s.attr("SOCK_STREAM"));
}

// Closes a socket when the scope ends, on every path. A failed close is the scope's error when it
// ends normally; leaving by an error already, that first error goes on.
class Closing {
 public:
  explicit Closing(py::object sock) : sock_(std::move(sock)), unwinding_(std::uncaught_exceptions()) {}
  Closing(const Closing&) = delete;
  Closing& operator=(const Closing&) = delete;
  ~Closing() noexcept(false) {
    if (!sock_) return;
    PyObject* r = PyObject_CallMethod(sock_.ptr(), "close", nullptr);
    if (r != nullptr) {
      Py_DECREF(r);
      return;
    }
    py::error_already_set failure;
    if (std::uncaught_exceptions() == unwinding_) throw failure;
    failure.discard_as_unraisable("socket.close");
  }
  const py::object& operator*() const { return sock_; }

 private:
  py::object sock_;
  int unwinding_;
};

// Whether anything accepts a connection at the loopback address on `port`.
bool answered(long port) {
  Closing check(tcp_socket());
  (*check).attr("settimeout")(kCheckTimeout);
  try {
    return nuvra::equal((*check).attr("connect_ex")(py::make_tuple(kCheckHost, port)), py::int_(0));
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_OSError)) throw;
    return false;
  }
}

long get_free_port(py::object retry_value) {
  long retry = nuvra::whole_number(retry_value, "retry");
  py::module_ s = socket_module();
  for (long attempt = 0; attempt < retry; ++attempt) {
    Closing candidate(tcp_socket());
    (*candidate).attr("setsockopt")(s.attr("SOL_SOCKET"), s.attr("SO_REUSEADDR"), 1);
    (*candidate).attr("bind")(py::make_tuple("", 0));
    long port = nuvra::int_argument<long>((*candidate).attr("getsockname")()[py::int_(1)], "port");
    if (!answered(port)) return port;
  }
  nuvra::runtime_error("Failed to find a free port after multiple retries");
}

bool is_port_opened(py::object address, py::object timeout) {
  nuvra::require_type(address, &PyUnicode_Type, "address");
  nuvra::name_text(address, "address");
  return nuvra::tcp_connects(address, nuvra::whole_number(timeout, "timeout"));
}

bool connects(py::handle family, py::handle address) {
  py::module_ s = socket_module();
  Closing sock(s.attr("socket")(family, s.attr("SOCK_STREAM")));
  (*sock).attr("settimeout")(kHostCheckTimeout);
  return nuvra::equal((*sock).attr("connect_ex")(address), py::int_(0));
}

// Where a server given `host` is reached from this machine: a wildcard on its loopback
// addresses ("::" takes IPv4 too), any other host at each address it resolves to.
bool answered_on_host(const std::string& given, py::object port) {
  py::module_ s = socket_module();
  const std::string host = given.size() >= 2 && given.front() == '[' && given.back() == ']'
                               ? given.substr(1, given.size() - 2)
                               : given;
  if (host.empty() || host == "0.0.0.0") return connects(s.attr("AF_INET"), py::make_tuple("127.0.0.1", port));
  if (host == "::")
    return connects(s.attr("AF_INET6"), py::make_tuple("::1", port)) ||
           connects(s.attr("AF_INET"), py::make_tuple("127.0.0.1", port));
  py::list infos = s.attr("getaddrinfo")(host, port, s.attr("AF_UNSPEC"), s.attr("SOCK_STREAM"));
  for (py::handle info : infos)
    if (connects(info[py::int_(0)], info[py::int_(4)])) return true;
  return false;
}

bool is_port_in_use(py::object port, py::object host) {
  if (!host.is_none()) {
    nuvra::require_str(host, "host");
    return answered_on_host(nuvra::name_text(host, "host"), port);
  }
  Closing sock(tcp_socket());
  return nuvra::equal((*sock).attr("connect_ex")(py::make_tuple("localhost", port)), py::int_(0));
}

long count_port_usage(py::object port) {
  long count = 0;
  for (py::handle c : nuvra::import("psutil", "net_connections")(py::arg("kind") = "inet")) {
    if (!nuvra::equal(c.attr("status"), py::str("LISTEN"))) continue;
    if (py::object(c.attr("laddr").attr("port")).equal(port)) ++count;
  }
  return count;
}

}  // namespace

void init_ports(py::module_& m) {
  nuvra::def(m, "get_free_port", {"retry: int = 5"}, get_free_port,
             "Returns a local TCP port that the system assigned and nothing answers on at 127.0.0.1.\n\n"
             "The port is not reserved: bind it soon.");
  nuvra::def(m, "is_port_opened", {"address: str", "timeout: int = 1"}, is_port_opened,
             "Whether a TCP connection to 'host:port' succeeds within `timeout` seconds.");
  nuvra::def(m, "is_port_in_use", {"port: int", "host: Optional[str] = None"}, is_port_in_use,
             "Whether something accepts TCP connections on `port` of the local machine (by its host name, over "
             "IPv4). With `host`, whether a server listening on that host (as given to it: \"[::1]\", \"::1\", "
             "\"0.0.0.0\", \"[::]\", a name) answers there; a wildcard is probed on the loopback addresses.");
  nuvra::def(m, "count_port_usage", {"port: int"}, count_port_usage,
             "The number of listening sockets of the host on `port`.");
}

}  // namespace wirekit
