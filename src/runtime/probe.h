// The plain TCP reachability probe that the port and channel checks share.
#pragma once

#include <pybind11/pybind11.h>

#include "runtime/export.h"

namespace nuvra {
namespace py = pybind11;

// Whether a TCP connection to "host:port" (exactly one colon) succeeds within `timeout`
// seconds. Malformed addresses and failed connections are false, never errors.
NUVRA_API bool tcp_connects(py::handle address, long timeout);

}  // namespace nuvra
