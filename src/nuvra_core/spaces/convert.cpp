// nuvra_core.spaces.convert: reading any space's JSON form, and turning Gymnasium spaces into the kit's.
#include "runtime/module.h"
#include "runtime/nesting.h"
#include "runtime/spacekit.h"

namespace {

using nuvra::spaces::member;

// The kit's kinds whose JSON forms and Gymnasium counterparts this module knows, in test order.
constexpr const char* kKinds[] = {"Dict", "Tuple", "Discrete", "MultiDiscrete", "MultiBinary", "Box", "Text"};
constexpr size_t kKindCount = sizeof(kKinds) / sizeof(kKinds[0]);

// Gymnasium's own classes, held from the module's load (leaked with it): a program may put the
// kit's classes in their place under gymnasium.spaces.
struct GymKinds {
  PyObject* kinds[kKindCount];
  PyObject *sequence, *graph;
};
GymKinds g_gym{};

// A nested form reads its members through here: a form that nests without end is refused.
py::object from_json(py::object json) {
  thread_local int depth = 0;
  nuvra::WalkLevel level(depth, "A space's JSON form");
  py::object kind = json[py::str("type")];
  const std::string name = nuvra::str_text(kind);
  for (const char* known : kKinds) {
    if (name == known) return member(known).attr("from_json")(json);
  }
  nuvra::value_error("Unknown space type '" + name + "' in a space's JSON form");
}

py::object convert_to_nuvra_space(py::object gym_space) {
  thread_local int depth = 0;
  nuvra::WalkLevel level(depth, "A space");
  if (py::isinstance(gym_space, member("Space")) || py::isinstance(gym_space, member("Sequence"))) return gym_space;
  for (size_t i = 0; i < kKindCount; ++i) {
    if (py::isinstance(gym_space, py::handle(g_gym.kinds[i]))) return member(kKinds[i]).attr("from_gym")(gym_space);
  }
  if (py::isinstance(gym_space, py::handle(g_gym.sequence))) return member("Sequence").attr("from_gym")(gym_space);
  if (py::isinstance(gym_space, py::handle(g_gym.graph))) return gym_space;
  nuvra::raise(PyExc_NotImplementedError,
               "Cannot convert a space of type '" + nuvra::str_text(py::type::of(gym_space)) + "' to a kit space");
}

}  // namespace

NUVRA_MODULE(convert, m) {
  m.doc() = "Conversions into the kit's spaces.";
  for (size_t i = 0; i < kKindCount; ++i) g_gym.kinds[i] = nuvra::import("gymnasium.spaces", kKinds[i]).release().ptr();
  g_gym.sequence = nuvra::import("gymnasium.spaces", "Sequence").release().ptr();
  g_gym.graph = nuvra::import("gymnasium.spaces", "Graph").release().ptr();
  nuvra::def(m, "from_json", {"json"}, from_json, "The space of a space's JSON form, chosen by its \"type\".");
  nuvra::def(m, "convert_to_nuvra_space", {"gym_space"}, convert_to_nuvra_space,
             "The kit's space matching a Gymnasium space, nested spaces converted too.");
}
