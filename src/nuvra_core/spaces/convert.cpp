// nuvra_core.spaces.convert: reading any space's JSON form, and turning Gymnasium spaces into the kit's.
#include "runtime/module.h"
#include "runtime/spacekit.h"

namespace {

using nuvra::spaces::member;

// The kit's kinds whose JSON forms and Gymnasium counterparts this module knows, in test order.
constexpr const char* kKinds[] = {"Dict", "Tuple", "Discrete", "MultiDiscrete", "MultiBinary", "Box", "Text"};

py::object from_json(py::object json) {
  py::object kind = json[py::str("type")];
  const std::string name = nuvra::spaces::text(kind);
  for (const char* known : kKinds) {
    if (name == known) return member(known).attr("from_json")(json);
  }
  nuvra::value_error("Unknown space type '" + name + "' in a space's JSON form");
}

py::object convert_to_nuvra_space(py::object gym_space) {
  if (py::isinstance(gym_space, member("Space")) || py::isinstance(gym_space, member("Sequence"))) return gym_space;
  for (const char* kind : kKinds) {
    if (py::isinstance(gym_space, nuvra::import("gymnasium.spaces", kind)))
      return member(kind).attr("from_gym")(gym_space);
  }
  if (py::isinstance(gym_space, nuvra::import("gymnasium.spaces", "Sequence")))
    return member("Sequence").attr("from_gym")(gym_space);
  if (py::isinstance(gym_space, nuvra::import("gymnasium.spaces", "Graph"))) return gym_space;
  nuvra::raise(PyExc_NotImplementedError,
               "Cannot convert a space of type '" + nuvra::spaces::text(py::type::of(gym_space)) + "' to a kit space");
}

}  // namespace

NUVRA_MODULE(convert, m) {
  m.doc() = "Conversions into the kit's spaces.";
  nuvra::def(m, "from_json", {"json"}, from_json, "The space of a space's JSON form, chosen by its \"type\".");
  nuvra::def(m, "convert_to_nuvra_space", {"gym_space"}, convert_to_nuvra_space,
             "The kit's space matching a Gymnasium space, nested spaces converted too.");
}
