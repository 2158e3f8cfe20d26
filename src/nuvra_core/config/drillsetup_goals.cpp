// Goal schemas, the class-by-value record and the data of data-defined implementations.
#include <string>
#include <vector>

#include "nuvra_core/config/drillsetup.h"
#include "runtime/model_bases.h"
#include "runtime/module.h"

namespace {

struct GoalField {
  const char* name;
  const char* annotation;
  const char* default_expression;
};

constexpr GoalField kStopValue{"stop_value", "Optional[RealValueType]", "None"};
constexpr GoalField kTargetReal{"target", "Optional[RealValueType]", "None"};
constexpr GoalField kTargetNamed{"target", "Union[RealValueType, str, None]", "None"};
constexpr GoalField kTolerance{"tolerance", "Optional[RealValueType]", "0.1"};
constexpr GoalField kStopSteps{"stop_steps", "Optional[int]", "None"};
constexpr GoalField kScale{"scale", "Optional[RealValueType]", "1.0"};
constexpr GoalField kLeft{"boundary_left", "Optional[RealValueType]", "None"};
constexpr GoalField kRight{"boundary_right", "Optional[RealValueType]", "None"};
constexpr GoalField kRelative{"boundary_is_relative", "Optional[bool]", "False"};
constexpr GoalField kTerminate{"should_terminate_in_boundary", "Optional[bool]", "False"};

// A goal schema: type, sensor_name and name, then the kind's own fields in their order.
void goal_schema(py::module_& m, const char* name, const char* doc, const std::vector<GoalField>& fields) {
  nuvra::Model model(m, name);
  model.doc(doc).field("type", "str").field("sensor_name", "str").field("name", "Optional[str]", "''");
  for (const GoalField& f : fields) model.field(f.name, f.annotation, f.default_expression);
  model.config("ConfigDict(arbitrary_types_allowed=True)").build();
}

void init_goal_kinds(py::module_& m) {
  goal_schema(m, "MinimizeGoalSchema", "The JSON record of a minimize goal.",
              {kStopValue, kTargetReal, kTolerance, kStopSteps});
  goal_schema(m, "MaximizeGoalSchema", "The JSON record of a maximize goal.",
              {kStopValue, kTargetReal, kTolerance, kStopSteps, kScale});
  goal_schema(m, "MaintainGoalSchema", "The JSON record of a maintain goal.",
              {kStopValue, kTargetNamed, kTolerance, kStopSteps, kScale, kLeft, kRight, kRelative});
  goal_schema(m, "ApproachGoalSchema", "The JSON record of an approach goal.",
              {kStopValue, kTargetNamed, kTolerance, kStopSteps, kLeft, kRight, kRelative, kScale});
  goal_schema(m, "AvoidGoalSchema", "The JSON record of an avoid goal.",
              {kScale, kStopValue, kTargetNamed, kTolerance, kLeft, kRight, kRelative, kTerminate});
}

constexpr const char* kKinds[] = {"ApproachGoal", "AvoidGoal", "CoordinatedGoal",
                                   "MaintainGoal", "MaximizeGoal", "MinimizeGoal"};
constexpr const char* kUntyped = "untyped";

// The member an entry belongs to: its "type" when that names a kind, the record's own kind for
// a record; anything else keeps the first-fit rule of the plain union.
py::object goal_kind_tag(py::module_ m, py::object value) {
  if (PyDict_Check(value.ptr())) {
    static const nuvra::Name kType("type");
    PyObject* type = PyDict_GetItemWithError(value.ptr(), kType.ptr());
    if (type == nullptr && PyErr_Occurred()) throw py::error_already_set();
    if (type != nullptr && PyUnicode_Check(type))
      for (const char* kind : kKinds)
        if (PyUnicode_CompareWithASCIIString(type, kind) == 0) return py::str(kind);
    return py::str(kUntyped);
  }
  for (const char* kind : kKinds)
    if (py::isinstance(value, m.attr((std::string(kind) + "Schema").c_str()))) return py::str(kind);
  return py::str(kUntyped);
}

py::object goal_union(py::module_& m, const std::string& coordinated) {
  const std::string members = "ApproachGoalSchema, AvoidGoalSchema, " + coordinated +
                              ", MaintainGoalSchema, MaximizeGoalSchema, MinimizeGoalSchema";
  std::string tagged;
  for (const char* kind : kKinds) {
    const std::string schema = std::string(kind) == "CoordinatedGoal" ? coordinated : std::string(kind) + "Schema";
    tagged += "Annotated[" + schema + ", Tag('" + kind + "')], ";
  }
  return nuvra::model_expression("Annotated[Union[" + tagged + "Annotated[Union[" + members + "], Tag('" + kUntyped +
                                     "')]], Discriminator(_goal_kind_tag)]",
                                 m);
}

}  // namespace

namespace drillsetup {

void init_goals(py::module_& m) {
  m.attr("RealValueType") = nuvra::import("typing", "Union")[py::make_tuple(
      py::type::of(py::float_()), py::type::of(py::int_()), nuvra::import("numpy", "ndarray"))];
  nuvra::Class(m, "GoalCoordinationStrategy")
      .doc("How the sub-goals of a coordinated goal combine.")
      .attr("AND", py::int_(1))
      .attr("OR", py::int_(2))
      .attr("THEN", py::int_(3))
      .build();
  init_goal_kinds(m);
  nuvra::def(m, "_goal_kind_tag", {"value"}, [m](py::object value) { return goal_kind_tag(m, value); },
             "The goal schema an entry is validated and written with.");
  // The union names the coordinated schema before it exists; an entry becomes the schema its "type" names.
  m.attr("GoalSchema") = goal_union(m, "'CoordinatedGoalSchema'");
  nuvra::Model(m, "CoordinatedGoalSchema")
      .doc("The JSON record of a coordinated goal, nesting its sub-goals' records.")
      .field("type", "str")
      .field("goals", "List[GoalSchema]", "Field(default_factory=list)")
      .field("goals_coordination_strategy", "int", "GoalCoordinationStrategy.AND")
      .field("weights", "Optional[List[Union[float, int]]]", "Field(default_factory=list)")
      .config("ConfigDict(arbitrary_types_allowed=True)")
      .build();
  m.attr("GoalSchema") = goal_union(m, "CoordinatedGoalSchema");
  nuvra::Model(m, "CLSSchema")
      .doc("A user class sent by value.")
      .field("cls_name", "str")
      .field("cls_module", "Optional[str]", "None")
      .field("cls_src", "str")
      .field("cls_deps", "List[str]")
      .field("cls_python", "Optional[str]", "None")
      .build();
  nuvra::Model(m, "AgentImplDataSchema")
      .doc("An implementation given as data: guidance, goals, constraints and the sensors it sees.")
      .field("guidance", "Optional[Dict[str, Any]]", "None")
      .field("goals", "Optional[List[GoalSchema]]", "Field(default_factory=list)")
      .field("constraints", "Optional[List[Dict[str, Any]]]", "None")
      .field("filtered_sensor_space", "Optional[List[str]]", "Field(default_factory=list)")
      .build();
}

}  // namespace drillsetup
