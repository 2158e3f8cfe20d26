// What the parts of nuvra_core.networking.remote_perceptor.v2.sightrelay share.
#pragma once

#include <string>
#include <utility>

#include "runtime/module.h"
#include "runtime/quiet_ids.h"
#include "runtime/stdlog.h"

namespace sightrelay {

const nuvra::StdLogger& logger();
template <class... A>
void log(int level, const char* format, A&&... args) {
  logger().log(level, format, std::forward<A>(args)...);
}
bool debug_on();
constexpr int kDebug = nuvra::StdLogger::kDebug, kInfo = nuvra::StdLogger::kInfo,
              kWarning = nuvra::StdLogger::kWarning, kError = nuvra::StdLogger::kError;

bool non_empty_text(py::handle value);

// The session of a request: its unique id, else its correlation id, else "default".
py::object session_key(py::handle message);

// The reply's episode step: the data's "episode_step" when present (even null), else its
// "step_number" when present, else `fallback`.
py::object episode_step_of(py::handle data, py::handle fallback);
// `key in data`, its error raised.
bool has_key(py::handle data, const char* key);

// {"type": "error", "error": text, "message_id": id}.
py::dict error_reply(const std::string& error, py::handle message);

// The top-level keys of a value for log lines (the component module's helper).
py::object safe_keys(py::handle value);

void require_request(const char* function, py::handle request_data);

// The release of a session that went quiet: its component (containers cleaned up) and episode.
const nuvra::QuietIdRule& session_rule();

// Binds the request handlers, reset, the queries, the clean-up and stop_processor.
void add_handlers(nuvra::Class& c);

}  // namespace sightrelay
