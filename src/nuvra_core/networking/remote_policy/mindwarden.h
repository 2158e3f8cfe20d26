// What the parts of nuvra_core.networking.remote_policy.mindwarden share.
#pragma once

#include <string>

#include "runtime/module.h"
#include "runtime/stdlog.h"

namespace mindwarden {

const nuvra::StdLogger& logger();
void info(const std::string& text);
void warning(const std::string& text);
void error(const std::string& text);

// Answers of update_policy and get_policy_info: a dict, or None.
void require_dict_answer(py::handle answer);

void add_bulk(nuvra::Class& c);

}  // namespace mindwarden
