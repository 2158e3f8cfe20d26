#include "runtime/restarts.h"

#include "runtime/argcheck.h"
#include "runtime/errors.h"
#include "runtime/serving.h"
#include "runtime/text.h"
#include "runtime/truth.h"
#include "runtime/urls.h"

namespace nuvra {
namespace {

constexpr const char* kInstanceAttr = "_instance";
constexpr const char* kRestarted = "restarted: this server did not make what the call relies on";

// The value of `key` among gRPC metadata pairs, or None.
py::object metadata_value(py::handle metadata, const char* key) {
  if (metadata.is_none()) return py::none();
  for (py::handle pair : metadata) {
    py::tuple kv(py::reinterpret_borrow<py::object>(pair));
    if (py::len(kv) == 2 && str_text(kv[0]) == key) return kv[1];
  }
  return py::none();
}

py::object made_on_metadata(py::handle client) {
  py::object made_on = attr_or(client, "_made_on", py::none());
  if (made_on.is_none()) return py::none();
  return py::make_tuple(py::make_tuple(py::str(kMadeOnKey), made_on));
}

bool is_refusal(const py::error_already_set& e) {
  if (!e.matches(import("grpc.aio", "AioRpcError").ptr())) return false;
  if (!py::object(e.value().attr("code")()).is(import("grpc", "StatusCode").attr("FAILED_PRECONDITION"))) return false;
  return str_text(e.value().attr("details")()).rfind("restarted:", 0) == 0;
}

// Text the client remembers: an instance is short hex, anything else is no instance of ours.
py::object instance_or_none(py::handle told) {
  if (!PyUnicode_Check(told.ptr()) || py::len(told) == 0 || py::len(told) > 64) return py::none();
  return py::reinterpret_borrow<py::object>(told);
}

}  // namespace

py::str server_instance(py::handle server) {
  py::object held = attr_or(server, kInstanceAttr, py::none());
  if (!held.is_none()) return held;
  py::str made = import("secrets", "token_hex")(12);  // new in every process, as a server's start is
  server.attr(kInstanceAttr) = made;
  return made;
}

bool grpc_made_elsewhere(py::handle server, py::handle context) {
  py::object named = metadata_value(context.attr("invocation_metadata")(), kMadeOnKey);
  return !named.is_none() && !named.equal(server_instance(server));
}

bool http_made_elsewhere(py::handle server, py::handle body) {
  py::object named = body.attr("get")("made_on");
  return PyUnicode_Check(named.ptr()) && !named.equal(server_instance(server));
}

void grpc_tell_instance(py::handle server, py::handle context) {
  context.attr("set_trailing_metadata")(py::make_tuple(py::make_tuple(py::str(kInstanceKey), server_instance(server))));
}

Task grpc_refuse_restarted(py::object, py::object context) {
  co_await context.attr("abort")(import("grpc", "StatusCode").attr("FAILED_PRECONDITION"), py::str(kRestarted));
  co_return py::none();
}

py::object http_restarted_reply(py::handle server) {
  py::dict reply;
  reply["restarted"] = server_instance(server);
  reply["error"] = py::str(kRestarted);
  return import("aiohttp.web", "json_response")(reply, py::arg("status") = 409);
}

Task grpc_call_made(py::object client, py::object stub, py::object request, bool make) {
  py::object metadata = make ? py::object(py::none()) : made_on_metadata(client);
  bool refused = false;
  py::object reply;
  try {
    reply = co_await grpc_call(stub, request, metadata, make);
  } catch (py::error_already_set& e) {
    if (!is_refusal(e)) throw;
    refused = true;
  }
  if (refused) co_return py::none();
  if (!make) co_return reply;
  py::tuple made(reply);
  client.attr("_made_on") = instance_or_none(metadata_value(made[1], kInstanceKey));
  co_return py::object(made[0]);
}

Task http_call_made(py::object client, py::object url, std::string method, py::list params, bool make) {
  py::dict body = hook_call_body(method, params);
  py::object made_on = attr_or(client, "_made_on", py::none());
  if (!make && !made_on.is_none()) body["made_on"] = made_on;
  py::tuple replied = co_await post_json(client.attr("_transport"), url, body);
  py::object reply = replied[1];
  if (int_argument<long>(replied[0], "status") == 409 && py::isinstance<py::dict>(reply) && reply.contains("restarted"))
    co_return py::none();
  py::object result = hook_call_result(reply);
  if (make)
    client.attr("_made_on") =
        py::isinstance<py::dict>(reply) ? instance_or_none(reply.attr("get")("instance", py::none())) : py::object(py::none());
  co_return result;
}

std::string remade_line(py::handle client, const char* kind) {
  return std::string("The ") + kind + " server at " + redacted_url(str_text(client.attr("address"))) +
         " restarted since its make: made it again with the settings it was made with";
}

void raise_restarted_during(py::handle client, const char* kind, const std::string& method) {
  raise(ErrorKind::kConnection, std::string("the ") + kind + " server at " + redacted_url(str_text(client.attr("address"))) +
                                    " restarted since its make: it was made again with the settings it was made "
                                    "with, but the episode it held is gone, so " + method +
                                    " is not repeated there: reset to start a new episode");
}

}  // namespace nuvra
