// shapekit: the selector's action mask and unsquashing policy outputs onto action bounds.
#include "nuvra_core/utils/shapekit.h"
#include "runtime/arrays.h"
#include "runtime/nesting.h"
#include "runtime/spacekit.h"

namespace shapekit {
namespace {

namespace nd = nuvra::nd;

py::object orchestrator_mask(py::handle previous_action, py::handle agent) {
  const auto n = static_cast<Py_ssize_t>(py::len(agent.attr("get_children")()));
  if (!nuvra::truth(agent.attr("is_fixed_order")())) {
    py::list ones;
    for (Py_ssize_t i = 0; i < n; ++i) ones.append(1);
    return ones;
  }
  py::list mask;
  for (Py_ssize_t i = 0; i < n; ++i) mask.append(0);
  if (previous_action.is_none()) {
    mask[py::int_(0)] = 1;
  } else {
    const int64_t p = host_int(previous_action, "previous_action");
    mask[py::int_(p)] = 1;
    const auto count = static_cast<int64_t>(py::len(agent.attr("get_children")()));
    const int64_t next = ((p + 1) % count + count) % count;
    if (next != 0) {
      mask[py::int_(next)] = 1;
    } else if (nuvra::truth(agent.attr("is_repeat")())) {
      mask[py::int_(0)] = 1;
    }
  }
  py::handle np = nd::numpy();
  return np.attr("array")(mask, py::arg("dtype") = np.attr("int8"));
}

py::object unsquash_leaf(py::handle a, py::handle s) {
  py::handle np = nd::numpy();
  if (!py::isinstance(s, nuvra::import("nuvra_core.spaces", "Box"))) return py::reinterpret_borrow<py::object>(a);
  py::object dtype = s.attr("dtype"), low = s.attr("low"), high = s.attr("high");
  if (dtype.equal(np.attr("float32")) || dtype.equal(np.attr("float64"))) {
    py::object a_plus = np.attr("add")(a, 1.0);
    py::object scaled = np.attr("divide")(np.attr("multiply")(a_plus, np.attr("subtract")(high, low)), 2.0);
    return np.attr("clip")(np.attr("add")(low, scaled), low, high);
  }
  if (nuvra::truth(np.attr("issubdtype")(dtype, np.attr("integer")))) return np.attr("add")(low, a);
  return py::reinterpret_borrow<py::object>(a);
}

py::object unsquash_action(py::handle action, py::handle space) {
  thread_local int depth = 0;
  nuvra::WalkLevel level(depth, "An action space");
  if (py::isinstance(space, nuvra::import("nuvra_core.spaces", "Tuple"))) {
    py::list out;
    py::iterator members = py::iter(space);
    for (auto a : action) {
      if (members == py::iterator::sentinel()) break;
      out.append(unsquash_action(a, *members));
      ++members;
    }
    return py::tuple(out);
  }
  if (py::isinstance(space, nuvra::import("nuvra_core.spaces", "MultiDiscrete")) ||
      py::isinstance(space, nuvra::import("nuvra_core.spaces", "Discrete")))
    return py::reinterpret_borrow<py::object>(action);
  py::object leaf = py::cpp_function([](py::handle a, py::handle s) { return unsquash_leaf(a, s); });
  return nuvra::import("tree", "map_structure")(leaf, action, space);
}

}  // namespace

void init_actions(py::module_& m) {
  nuvra::def(m, "compute_orchestrator_action_mask", {"previous_action", "agent"}, orchestrator_mask,
             "Which children a selector may pick next: 1 allowed, 0 not. (public)");
  nuvra::def(m, "unsquash_action", {"action", "action_space_struct"}, unsquash_action,
             "Policy outputs in -1..1 mapped onto the bounds of their Box spaces. (public)");
}

}  // namespace shapekit
