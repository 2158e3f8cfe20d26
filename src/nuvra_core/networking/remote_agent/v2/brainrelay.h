// What the parts of nuvra_core.networking.remote_agent.v2.brainrelay share.
#pragma once

#include <string>
#include <utility>

#include "runtime/module.h"
#include "runtime/quiet_ids.h"
#include "runtime/stdlog.h"

namespace brainrelay {

const nuvra::StdLogger& logger();
template <class... A>
void log(int level, const char* format, A&&... args) {
  logger().log(level, format, std::forward<A>(args)...);
}
constexpr int kDebug = nuvra::StdLogger::kDebug, kInfo = nuvra::StdLogger::kInfo,
              kWarning = nuvra::StdLogger::kWarning, kError = nuvra::StdLogger::kError;

// The attribute names of the processor, interned once.
struct Names {
  nuvra::Name context{"context"}, component_cls{"agent_processor_component_cls"}, lanes{"agent_processors"},
      initialized{"_is_initialized"}, episodes{"_current_episode_by_unique"}, steps{"_episode_step_by_unique"},
      locks{"_processing_locks"}, update_lock{"_model_update_lock"}, updating{"_is_updating_model"},
      active_updates{"_active_model_updates"}, count{"_active_processing_count"}, cond{"_active_processing_cond"},
      awaiting_first{"_awaiting_first_step_after_model_update"}, last_uri{"_last_model_update_uri"},
      bundle{"_shared_observation_schema_bundle"}, sync_attempts{"_schema_sync_attempts"},
      discovered{"_discovered_brevantic_sensor_space"}, seeded{"_discovery_seeded_unique_ids"}, agent{"agent"},
      orchestration{"orchestration"}, policy{"policy"}, acquire{"acquire"}, release{"release"},
      message_id{"message_id"}, correlation_id{"correlation_id"}, unique_id{"unique_id"}, data{"data"},
      is_done{"is_done"}, update_model{"update_model"}, set_bundle{"set_observation_schema_bundle"},
      get_processing_lock{"_get_processing_lock"}, try_begin{"_try_begin_processing"},
      end{"_end_processing"}, should_defer{"_should_defer_pending_discovery_step"},
      get_or_create{"_get_or_create_agent_processor"}, handle_step{"_handle_step_request"},
      handle_reset{"_handle_reset_request"}, compute_step{"compute_step"}, get{"get"};
  // Keys of the step request and of its reply.
  nuvra::Name type{"type"}, result{"result"}, sim_sensors{"sim_sensors"}, sim_reward{"sim_reward"},
      sim_terminated{"sim_terminated"}, truncated{"truncated"}, info{"info"}, action{"action"},
      episode_step{"episode_step"}, step_number{"step_number"}, episode_id{"episode_id"}, sim_id{"sim_id"},
      connection_urls{"connection_urls"}, done{"done"}, step{"step"};
};
const Names& names();

// Argument checks with the interpreter's own TypeError text.
void require_lane_id(const char* function, py::handle unique_id);
void require_request(const char* function, py::handle request_data);

using nuvra::is_ordinary;  // the runtime's rule: what `except Exception` catches
// A counter the processor keeps on itself, as a C++ integer.
long count_of(py::handle self, py::handle name);
std::string error_text(const py::error_already_set& e);
void log_failure(const std::string& text, const py::error_already_set& e);
double loop_time();

// {"type": "error", "error": text, "message_id": id}.
py::dict error_record(const std::string& text, py::handle message_id);

// The release of a lane that went quiet: its component, step count, episode, lock and seed mark.
const nuvra::QuietIdRule& lane_rule();

// Lane lock and gate, entered and left by the dispatcher.
nuvra::Task try_begin_processing(py::object self);
nuvra::Task end_processing(py::object self);

void add_lanes(nuvra::Class& c);
void add_dispatch(nuvra::Class& c);
void add_update(nuvra::Class& c);

}  // namespace brainrelay
