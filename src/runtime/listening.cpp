#include "runtime/listening.h"

#include <sys/resource.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <string>

#include "runtime/errors.h"
#include "runtime/module.h"
#include "runtime/seconds_setting.h"
#include "runtime/serving.h"
#include "runtime/text.h"

namespace nuvra {

std::string usable_host(const std::string& host) {
  const std::string bare = bind_host(host);
  return bare.find(':') == std::string::npos ? bare : "[" + bare + "]";
}

std::string usable_address(const std::string& host, long port) { return usable_host(host) + ":" + std::to_string(port); }

double server_idle_seconds() {
  return seconds_setting(kServerIdleSetting, kDefaultIdleSeconds, kShortestIdleSeconds, kLongestIdleSeconds,
                         "from 1 to 2147483");
}

void raise_descriptor_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  rlim_t wanted = limit.rlim_max;
  if (wanted == RLIM_INFINITY) {
    // The kernel refuses a soft limit above its per-process ceiling.
    unsigned long ceiling = 0;
    std::ifstream("/proc/sys/fs/nr_open") >> ceiling;
    if (ceiling == 0) return;
    wanted = ceiling;
  }
  if (wanted <= limit.rlim_cur) return;
  limit.rlim_cur = wanted;
  ::setrlimit(RLIMIT_NOFILE, &limit);  // a limit that stays is no reason not to serve
}

namespace {
[[noreturn]] void cannot_listen(const std::string& host, long port, const std::string& reason) {
  raise(PyExc_OSError, "cannot listen on " + usable_address(host, port) + ": " + reason);
}

}  // namespace

std::string os_error_reason(py::handle error) {
  py::object strerror = attr_or(error, "strerror", py::none());
  return strerror.is_none() ? str_text(error) : str_text(strerror);
}

void require_bindable(const std::string& host, long port) {
  // Refused before any library sees it: grpc takes the port modulo 65536 (70000 serves 4464, -1
  // 65535) without a word, and the resolver's answer for -1 names no port range.
  if (port < 0 || port > 65535) raise(PyExc_OverflowError, "port must be 0-65535, not " + std::to_string(port));
  py::module_ s = py::module_::import("socket");
  const std::string bare = bind_host(host);
  py::object sock;
  try {
    py::list infos = s.attr("getaddrinfo")(bare.empty() ? py::object(py::none()) : py::object(py::str(bare)), port,
                                           s.attr("AF_UNSPEC"), s.attr("SOCK_STREAM"), 0, s.attr("AI_PASSIVE"));
    py::tuple info = infos[0];
    sock = s.attr("socket")(info[0], info[1], info[2]);
    // As the servers bind: a port some connection still lingers on is free to listen on.
    sock.attr("setsockopt")(s.attr("SOL_SOCKET"), s.attr("SO_REUSEADDR"), 1);
    py::tuple address = info[4];
    // "::" takes IPv4 too, so what holds an IPv4 port holds it as well.
    if (py::int_(info[0]).equal(s.attr("AF_INET6")) && str_text(address[0]) == "::")
      sock.attr("setsockopt")(s.attr("IPPROTO_IPV6"), s.attr("IPV6_V6ONLY"), 0);
    sock.attr("bind")(address);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_OSError)) throw;
    if (sock) sock.attr("close")();
    cannot_listen(host, port, os_error_reason(e.value()));
  }
  sock.attr("close")();
}

Task start_listening(py::object server, std::string what, std::string protocol) {
  py::object failure;
  try {
    co_await server.attr("start")();
  } catch (py::error_already_set& e) {
    // An address that cannot be bound, or a bound setting that is not a number of seconds.
    if (!e.matches(PyExc_OSError) && !e.matches(PyExc_ValueError)) throw;
    failure = e.value();
  }
  if (failure) {
    py::print("error: " + str_text(failure), py::arg("file") = import("sys", "stderr"), py::arg("flush") = true);
    PyErr_SetObject(PyExc_SystemExit, py::int_(2).ptr());
    throw py::error_already_set();
  }
  if (!what.empty()) {
    const long port = py::int_(server.attr("port"));
    py::print(what + " serving " + protocol + " on " + usable_address(str_text(server.attr("host")), port),
              py::arg("flush") = true);
  }
  co_return py::none();
}

}  // namespace nuvra
