// nuvra_core.utils.faraddonneeds: which plug-in requirements are pip-installed at run time.
// Isolation images already ship the kit's own distributions, and legacy packages are never
// installed.
#include "runtime/argcheck.h"
#include "runtime/module.h"

namespace {

constexpr const char* kRuntimeSkipBases[] = {"nuvra-core", "nuvra-api", "nuvra-train", "nuvra-inference", "nuvra-cli"};
constexpr const char* kLegacyMarker = "brevantic";

py::object skip_bases() {
  py::list names;
  for (const char* name : kRuntimeSkipBases) names.append(name);
  return py::reinterpret_steal<py::object>(PyFrozenSet_New(names.ptr()));
}

// The text before the first `separator`, stripped of white space.
py::str head(py::str text, const char* separator) {
  return py::str(text.attr("split")(separator, 1)[py::int_(0)]).attr("strip")();
}

py::object requirement(py::object dep, py::object skipped) {
  if (dep.is_none()) return py::none();
  nuvra::require_type(dep, &PyUnicode_Type, "dep");
  py::str text = dep.attr("strip")();
  if (py::len(text) == 0) return py::none();
  py::str lowered = head(text, ";").attr("lower")();
  if (nuvra::truth(lowered.attr("__contains__")(kLegacyMarker))) return py::none();
  if (skipped.contains(head(lowered, "["))) return py::none();
  return std::move(text);
}

}  // namespace

NUVRA_MODULE(faraddonneeds, m) {
  m.doc() = "The rule that decides which plug-in requirements are installed at run time.";
  py::object skipped = skip_bases();
  m.attr("_RUNTIME_SKIP_BASES") = skipped;
  nuvra::def(
      m, "pip_requirement_for_remote_isolation", {"dep: str | None"},
      [skipped](py::object dep) { return requirement(dep, skipped); },
      "The requirement to hand to pip (outer white space removed), or None when the isolation image\n"
      "already holds it (the kit's own distributions) or it is a legacy package.");
}
