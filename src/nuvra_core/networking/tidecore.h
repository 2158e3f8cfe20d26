// What the parts of nuvra_core.networking.tidecore share.
#pragma once

#include <string>

#include "runtime/module.h"
#include "runtime/stdlog.h"
#include "runtime/stream_recovery.h"

namespace tidecore {

// The module, for the `redis` binding and the record classes, looked up at call time.
py::module_& module();
py::object redis_module();

// The module's standard logger.
const nuvra::StdLogger& logger();
template <class... A>
void log(int level, const char* format, A&&... args) {
  logger().log(level, format, std::forward<A>(args)...);
}
constexpr int kDebug = nuvra::StdLogger::kDebug, kWarning = nuvra::StdLogger::kWarning,
              kError = nuvra::StdLogger::kError;

// The attribute names the main loop reads on every cycle, interned once.
struct Names {
  nuvra::Name process_message{"process_message"}, publish_message{"publish_message"},
      acknowledge_messages{"acknowledge_messages"}, read_messages{"read_messages"},
      read_pending{"_read_pending_messages"}, message_id{"message_id"}, unique_id{"unique_id"},
      correlation_id{"correlation_id"}, recover_pending{"_recover_pending"}, claim_idle_ms{"_claim_idle_ms"},
      next_claim{"_next_claim"}, is_running{"_is_running"}, read_failures{"_read_failures"},
      input_topic{"input_topic"}, output_topic{"output_topic"}, consumer_group{"consumer_group"},
      consumer_name{"consumer_name"}, redis_client{"redis_client"}, xreadgroup{"xreadgroup"}, xadd{"xadd"},
      xack{"xack"}, get{"get"}, sim_id{"sim_id"}, event_message{"EventMessage"}, timestamp{"timestamp"},
      data{"data"};
};
const Names& names();

// The error's text with any password of the processor's URL masked.
std::string error_text(py::handle self, const py::error_already_set& e);
bool is_ordinary(const py::error_already_set& e);
bool is_busygroup(const py::error_already_set& e);

// A str with at least one character.
bool non_empty_text(py::handle value);

// Reads a XREADGROUP/XAUTOCLAIM entry list into records; entries that cannot be parsed are
// logged and their ids appended to `bad_ids`. With `answers`, each of those whose correlation id
// is readable adds (id, correlation id, unique id or None, reason) for its error reply.
void parse_entries(py::handle entries, py::list& records, py::list& bad_ids, py::list* answers = nullptr);

// Publishes the error reply of each unparsable entry in `answers` (from parse_entries); an entry
// whose reply did not go out is taken out of `bad_ids`, so it stays pending.
nuvra::Task answer_unparsable(py::object self, py::list answers, py::list bad_ids);

// A lost connection met outside a read (publishing, acknowledging) counts as the outage's first
// failed read: true when it is the first, whose line the caller writes; later ones stay quiet
// until a read succeeds and says Redis is back.
bool first_connection_loss(py::handle self);

// `write()` (a callable giving an awaitable) through Redis refusing it: True once Redis took it,
// False when the processor stopped meanwhile. `what` and the stream of the field `topic` name it
// in the one line of the refusal and the one when Redis takes it again.
nuvra::Task write_or_wait(py::object self, const char* what, const char* topic, py::object write);
// The same after a first try the caller made itself (on the hot paths, without a coroutine
// between): Redis refused it with `refusal`.
nuvra::Task retry_refused(py::object self, const char* what, const char* topic, py::object write, std::string refusal);
// The same for a writer that is not the processor itself: `label` names it in the lines, and the
// retry goes on while `running()` is true.
nuvra::Task retry_refused_as(std::string label, py::object write, py::object running, std::string refusal);

// The processor's main stream and group, read as its consumer (connected: else RuntimeError).
nuvra::StreamGroup group_of(py::handle self);

// Text from an entry as a log argument: itself when short, else its bounded echo.
py::object echoed(py::handle value);

py::object asyncio_sleep(double seconds);
// time.monotonic(): what every wait and age of a processor is measured by.
double monotonic();
// functools.partial, for the writes handed to write_or_wait.
const py::object& partial();

// The module's recreate_group: nuvra::recreate_group for a reader that is no processor.
nuvra::Task recreate_group_of(py::object client, py::object stream, py::object group);

void add_connection(nuvra::Class& c);
void add_entries(nuvra::Class& c);
void add_workers(nuvra::Class& c);
void add_loop(nuvra::Class& c);

}  // namespace tidecore
