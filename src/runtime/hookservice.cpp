/*
 * Carries method calls on a remote object between a client and a server, over gRPC or HTTP, driven
 * by a HookService table of operations. A client method goes through hook_client_call to
 * hook_call_once, which encodes the arguments and decodes the reply; serve_grpc_call or
 * answer_http decodes them on the other side and awaits the method of that name on `impl`. A
 * client's transport must be open before a call, and its last make is remembered so that a
 * restarted server can be made again. A server object tracks its running calls, which server_stop
 * cancels before it stops serving.
 */
#include "runtime/argcheck.h"
#include "runtime/hookservice.h"
#include "runtime/checked.h"
#include "runtime/truth.h"

#include <algorithm>
#include <cctype>
#include <optional>
#include <string>
#include <utility>

#include "runtime/bounded_stop.h"
#include "runtime/listening.h"
#include "runtime/classes.h"
#include "runtime/function.h"
#include "runtime/core/wire.h"
#include "runtime/errors.h"
#include "runtime/function.h"
#include "runtime/restarts.h"
#include "runtime/serving.h"
#include "runtime/text.h"
#include "runtime/urls.h"
#include "runtime/wirecodec.h"

namespace nuvra {

// The pointer returned refers into the table, and handlers and client methods hold such pointers,
// so the service must outlive them and its `calls` must not change once they exist. An unknown
// method gives null.
const HookCall* HookService::find(std::string_view method) const {
  for (const HookCall& c : calls)
    if (method == c.method) return &c;
  return nullptr;
}

namespace {

bool is_http(py::handle client) { return str_text(client.attr("protocol")) == "http"; }

// The loop's clock (a float it makes itself).
double loop_time(py::handle loop) { return float_argument(loop.attr("time")(), "loop.time()"); }

void put_value(wire::Writer& w, uint32_t field, py::handle value) {
  size_t at = w.begin(field);
  codec::write_value(w, value);
  w.end(at);
}

// The DataType message of a value, spaces included (serialize gives a space its kind message).
py::object datatype_of(py::handle value) {
  wire::Writer w;
  codec::write_value(w, value);
  return codec::to_message(codec::classes().data_type, w);
}

// The view borrows the bytes object's buffer, so `raw` must stay alive for as long as the view is
// read.
std::string_view bytes_of(py::handle raw, const char* what) {
  if (!PyBytes_Check(raw.ptr())) type_error(std::string(what) + " must be bytes, not " + type_name(raw));
  return {PyBytes_AS_STRING(raw.ptr()), static_cast<size_t>(PyBytes_GET_SIZE(raw.ptr()))};
}

// Fields 1..count of a message, each a DataType; an absent one reads as None.
py::list read_fields(std::string_view data, size_t count, const char* what) {
  // Filled with None first, so the list has `count` entries whatever arrives: with a count of 2
  // and only field 2 sent, it is [None, value]. Other field numbers and wire types are passed
  // over, and a repeated field keeps its last value.
  py::list values;
  for (size_t i = 0; i < count; ++i) values.append(py::none());
  try {
    wire::Reader r(data);
    while (!r.done()) {
      wire::Field f = r.next();
      if (f.number >= 1 && f.number <= count && f.type == wire::kLengthDelimited)
        values[f.number - 1] = codec::read_value(f.payload);
    }
  } catch (const wire::DecodeError& e) {
    value_error(std::string("malformed ") + what + ": " + e.what());
  }
  return values;
}

// The unary stub of one operation, made once per client; it carries bytes both ways.
py::object stub(py::object client, const HookService* service, const HookCall* call) {
  // The stubs belong to the client's current transport. close_client_transport empties this table
  // along with the transport, since a stub kept past that point would call on a closed channel.
  py::object stubs = attr_or(client, "_stubs", py::none());
  if (!py::isinstance<py::dict>(stubs)) {
    stubs = py::dict();
    client.attr("_stubs") = stubs;
  }
  py::str key(call->rpc);
  py::dict table = py::reinterpret_borrow<py::dict>(stubs);
  if (table.contains(key)) return table[key];
  // With no serializers given, gRPC passes the request and reply through as bytes; the encoding is
  // done by the callers.
  py::object made =
      client.attr("_transport").attr("unary_unary")("/" + std::string(service->service) + "/" + call->rpc);
  table[key] = made;
  return made;
}

py::object builtins() { return py::module_::import("builtins"); }

// `owner` (None when untracked) keeps the call in its `_calls` while it runs, so a stop can cancel it.
Task serve_grpc_call(py::object owner, py::object impl, const HookCall* call, py::object raw, py::object context) {
  const bool making = std::string_view(call->method) == "make";
  // A call relying on a make this process never saw (it restarted since) is refused.
  if (!owner.is_none() && !making && grpc_made_elsewhere(owner, context)) {
    co_await grpc_refuse_restarted(owner, context);
    co_return py::none();
  }
  std::optional<CallInFlight> in_flight;
  // Lives in the coroutine's frame, so the call stops being tracked when the frame ends, whether
  // by a result, an error or a cancellation.
  if (!owner.is_none()) in_flight.emplace(owner, call->method);
  // Kept for after the try block, because C++ does not allow co_await inside a catch handler.
  py::object failure;
  try {
    py::list args = read_fields(bytes_of(raw, "a request"), call->params.size(), "request");
    py::object result = co_await impl.attr(call->method)(*args);
    wire::Writer w;
    // An operation without a result replies with empty bytes, whatever the method returned.
    if (call->has_result) put_value(w, 1, result);
    // Told only once the make has succeeded, so a client does not take a failed make for a session
    // on this server.
    if (making && !owner.is_none()) grpc_tell_instance(owner, context);
    co_return codec::take_bytes(w);
  } catch (py::error_already_set& e) {
    rethrow_unless_ordinary(e);
    failure = e.value();
  }
  co_await abort_call(context, failure);
  co_return py::none();
}

// Takes {"method": ..., "params": [...]} and answers {"result": ...}, with "instance" added for a
// tracked make, or {"error": ...} with status 500. Mistakes in the request itself, such as an
// unknown method or a wrong parameter count, are raised inside the try and so take the same error
// path as a failing hook.
Task answer_http(py::object owner, py::object impl, const HookService* service, py::object request) {
  py::dict reply;
  py::object failure;
  std::optional<CallInFlight> in_flight;
  try {
    py::object body = co_await request.attr("json")();
    if (!py::isinstance<py::dict>(body)) value_error("a hook call must be a JSON object");
    // A peer's text: looked up as given, echoed bounded.
    std::string method = str_text(body.attr("get")("method", ""));
    const HookCall* call = service->find(method);
    if (call == nullptr) value_error("Unknown method '" + echo_text(method) + "'");
    py::object params = body.attr("get")("params", py::list());
    if (!py::isinstance<py::list>(params)) value_error("'params' must be a list");
    if (py::len(params) != call->params.size())
      value_error(method + " takes " + std::to_string(call->params.size()) + " parameters, got " +
                  std::to_string(py::len(params)));
    py::list args;
    for (py::handle p : params) args.append(read_datatype_text(p));
    const bool making = std::string_view(call->method) == "make";
    if (!owner.is_none() && !making && http_made_elsewhere(owner, body)) co_return http_restarted_reply(owner);
    // Tracking starts after the request is checked and the restart test passed, so a refused call
    // is not listed as running.
    if (!owner.is_none()) in_flight.emplace(owner, call->method);
    py::object result = co_await impl.attr(call->method)(*args);
    // An operation without a result still sends an encoded None, so a successful reply has a
    // "result" in either case.
    reply["result"] = encode_datatype(datatype_of(call->has_result ? result : py::none()));
    if (making && !owner.is_none()) reply["instance"] = server_instance(owner);
  } catch (py::error_already_set& e) {
    rethrow_unless_ordinary(e);
    failure = e.value();
  }
  py::module_ web = py::module_::import("aiohttp.web");
  if (failure) {
    reply["error"] = error_record(failure).attr("to_json")();
    co_return web.attr("json_response")(reply, py::arg("status") = 500);
  }
  co_return web.attr("json_response")(reply);
}

}  // namespace

void init_component_client(py::object self, py::object run_id, py::object sim_id, py::object env_id,
                           py::object address, py::object remote_url, py::object version, py::object env_init,
                           py::object protocol) {
  // Checked first, so a wrong protocol raises before the object has any attributes.
  check_protocol(protocol);
  self.attr("run_id") = run_id;
  self.attr("sim_id") = sim_id;
  self.attr("env_id") = env_id;
  self.attr("address") = address;
  // Stored as text even for None, because client_init takes its length to decide whether to send a
  // make.
  self.attr("remote_url") = remote_url.is_none() ? py::str("") : remote_url;
  self.attr("version") = version;
  self.attr("env_init") = env_init.is_none() ? py::dict() : env_init;
  self.attr("protocol") = protocol;
  // None means closed: open_client_transport opens only in that state, and require_client_open
  // refuses calls in it.
  self.attr("_transport") = py::none();
}

py::object terminate_server(py::object server) {
  // The first call starts the stop and stores its task, and later calls get that same task back,
  // so the server is stopped once. The attribute also keeps the task alive, as asyncio's loop
  // holds only weak references to tasks. The caller may await the task or leave it to run.
  py::object pending = attr_or(server, "_stopping", py::none());
  if (pending.is_none()) {
    pending = import("asyncio", "ensure_future")(server.attr("stop")());
    server.attr("_stopping") = pending;
  }
  return pending;
}

void check_protocol(py::handle protocol) {
  std::string kind = str_text(protocol);
  if (kind != "grpc" && kind != "http") value_error("protocol must be 'grpc' or 'http', not '" + echo_text(kind) + "'");
}

// `_get_running_loop` gives None outside a loop, where the public `get_running_loop` would raise.
bool loop_running() { return !py::object(import("asyncio", "_get_running_loop")()).is_none(); }

void open_client_transport(py::handle client) {
  if (!client.attr("_transport").is_none()) return;
  py::object address = client.attr("address");
  name_text(address, "address");  // an address UTF-8 cannot carry is refused naming it
  client.attr("_transport") = open_transport(str_text(client.attr("protocol")), address);
}

void require_client_open(py::handle client, const char* kind) {
  if (client.attr("_transport").is_none())
    runtime_error(std::string("the ") + kind + " client is not initialised: await init() first");
}

// Opens the transport if needed and, for gRPC, waits until the channel is READY. HTTP returns
// right after opening, with no readiness wait here. On failure the transport is closed again
// before the error is raised.
Task client_ready(py::object client, double timeout) {
  open_client_transport(client);
  if (is_http(client)) co_return py::none();
  py::object channel = client.attr("_transport");
  py::object states = import("grpc", "ChannelConnectivity");
  py::object ready = states.attr("READY"), failed = states.attr("TRANSIENT_FAILURE"), shut = states.attr("SHUTDOWN");
  py::object wait_for = import("asyncio", "wait_for");
  py::object loop = import("asyncio", "get_running_loop")();
  // One deadline covers all the state changes: a timeout of 5 at loop time 100 gives 105, and if
  // the first change takes 2 s the next wait gets 3. A negative timeout counts as 0, with which a
  // channel not yet READY fails on the first pass.
  const double deadline = loop_time(loop) + std::max(timeout, 0.0);
  std::string failure;
  ErrorKind kind = ErrorKind::kConnection;
  // Without a bound a closed port or a listener that speaks no gRPC keeps the channel
  // reconnecting for ever.
  for (py::object state = channel.attr("get_state")(true); !state.is(ready); state = channel.attr("get_state")(true)) {
    // TRANSIENT_FAILURE ends the wait too, although gRPC would go on retrying by itself, so a
    // refused connection is reported without using up the timeout.
    if (state.is(failed) || state.is(shut)) {
      failure = "the connection failed";
      break;
    }
    const double remaining = deadline - loop_time(loop);
    bool timed_out = remaining <= 0;
    if (!timed_out) {
      try {
        co_await wait_for(channel.attr("wait_for_state_change")(state), remaining);
      } catch (py::error_already_set& e) {
        // Only the timeout becomes a failure of this function; other errors, a cancellation
        // included, go to the caller unchanged.
        if (!e.matches(PyExc_TimeoutError)) throw;
        timed_out = true;
      }
    }
    if (timed_out) {
      failure = "not ready after " + str_text(py::repr(py::float_(timeout))) + " s";
      kind = ErrorKind::kTimeout;
      break;
    }
  }
  if (failure.empty()) co_return py::none();
  // Closing sets `_transport` back to None, so a later init() opens a new channel instead of
  // waiting on the failed one.
  co_await close_client_transport(client);
  raise(kind, "could not connect to " + redacted_url(str_text(client.attr("address"))) + ": " + failure);
}

Task close_client_transport(py::object client) {
  py::object transport = client.attr("_transport");
  // Both attributes are reset before the await, so code that runs meanwhile finds the client
  // closed and a second close has nothing left to do. `_made_with` is left as it is.
  client.attr("_transport") = py::none();
  client.attr("_stubs") = py::dict();
  if (!transport.is_none()) co_await transport.attr("close")();
  co_return py::none();
}

namespace {

// One call: (refused, result), refused when the server restarted since this client made it.
Task hook_call_once(py::object client, const HookService* service, const HookCall* call, py::tuple args, bool making) {
  if (is_http(client)) {
    py::list params;
    for (py::handle a : args) params.append(datatype_of(a));
    py::str url(hook_url(name_text(client.attr("address"), "address")));
    py::object result = co_await http_call_made(client, url, call->method, params, making);
    if (result.is_none()) co_return py::make_tuple(true, py::none());
    co_return py::make_tuple(false, call->has_result ? deserialize_value()(result) : py::none());
  }
  wire::Writer w;
  uint32_t field = 1;
  // Arguments take fields 1, 2 and so on in table order, the numbering that read_fields undoes on
  // the server.
  for (py::handle a : args) put_value(w, field++, a);
  py::object raw = co_await grpc_call_made(client, stub(client, service, call), codec::take_bytes(w), making);
  // None stands for a refusal; a reply with nothing in it is empty bytes, so the two stay apart.
  if (raw.is_none()) co_return py::make_tuple(true, py::none());
  if (!call->has_result) co_return py::make_tuple(false, py::none());
  py::list values = read_fields(bytes_of(raw, "a reply"), 1, "reply");
  co_return py::make_tuple(false, py::object(values[0]));
}

}  // namespace

// Sends the call once and, if the server has restarted since the make, repairs the session and
// sends it a second time. For a refused "reset" the order is reset, make, reset. Only the make is
// replayed: the effects of other calls on the old server are lost, which is why a warning is
// logged.
Task hook_client_call(py::object client, const HookService* service, const HookCall* call, py::tuple args) {
  require_client_open(client, service->kind);
  const bool making = std::string_view(call->method) == "make";
  py::tuple first = co_await hook_call_once(client, service, call, args, making);
  if (!truth(first[0])) {
    // Stored only after the make went through, so a failed one does not replace the arguments of
    // the last that worked.
    if (making) client.attr("_made_with") = args;  // what a restarted server is made with again
    co_return py::object(first[1]);
  }
  // A close ends the session, and a server restarted since the make holds none: nothing to close.
  if (std::string_view(call->method) == "close") co_return py::none();
  // The server restarted since its make: made again with the same arguments, then asked again.
  py::tuple with(client.attr("_made_with"));
  co_await hook_call_once(client, service, service->find("make"), with, true);
  import("logging", "getLogger")(py::type::of(client).attr("__module__")).attr("warning")(remade_line(client, service->kind));
  py::tuple again = co_await hook_call_once(client, service, call, args, false);
  // A second refusal raises instead of looping, so a server that keeps restarting cannot hold the
  // caller here.
  if (truth(again[0])) raise_restarted_during(client, service->kind, call->method);
  co_return py::object(again[1]);
}

namespace {

// Gives back a tuple of the running server and its port. What the first item is depends on the
// protocol, so it must be stopped through stop_hook_server with the same one. The handlers keep
// `owner` and `impl` alive while the server holds them.
Task start_serving(py::object owner, py::object impl, const HookService* service, std::string protocol,
                   std::string host, long port) {
  py::tuple started;
  if (protocol == "http") {
    py::object handler =
        function(FunctionSpec{.name = "hook_call", .module = builtins(), .params = {"request"}},
                 [owner, impl, service](py::object request) { return answer_http(owner, impl, service, request); });
    started = co_await start_http(handler, host, port);
  } else {
    py::dict handlers;
    for (const HookCall& c : service->calls) {
      // Captured as a pointer to the table's entry, which outlasts this loop.
      const HookCall* call = &c;
      py::object behaviour = function(
          FunctionSpec{.name = c.method, .module = builtins(), .params = {"request", "context"}},
          [owner, impl, call](py::object request, py::object context) {
            return serve_grpc_call(owner, impl, call, request, context);
          });
      // Keyed by the rpc name, which the client's stub puts in the request path; the method name
      // is used only on `impl`.
      handlers[c.rpc] = import("grpc", "unary_unary_rpc_method_handler")(behaviour);
    }
    started = co_await start_grpc(service->service, handlers, host, port);
  }
  co_return started;
}

}  // namespace

// Serves with no owner: calls are not tracked, so stopping does not cancel them through
// cancel_calls, and calls relying on an earlier make are not refused after a restart.
Task start_hook_server(py::object impl, const HookService* service, std::string protocol, std::string host,
                       long port) {
  co_return co_await start_serving(py::none(), impl, service, std::move(protocol), std::move(host), port);
}

// For gRPC, new calls are refused at once and those still running get up to 1 second before they
// are cancelled.
Task stop_hook_server(py::object server, std::string protocol) {
  if (protocol == "http")
    co_await server.attr("cleanup")();
  else
    co_await server.attr("stop")(1.0);
  co_return py::none();
}

namespace {

// ---- client module

Task client_make_call(py::object self, const HookService* service) {
  const HookCall* call = service->find("make");
  py::tuple args(call->params.size());
  // The arguments are read from the client's attributes named like the table's parameters, so a
  // make parameter needs an attribute of that name on the client. A value changed after
  // construction is what gets sent.
  for (size_t i = 0; i < call->params.size(); ++i) args[i] = self.attr(call->params[i]);
  co_await hook_client_call(self, service, call, args);
  co_return py::none();
}

Task client_init(py::object self, const HookService* service, double timeout) {
  co_await client_ready(self, timeout);
  // With an empty remote_url the client only connects, and the caller sends the make through
  // make().
  if (py::len(self.attr("remote_url")) > 0) co_await client_make_call(self, service);
  co_return py::none();
}

void construct_client(py::object self, py::object run_id, py::object sim_id, py::object env_id, py::object address,
                      py::object remote_url, py::object version, py::object env_init, py::object protocol) {
  init_component_client(self, run_id, sim_id, env_id, address, remote_url, version, env_init, protocol);
  self.attr("_stubs") = py::dict();
  self.attr("_made_on") = py::none();  // the server instance of the last make
  self.attr("_made_with") = py::none();
}

// ---- server module

py::module_ module_of(const HookServerSpec* spec) { return py::module_::import(spec->module); }

Task server_start(py::object self, const HookService* service) {
  // Done before serving starts, since a call can arrive as soon as the port is bound.
  accept_calls(self);
  py::tuple started = co_await start_serving(self, self.attr("impl"), service, str_text(self.attr("protocol")),
                                             name_text(self.attr("host"), "host"),
                                             int_argument<long>(self.attr("port"), "port"));
  // Set only after serving has started, so after a failed start `_server` is still None and stop()
  // does nothing.
  self.attr("_server") = started[0];
  // The port that serving reports replaces the one asked for, which matters when 0 left the choice
  // to the system.
  self.attr("port") = started[1];
  co_return py::none();
}

Task server_stop(py::object self) {
  py::object server = self.attr("_server");
  if (server.is_none()) co_return py::none();
  // Cleared before the first await, so a second stop() during this one returns at once, without
  // waiting for it to finish. terminate_server hands out the shared task instead.
  self.attr("_server") = py::none();
  // The running calls are ended first, so that stopping the server does not spend its grace period
  // on them.
  co_await cancel_calls(self);
  co_await stop_hook_server(server, str_text(self.attr("protocol")));
  co_return py::none();
}


Task in_process(const HookServerSpec* spec, py::object path, py::object host, py::object port, py::object protocol) {
  py::object cls = load_implementation(path, import(spec->interface_module, "ServerNuvra"));
  // The implementation is constructed without arguments, and before start() binds the port, so an
  // error in its constructor leaves nothing serving.
  py::object server = module_of(spec).attr(spec->server_class)(cls(), host, port, protocol);
  co_await server.attr("start")();
  co_return server;
}

Task serve_until_signal(const HookServerSpec* spec, py::object impl, py::object host, py::object port,
                        py::object protocol) {
  // Constructed here but not started; listen_until_signal receives it in that state.
  py::object server = module_of(spec).attr(spec->server_class)(impl, host, port, protocol);
  // "remote-perceptor" -> "Remote perceptor serving grpc on [::1]:1707", once bound.
  std::string what = spec->service->kind;
  std::replace(what.begin(), what.end(), '-', ' ');
  // The cast is needed because toupper is undefined for a negative char.
  if (!what.empty()) what[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(what[0])));
  std::string kind = str_text(protocol);
  co_await listen_until_signal(server, what, kind);
  co_return py::none();
}

}  // namespace

