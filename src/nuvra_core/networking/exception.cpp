// nuvra_core.networking.exception: NuvraException, the record in which a failure travels
// from the process where it happened to its caller.
#include <iterator>
#include <string>

#include "runtime/argcheck.h"
#include "runtime/module.h"

namespace {

constexpr const char* kFields[] = {"error_type",    "error_message", "stack_trace",
                                   "nuvra_version", "server_type",   "image_version"};
// Wire keys, in wire order; server_type only names the failing side in the report.
constexpr const char* kWireKeys[] = {"nuvra_version", "image_version", "error_type", "error_message", "stack_trace"};
constexpr const char* kUnknown = "unknown";

py::object debug(const char* name) { return nuvra::import("nuvra_core.utils.debug", name); }

void init(py::object self, py::object error_type, py::object error_message, py::object stack_trace,
          py::object nuvra_version, py::object server_type, py::object image_version) {
  nuvra::require_type(server_type, &PyUnicode_Type, "server_type");
  nuvra::require_type_or_none(image_version, &PyUnicode_Type, "image_version");
  self.attr("server_type") = server_type;
  self.attr("error_type") = error_type;
  self.attr("error_message") = nuvra::has_attr(error_message, "message") ? error_message.attr("message") : error_message;
  self.attr("stack_trace") = stack_trace;
  self.attr("nuvra_version") = py::bool_(nuvra_version) ? nuvra_version : debug("get_nuvra_version_all")();
  self.attr("image_version") = image_version.is_none() ? debug("get_nuvra_image_version")() : image_version;
  nuvra::error_class(nuvra::ErrorKind::kBase)
      .attr("__init__")(self, error_type, self.attr("error_message"), stack_trace, self.attr("nuvra_version"),
                        server_type, self.attr("image_version"));
}

py::tuple stored(py::object self) {
  py::tuple out(std::size(kFields));
  for (size_t i = 0; i < std::size(kFields); ++i) out[i] = self.attr(kFields[i]);
  return out;
}

py::dict to_json(py::object self) {
  py::dict out;
  for (const char* key : kWireKeys) out[key] = self.attr(key);
  return out;
}

// A version entry, "unknown" where a short version set has none, so the report never
// hides the failure it describes behind an IndexError.
std::string version_entry(py::handle versions, long index) {
  try {
    return nuvra::str_text(versions[py::int_(index)]);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_IndexError)) throw;
    return kUnknown;
  }
}

std::string text(py::handle self, const char* name) { return nuvra::str_text(self.attr(name)); }

std::string report(py::object self) {
  py::object versions = self.attr("nuvra_version");
  return "\n============================ NuvraException START ============================\nAn error occured on the " +
         text(self, "server_type") + " side. We recovered the following details:\n\nDocker image version: '" +
         text(self, "image_version") + "'\nVersion: '" + version_entry(versions, 0) + "' (Core: '" +
         version_entry(versions, 1) + "', Train: '" + version_entry(versions, 2) + "', CLI: '" +
         version_entry(versions, 3) + "')\nType:    '" + text(self, "error_type") + "'\nMessage: '" +
         text(self, "error_message") + "'\n\nStacktrace:\n" + text(self, "stack_trace") +
         "\n============================= NuvraException END =============================\n        ";
}

py::object from_exception(py::object record_cls, py::object exception) {
  nuvra::require_instance(exception, reinterpret_cast<PyTypeObject*>(PyExc_Exception), "exception");
  py::tuple details(nuvra::import("nuvra_core.utils.faultkit", "get_exception_details")(exception));
  if (py::len(details) != 3) {
    nuvra::value_error("expected 3 exception details (type, message, trace), got " + std::to_string(py::len(details)));
  }
  return record_cls(details[0], details[1], details[2]);
}

py::object from_json(py::object record_cls, py::object data) {
  if (PyUnicode_Check(data.ptr())) data = nuvra::import("json", "loads")(data);
  py::object get = data.attr("get");
  return record_cls(py::arg("error_type") = get("error_type", ""), py::arg("error_message") = get("error_message", ""),
                    py::arg("stack_trace") = get("stack_trace", ""),
                    py::arg("nuvra_version") = get("nuvra_version", ""),
                    py::arg("image_version") = get("image_version", kUnknown));
}

}  // namespace

NUVRA_MODULE(exception, m) {
  m.doc() = "NuvraException: a failure carried across a process boundary as one record.";
  nuvra::Class record(m, "NuvraException",
                      {py::reinterpret_borrow<py::object>(nuvra::error_class(nuvra::ErrorKind::kBase))});
  record.doc(
      "A failure of another process: its type, message and trace, with the versions and image tag of the side "
      "that made the record.");
  record.init({"self", "error_type", "error_message", "stack_trace", "nuvra_version=None",
               "server_type: str = 'Sim Server'", "image_version=None"},
              init);
  record.method("__reduce__", {"self"},
                [](py::object self) { return py::make_tuple(py::type::of(self), stored(self)); });
  record.method("to_json", {"self"}, to_json);
  record.method("__str__", {"self"}, report);
  // Both readers make the record class itself, whatever class they are called through.
  record.staticmethod("from_exception", {"exception"},
                      [m](py::object exception) { return from_exception(m.attr("NuvraException"), exception); });
  record.staticmethod("from_json", {"data"},
                      [m](py::object data) { return from_json(m.attr("NuvraException"), data); });
  record.build();
}
