// nuvra_core.utils.logger: one standard logger per module, under the package logger.
#include <cstdlib>

#include "runtime/module.h"

namespace {

// Lines reach stderr through the package handler only while the application has not
// configured logging itself, so nothing is printed twice.
bool root_unconfigured(py::object, py::object) {
  return py::len(py::module_::import("logging").attr("getLogger")().attr("handlers")) == 0;
}

void install_package_handler(py::module_& m) {
  py::module_ logging = py::module_::import("logging");
  py::object filter_cls =
      nuvra::Class(m, "_UnconfiguredRootFilter", {logging.attr("Filter")}).method("filter", {"self", "record"}, root_unconfigured).build();
  py::object handler = logging.attr("StreamHandler")();
  handler.attr("setFormatter")(logging.attr("Formatter")("%(asctime)s %(levelname)s %(name)s: %(message)s"));
  handler.attr("addFilter")(filter_cls());
  py::object package = logging.attr("getLogger")("nuvra_core");
  package.attr("addHandler")(handler);
  const char* level = std::getenv("NUVRA_LOG_LEVEL");
  package.attr("setLevel")(py::str(level != nullptr && *level ? level : "INFO").attr("upper")());
}

}  // namespace

NUVRA_MODULE(logger, m) {
  m.doc() = "The package logger: get_logger(name) gives a module's standard logger.";
  install_package_handler(m);
  nuvra::def(m, "get_logger", {"name: str"}, [](py::str name) {
    return py::module_::import("logging").attr("getLogger")(name);
  }, "Returns the logger of the module with this dotted name.");
  nuvra::def(m, "prefixed", {"id", "text"}, [](py::object id, py::object text) {
    return nuvra::prefixed(nuvra::str_text(id), nuvra::str_text(text));
  }, "Returns text prefixed with the bracketed class or resource id: '[id] text'.");
}
