// What the component servers and clients share: starting and stopping gRPC and HTTP servers on
// the running loop, remote error records, and the JSON hook-call form of HTTP requests.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

#include "runtime/coroutine.h"
#include "runtime/export.h"

namespace nuvra {
namespace py = pybind11;

// The kit's remote error record (NuvraException) of a caught exception, with its traceback.
NUVRA_API py::object error_record(py::handle exc);

// A unary gRPC method whose messages are (de)serialised by the given message classes.
NUVRA_API py::object grpc_method(py::object behaviour, py::object request_cls, py::object response_cls);
// Starts a grpc.aio server with `handlers` (method name -> grpc_method) of `service` at host:port;
// co_returns (server, bound port). A port outside 0-65535 raises OverflowError, as a socket's bind does.
NUVRA_API Task start_grpc(std::string service, py::dict handlers, std::string host, long port);
// Ends a gRPC servicer call with status ABORTED and the JSON record of `exc` as details.
NUVRA_API Task abort_call(py::object context, py::object exc);
// The longest a unary call waits for its reply, in seconds.
inline constexpr double kCallTimeout = 300.0;
// Awaits one unary call (at most kCallTimeout); an ABORTED call carrying a record is raised as
// that NuvraException.
NUVRA_API Task grpc_call(py::object stub, py::object request);
// The same with request metadata (pairs of text, or None); with `trailing`, co_returns
// (reply, the call's trailing metadata).
NUVRA_API Task grpc_call(py::object stub, py::object request, py::object metadata, bool trailing);

// Starts an aiohttp server whose only route is POST "/" answered by `handler`;
// co_returns (runner, bound port).
NUVRA_API Task start_http(py::object handler, std::string host, long port);
// A server command line's check of its parsed port (an int), which must be from 1 to 65535: false
// after one line on stderr, "error: <source> must be from 1 to 65535, not <port>".
NUVRA_API bool port_in_range(py::handle given, const std::string& source);

// The hook-call form: base64 text of one DataType message, and back.
NUVRA_API py::str encode_datatype(py::handle message);
NUVRA_API py::object decode_datatype(py::handle text);
// The value of such a text, read from its bytes as a gRPC request's are (the same depth bound
// and errors on both protocols).
NUVRA_API py::object read_datatype_text(py::handle text);
// Posts {"method", "params"} to `url` on an aiohttp session; co_returns the result DataType.
// A reply without "result" is raised as NuvraException (a record, or its text form).
NUVRA_API Task post_hook_call(py::object session, py::object url, std::string method, py::list params);
// Its parts: the request body, the post (co_returns (status, reply); a reply that is not JSON is
// a NuvraConnectionError naming the status and the start of the body), and the result DataType
// of a reply (or the NuvraException it carries, raised).
NUVRA_API py::dict hook_call_body(const std::string& method, py::list params);
NUVRA_API Task post_json(py::object session, py::object url, py::dict body);
NUVRA_API py::object hook_call_result(py::object reply);

// Looked up once per process: the wire-protocol message module, Serializer.serialize,
// Serializer.serialize_gym_space_as_datatype and Deserializer.deserialize.
NUVRA_API py::object wire_messages();
NUVRA_API py::object serialize_value();
NUVRA_API py::object serialize_space();
NUVRA_API py::object deserialize_value();

// Options for the kit's gRPC client channels: a channel with no call for half the servers' idle
// bound (NUVRA_SERVER_IDLE_S as this process reads it) ends its connection itself, so the
// server's idle close, which gRPC core reports on stderr as a GOAWAY, does not come.
NUVRA_API py::list grpc_client_options();

// A client's transport for `protocol`: an aiohttp session, or a grpc.aio channel to `address`.
NUVRA_API py::object open_transport(const std::string& protocol, py::handle address);
// The hook-call URL of an HTTP server at `address` ("host:port" or a URL).
NUVRA_API std::string hook_url(const std::string& address);

// Host text for a socket bind: "[::]" -> "::".
NUVRA_API std::string bind_host(const std::string& host);

}  // namespace nuvra

namespace nuvra {
// Imports the Python file (or package folder) at `path`, not as the main program, and returns its
// one concrete subclass of `base` defined there; ValueError when there is none or more than one.
NUVRA_API py::object load_implementation(py::object path, py::object base);
}  // namespace nuvra
