// What the parts of nuvra_core.networking.wardenroot share.
#pragma once

#include <string>

#include "runtime/module.h"

namespace wardenroot {

const nuvra::Logger& log();

// A SimStatus member by name, and a status as telemetry carries it (its value).
py::object status(const char* name);
bool is_stop_status(py::handle value);

// "[<id>] <line>" at the given level (logging's numbers), the id in its printed form.
inline constexpr int kDebug = 10, kInfo = 20, kError = 40;
void log_for(int level, py::handle id, const std::string& line);

// pulseledger.sink(category="resource-mgr", category_sub=..., data=...).
void sink(const char* category_sub, py::dict data);

void add_registry(nuvra::Class& c);
void add_wait(nuvra::Class& c);
void add_life(nuvra::Class& c);

}  // namespace wardenroot
