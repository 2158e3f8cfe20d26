// nuvra_core.networking.notewriter: the lenient JSON encoder for stream entries, historian rows
// and telemetry events. Encoding never fails on an unknown type: it is written as its text.
#include "runtime/module.h"

using namespace pybind11::literals;

namespace {

const nuvra::Logger& log() {
  static const nuvra::Logger l("nuvra_core.networking.notewriter");
  return l;
}

py::object lenient_default(py::object self, py::object obj) {
  py::module_ np = py::module_::import("numpy");
  if (py::isinstance(obj, np.attr("bool_"))) return py::bool_(nuvra::truth(obj));
  if (py::isinstance(obj, np.attr("integer"))) return py::int_(obj);
  if (py::isinstance(obj, np.attr("floating"))) return py::float_(obj);
  if (py::isinstance(obj, np.attr("ndarray"))) return obj.attr("tolist")();
  if (py::isinstance(obj, nuvra::import("google.protobuf.message", "Message"))) {
    return nuvra::import("google.protobuf.json_format", "MessageToJson")(obj, "indent"_a = py::none());
  }
  try {
    return nuvra::import("json", "JSONEncoder").attr("default")(self, obj);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_TypeError)) throw;
    std::string t = nuvra::str_text(py::type::handle_of(obj));
    log().debug("Unexpected " + t + ": Object of type " + t +
                " is not JSON serializable. Continuing with serializing it as `str(obj)`");
    return py::str(obj);
  }
}

}  // namespace

NUVRA_MODULE(notewriter, m) {
  m.doc() = "The lenient JSON encoder for everything that leaves the process as a message.";
  nuvra::Class(m, "JsonEncoder", {nuvra::import("json", "JSONEncoder")})
      .doc("JSON encoder that writes NumPy values, protobuf messages, and anything else as its text.")
      .method("default", {"self", "obj"}, lenient_default)
      .build();
}
