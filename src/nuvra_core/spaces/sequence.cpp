// nuvra_core.spaces.sequence: the kit's class for Gymnasium's sequence space; no Space interface.
#include "runtime/module.h"
#include "runtime/spacekit.h"

NUVRA_MODULE(sequence, m) {
  m.doc() = "The kit's Sequence space.";
  py::module_ mod = m;
  nuvra::Class(m, "Sequence", {nuvra::import("gymnasium.spaces", "Sequence")})
      .doc("Sequences of any length over one element space, as Gymnasium's. (public)")
      .staticmethod("from_gym", {"gym_space"},
                    [mod](py::handle g) {
                      // The given sequence's own element space and stacking, not a sequence of sequences.
                      return mod.attr("Sequence")(g.attr("feature_space"), py::arg("stack") = g.attr("stack"));
                    })
      .build();
  nuvra::spaces::share_gymnasium_dispatch(m.attr("Sequence"), nuvra::import("gymnasium.spaces", "Sequence"));
}
