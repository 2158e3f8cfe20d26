// nuvra_core.networking.remote_policy.mindtide: a policy server on Redis Streams. Action requests
// come on one stream, model updates on a second, and every reply goes to a third.
#include "nuvra_core/networking/remote_policy/mindtide_batch.h"
#include "nuvra_core/networking/remote_policy/mindtide_stages.h"

#include <sched.h>

#include <algorithm>
#include <exception>

#include "runtime/argcheck.h"
#include "runtime/secrets.h"
#include "runtime/streams.h"
#include "runtime/text.h"
#include "runtime/urls.h"

using namespace pybind11::literals;

namespace mindtide {
namespace {

py::module_* g_module = nullptr;  // leaked with the module

constexpr const char* kArguments[] = {"policy_id", "redis_url", "compute_action_topic", "update_policy_topic",
                                      "output_topic", "consumer_group"};

void init(py::object self, py::object policy_id, py::object redis_url, py::object compute_action_topic,
          py::object update_policy_topic, py::object output_topic, py::object consumer_group) {
  const py::object values[] = {policy_id, redis_url, compute_action_topic, update_policy_topic, output_topic,
                               consumer_group};
  // Each names something sent on (an address, streams, a group): text UTF-8 cannot carry is refused.
  for (size_t i = 0; i < std::size(values); ++i) {
    nuvra::require_type(values[i], &PyUnicode_Type, kArguments[i]);
    nuvra::name_text(values[i], kArguments[i], "RemotePolicyEventBase");
  }
  event_base().attr("__init__")(self, "redis_url"_a = redis_url, "input_topic"_a = compute_action_topic,
                                "output_topic"_a = output_topic, "consumer_group"_a = consumer_group);
  self.attr("policy_id") = policy_id;
  self.attr("compute_action_topic") = compute_action_topic;
  self.attr("update_policy_topic") = update_policy_topic;
  self.attr("output_topic") = output_topic;
  self.attr("model") = py::none();
  self.attr("model_lock") = nuvra::import("threading", "RLock")();
  self.attr("model_path") = py::none();
  self.attr("input_name") = py::none();
  self.attr("output_name") = py::none();
  self.attr("compute_action_client") = py::none();
  self.attr("update_policy_client") = py::none();
  // Streams whose pending entries are served before new ones: (stream, group) -> XAUTOCLAIM cursor.
  self.attr("_pending_recovery") = py::dict();
  self.attr("_read_failed") = false;
  self.attr("_served") = 0;  // action requests served in the current pass
  self.attr("_read_waited") = true;  // whether the pass's read of the action stream waited for requests
  self.attr("_serving") = false;     // true while start() runs its serving loop
  self.attr("_read_ahead") = py::none();  // the next batch's read, running while one is computed
  self.attr("_update_entries") = py::none();  // the update stream's entries the lane read this pass
  self.attr("_update_cursor") = "0-0";  // the update stream is read after this id, by each server itself
  self.attr("_failure_reason") = "";
  self.attr("_keeper") = py::none();  // keeps the requests this server holds fresh while it serves
  self.attr("_loading") = false;      // true while an update's model loads
  // How the loaded model's input is fed (set with each model).
  self.attr("_input_dtype") = py::none();
  self.attr("_input_rank") = -1;
  self.attr("_input_batch") = 0;
  self.attr("_input_plain") = true;
}

nuvra::Task connect(py::object self) {
  try {
    co_await event_base().attr("connect")(self);
    self.attr("compute_action_client") = self.attr("redis_client");
    self.attr("update_policy_client") = self.attr("redis_client");
    log().info("Connected to Redis for remote policy " + nuvra::str_text(self.attr("policy_id")));
  } catch (py::error_already_set& e) {
    if (nuvra::is_ordinary(e)) log().error("Failed to connect to Redis for remote policy: " + error_text(self, e));
    throw;
  }
  co_return py::none();
}

nuvra::Task disconnect(py::object self) {
  co_await stop_keeping_fresh(self);
  close_lane(self);
  // A server that ends takes its line out of the status hash, so that no caller waits for it.
  if (!nuvra::attr_or(self, "_status_written", py::none()).is_none() && !self.attr("redis_client").is_none()) {
    self.attr("_status_written") = py::none();
    try {
      co_await self.attr("redis_client").attr("hdel")(status_key(self), self.attr("consumer_name"));
    } catch (py::error_already_set& e) {
      nuvra::rethrow_unless_ordinary(e);  // Redis away: the line's "seen" shows it is old
    }
  }
  // No idle consumer is left behind; requests it still holds wait for another server to claim.
  if (!self.attr("redis_client").is_none()) {
    nuvra::StreamGroup g(self.attr("redis_client"), self.attr("compute_action_topic"), self.attr("consumer_group"),
                         self.attr("consumer_name"), log().object());
    co_await nuvra::leave_group(g);
  }
  co_await event_base().attr("disconnect")(self);
  co_return py::none();
}

nuvra::Task create_group(py::object self, py::object topic, py::object group, const char* kind) {
  try {
    co_await self.attr("redis_client").attr("xgroup_create")(topic, group, "id"_a = "0", "mkstream"_a = true);
    log().info(std::string("Created consumer group for ") + kind + " topic: " + nuvra::str_text(topic));
  } catch (py::error_already_set& e) {
    nuvra::rethrow_unless_ordinary(e);
    if (nuvra::is_busygroup(e)) co_return py::none();  // the group exists already
    log().error(std::string("Error creating consumer group for ") + kind + ": " + error_text(self, e));
    throw;
  }
  co_return py::none();
}

nuvra::Task create_consumer_groups(py::object self) {
  co_await create_group(self, self.attr("compute_action_topic"), self.attr("consumer_group"), "compute_action");
  // The update stream has no group: every server reads each update itself.
  co_await start_update_cursor(self);
  co_return py::none();
}

void init_class(py::module_& m) {
  nuvra::Class c(m, "RemotePolicyEventBase", {event_base()});
  c.doc("A policy server on Redis Streams.\n\n"
        "Answers action requests from the compute-action stream with the output of its ONNX model and "
        "replaces the model on requests from the update-policy stream, which every server of a group "
        "reads on its own (each applies and answers every update); every reply goes to the output "
        "stream with the request's correlation id. A request is acknowledged once its reply is out, so "
        "one whose reply could not be published is served again (a reply may go out twice). While it "
        "serves, a server keeps the requests it holds fresh, and takes over those of a replica that "
        "stopped keeping them for 10 s (NUVRA_PENDING_CLAIM_IDLE_S when set). While the "
        "redis client is a plain one over TCP, action requests are read and answered on a second "
        "connection of the server's own, named \"nuvra-policy-lane\", from its model thread.");
  c.init({"self", "policy_id: str", "redis_url: str = DEFAULT_REDIS_URL",
          "compute_action_topic: str = POLICY_COMPUTE_ACTION_TOPIC", "update_policy_topic: str = POLICY_UPDATE_TOPIC",
          "output_topic: str = POLICY_OUTPUT_TOPIC", "consumer_group: str = POLICY_CONSUMER_GROUP"},
         init);
  c.method("get_policy_id", {"self"}, [](py::object self) { return self.attr("policy_id"); });
  c.method("connect", {"self"}, connect);
  c.method("disconnect", {"self"}, disconnect);
  c.method("create_consumer_groups", {"self"}, create_consumer_groups);
  add_model(c, m);
  add_loop(c);
  add_streams(c);
  c.build();
}

}  // namespace

const nuvra::Logger& log() {
  static const nuvra::Logger l("nuvra_core.networking.remote_policy.mindtide");
  return l;
}

py::module_& module() { return *g_module; }

py::object event_base() { return nuvra::import("nuvra_core.networking.tidecore", "EventBase"); }

// Bounded: an error may quote the entry that caused it.
std::string error_text(py::handle self, const py::error_already_set& e) {
  return nuvra::echo_text(nuvra::redacted_text(
      nuvra::mask_url_password_in(nuvra::str_text(self.attr("redis_url")), nuvra::str_text(e.value()))));
}

long allowed_cpus() {
  cpu_set_t allowed;
  return ::sched_getaffinity(0, sizeof allowed, &allowed) == 0 ? std::max(1, CPU_COUNT(&allowed)) : 1;
}

py::str status_key(py::handle self) {
  PyObject* joined = PyNumber_Add(py::object(self.attr("update_policy_topic")).ptr(), py::str(":servers").ptr());
  if (joined == nullptr) throw py::error_already_set();
  return py::str(py::reinterpret_steal<py::object>(joined));
}

void set_reason(py::handle self, const std::string& reason) { self.attr("_failure_reason") = py::str(reason); }


py::object asyncio_sleep(double seconds) { return nuvra::import("asyncio", "sleep")(seconds); }

ModelLock::ModelLock(py::handle self, bool wait) : lock_(self.attr("model_lock")) {
  held_ = nuvra::truth(lock_.attr("acquire")("blocking"_a = wait));
}

ModelLock::~ModelLock() noexcept(false) {
  if (!held_) return;
  try {
    lock_.attr("release")();
  } catch (py::error_already_set& e) {
    // An error already leaving the scope is the one kept; else an interrupt leaves from here.
    if (!nuvra::is_ordinary(e) && std::uncaught_exceptions() == 0) throw;
  }
}

// Each server runs its model work on one thread of its own: requests are served one at a time
// anyway, and a thread that stays the same keeps onnxruntime's hand-offs warm (the loop's default
// pool hands each request to another thread, which more than doubled the cost of a short run).
py::object in_worker(py::handle fn, py::handle self, py::handle b) {
  py::object loop = nuvra::import("asyncio", "get_running_loop")();
  py::object pool = nuvra::attr_or(self, "_model_executor", py::none());
  if (pool.is_none()) {
    pool = nuvra::import("concurrent.futures", "ThreadPoolExecutor")("max_workers"_a = 1,
                                                                      "thread_name_prefix"_a = "policy-model");
    self.attr("_model_executor") = pool;
  }
  return loop.attr("run_in_executor")(pool, fn, self, b);
}

}  // namespace mindtide

