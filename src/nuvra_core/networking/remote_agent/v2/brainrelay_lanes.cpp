// Lane components made on first use, the discovery rule for lanes without a policy, and the
// observation schema bundle that all lanes share.
#include <string>

#include "nuvra_core/networking/remote_agent/v2/brainrelay.h"
#include "runtime/text.h"

using namespace pybind11::literals;

namespace brainrelay {
namespace {

// Lets the first discovery step for a lane without a policy through and defers the later ones.
// With no lane "a", the first call adds "a" to seeded and returns false, and the second finds it
// there and returns true. Once the lane has a policy the answer is false whatever seeded holds.
// release_lane takes the id out of seeded, so the sequence can start again.
bool should_defer_pending_discovery_step(py::object self, py::object unique_id) {
  const Names& n = names();
  require_lane_id("_should_defer_pending_discovery_step", unique_id);
  // The lookup gives a borrowed reference, and nullptr both for a missing key and for a failed
  // lookup such as an unhashable id, so the pending Python error has to be checked to tell them
  // apart.
  PyObject* lane = PyDict_GetItemWithError(py::dict(self.attr(n.lanes)).ptr(), unique_id.ptr());
  if (lane == nullptr && PyErr_Occurred()) throw py::error_already_set();
  if (lane != nullptr && !py::reinterpret_borrow<py::object>(lane).attr(n.policy).is_none()) return false;
  // py::set keeps an object that is already a set instead of copying it, so the add below changes
  // the set held by self.
  py::set seeded = self.attr(n.seeded);
  if (seeded.contains(unique_id)) return true;
  seeded.add(unique_id);
  return false;
}

// Whether the class takes the bundle keyword: 1 yes, 0 no, -1 when its signature cannot be read.
int takes_bundle_keyword(py::handle cls) {
  py::object signature;
  try {
    // inspect.signature raises ValueError when a callable offers no signature and TypeError when
    // the object is not supported; both mean "unknown" here, and other errors go to the caller.
    signature = nuvra::import("inspect", "signature")(cls);
  } catch (py::error_already_set& e) {
    if (e.matches(PyExc_ValueError) || e.matches(PyExc_TypeError)) return -1;
    throw;
  }
  py::object kinds = nuvra::import("inspect", "Parameter");
  for (auto item : py::dict(signature.attr("parameters").attr("copy")())) {
    py::object kind = py::reinterpret_borrow<py::object>(item.second).attr("kind");
    // A **kwargs parameter accepts the keyword whatever it is called, so the name need not appear
    // in the signature.
    if (kind.is(kinds.attr("VAR_KEYWORD"))) return 1;
    // A positional-only parameter or a *args parameter can carry this name and still not be
    // fillable by keyword, so both kinds are ruled out.
    if (nuvra::str_text(item.first) == "observation_schema_bundle" &&
        !kind.is(kinds.attr("POSITIONAL_ONLY")) && !kind.is(kinds.attr("VAR_POSITIONAL")))
      return 1;
  }
  return 0;
}

// The bundle may be None, since rebuild stores None when it lacks its inputs; a class that takes
// the keyword is then passed None.
py::object construct_component(py::handle self, py::handle bundle) {
  py::object cls = self.attr(names().component_cls);
  py::object context = self.attr(names().context);
  switch (takes_bundle_keyword(cls)) {
    case 1:
      return cls(context, "observation_schema_bundle"_a = bundle);
    case 0:
      return cls(context);
    // With an unreadable signature the call itself is the test: the keyword form goes first, and a
    // TypeError leads to a second call with the context alone. Other exceptions are passed on
    // without a retry.
    default:
      try {
        return cls(context, "observation_schema_bundle"_a = bundle);
      } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_TypeError)) throw;
      }
      return cls(context);
  }
}

// Web addresses pass on their prefix alone, with no request made. Other text is tested as a local
// path, so a URI with a different scheme counts as loadable only if a path of that exact name
// exists.
bool names_a_loadable_model(const std::string& uri) {
  if (uri.rfind("http://", 0) == 0 || uri.rfind("https://", 0) == 0) return true;
  return nuvra::truth(nuvra::import("os.path", "exists")(uri));
}

