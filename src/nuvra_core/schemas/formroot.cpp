// nuvra_core.schemas.formroot: BaseSchema, the base of the kit's JSON records.
#include "runtime/argcheck.h"
#include "runtime/module.h"

namespace {

// Gives records derived from BaseSchema a way to write themselves as JSON text and to be read
// back, leaving the work to the model's own dump and validate methods.
py::object to_json(py::object self, py::object indent) {
  if (!py::isinstance(indent, nuvra::import("numbers", "Real")))
    nuvra::argument_type_error("to_json", "indent", "a number", indent);
  // A fractional indent is truncated, so 2.7 gives 2.
  return self.attr("model_dump_json")(py::arg("indent") = py::int_(indent));
}

py::object from_json(py::object cls, py::object data) {
  // Text is parsed as JSON; other input is validated as already decoded data.
  if (py::isinstance<py::str>(data)) return cls.attr("model_validate_json")(data);
  return cls.attr("model_validate")(data);
}

}  // namespace

NUVRA_MODULE(formroot, m) {
  m.doc() = "The base of the kit's JSON records.";
  // The bound is quoted because BaseSchema is built only afterwards.
  m.attr("SchemaT") = nuvra::eval("TypeVar('SchemaT', bound='BaseSchema')", m);
  nuvra::Model(m, "BaseSchema")
      .doc("Base of the kit's JSON records: to_json writes one, from_json reads one back.")
      .annotation("to_json", "ClassVar[Any]")
      .method("to_json", {"self", "*", "indent: int = 2"}, to_json)
      .classmethod("from_json", {"cls", "data: Union[str, Dict[str, Any]]"}, from_json)
      .build();
}