NUVRA_MODULE(mindtide, m) {
  mindtide::g_module = new py::module_(m);
  m.doc() = "The policy server: ONNX inference and model updates over Redis Streams.";
  m.attr("logger") = mindtide::log().object();
  for (const char* name : {"DEFAULT_REDIS_URL", "POLICY_COMPUTE_ACTION_TOPIC", "POLICY_UPDATE_TOPIC",
                           "POLICY_OUTPUT_TOPIC", "POLICY_CONSUMER_GROUP"})
    m.attr(name) = nuvra::import("nuvra_core.networking.tidecore", name);
  m.attr("EventBase") = mindtide::event_base();
  m.attr("EventMessage") = nuvra::import("nuvra_core.networking.tidecore", "EventMessage");
  // None: the user's own cache folder ($XDG_CACHE_HOME or ~/.cache, then nuvra_core/policy-models).
  m.attr("MODEL_CACHE_DIR") = py::none();
  // The most bytes one model's download takes, its external data files included.
  m.attr("MODEL_DOWNLOAD_LIMIT") = py::int_(16LL << 30);
  m.attr("_DOWNLOAD_TIMEOUT") = 30.0;
  // How many replies and updates the servers keep in the streams they write or read without a
  // group: a client reads its replies as they come, and a server that starts reads the newest update.
  m.attr("_REPLIES_KEPT") = 10'000;
  m.attr("_UPDATES_KEPT") = 100;
  mindtide::init_class(m);
  nuvra::def(m, "_lane_stages", {}, [] {
    py::dict out;
    mindtide::StageTotals& totals = mindtide::stage_totals();
    for (size_t i = 0; i < mindtide::kStageCount; ++i)
      out[mindtide::kStageNames[i]] = static_cast<double>(totals.nanoseconds[i].exchange(0)) / 1e9;
    out["requests"] = totals.requests.exchange(0);
    return out;
  }, "Seconds the lane spent in each stage of its requests since the last call, and how many it served.");
}
