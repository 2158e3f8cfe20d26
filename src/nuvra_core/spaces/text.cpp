// nuvra_core.spaces.text: the kit's Text; a discrete, non-flattening space with a JSON form.
#include "runtime/module.h"
#include "runtime/spacekit.h"

NUVRA_MODULE(text, m) {
  m.doc() = "The kit's Text space.";
  py::module_ mod = m;
  nuvra::Class(m, "Text",
               {nuvra::import("nuvra_core.spaces.space", "Space"), nuvra::import("gymnasium.spaces", "Text")})
      .doc("Strings of bounded length over a character set; no flat form or mask. (public)")
      .staticmethod("from_gym", {"gym_space"},
                    [mod](py::handle g) {
                      return mod.attr("Text")(g.attr("max_length"), py::arg("min_length") = g.attr("min_length"),
                                              py::arg("charset") = g.attr("characters"));
                    })
      .method("to_json", {"self"},
              [](py::handle self) {
                py::dict out;
                out["type"] = "Text";
                out["max_length"] = self.attr("max_length");
                out["min_length"] = self.attr("min_length");
                out["charset"] = self.attr("characters");
                return out;
              })
      .staticmethod("from_json", {"json_data"},
                    [mod](py::object data) {
                      py::object cls = mod.attr("Text");
                      if (!data.contains("charset"))
                        return cls(data[py::str("max_length")],
                                   py::arg("min_length") = data.attr("get")("min_length", 1));
                      return cls(data[py::str("max_length")], py::arg("min_length") = data.attr("get")("min_length", 1),
                                 py::arg("charset") = data[py::str("charset")]);
                    })
      .build();
  nuvra::spaces::share_gymnasium_dispatch(m.attr("Text"), nuvra::import("gymnasium.spaces", "Text"));
}
