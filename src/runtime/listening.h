// What every component server does at its socket: addresses in the form they can be used in,
// a check that the address can be bound, the bounds on silent and idle connections, the
// descriptor limit, and the one line a server command line shows once it listens (or why not).
#pragma once

#include <pybind11/pybind11.h>

#include <string>

#include "runtime/coroutine.h"
#include "runtime/export.h"

namespace nuvra {
namespace py = pybind11;

// "[::1]" for an IPv6 host given with or without brackets; any other host as given.
NUVRA_API std::string usable_host(const std::string& host);
// "[::1]:50051" for an IPv6 host (given with or without brackets), "127.0.0.1:50051" otherwise.
NUVRA_API std::string usable_address(const std::string& host, long port);

// The setting that bounds how long a connection may take to send a request's headers and may
// stay idle with no call in flight, in seconds (default kDefaultIdleSeconds).
inline constexpr const char* kServerIdleSetting = "NUVRA_SERVER_IDLE_S";
inline constexpr double kDefaultIdleSeconds = 60.0;
// gRPC keeps its bounds as int milliseconds (so at most INT_MAX ms, about 24.8 days), and a bound
// under a second ends connections before their first call (handshakes, keep-alive answers).
inline constexpr double kShortestIdleSeconds = 1.0;
inline constexpr double kLongestIdleSeconds = 2147483.0;
// Read from the environment when a server starts; a value outside those bounds is a ValueError
// naming the setting and the range.
NUVRA_API double server_idle_seconds();

// Raises the process's soft limit on open descriptors to its hard one (once): a server holding
// many connections refuses none while the hard limit leaves room.
NUVRA_API void raise_descriptor_limit();

// Binds a plain socket to host:port and lets it go again, so a port in use (or a host that
// cannot be bound) is refused as "cannot listen on <address>: <reason>" (OSError) before a
// server library tries it: gRPC would share a port with SO_REUSEPORT or log its own lines. A
// port outside 0-65535 is an OverflowError ("port must be 0-65535, not N").
NUVRA_API void require_bindable(const std::string& host, long port);
// What an OSError says went wrong ("Address already in use"), without its errno or address.
NUVRA_API std::string os_error_reason(py::handle error);

// Starts `server` (its start()) for a server command line: an address that cannot be bound
// (or a bad NUVRA_SERVER_IDLE_S) ends the program with one line on stderr ("error: cannot
// listen on ...") and exit code 2;
// once bound, `what` (when not empty) is told on stdout: "<what> serving <protocol> on <address>".
NUVRA_API Task start_listening(py::object server, std::string what, std::string protocol);

}  // namespace nuvra