// Gives a new lane the last model that was routed to all lanes. A missing checkpoint or an
// ordinary load error is logged and not raised, so get_or_create still returns the lane, which can
// receive a model from a later update.
nuvra::Task auto_load(py::object self, py::object component, py::object unique_id) {
  py::object uri = self.attr(names().last_uri);
  // The length is taken for strings only; other objects are turned to text for the check below,
  // while update_model receives the original object.
  if (uri.is_none() || (PyUnicode_Check(uri.ptr()) && py::len(uri) == 0)) {
    log(kDebug, "[EventAgentProcessor] No checkpoint URI available, component will wait for model");
    co_return py::none();
  }
  const std::string text = nuvra::str_text(uri);
  if (!names_a_loadable_model(text)) {
    log(kDebug, "%s", "[EventAgentProcessor] Skipping auto-load; checkpoint not available yet: " + text);
    co_return py::none();
  }
  log(kDebug, "%s", "[EventAgentProcessor] Auto-loading model from checkpoint: " + text);
  std::string failure;
  try {
    co_await component.attr(names().update_model)(uri);
    log(kDebug, "%s", "[EventAgentProcessor] \u2713 Model loaded for " + nuvra::echo_text(unique_id));
  } catch (py::error_already_set& e) {
    nuvra::rethrow_unless_ordinary(e);
    failure = error_text(e);
  }
  if (!failure.empty()) log(kWarning, "%s", "[EventAgentProcessor] Failed to auto-load model: " + failure);
  co_return py::none();
}

// Returns the lane registered for the id, or builds one: construct with the cached bundle, await
// init, register, load the last model, then catch up with a bundle that changed in between. Each
// await lets other tasks run, which is why the bundle and the lane table are read again
// afterwards.
nuvra::Task get_or_create(py::object self, py::object unique_id) {
  const Names& n = names();
  require_lane_id("_get_or_create_agent_processor", unique_id);
  nuvra::touch_id(self, unique_id, lane_rule());
  py::dict lanes = self.attr(n.lanes);
  const std::string lane_id = nuvra::echo_text(unique_id);
  log(kDebug, "%s", "[EventAgentProcessor] _get_or_create_agent_processor called for unique_id=" + lane_id);
  log(kDebug, "%s", "[EventAgentProcessor] Current agent_processors count: " + std::to_string(py::len(lanes)));
  if (lanes.contains(unique_id)) {
    log(kDebug, "%s", "[EventAgentProcessor] Reusing existing agent processor for unique ID: " + lane_id);
    co_return py::object(lanes[unique_id]);
  }
  log(kDebug, "%s", "[EventAgentProcessor] Creating new agent processor for unique ID: " + lane_id);
  // Kept until the end so that the bundle the lane was built with can be compared with the one
  // cached by then.
  py::object bundle = self.attr(n.bundle);
  py::object component = construct_component(self, bundle);
  co_await component.attr("init")();
  // Registered after init has returned, so a failing init leaves no entry, and before auto_load,
  // so update_all can find the lane while its model is still loading.
  lanes[unique_id] = component;
  log(kDebug, "%s",
      "[EventAgentProcessor] \u2713 Created new agent processor for unique ID: " + lane_id +
          ", total count: " + std::to_string(py::len(lanes)));
  co_await auto_load(self, component, unique_id);
  // A sync that ran while this lane was made has not reached it.
  py::object current = self.attr(n.bundle);
  // rebuild stores a new dict on each success, so comparing identity is enough: a lane built with
  // bundle A gets B if a sync cached B meanwhile. A current value of None is skipped, and the lane
  // keeps what it was built with.
  if (!current.is(bundle) && !current.is_none() && nuvra::has_attr(component, n.set_bundle))
    co_await component.attr(n.set_bundle)(current);
  // Read from the table again, so the caller gets the component registered now and not just the
  // one built above.
  co_return py::object(lanes[unique_id]);
}

// The private method is looked up on self by name, so a subclass or instance that replaces it also
// changes this public entry.
nuvra::Task get_or_create_public(py::object self, py::object unique_id) {
  require_lane_id("get_or_create_agent_processor", unique_id);
  co_return co_await self.attr("_get_or_create_agent_processor")(unique_id);
}

// A stored space takes the place of the one rebuild would derive from the sensors; storing None
// makes rebuild derive it again.
nuvra::Task set_discovered(py::object self, py::object space) {
  self.attr(names().discovered) = space;
  co_await self.attr("_sync_shared_observation_schema_bundle")();
  co_return py::none();
}

// A missing owner, a missing attribute and a falsy value all give an empty list. A value that is
// already a list comes back as the same object, so callers must not modify the result; other
// iterables are copied.
py::list as_list_or_empty(py::handle owner, const char* name) {
  if (owner.is_none() || !nuvra::has_attr(owner, name)) return py::list();
  py::object value = owner.attr(name);
  if (!nuvra::truth(value)) return py::list();
  return py::list(value);
}

