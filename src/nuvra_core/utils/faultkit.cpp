// nuvra_core.utils.faultkit: the type name, message and trace of a handled exception.
#include "runtime/argcheck.h"
#include "runtime/module.h"

namespace {

py::tuple get_exception_details(py::object e) {
  nuvra::require_instance(e, py::handle(PyExc_Exception), "e", "get_exception_details");
  py::tuple info = py::module_::import("sys").attr("exc_info")();
  py::object error_type = info[0].attr("__name__");
  py::object lines = nuvra::import("traceback", "format_exception")(info[0], info[1], info[2]);
  return py::make_tuple(py::str(error_type), py::str(e), py::str("").attr("join")(lines));
}

}  // namespace

NUVRA_MODULE(faultkit, m) {
  m.doc() = "Details of a handled exception, for error records.";
  nuvra::def(m, "get_exception_details", {"e: Exception"}, get_exception_details,
             "Returns (error_type, error_message, stack_trace) of the exception being handled; call it in the "
             "except block.");
}
