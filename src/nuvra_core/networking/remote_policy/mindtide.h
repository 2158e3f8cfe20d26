// What the parts of nuvra_core.networking.remote_policy.mindtide share.
#pragma once

#include <string>

#include "runtime/module.h"

namespace mindtide {

const nuvra::Logger& log();

// The module, for its settings (the model cache folder, the download time-out) read at call time.
py::module_& module();
py::object event_base();

bool is_ordinary(const py::error_already_set& e);
// The error's text, with any password of the processor's Redis URL masked.
std::string error_text(py::handle self, const py::error_already_set& e);
std::string text_of(py::handle value);

// The group of the update-policy stream: the processor's group followed by "-update".
py::str update_group(py::handle self);
py::object asyncio_sleep(double seconds);

// `fn(self, b)` on the server's own worker thread (one per server, made at first use).
py::object in_worker(py::handle fn, py::handle self, py::handle b);

void add_streams(nuvra::Class& c);
void add_model(nuvra::Class& c, py::module_& m);
void add_loop(nuvra::Class& c);

}  // namespace mindtide
