// What the parts of nuvra_core.networking.sim.v2.worldrelay share.
#pragma once

#include <string>

#include "runtime/module.h"

namespace worldrelay {

const nuvra::Logger& log();

// {"type": "error", "error": <text>, "message_id": <id>}: every failed request's reply.
py::dict error_reply(const std::string& error, py::handle message);

// The failure's error line, its traceback attached, to the log.
void log_failure(const std::string& text, const py::error_already_set& e);

// Binds the request handlers, reset, is_compute_done and _space_to_json.
void add_handlers(nuvra::Class& c);

}  // namespace worldrelay
