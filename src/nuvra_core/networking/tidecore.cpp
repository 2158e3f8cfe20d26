// nuvra_core.networking.tidecore: the Redis-Streams processor base of every event processor.
// Delivery is at least once: an entry is acknowledged only once it was handled; entries left
// pending (a failed read, acknowledgement or publication, a cancelled batch, a dead consumer) are
// taken again, by this consumer or, past the claim threshold, by another of its group.
#include "nuvra_core/networking/tidecore.h"

#include <cmath>

#include "runtime/argcheck.h"
#include "runtime/consumer_names.h"
#include "runtime/redis_replies.h"
#include "runtime/secrets.h"
#include "runtime/streams.h"
#include "runtime/text.h"

namespace tidecore {
namespace {

// Builds the Python face of a Redis-Streams processor: a message record, a per-id worker record
// and the processor base class, plus helpers shared across the tidecore namespace. Module set-up
// stores the module pointer, then the Redis library and the default names, and only then makes the
// classes. The base class's constructor checks its arguments and fills the attributes that hold a
// processor's state, while its other methods are attached to the same builder by separate
// functions. A write given to write_or_wait is tried once, and a refusal by Redis passes it to the
// retry coroutines.
py::module_* g_module = nullptr;  // leaked with the module

// Default streams and groups of every processor of the kit, importable by each of them.
constexpr std::pair<const char*, const char*> kNames[] = {
    {"DEFAULT_REDIS_URL", "redis://localhost:6379"},
    {"DEFAULT_INPUT_TOPIC", "nuvra.input"},
    {"DEFAULT_OUTPUT_TOPIC", "nuvra.output"},
    {"DEFAULT_CONSUMER_GROUP", "nuvra-consumer-group"},
    {"SIM_INPUT_TOPIC", "nuvra.sim.input"},
    {"SIM_OUTPUT_TOPIC", "nuvra.sim.output"},
    {"SIM_CONSUMER_GROUP", "nuvra-sim-consumer-group"},
    {"AGENT_INPUT_TOPIC", "nuvra.agent.input"},
    {"AGENT_OUTPUT_TOPIC", "nuvra.agent.output"},
    {"AGENT_CONSUMER_GROUP", "nuvra-agent-consumer-group"},
    {"PERCEPTOR_INPUT_TOPIC", "nuvra.perceptor.input"},
    {"PERCEPTOR_OUTPUT_TOPIC", "nuvra.perceptor.output"},
    {"PERCEPTOR_CONSUMER_GROUP", "nuvra-perceptor-consumer-group"},
    {"CONTROLLER_INPUT_TOPIC", "nuvra.controller.input"},
    {"CONTROLLER_OUTPUT_TOPIC", "nuvra.controller.output"},
    {"CONTROLLER_CONSUMER_GROUP", "nuvra-controller-consumer-group"},
    {"HISTORIAN_EPISODES_TOPIC", "nuvra.episodes"},
    {"HISTORIAN_TRAINING_RESULTS_TOPIC", "nuvra.ppo.training_results"},
    {"HISTORIAN_CONSUMER_GROUP", "nuvra-historian-group"},
    {"POLICY_COMPUTE_ACTION_TOPIC", "nuvra.compute_action"},
    {"POLICY_UPDATE_TOPIC", "nuvra.update_policy"},
    {"POLICY_OUTPUT_TOPIC", "nuvra.policy_output"},
    {"POLICY_CONSUMER_GROUP", "nuvra-policy-consumer-group"},
    {"PAUSE_TOPIC", "nuvra.pause"},
    {"RESUME_TOPIC", "nuvra.resume"},
    {"EPISODE_MANAGER_STATS_TOPIC", "nuvra.episode_manager.stats"},
    {"INFERENCE_CLIENT_GROUP", "nuvra-inference-client-group"},
};

// Equality goes by content and the attributes can be changed, so __hash__ is set to None: a
// message cannot be a dictionary key or a set member.
void init_event_message(py::module_& m) {
  nuvra::Class(m, "EventMessage")
      .doc("One entry read from a stream: its id, the publisher's time, the payload and the routing ids.")
      .init({"self", "message_id: str", "timestamp: float", "data: Dict[str, Any]",
             "correlation_id: Optional[str] = None", "unique_id: Optional[str] = None"},
            [](py::object self, py::object message_id, py::object timestamp, py::object data, py::object correlation_id,
               py::object unique_id) {
              // The checks come before the first assignment, so a bad argument leaves no
              // half-filled record.
              nuvra::require_instance(message_id, &PyUnicode_Type, "message_id");
              nuvra::real_number(timestamp, "timestamp");
              nuvra::require_instance(data, &PyDict_Type, "data");
              nuvra::require_instance_or_none(correlation_id, &PyUnicode_Type, "correlation_id");
              nuvra::require_instance_or_none(unique_id, &PyUnicode_Type, "unique_id");
              const Names& n = names();  // one record per entry read
              self.attr(n.message_id) = message_id;
              // A whole number is accepted and stored as a float: 3 becomes 3.0.
              self.attr(n.timestamp) = py::float_(timestamp);
              self.attr(n.data) = data;
              self.attr(n.correlation_id) = correlation_id;
              self.attr(n.unique_id) = unique_id;
            })
      .method("__repr__", {"self"},
              [](py::object self) {
                return py::str("EventMessage(message_id={!r}, timestamp={!r}, data={!r}, correlation_id={!r}, "
                               "unique_id={!r})")
                    .format(self.attr("message_id"), self.attr("timestamp"), self.attr("data"),
                            self.attr("correlation_id"), self.attr("unique_id"));
              })
      .method("__eq__", {"self", "other"},
              [](py::object self, py::object other) -> py::object {
                // The types must match exactly, so a subclass instance does not equal a base
                // instance by this method. NotImplemented lets Python ask the other operand and
                // then fall back to identity, instead of raising.
                if (!py::type::handle_of(other).is(py::type::handle_of(self))) return py::reinterpret_borrow<py::object>(Py_NotImplemented);
                // The whole __dict__ is compared, so an attribute added to one message after it
                // was made also makes the two unequal.
                return py::bool_(self.attr("__dict__").equal(other.attr("__dict__")));
              })
      .attr("__hash__", py::none())
      .build();
}

// Making the record starts nothing: the flag is false, the counter is 0, and both activity times
// and the thread are None until other code fills them in.
void init_processor_instance(py::module_& m) {
  nuvra::Class(m, "ProcessorInstance")
      .doc("The record of one per-id worker: its id, consumer name, flags, counters and thread.")
      .init({"self", "unique_id: str", "consumer_name: str"},
            [](py::object self, py::object unique_id, py::object consumer_name) {
              nuvra::require_instance(unique_id, &PyUnicode_Type, "unique_id");
              nuvra::require_instance(consumer_name, &PyUnicode_Type, "consumer_name");
              self.attr("unique_id") = unique_id;
              self.attr("consumer_name") = consumer_name;
              self.attr("is_running") = false;
              self.attr("message_count") = 0;
              self.attr("last_activity") = py::none();
              self.attr("_active_at") = py::none();  // time.monotonic() of last_activity
              self.attr("thread") = py::none();
            })
      .build();
}

// The constructor and the four add_ functions all work on one builder, c, and build() comes last
// because it makes the class from what was gathered.
void init_event_base(py::module_& m) {
  nuvra::Class c(m, "EventBase", {nuvra::import("abc", "ABC")});
  c.doc("Base class for event-based architecture using Redis streams.\n\n"
        "The foundation for reading from input topics and publishing to output topics in a Redis "
        "stream-based system. Delivery is at least once: an entry is acknowledged only after it was "
        "handed to process_message and its reply went out; entries left pending by a failed read, "
        "acknowledgement or publication, a cancelled batch or a consumer that died are handled again, "
        "so a reply may go out twice with the request's correlation id. Every half of the claim "
        "threshold (NUVRA_PENDING_CLAIM_IDLE_S seconds, 60 by default, read at start) a running "
        "processor takes over the entries other consumers of its group held longer than it; an entry "
        "delivered five times is given up with an error line. A stream or group that Redis lost is "
        "made again, and failed reads pause 0.5 s doubling to 5 s. A reply or acknowledgement Redis refuses for now "
        "(OOM, READONLY, MISCONF) is tried again after the same pauses, without reading its entry again, so an outage "
        "never uses up an entry's deliveries.");
  c.init({"self", "redis_url: str = DEFAULT_REDIS_URL", "input_topic: str = DEFAULT_INPUT_TOPIC",
          "output_topic: str = DEFAULT_OUTPUT_TOPIC", "consumer_group: str = DEFAULT_CONSUMER_GROUP",
          "consumer_name: Optional[str] = None", "processor_idle_timeout: int = 300",
          "max_in_flight_messages: int = 256"},
         [](py::object self, py::object redis_url, py::object input_topic, py::object output_topic,
            py::object consumer_group, py::object consumer_name, py::object idle_timeout, py::object max_in_flight) {
           // Types are checked first, then the texts, then the numbers, and no attribute is set
           // until all of them pass. A refused argument therefore leaves the instance without any
           // of the state below.
           nuvra::require_instance(redis_url, &PyUnicode_Type, "redis_url");
           nuvra::require_instance(input_topic, &PyUnicode_Type, "input_topic");
           nuvra::require_instance(output_topic, &PyUnicode_Type, "output_topic");
           nuvra::require_instance(consumer_group, &PyUnicode_Type, "consumer_group");
           nuvra::require_instance_or_none(consumer_name, &PyUnicode_Type, "consumer_name");
           // Each names a server, a stream, a group or a consumer in every request.
           nuvra::name_text(redis_url, "redis_url");
           nuvra::name_text(input_topic, "input_topic");
           nuvra::name_text(output_topic, "output_topic");
           nuvra::name_text(consumer_group, "consumer_group");
           // None is let through because it asks for a name to be made below.
           if (!consumer_name.is_none()) nuvra::name_text(consumer_name, "consumer_name");
           const long timeout = nuvra::whole_number(idle_timeout, "processor_idle_timeout");
           const long in_flight = nuvra::whole_number(max_in_flight, "max_in_flight_messages");
           // The two lower bounds differ: a timeout of 0 is valid, while the in-flight limit
           // starts at 1.
           if (timeout < 0)
             nuvra::value_error("processor_idle_timeout must be at least 0, not " + std::to_string(timeout));
           if (in_flight < 1)
             nuvra::value_error("max_in_flight_messages must be at least 1, not " + std::to_string(in_flight));
           self.attr("redis_url") = redis_url;
           self.attr("input_topic") = input_topic;
           self.attr("output_topic") = output_topic;
           self.attr("consumer_group") = consumer_group;
           // Only a non-empty text is used as the consumer name; otherwise give_consumer_name
           // supplies one.
           if (non_empty_text(consumer_name)) {
             self.attr("consumer_name") = consumer_name;
           } else {
             nuvra::give_consumer_name(self);
           }
           self.attr("max_in_flight_messages") = in_flight;
           // The constructor makes no connection, so code that uses the client must expect None
           // until one has been put here.
           self.attr("redis_client") = py::none();
           self.attr("_is_running") = false;
           self.attr("processor_idle_timeout") = timeout;
           self.attr("processors") = py::dict();
           // Reentrant, so a thread that already holds the lock can call a method that takes it
           // again without blocking itself.
           self.attr("processor_lock") = nuvra::import("threading", "RLock")();
           self.attr("unique_ids") = py::set();
           self.attr("_cleanup_thread") = py::none();
           self.attr("_recover_pending") = true;
           self.attr("_read_failures") = 0;
           // The lowest position in a stream, so the cursor starts ahead of the first pending
           // entry.
           self.attr("_pending_cursor") = "0-0";
           // Held in milliseconds as a whole number: the default of 60 seconds named in the class
           // doc becomes 60000.
           self.attr("_claim_idle_ms") = std::lround(nuvra::kDefaultClaimIdleSeconds * 1000);
           self.attr("_next_claim") = 0.0;
         });
  add_connection(c);
  add_entries(c);
  add_workers(c);
  add_loop(c);
  c.build();
}

}  // namespace

// Valid only once module initialisation has stored the pointer; before that it is null and must
// not be dereferenced.
py::module_& module() { return *g_module; }

// Reads the module attribute anew at each call, so it gives redis.asyncio or plain redis,
// whichever the import settled on, or an object put there later.
py::object redis_module() { return module().attr("redis"); }

const nuvra::StdLogger& logger() {
  static const nuvra::StdLogger l("nuvra_core.networking.tidecore");
  return l;
}

// The text of a Redis error can repeat the connection URL, so the password in this instance's
// redis_url is masked before the text is handed on. Use this instead of the bare error text when
// writing log lines.
std::string error_text(py::handle self, const py::error_already_set& e) {
  return nuvra::mask_url_password_in(nuvra::str_text(self.attr("redis_url")), nuvra::str_text(e.value()));
}

bool is_ordinary(const py::error_already_set& e) { return nuvra::is_ordinary(e); }

bool is_busygroup(const py::error_already_set& e) { return nuvra::is_busygroup(e); }

// Anything that is not text, None and bytes included, gives false instead of an error, so callers
// need no type check of their own.
bool non_empty_text(py::handle value) {
  return PyUnicode_Check(value.ptr()) && PyUnicode_GET_LENGTH(value.ptr()) > 0;
}

// The type test comes first because the kind and length macros may be applied to a str object
// only. Short Latin-1 text comes back as the same object, without a copy. Longer text, text with a
// wider character such as the euro sign, and values of other types go through echo_text.
py::object echoed(py::handle value) {
  // Latin-1 text cannot hold a lone surrogate: short text of that kind goes out as it is.
  if (PyUnicode_Check(value.ptr()) && PyUnicode_KIND(value.ptr()) == PyUnicode_1BYTE_KIND &&
      PyUnicode_GET_LENGTH(value.ptr()) <= static_cast<Py_ssize_t>(nuvra::kEchoLimit))
    return py::reinterpret_borrow<py::object>(value);
  return py::str(nuvra::echo_text(value));
}

// The parameters are taken by value so that they live in the coroutine's frame; a reference to a
// caller's temporary could dangle after the first suspension.
nuvra::Task retry_refused_as(std::string label, py::object write, py::object running, std::string refusal) {
  // Named: temporaries in a co_await expression are destroyed twice by some compilers.
  nuvra::ReadBackoff backoff(logger().object(), label, 0, nuvra::ReadBackoff::kWrites);
  // An empty refusal becomes a single space, so the retry is always given a non-empty text.
  py::str text(refusal.empty() ? std::string(" ") : refusal);
  py::object done = co_await nuvra::retry_refused_write(write, backoff, text, running);
  co_return done;
}

// Here topic is the name of an attribute on self, not a stream name. With what as "reply to" and
// topic as "output_topic", a processor writing to nuvra.output gets the label "reply to
// 'nuvra.output'".
nuvra::Task retry_refused(py::object self, const char* what, const char* topic, py::object write, std::string refusal) {
  std::string label = std::string(what) + " '" + nuvra::echo_text(self.attr(topic)) + "'";
  py::object running = nuvra::running_flag(self);
  py::object done = co_await retry_refused_as(label, write, running, refusal);
  co_return done;
}

// The write is a callable, not an awaitable, because a Python coroutine can be awaited only once
// and a further try needs a fresh call. The two char pointers are read again after a suspension,
// so they must outlive the whole task, as string literals do. The result is true when the first
// try succeeds, otherwise whatever the retry returns.
nuvra::Task write_or_wait(py::object self, const char* what, const char* topic, py::object write) {
  // Carries the refusal out of the handler, since C++ does not allow co_await inside a catch
  // block; the retry has to start after it.
  std::string refusal;
  try {
    co_await write();
    co_return py::bool_(true);
  } catch (py::error_already_set& e) {
    // Only a write that Redis refuses for now is retried. Any other error goes straight to the
    // caller, who decides what becomes of the entry.
    if (!is_ordinary(e) || !nuvra::is_write_refused(e)) throw;
    refusal = nuvra::echo_text(nuvra::redis_reply(e.value()));
  }
  co_return co_await retry_refused(self, what, topic, write, refusal);
}

// Destroying the names at process exit would release Python references after the interpreter may
// have gone, so the object is never deleted.
const Names& names() {
  static const Names* n = new Names();  // leaked: interned names live as long as the process
  return *n;
}

// The clock function is kept from the first call on, so replacing time.monotonic later has no
// effect here. Its readings are good only for differences between two calls, not as a time of day.
double monotonic() {
  // Looked up once: read every cycle of every processor.
  const py::object& clock = nuvra::once([] { return nuvra::import("time", "monotonic"); });
  return nuvra::float_argument(clock(), "clock");
}

// Returns a reference to the object held by once, so callers can use it without a new import.
const py::object& partial() {
  return nuvra::once([] { return nuvra::import("functools", "partial"); });
}

// Returns the coroutine without running it: nothing waits until the caller awaits the result.
py::object asyncio_sleep(double seconds) { return nuvra::import("asyncio", "sleep")(seconds); }

// The group description is a named local, so it stays alive in this coroutine's frame while
// recreate_group is suspended. Python callers get None; errors from the call pass through.
nuvra::Task recreate_group_of(py::object client, py::object stream, py::object group) {
  nuvra::StreamGroup g{client, stream, group, py::str(""), logger().object()};
  co_await nuvra::recreate_group(g);
  co_return py::none();
}

}  // namespace tidecore

