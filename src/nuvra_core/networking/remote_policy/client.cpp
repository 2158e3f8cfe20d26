// nuvra_core.networking.remote_policy.client: RemotePolicyClient, a client of one policy server
// over its streams. A request goes to the action or update stream with a fresh correlation id;
// one reader task takes the output stream and hands each reply to the request it names.
#include <algorithm>
#include <cmath>
#include <string>
#include <utility>
#include <vector>
#include <exception>

#include "runtime/argcheck.h"
#include "runtime/module.h"
#include "runtime/secrets.h"
#include "runtime/urls.h"
#include "runtime/stream_ids.h"
#include "runtime/stream_recovery.h"
#include "runtime/streams.h"
#include "runtime/text.h"
#include "runtime/truth.h"

using namespace pybind11::literals;

namespace {

const nuvra::Logger& log() {
  static const nuvra::Logger l("nuvra_core.networking.remote_policy.client");
  return l;
}

py::object sleep(double seconds) { return nuvra::import("asyncio", "sleep")(seconds); }

// What a call ended by close() raises, whatever the redis client raised as its connection went.
[[noreturn]] void raise_closed() { nuvra::raise(PyExc_ConnectionError, "Remote policy client closed"); }

void init(py::object self, py::object policy_id, py::object config) {
  nuvra::require_type(policy_id, &PyUnicode_Type, "policy_id");
  nuvra::name_text(policy_id, "policy_id");  // an id names the policy: text UTF-8 cannot carry is refused
  self.attr("policy_id") = policy_id;
  self.attr("config") = config;
  self.attr("redis_client") = py::none();
  self.attr("_waiters") = py::dict();
  self.attr("_reader") = py::none();
  self.attr("_requests") = 0;
  self.attr("_model_path") = py::none();
  self.attr("_remote_url") = py::str("");
  self.attr("_connecting") = py::none();  // the redis client make() is still reaching, for close()
}

// The id of the newest reply, so this client reads only replies written after it started.
nuvra::Task last_reply_id(py::object client, py::object stream) {
  py::object newest = co_await client.attr("xrevrange")(stream, "+", "-", "count"_a = 1);
  if (py::len(newest) == 0) co_return py::str("0-0");
  co_return nuvra::decode_text(newest[py::int_(0)][py::int_(0)]);
}

// Where to read on after a quiet read while replies are awaited. A stream Redis lost and made
// again numbers its entries from the clock anew, so a reply can come at or below the last id
// seen, which a read after that id never returns: below it, the whole stream is read again;
// at it, from just before it (a reply handed over twice is taken once).
nuvra::Task read_on_from(py::object client, py::object stream, py::object last_id) {
  py::object newest = co_await client.attr("xrevrange")(stream, "+", "-", "count"_a = 1);
  if (py::len(newest) == 0) co_return py::str("0-0");
  const std::string top = nuvra::str_text(nuvra::decode_text(newest[py::int_(0)][py::int_(0)]));
  const std::string last = nuvra::str_text(nuvra::decode_text(last_id));
  uint64_t top_ms = 0, top_seq = 0, ms = 0, seq = 0;
  if (!nuvra::stream_id_parts(top, top_ms, top_seq) || !nuvra::stream_id_parts(last, ms, seq)) co_return last_id;
  if (nuvra::stream_id_before(top, last)) co_return py::str("0-0");
  if (top_ms != ms || top_seq != seq || (ms == 0 && seq == 0)) co_return last_id;
  co_return py::str(nuvra::stream_id_preceding(ms, seq));
}

void deliver(py::handle self, py::handle fields) {
  py::dict waiters = self.attr("_waiters");
  py::object correlation = py::dict(py::reinterpret_borrow<py::object>(fields)).attr("get")(py::bytes("correlation_id"));
  if (correlation.is_none()) return;
  py::str key = nuvra::decode_text(correlation);
  if (!waiters.contains(key)) return;
  py::object future = waiters[key];
  if (nuvra::truth(future.attr("done")())) return;
  nuvra::EntryFields reply = nuvra::parse_entry_fields(fields);
  future.attr("set_result")(reply.data);
}

nuvra::Task read_replies(py::object self, py::object last_id) {
  py::object client = self.attr("redis_client");
  py::object stream = self.attr("config").attr("output_topic");
  // While Redis is away: one error line, reads 0.5 s apart doubling to 5 s, one info line when back.
  nuvra::ReadBackoff backoff(log().object(), "replies of remote policy " + nuvra::str_text(self.attr("policy_id")));
  for (;;) {
    std::string failure;
    try {
      py::dict streams;
      streams[stream] = last_id;
      py::object reply = co_await client.attr("xread")(streams, "count"_a = 100, "block"_a = 1000);
      backoff.succeeded();
      if (!nuvra::truth(reply) && py::len(self.attr("_waiters")) > 0)
        last_id = co_await read_on_from(client, stream, last_id);
      for (py::handle pair : nuvra::stream_pairs(reply)) {
        for (py::handle entry : pair[py::int_(1)]) {
          last_id = entry[py::int_(0)];
          try {
            deliver(self, entry[py::int_(1)]);
          } catch (py::error_already_set& e) {
            nuvra::rethrow_unless_ordinary(e);  // a reply that cannot be read is not this client's
          }
        }
      }
    } catch (py::error_already_set& e) {
      nuvra::rethrow_unless_ordinary(e);
      failure = nuvra::redacted_text(
          nuvra::mask_url_password_in(nuvra::str_text(self.attr("_remote_url")), nuvra::str_text(e.value())));
      if (failure.empty()) failure = " ";
    }
    if (!failure.empty()) co_await sleep(backoff.failed(failure));
  }
  co_return py::none();
}

nuvra::Task make(py::object self, py::object remote_url) {
  nuvra::require_type(remote_url, &PyUnicode_Type, "remote_url");
  py::object config = self.attr("config");
  const long attempts = std::max(1L, nuvra::whole_number(config.attr("max_retries"), "max_retries"));
  // Requests beyond the pool's connections wait for one (within the request's time-out) instead
  // of failing; a "max_connections" in the URL sizes the pool.
  py::object pool = nuvra::import("redis.asyncio", "BlockingConnectionPool").attr("from_url")(remote_url, "timeout"_a = py::none());
  py::object client = nuvra::import("redis.asyncio", "Redis").attr("from_pool")(pool);
  self.attr("_connecting") = client;
  auto closed = [&] { return !py::object(self.attr("_connecting")).is(client); };
  for (long attempt = 1;; ++attempt) {
    std::string failure;
    try {
      co_await client.attr("ping")();
    } catch (py::error_already_set& e) {
      nuvra::rethrow_unless_ordinary(e);
      if (closed()) {
        failure = "closed";
      } else if (attempt >= attempts) {
        failure = nuvra::redacted_text(nuvra::mask_url_password_in(nuvra::str_text(remote_url), nuvra::str_text(e.value())));
      } else {
        failure = " ";
      }
    }
    if (failure.empty() && !closed()) break;
    if (closed()) {
      co_await client.attr("aclose")();
      raise_closed();
    }
    if (failure != " ") {
      self.attr("_connecting") = py::none();
      co_await client.attr("aclose")();
      nuvra::raise(PyExc_ConnectionError, "Cannot reach the remote policy server at " +
                                              nuvra::redacted_url(nuvra::str_text(remote_url)) + ": " + failure);
    }
    co_await sleep(0.1 * std::pow(2.0, static_cast<double>(attempt - 1)));
  }
  py::object last_id;
  bool lost = false;
  try {
    last_id = co_await last_reply_id(client, config.attr("output_topic"));
  } catch (py::error_already_set& e) {
    nuvra::rethrow_unless_ordinary(e);
    if (!closed()) throw;
    lost = true;
  }
  if (lost || closed()) {
    co_await client.attr("aclose")();
    raise_closed();
  }
  self.attr("_connecting") = py::none();
  self.attr("redis_client") = client;
  self.attr("_remote_url") = remote_url;
  self.attr("_reader") = nuvra::import("asyncio", "ensure_future")(self.attr("_read_replies")(last_id));
  co_return py::none();
}

// Sends one request and waits for the reply with its correlation id, at most `config.timeout`.
nuvra::Task request(py::object self, py::object stream, py::dict data) {
  py::object client = self.attr("redis_client");
  if (client.is_none()) nuvra::runtime_error("Remote policy client " + nuvra::str_text(self.attr("policy_id")) + " is not connected");
  py::str correlation(nuvra::str_text(nuvra::import("uuid", "uuid4")().attr("hex")));
  py::object future = nuvra::import("asyncio", "get_running_loop")().attr("create_future")();
  py::dict waiters = self.attr("_waiters");
  waiters[correlation] = future;
  self.attr("_requests") = nuvra::int_argument<long>(self.attr("_requests"), "_requests") + 1;
  py::object reply;
  std::exception_ptr failure;
  bool timed_out = false, closed = false;
  py::object wait_for = nuvra::import("asyncio", "wait_for");
  py::object timeout = self.attr("config").attr("timeout");
  try {
    // One time-out for the whole request: the wait for a connection, the send and the reply.
    py::object loop = nuvra::import("asyncio", "get_running_loop")();
    const double started = nuvra::float_argument(loop.attr("time")(), "time");
    co_await wait_for(client.attr("xadd")(stream, nuvra::envelope_fields(data, correlation, py::none())), timeout);
    const double left = nuvra::real_number(timeout, "timeout") - (nuvra::float_argument(loop.attr("time")(), "time") - started);
    reply = co_await wait_for(future, std::max(0.0, left));
  } catch (py::error_already_set& e) {
    timed_out = e.matches(nuvra::import("asyncio", "TimeoutError"));
    // Closed meanwhile: the redis client's own error as its connection went is not the story.
    closed = nuvra::is_ordinary(e) && !py::object(self.attr("redis_client")).is(client);
    failure = std::current_exception();
  }
  waiters.attr("pop")(correlation, py::none());
  // close() may have failed the future while the request was still being sent: taken here, so
  // that asyncio never reports it as never retrieved.
  if (nuvra::truth(future.attr("done")()) && !nuvra::truth(future.attr("cancelled")())) future.attr("exception")();
  if (closed && !timed_out) raise_closed();
  if (timed_out)
    nuvra::raise(PyExc_TimeoutError, "No reply from remote policy " + nuvra::str_text(self.attr("policy_id")) + " within " +
                                         nuvra::str_text(self.attr("config").attr("timeout")) + "s");
  if (failure) std::rethrow_exception(failure);
  co_return reply;
}

nuvra::Task compute_action(py::object self, py::object inputs) {
  // Observations given alone are the request's sensors.
  py::dict body = PyDict_Check(inputs.ptr()) ? py::dict("inputs"_a = inputs)
                                             : py::dict("inputs"_a = py::dict("sensors"_a = inputs));
  py::object reply = co_await request(self, self.attr("config").attr("compute_action_topic"), body);
  co_return reply;
}

nuvra::Task update_policy(py::object self, py::object model_path) {
  py::object reply =
      co_await request(self, self.attr("config").attr("update_policy_topic"), py::dict("model_path"_a = model_path));
  if (PyDict_Check(reply.ptr()) && nuvra::truth(py::dict(reply).attr("get")("success", false)))
    self.attr("_model_path") = model_path;
  co_return reply;
}

// A server's status line older than this is a server that stopped without taking it out.
constexpr double kServerGoneAfter = 15.0;

// The live servers of the policy, as each keeps its status beside the update stream: its name
// ("server"), the model it serves, and the last update it answered ("update_id", the update
// request's entry id, with its "success"). Every server reads every update, so a caller knows
// every replica serves an update once each lists its id.
nuvra::Task live_servers(py::object self, py::object client) {
  py::list servers;
  py::object key = py::str(nuvra::str_text(self.attr("config").attr("update_policy_topic")) + ":servers");
  py::dict lines = co_await client.attr("hgetall")(key);
  const double now = nuvra::float_argument(nuvra::import("time", "time")(), "time.time()");
  std::vector<std::pair<std::string, py::dict>> found;
  for (auto item : lines) {
    py::object status = nuvra::parse_json(item.second);
    if (!PyDict_Check(status.ptr())) continue;
    py::dict line = status;
    py::object seen = line.attr("get")("seen");
    if (!PyFloat_Check(seen.ptr()) || now - PyFloat_AS_DOUBLE(seen.ptr()) > kServerGoneAfter) continue;
    py::str name = nuvra::decode_text(item.first);
    line["server"] = name;
    found.emplace_back(nuvra::str_text(name), line);
  }
  std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (auto& [name, line] : found) servers.append(line);
  co_return servers;
}

nuvra::Task get_policy_info(py::object self) {
  py::object config = self.attr("config");
  py::object client = self.attr("redis_client");
  py::object servers = py::list();
  if (!client.is_none()) servers = co_await live_servers(self, client);
  co_return py::dict("policy_id"_a = self.attr("policy_id"),
                     "remote_url"_a = nuvra::redacted_url(nuvra::str_text(config.attr("remote_url"))),
                     "connected"_a = !client.is_none(), "model_path"_a = self.attr("_model_path"),
                     "requests"_a = self.attr("_requests"), "servers"_a = servers);
}

nuvra::Task reset(py::object self) {
  self.attr("_requests") = 0;
  co_return py::bool_(true);
}

nuvra::Task close_client(py::object self) {
  // A make() still reaching Redis ends with the closed-client error; its client goes with it.
  py::object connecting = self.attr("_connecting");
  self.attr("_connecting") = py::none();
  py::object reader = self.attr("_reader");
  self.attr("_reader") = py::none();
  if (!reader.is_none()) {
    reader.attr("cancel")();
    co_await nuvra::import("asyncio", "gather")(reader, "return_exceptions"_a = true);
  }
  py::dict waiters = self.attr("_waiters");
  for (auto item : waiters)
    if (!nuvra::truth(item.second.attr("done")()))
      item.second.attr("set_exception")(nuvra::import("builtins", "ConnectionError")("Remote policy client closed"));
  waiters.clear();
  py::object client = self.attr("redis_client");
  self.attr("redis_client") = py::none();
  if (!client.is_none()) co_await client.attr("aclose")();
  if (!connecting.is_none()) co_await connecting.attr("aclose")();
  co_return py::none();
}

}  // namespace

NUVRA_MODULE(client, m) {
  m.doc() = "The client of a remote policy server, over the server's Redis streams.";
  nuvra::Class(m, "RemotePolicyClient", {nuvra::import("nuvra_core.networking.remote_policy.callerhatch", "ClientInterface")})
      .doc("A client of one remote policy server. Requests carry a fresh correlation id and wait for the "
           "reply with that id on the server's output stream, at most config.timeout seconds.")
      .init({"self", "policy_id: str", "config"}, init)
      .method("make", {"self", "remote_url: str"}, make)
      .method("close", {"self"}, close_client)
      .method("compute_action", {"self", "inputs"}, compute_action)
      .method("update_policy", {"self", "model_path: str"}, update_policy)
      .method("get_policy_info", {"self"}, get_policy_info)
      .method("reset", {"self"}, reset)
      .method("_read_replies", {"self", "last_id"}, read_replies)
      .build();
}
