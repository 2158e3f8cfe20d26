// A component server's make and the clients that made it. A server process that restarted (a
// rolling restart, a crash) has lost what a client's make set up, while the client's channel
// reconnects by itself: so a client names the make it relies on in every later call, and the
// server refuses a call that names a make of another process. The client then makes it again
// with the settings it made it with, or fails the call naming the restart.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

#include "runtime/coroutine.h"
#include "runtime/export.h"

namespace nuvra {
namespace py = pybind11;

// gRPC: the request metadata naming the make relied on, and the trailing metadata of a make
// reply naming the server process that made it. HTTP: the body field "made_on" and the reply
// field "instance".
inline constexpr const char* kMadeOnKey = "nuvra-made-on";
inline constexpr const char* kInstanceKey = "nuvra-instance";

// ---- servers

// The server object's instance: random text made at its first use, new in every process.
NUVRA_API py::str server_instance(py::handle server);
// The request (a gRPC call's context, or an HTTP hook call's body) names a make of another instance.
NUVRA_API bool grpc_made_elsewhere(py::handle server, py::handle context);
NUVRA_API bool http_made_elsewhere(py::handle server, py::handle body);
// After a make: tells its instance in the call's trailing metadata.
NUVRA_API void grpc_tell_instance(py::handle server, py::handle context);
// Refuses the call (FAILED_PRECONDITION; HTTP: status 409) without running the hook.
NUVRA_API Task grpc_refuse_restarted(py::object server, py::object context);
NUVRA_API py::object http_restarted_reply(py::handle server);

// ---- clients

// One call on a server made by `client` (its `_made_on`: the instance of its last make, or None):
// the stub's reply, or None when the server refused it as made elsewhere. With `make`, the reply
// is the make's, and `_made_on` takes the instance it tells (None from a server that tells none).
NUVRA_API Task grpc_call_made(py::object client, py::object stub, py::object request, bool make);
// The same over HTTP: the hook call's result DataType, or None when refused.
NUVRA_API Task http_call_made(py::object client, py::object url, std::string method, py::list params, bool make);

// The one line a client logs when it made a restarted server again, and the error of a call it
// cannot repeat there (a step: its episode is gone), naming the address.
NUVRA_API std::string remade_line(py::handle client, const char* kind);
[[noreturn]] NUVRA_API void raise_restarted_during(py::handle client, const char* kind, const std::string& method);

}  // namespace nuvra
