// nuvra_core.orchestration.agent.goals.choiraim: CoordinatedGoal, combining several goals into one
// teacher by the AND (weighted sum), OR (running maximum) or THEN (first succeeding) strategy.
#include <string>

#include "runtime/goalkit.h"
#include "runtime/hooks.h"
#include "runtime/module.h"
#include "runtime/nesting.h"
#include "runtime/walks.h"

namespace {
namespace gk = nuvra::goalkit;
using nuvra::Task;

constexpr const char* kModule = "nuvra_core.orchestration.agent.goals.choiraim";
constexpr long kAnd = 1, kOr = 2, kThen = 3;

const nuvra::Logger& log() {
  static const nuvra::Logger l(kModule);
  return l;
}

struct Names {
  nuvra::Name goals{"goals"}, strategy{"goals_coordination_strategy"}, weights{"weights"};
};
const Names& names() {
  static const Names* n = new Names();
  return *n;
}

py::object kind(const char* module, const char* name) {
  return nuvra::import((std::string("nuvra_core.orchestration.agent.goals.") + module).c_str(), name);
}

// The classes every step tests sub-goals against, kept from the module's load.
struct Kinds {
  PyObject *approach, *avoid, *coordinated, *never_succeed, *numpy_integer;
};
Kinds g_kinds{};

// 1, 2 or 3 as an integer (NumPy integers too); anything else (2.0, True, None) is refused.
long strategy_of(py::handle value) {
  PyObject* v = value.ptr();
  const bool integer = PyLong_CheckExact(v) || (PyLong_Check(v) && !PyBool_Check(v)) ||
                       py::isinstance(value, py::handle(g_kinds.numpy_integer));
  if (integer) {
    // A value out of any range is no strategy either: the same refusal.
    long s = 0;
    if (nuvra::fits_integer(nuvra::integer_of(value, "goals_coordination_strategy").ptr(), s) &&
        (s == kAnd || s == kOr || s == kThen))
      return s;
  }
  nuvra::value_error("goals_coordination_strategy must be GoalCoordinationStrategy.AND (1), OR (2) or THEN (3), "
                     "got " + nuvra::str_text(py::repr(value)));
}

void init_coordinated(py::object self, py::object goals, py::object strategy, py::object weights) {
  const Names& n = names();
  self.attr(n.goals) = goals;
  self.attr(n.strategy) = strategy;
  self.attr(n.weights) = weights;
  if (weights.is_none() || py::len(weights) == 0) {
    py::list ones;
    for (py::handle goal : goals) {
      (void)goal;
      ones.append(py::int_(1));
    }
    self.attr(n.weights) = weights = ones;
  }
  if (py::len(goals) != py::len(weights))
    nuvra::value_error("The number of weights (" + std::to_string(py::len(weights)) +
                       ") must match the number of goals (" + std::to_string(py::len(goals)) + ")");
  if (strategy_of(strategy) != kThen) return;
  for (py::handle goal : nuvra::items_snapshot(goals))
    if (py::isinstance(goal, py::handle(g_kinds.never_succeed)))
      log().warning("Trying to use a goal that can never success terminate in a THEN strategy: " +
                    nuvra::str_text(goal));
}

py::object name_of(py::handle goal) { return gk::call_method(goal, gk::names().get_name); }

Task reward(py::object self, py::object ts, py::object action, py::object sim_reward, py::object return_individual) {
  const gk::Names& g = gk::names();
  const Names& n = names();
  const long strategy = strategy_of(self.attr(n.strategy));
  py::object total = py::int_(0);
  py::dict rewards;
  py::tuple goals = nuvra::items_snapshot(self.attr(n.goals));
  if (strategy == kAnd) {
    py::list weights = py::list(self.attr(n.weights));
    for (size_t i = 0; i < std::min(py::len(goals), py::len(weights)); ++i) {
      py::object r = co_await gk::call_method(goals[i], g.compute_reward, ts, action, sim_reward);
      rewards[name_of(goals[i])] = r;
      py::object entry = rewards[name_of(goals[i])];
      py::object product = gk::owned(PyNumber_Multiply(py::object(weights[i]).ptr(), entry.ptr()));
      total = gk::owned(PyNumber_InPlaceAdd(total.ptr(), product.ptr()));
    }
  } else if (strategy == kOr) {
    for (py::handle goal : goals) {
      py::object r = co_await gk::call_method(goal, g.compute_reward, ts, action, sim_reward);
      rewards[name_of(goal)] = r;
      py::object entry = rewards[name_of(goal)];
      py::object candidate = entry.is_none() ? py::object(py::int_(0)) : py::object(rewards[name_of(goal)]);
      if (gk::is_truthy(gk::compare(candidate, total, Py_GT))) total = candidate;
    }
  } else {
    for (py::handle goal : goals) {
      py::object success = co_await gk::call_method(goal, g.compute_success_criteria, ts, action);
      if (!gk::is_truthy(success)) continue;
      py::object r = co_await gk::call_method(goal, g.compute_reward, ts, action, sim_reward);
      if (!gk::is_truthy(return_individual)) co_return r;
      // The pair callers unpack, as the other strategies give it.
      rewards[name_of(goal)] = r;
      co_return py::make_tuple(r, rewards);
    }
  }
  if (gk::is_truthy(return_individual)) co_return py::make_tuple(total, rewards);
  co_return total;
}

// A nested coordinated goal answers for success (termination) when it holds approach (avoid) goals.
bool answers_for(py::handle goal, py::handle kind_class) {
  thread_local int depth = 0;  // a coordinated goal among its own goals is refused, not followed forever
  nuvra::WalkLevel level(depth, "A coordinated goal");
  if (py::isinstance(goal, kind_class)) return true;
  if (!py::isinstance(goal, g_kinds.coordinated)) return false;
  for (py::handle inner : goal.attr(names().goals))
    if (answers_for(inner, kind_class)) return true;
  return false;
}

Task success(py::object self, py::object ts, py::object action) {
  py::handle approach = g_kinds.approach;
  bool seen = false;
  for (py::handle goal : nuvra::items_snapshot(self.attr(names().goals))) {
    if (!answers_for(goal, approach)) continue;
    seen = true;
    py::object r = co_await gk::call_method(goal, gk::names().compute_success_criteria, ts, action);
    if (!gk::is_truthy(r)) co_return py::bool_(false);
  }
  co_return py::bool_(seen);
}

Task termination(py::object self, py::object ts, py::object action) {
  py::handle avoid = g_kinds.avoid;
  for (py::handle goal : nuvra::items_snapshot(self.attr(names().goals))) {
    if (!answers_for(goal, avoid)) continue;
    py::object r = co_await gk::call_method(goal, gk::names().compute_termination, ts, action);
    if (gk::is_truthy(r)) co_return py::bool_(true);
  }
  co_return py::bool_(false);
}

bool can_terminate(py::object self) {
  thread_local int depth = 0;
  nuvra::WalkLevel level(depth, "A coordinated goal");
  for (py::handle goal : self.attr(names().goals))
    if (gk::is_truthy(gk::call_method(goal, gk::names().can_terminate))) return true;
  return false;
}

Task filtered(py::object self) {
  py::list out;
  for (py::handle goal : nuvra::items_snapshot(self.attr(names().goals))) {
    py::object entries = co_await gk::call_method(goal, gk::names().filtered_sensor_space);
    if (entries.is_none()) continue;
    if (PyList_Check(entries.ptr())) {
      for (py::handle e : entries) out.append(e);
    } else {
      out.append(entries);
    }
  }
  co_return out;
}

// Every sub-goal starts its episode afresh, in order.
Task reset(py::object self) {
  for (py::handle goal : nuvra::items_snapshot(self.attr(names().goals))) co_await gk::call_method(goal, gk::names().reset);
  co_return py::none();
}

py::object to_json(py::object self) {
  thread_local int depth = 0;
  nuvra::WalkLevel level(depth, "A coordinated goal");
  const Names& n = names();
  py::list entries;
  for (py::handle goal : self.attr(n.goals)) entries.append(gk::call_method(goal, gk::names().to_json));
  py::object schema = nuvra::import("nuvra_core.config.drillsetup", "CoordinatedGoalSchema");
  return schema(py::arg("type") = "CoordinatedGoal", py::arg("goals") = entries,
                py::arg("goals_coordination_strategy") = self.attr(n.strategy),
                py::arg("weights") = self.attr(n.weights))
      .attr("model_dump")();
}

py::object from_json(py::object json_data) {
  gk::require_dict(json_data, "json_data");
  py::object factory = nuvra::import("nuvra_core.orchestration.agent.goals.utils", "from_json");
  py::object get = json_data.attr("get");
  py::object entries = get("goals", py::list());
  py::object strategy = get("goals_coordination_strategy", py::int_(kOr));
  py::object weights = get("weights", py::none());
  py::list goals;
  for (py::handle entry : entries) goals.append(factory(entry));
  return nuvra::import(kModule, "CoordinatedGoal")(py::arg("goals") = goals, py::arg("weights") = weights,
                                                   py::arg("goals_coordination_strategy") = strategy);
}

std::string text_form(py::object self) { return nuvra::prefixed_name(self, "Coordinated Goal: "); }

}  // namespace