// None means "no filter known", which rebuild turns into all keys of the full space. Remote agents
// give None without being asked for an implementation, and an ordinary failure in a local one is
// logged and gives None too.
nuvra::Task filter_keys_of(py::object agent) {
  py::object keys = py::none();
  if (nuvra::truth(agent.attr("is_remote")())) co_return keys;
  std::string failure;
  try {
    py::object impl = agent.attr("get_impl_cls_instance")();
    if (nuvra::has_attr(impl, "filtered_sensor_space")) keys = co_await impl.attr("filtered_sensor_space")();
  } catch (py::error_already_set& e) {
    nuvra::rethrow_unless_ordinary(e);
    failure = error_text(e);
    keys = py::none();
  }
  if (!failure.empty())
    log(kDebug, "[EventAgentProcessor] Failed to compute filtered_sensor_space from local agent: %s", failure);
  co_return keys;
}

// Derives the bundle from the simulator space, the sensors and the agent, caches it on self and
// returns it. The cache is written after the last await and the last space call, so an exception
// on the way leaves the former bundle in place.
nuvra::Task rebuild(py::object self) {
  const Names& n = names();
  py::object context = self.attr(n.context);
  py::object agent = context.attr(n.agent);
  py::object orchestration = context.attr(n.orchestration);
  py::object sim_space = agent.attr("get_sim_sensor_space")();
  py::list sensors = as_list_or_empty(orchestration, "sensors");
  // Without a simulator space or sensors the cached bundle is cleared, so lanes made from now on
  // start with None. Existing lanes keep theirs, because sync stops on a None result.
  if (sim_space.is_none() || py::len(sensors) == 0) {
    log(kInfo, "[EventAgentProcessor] Shared schema bundle unavailable: sim_sensor_space_present=%s sensor_count=%d",
        py::bool_(!sim_space.is_none()), py::len(sensors));
    self.attr(n.bundle) = py::none();
    co_return py::none();
  }
  py::object full = self.attr(n.discovered);
  if (full.is_none()) {
    const bool external = nuvra::truth(nuvra::attr_or(context, "perceptors_handled_externally", py::bool_(false)));
    py::list perceptors = external ? py::list() : as_list_or_empty(orchestration, "perceptors");
    full = co_await nuvra::import("nuvra_core.utils.shapekit", "get_nuvra_space_info")(sim_space, sensors, perceptors,
                                                                                      py::list());
  }
  py::object keys = co_await filter_keys_of(agent);
  // Falls back to all keys: with keys None and spaces holding "a" and "b", the filter gets ["a",
  // "b"]. Only None and an empty list count as no filter; an empty tuple goes on as it is.
  if (keys.is_none() || (PyList_Check(keys.ptr()) && py::len(keys) == 0)) keys = py::list(full.attr("spaces"));
  py::object filtered = nuvra::import("nuvra_core.utils.shapekit", "filter_space")(full, keys);
  py::object action_space = agent.attr("get_action_space")();
  py::object mask_space = py::none(), no_mask = py::none();
  // Without an action space both mask values stay None and the observation space below has just
  // the "observation" entry.
  if (!action_space.is_none()) {
    mask_space = action_space.attr("get_action_mask_space")();
    no_mask = action_space.attr("get_no_action_mask")();
  }
  py::dict entries;
  entries["observation"] = filtered.attr("flatten")();
  if (!mask_space.is_none()) entries["action_mask"] = mask_space.attr("flatten")();
  py::object observation_space = nuvra::import("nuvra_core.spaces", "Dict")(entries);
  py::dict bundle("sim_sensor_space"_a = sim_space, "action_space"_a = action_space, "filter_keys"_a = keys,
                  "brevantic_sensor_space"_a = full, "filtered_brevantic_sensor_space"_a = filtered,
                  "action_mask_space"_a = mask_space, "no_action_mask"_a = no_mask,
                  "observation_space"_a = observation_space);
  self.attr(n.bundle) = bundle;
  log(kInfo, "[EventAgentProcessor] Built shared schema bundle: sensor_count=%d filter_keys=%s action_space_present=%s",
      py::len(sensors), py::str(py::list(keys)), py::bool_(!action_space.is_none()));
  co_return bundle;
}