NUVRA_MODULE(tidecore, m) {
  // Stored before anything else, so that module() works for whatever the steps below call. The
  // heap copy holds a reference that is never released, which keeps the module object alive.
  tidecore::g_module = new py::module_(m);
  m.doc() = "The Redis-Streams processor base: envelope, consumer groups, main loop and per-id workers.";
  m.attr("logger") = tidecore::logger().object();
  // Only a failed import leads to the plain package; any other error stops the module from
  // loading, as does the absence of both. Either library ends up under the same attribute name, so
  // redis_module() need not know which was found.
  try {
    m.attr("redis") = py::module_::import("redis.asyncio");
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_ImportError)) throw;
    m.attr("redis") = py::module_::import("redis");
  }
  // Set before the classes are made, because the constructor signature of EventBase refers to
  // DEFAULT_REDIS_URL and three more of these names as its defaults.
  for (const auto& [name, value] : tidecore::kNames) m.attr(name) = value;
  // The group rules of the processors, for readers of the kit's streams that are no processor.
  nuvra::def(m, "is_nogroup", {"error: BaseException"}, [](py::object error) { return nuvra::is_nogroup(error); },
             "Whether a Redis error says the stream or the consumer group is gone (NOGROUP, or UNBLOCKED for a read "
             "that waited on the stream as it went): Redis lost its data, or the stream was deleted.");
  nuvra::def(m, "is_outage", {"error: BaseException"}, [](py::object error) { return nuvra::is_outage(error); },
             "Whether a Redis error is an outage to ride out rather than a fault of the entry: a lost connection, or "
             "a write Redis refuses for now (OOM under noeviction, READONLY, MISCONF, MASTERDOWN, NOREPLICAS).");
  nuvra::def(m, "redis_reply", {"error: BaseException"}, [](py::object error) { return nuvra::redis_reply(error); },
             "The reply of a Redis error as Redis sent it, its code first, whichever redis-py made the error and "
             "whether a pipeline carried it; the text of any other error.");
  nuvra::def(m, "recreate_group", {"client", "stream: str", "group: str"}, tidecore::recreate_group_of,
             "Makes the stream and the group again, from '0' (a group that exists is fine), with one warning.");
  tidecore::init_event_message(m);
  tidecore::init_processor_instance(m);
  tidecore::init_event_base(m);
}