// The lambdas keep `service`, the table entries and the module name as pointers, so the spec and
// all it points to must live as long as the module.
void define_hook_client(py::module_& m, const HookClientSpec* spec) {
  const HookService* service = spec->service;
  Class cls(m, "Client");
  cls.doc(spec->doc)
      .init({"self", "run_id", "sim_id", "env_id", "address", "remote_url=''", "version=None", "env_init=None",
             "protocol='grpc'"},
            construct_client)
      .method("init", {"self", "timeout: float = 30.0"},
              [service](py::object self, double timeout) { return client_init(self, service, timeout); })
      .method("make", {"self"}, [service](py::object self) { return client_make_call(self, service); })
      .method("disconnect", {"self"}, close_client_transport);
  for (const HookCall& c : service->calls) {
    const HookCall* call = &c;
    // Already defined above without parameters, because it takes its arguments from the client's
    // attributes.
    if (std::string(c.method) == "make") continue;
    std::vector<std::string> params = {"self"};
    for (const char* p : c.params) params.emplace_back(p);
    // A native body has a fixed number of arguments, so each count needs its own lambda. The
    // default case is written for two; an operation with three or more needs a case of its own.
    switch (c.params.size()) {
      case 0:
        cls.method(c.method, params,
                   [service, call](py::object self) { return hook_client_call(self, service, call, py::tuple()); });
        break;
      case 1:
        cls.method(c.method, params, [service, call](py::object self, py::object a) {
          return hook_client_call(self, service, call, py::make_tuple(a));
        });
        break;
      default:
        cls.method(c.method, params, [service, call](py::object self, py::object a, py::object b) {
          return hook_client_call(self, service, call, py::make_tuple(a, b));
        });
    }
  }
  cls.build();
  const char* module = spec->module;
  def(m, "make",
      {"run_id", "sim_id", "env_id", "address", "remote_url=''", "version=None", "env_init=None", "protocol='grpc'",
       "init_client=True"},
      [module](py::object run_id, py::object sim_id, py::object env_id, py::object address, py::object remote_url,
               py::object version, py::object env_init, py::object protocol, py::object init_client) {
        // Looked up in the module at each call, so a Client replaced there is the one constructed.
        py::object client = import(module, "Client")(run_id, sim_id, env_id, address, remote_url, version, env_init,
                                                     protocol);
        // Opening needs the caller's loop; without one, init() opens it.
        if (truth(init_client) && loop_running()) open_client_transport(client);
        return client;
      },
      "Returns a Client at once; with init_client and a running loop its transport is opened.");
}