nuvra::Task sync(py::object self) {
  const Names& n = names();
  const long attempt = count_of(self, n.sync_attempts) + 1;
  // Stored before the first await, so overlapping syncs log different numbers.
  self.attr(n.sync_attempts) = attempt;
  py::object bundle = co_await self.attr("_rebuild_shared_observation_schema_bundle")();
  if (bundle.is_none()) {
    log(kInfo, "[EventAgentProcessor] Schema sync #%d skipped because bundle is unavailable.", attempt);
    co_return py::none();
  }
  // A snapshot: lanes made meanwhile take the cached bundle when they are made.
  py::list lanes = py::dict(self.attr(n.lanes)).attr("values")();
  log(kInfo, "[EventAgentProcessor] Schema sync #%d applying bundle to %d processor(s).", attempt, py::len(lanes));
  // Lanes are served one after another, and an exception from one ends the loop and reaches the
  // caller, leaving the later lanes with their former bundle.
  for (py::handle lane : lanes)
    if (nuvra::has_attr(lane, n.set_bundle)) co_await lane.attr(n.set_bundle)(bundle);
  co_return py::none();
}

nuvra::Task sensor_space_info_response(py::object self, py::object request_data, py::object message) {
  require_request("_handle_sensor_space_info_response", request_data);
  py::object result = py::dict(request_data).attr("get")("result");
  // A reply without a result changes nothing: the space discovered earlier stays and no sync is
  // started.
  if (result.is_none()) co_return py::none();
  std::string failure;
  try {
    // The conversion finishes before the attribute is set, so a dict that cannot be parsed leaves
    // the earlier space in use. A result that is not a dict is stored unchanged.
    self.attr(names().discovered) =
        PyDict_Check(result.ptr()) ? nuvra::import("nuvra_core.spaces", "from_json")(result) : result;
  } catch (py::error_already_set& e) {
    nuvra::rethrow_unless_ordinary(e);
    failure = error_text(e);
  }
  if (!failure.empty()) {
    log(kWarning, "[EventAgentProcessor] Failed to parse discovered sensor space: %s", failure);
    co_return py::none();
  }
  log(kInfo, "[EventAgentProcessor] Received discovered brevantic sensor space.");
  // Outside the try block, so an error in the sync reaches the caller and is not logged as a parse
  // failure.
  co_await self.attr("_sync_shared_observation_schema_bundle")();
  co_return py::none();
}

// Nothing goes while a model update walks the lanes: it would update a closed component.
py::object release_lane(py::handle self, py::handle unique_id) {
  const Names& n = names();
  // None tells that the lane was kept, while a list tells that it was released; the list is empty
  // when the id had no component.
  if (py::bool_(self.attr(n.updating)).cast<bool>()) return py::none();
  py::object lock = py::dict(self.attr(n.locks)).attr("get")(unique_id);
  // A held lock means work on this lane is still going on, so its entries must stay.
  if (!lock.is_none() && nuvra::truth(lock.attr("locked")())) return py::none();
  py::list components;
  py::object component = self.attr(n.lanes).attr("pop")(unique_id, py::none());
  if (!component.is_none()) components.append(component);
  // The per-id tables are emptied along with the lane, so a later lane with the same id does not
  // inherit its state. The pop defaults and discard let ids without entries pass.
  for (const nuvra::Name* table : {&n.steps, &n.episodes, &n.locks}) self.attr(*table).attr("pop")(unique_id, py::none());
  self.attr(n.seeded).attr("discard")(unique_id);
  return components;
}

}  // namespace

const nuvra::QuietIdRule& lane_rule() {
  // Built on the first call and then shared, so the returned reference stays valid between calls.
  static const nuvra::QuietIdRule rule{"EventAgentProcessor", &logger, &release_lane, "close"};
  return rule;
}

// The strings are the Python names that code in this namespace looks up through self.attr, such as
// the rebuild and sync methods, so a rename here must be made at those calls too.
void add_lanes(nuvra::Class& c) {
  c.method("_should_defer_pending_discovery_step", {"self", "unique_id"}, should_defer_pending_discovery_step);
  c.method("_get_or_create_agent_processor", {"self", "unique_id"}, get_or_create);
  c.method("get_or_create_agent_processor", {"self", "unique_id"}, get_or_create_public);
  c.method("set_discovered_brevantic_sensor_space", {"self", "brevantic_sensor_space"}, set_discovered);
  c.method("_rebuild_shared_observation_schema_bundle", {"self"}, rebuild);
  c.method("_sync_shared_observation_schema_bundle", {"self"}, sync);
  c.method("_handle_sensor_space_info_response", {"self", "request_data", "message"}, sensor_space_info_response);
}

}  // namespace brainrelay
