// nuvra_core.utils.needskit: the dependencies of several project files merged into one list.
#include <string>

#include "runtime/closing.h"
#include "runtime/module.h"

namespace {

const nuvra::Logger& log() {
  static const nuvra::Logger l("nuvra_core.utils.needskit");
  return l;
}

// The `dependencies` of the `[project]` table of one file; the file is closed on every path.
void add_dependencies(const py::str& path, py::set& unique) {
  nuvra::Closing file(nuvra::open_file(path, "rb"));
  py::object document = nuvra::import("tomli", "load")(file.get());
  file.close();
  py::object project = document.attr("get")("project", py::dict());
  for (py::handle requirement : project.attr("get")("dependencies", py::list())) unique.add(requirement);
}

py::list generate_requirements_from_pyprojects(py::object file_paths) {
  py::set unique;
  for (py::handle entry : py::iter(file_paths)) {
    // open() would take an int for a file descriptor and close the caller's: only paths pass.
    const py::str path(nuvra::path_text(entry, "file_paths"));
    try {
      add_dependencies(path, unique);
    } catch (py::error_already_set& e) {
      nuvra::rethrow_unless_ordinary(e);
      log().error("Error reading or decoding " + nuvra::str_text(path) + " error: " + nuvra::str_text(e.value()));
    }
  }
  return py::list(unique);
}

}  // namespace

NUVRA_MODULE(needskit, m) {
  m.doc() = "Merges the dependencies of plug-in project files into one list without repeats.";
  py::module_::import("tomli");
  m.attr("logger") = log().object();
  nuvra::def(m, "generate_requirements_from_pyprojects", {"file_paths"}, generate_requirements_from_pyprojects,
             "The distinct requirement texts of the [project] dependencies of every readable file, in no defined "
             "order; unreadable files are logged and skipped.");
}
