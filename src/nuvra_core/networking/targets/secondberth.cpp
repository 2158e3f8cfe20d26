// The publish/subscribe target base: a peer reached over channels named after the target id, on
// the key-value server that the environment names.
#include "runtime/argcheck.h"
#include "runtime/module.h"

using namespace pybind11::literals;

namespace {

// Sets up a target that talks to its peer over two Redis channels. The initialiser checks its
// arguments, derives the channel names from the id, reads the server's host and port from the
// environment and leaves a client and a pubsub object on the instance. The subscribe method uses
// that pubsub object, so a subclass must run the base initialiser before it subscribes. The random
// text helper shares no state with the class.
py::object environment(const char* name) { return nuvra::import("os", "environ").attr("get")(name); }

constexpr const char* kAlphabet = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";

py::str random_string(py::object length_arg) {
  const long length = nuvra::whole_number(length_arg, "length");
  // Checked here because random.choices takes a negative k without complaint and would give an
  // empty text. A length of 0 is allowed and gives "".
  if (length < 0) nuvra::value_error("argument 'length' must not be negative, got " + std::to_string(length));
  py::list chosen = nuvra::import("random", "choices")(kAlphabet, "k"_a = length);
  return py::str("").attr("join")(chosen);
}

void init_target(py::object self, py::object id, py::object config, py::object port) {
  nuvra::require_instance(id, &PyUnicode_Type, "id");
  nuvra::whole_number(port, "port");  // checked, not kept: the environment names the server's port
  nuvra::import("nuvra_core.networking.strategy", "SimStrategy").attr("__init__")(self);
  self.attr("id") = id;
  self.attr("config") = config;
  const std::string name = nuvra::name_text(id, "id");  // it names the channels
  // An id of "a7" gives the channels sim-a7-read and sim-a7-write.
  self.attr("read_topic") = "sim-" + name + "-read";
  self.attr("write_topic") = "sim-" + name + "-write";
  py::object address = environment("NUVRA_VAL_KEY_ADDRESS"), env_port = environment("NUVRA_VAL_KEY_PORT");
  self.attr("address") = address;
  self.attr("port") = env_port;
  // Only an absent variable reads as None; one set to an empty text passes this check and goes on
  // to name_text.
  if (address.is_none()) nuvra::plain_error("NUVRA_VAL_KEY_ADDRESS environment variable not set");
  if (env_port.is_none()) nuvra::plain_error("NUVRA_VAL_KEY_PORT environment variable not set");
  // Redis is looked up through the module's own attribute, so whatever stands there when a target
  // is made supplies the client. Building the client opens no connection; the first command does.
  // With decode_responses, replies arrive as text instead of bytes.
  py::object client = py::module_::import("nuvra_core.networking.targets.secondberth").attr("redis").attr("Redis").attr(
      "from_url")("redis://" + nuvra::name_text(address, "NUVRA_VAL_KEY_ADDRESS") + ":" +
                      nuvra::name_text(env_port, "NUVRA_VAL_KEY_PORT"),
                  "decode_responses"_a = true);
  self.attr("redis") = client;
  // Confirmations of a subscription are left out, so a reader of this object sees published
  // messages only.
  self.attr("pubsub") = client.attr("pubsub")("ignore_subscribe_messages"_a = true);
}

}  // namespace

NUVRA_MODULE(secondberth, m) {
  m.doc() = "The publish/subscribe target base, whose peer is reached over Redis channels.";
  m.attr("redis") = py::module_::import("redis");
  m.attr("SimStrategy") = nuvra::import("nuvra_core.networking.strategy", "SimStrategy");
  m.attr("TrainerConfig") = nuvra::import("nuvra_core.config.drillsetup", "TrainerConfig");
  nuvra::def(m, "get_random_string", {"length: int = 7"}, random_string);
  nuvra::Class(m, "BaseKuberenetesTarget", {m.attr("SimStrategy")})
      .doc("A target whose peer listens on the channels sim-<id>-read and sim-<id>-write of the key-value "
           "server at NUVRA_VAL_KEY_ADDRESS:NUVRA_VAL_KEY_PORT.")
      .init({"self", "id: str", "config: TrainerConfig", "port: int"}, init_target)
      .method("get_id", {"self"}, [](py::object self) -> py::object { return self.attr("id"); })
      .method("start", {"self", "version: str = 'latest'"},
              [](py::object, py::object version) { nuvra::require_instance(version, &PyUnicode_Type, "version"); })
      .method("subscribe", {"self", "topic: str"},
              [](py::object self, py::object topic) {
                // The topic is the caller's choice and is not compared with read_topic or
                // write_topic.
                nuvra::require_instance(topic, &PyUnicode_Type, "topic");
                self.attr("pubsub").attr("subscribe")(topic);
              })
      .method("stop", {"self"}, [](py::object) {})
      .build();
}