NUVRA_MODULE(choiraim, m) {
  py::module_::import("nuvra_core.utils.logger");  // loggers made later never import
  m.doc() = "CoordinatedGoal: several goals combined into one teacher by a strategy and weights.";
  m.attr("Goal") = nuvra::import("nuvra_core.orchestration.agent.goals.goal", "Goal");
  m.attr("CoordinatedGoalSchema") = nuvra::import("nuvra_core.config.drillsetup", "CoordinatedGoalSchema");
  m.attr("ApproachGoal") = kind("nearaim", "ApproachGoal");
  m.attr("AvoidGoal") = kind("shunaim", "AvoidGoal");
  m.attr("MaintainGoal") = kind("holdaim", "MaintainGoal");
  m.attr("MaximizeGoal") = kind("highaim", "MaximizeGoal");
  m.attr("MinimizeGoal") = kind("lowaim", "MinimizeGoal");
  nuvra::Class(m, "GoalCoordinationStrategy")
      .doc("How a coordinated goal combines its goals: AND (weighted sum), OR (largest), THEN (first succeeding).")
      .attr("AND", py::int_(kAnd))
      .attr("OR", py::int_(kOr))
      .attr("THEN", py::int_(kThen))
      .build();
  const char* kSensors = "transformed_sensors: dict";
  nuvra::HookMaker hooks(m, "CoordinatedGoal");
  nuvra::Class cls(m, "CoordinatedGoal", {m.attr("Goal")});
  cls.doc("The CoordinatedGoal class is a AgentTeacher that combines multiple goals into one\n\n"
          "Attributes:\n    goals: The goals to combine\n    weights: The weights for each goal\n"
          "    goals_coordination_strategy: The strategy to combine the goals")
      .init({"self", "goals: List[Goal]", "goals_coordination_strategy: int = GoalCoordinationStrategy.AND",
             "weights: Optional[List[Union[float, int]]] = None"},
            init_coordinated)
      .attr("compute_reward",
            hooks.hook("compute_reward", {"self", kSensors, "action", "sim_reward", "return_individual=False"}, reward))
      .attr("compute_success_criteria", hooks.hook("compute_success_criteria", {"self", kSensors, "action"}, success))
      .attr("compute_termination", hooks.hook("compute_termination", {"self", kSensors, "action"}, termination))
      .method("can_terminate", {"self"}, can_terminate)
      .method("filtered_sensor_space", {"self"}, filtered)
      .method("reset", {"self"}, reset)
      .method("_get_name", {"self"}, [](py::object self) { return nuvra::display_name(self); })
      .method("__str__", {"self"}, text_form)
      .method("__repr__", {"self"}, text_form)
      .method("to_json", {"self"}, to_json)
      .staticmethod("from_json", {"json_data: Dict[str, Any]"}, from_json);
  gk::add_state_members(cls);
  cls.build();
  g_kinds = {m.attr("ApproachGoal").ptr(), m.attr("AvoidGoal").ptr(), m.attr("CoordinatedGoal").ptr(),
             py::make_tuple(m.attr("MaximizeGoal"), m.attr("MaintainGoal"), m.attr("MinimizeGoal")).release().ptr(),
             nuvra::import("numpy", "integer").release().ptr()};
}