// Like the client's, these lambdas hold plain pointers into the spec, which must therefore stay in
// place for the life of the module.
void define_hook_server(py::module_& m, const HookServerSpec* spec) {
  const HookService* service = spec->service;
  const char* interface_module = spec->interface_module;
  Class(m, spec->server_class)
      .doc(std::string("Serves one implementation over gRPC (service ") + service->service +
           ") or HTTP (POST / with the hook-call form).")
      .init({"self", "impl", "host", "port", "protocol='grpc'"},
            [interface_module](py::object self, py::object impl, py::object host, py::object port,
                               py::object protocol) {
              // The protocol and the implementation are checked before anything is stored, so a
              // wrong one is refused at construction rather than at start().
              check_protocol(protocol);
              py::object interface = import(interface_module, "ServerNuvra");
              require_instance(impl, interface, "impl");
              self.attr("impl") = impl;
              self.attr("host") = py::str(host);
              self.attr("port") = py::int_(port);
              self.attr("protocol") = protocol;
              // Present from the start, so stop() on a server that was never started finds None
              // and returns.
              self.attr("_server") = py::none();
              self.attr("_stopping") = py::none();
            })
      .method("start", {"self"}, [service](py::object self) { return server_start(self, service); })
      .method("stop", {"self"}, server_stop)
      .method("terminate", {"self"}, terminate_server)
      .build()
      .attr("stop")
      .attr("__doc__") =
      "Cancels and awaits the calls in flight, then stops serving and frees the port; again, it does nothing.";
  def(m, "make_in_process", {"path", "host", "port", "config", "protocol='grpc'"},
      [spec](py::object path, py::object host, py::object port, py::object, py::object protocol) {
        return in_process(spec, path, host, port, protocol);
      },
      "Imports the script at `path` (not as the main program), serves its one ServerNuvra subclass at host:port "
      "on this loop and returns the running server.");
  // The protocol and `impl` are checked inside the coroutine, when the server class is
  // constructed, not by this function.
  def(m, "serve", {"impl", "host", "port", "protocol='grpc'"},
      [spec](py::object impl, py::object host, py::object port, py::object protocol) {
        return serve_until_signal(spec, impl, host, port, protocol);
      },
      "Serves `impl` until SIGTERM or SIGINT, then stops the server (calls in flight cancelled and awaited) and "
      "returns; a second signal, or a stop longer than 5 s, ends the process naming the hook still running. For "
      "scripts: once bound it says where it listens in one line on stdout; an address that cannot be bound ends "
      "the program with one line on stderr and exit code 2; a signal ignored when the program started stays "
      "ignored.");
}

}  // namespace nuvra
