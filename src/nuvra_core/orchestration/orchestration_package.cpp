// Packaging every node but remote controllers as a controller project archive.
#include <cstdio>
#include <iterator>
#include <string>
#include <vector>

#include "nuvra_core/orchestration/orchestration.h"
#include "runtime/blocking.h"
#include "runtime/closing.h"
#include "runtime/hooks.h"
#include "runtime/module.h"
#include "runtime/packing.h"
#include "runtime/paths.h"

namespace orchestration {

std::string one_line_json(py::handle document);

namespace {

// A TOML basic string: quotes, backslashes and control characters escaped.
std::string toml_string(const std::string& value) {
  std::string out = "\"";
  for (unsigned char c : value) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c < 0x20 || c == 0x7f) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04X", c);
      out += escaped;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

// The template's pyproject.toml with the project named `name` (its second line).
std::string renamed_project(const std::string& project, const std::string& name) {
  py::object open = py::module_::import("builtins").attr("open");
  nuvra::Closing file(open(project, "r", py::arg("encoding") = "utf-8", py::arg("newline") = ""));
  py::list lines(file.attr("readlines")());
  file.close();
  if (py::len(lines) >= 2) lines[1] = py::str("name = " + toml_string(name) + "\n");
  return nuvra::str_text(py::str("").attr("join")(lines));
}

constexpr const char* kMade[] = {"./pyproject.toml", "./agent_as_controller/orchestration.json",
                                 "./agent_as_controller/agent.txt"};

// The template as it is, but for compiled caches and the files each archive makes its own.
py::object template_filter() {
  return py::cpp_function([](py::object info) -> py::object {
    const std::string name = nuvra::str_text(info.attr("name"));
    for (const char* made : kMade)
      if (name == made) return py::none();
    return nuvra::tar_filter_without_caches()(info);
  });
}

void add_member(py::object tar, const char* name, const std::string& content) {
  py::bytes body(content);
  py::object info = nuvra::import("tarfile", "TarInfo")(name);
  info.attr("size") = py::len(body);
  info.attr("mode") = 0644;
  info.attr("mtime") = nuvra::import("time", "time")();
  tar.attr("addfile")(info, nuvra::import("io", "BytesIO")(body));
}

// The controller project of one node, packed straight from the template: the archive is the one
// file written.
void package_node(const std::string& templ, const std::string& document, const std::string& name,
                  const std::string& archive) {
  const std::string made[] = {renamed_project(templ + "/pyproject.toml", name), document, name};
  nuvra::Closing tar(nuvra::import("tarfile", "open")(archive, "w:gz"));
  tar.attr("add")(templ, py::arg("arcname") = ".", py::arg("filter") = template_filter());
  for (size_t i = 0; i < std::size(kMade); ++i) add_member(tar.get(), kMade[i], made[i]);
  tar.close();
}

// Every node is looked up and every name checked first; the archives are made in a private folder
// and take their places together, so a refused or failed call writes no archive (and leaves no
// output folder it made).
void export_as_controller(py::object self, py::object output_dir, py::object dir_exist_ok) {
  nuvra::truthy(dir_exist_ok);  // read for its truth only; it changes nothing
  const std::string document = one_line_json(self.attr("to_json")());
  const std::string templ =
      nuvra::name_text(nuvra::import("os.path", "dirname")(py::module_::import(kModule).attr("__file__")), "__file__") +
      "/../examples/agent_as_controller";
  const std::string out = nuvra::path_text(output_dir, "output_dir");
  std::vector<std::string> names;
  for (auto node : py::list(self.attr("graph").attr("nodes"))) {
    py::object agent = get_node_by_name(self, py::reinterpret_borrow<py::object>(node));
    // A group is no agent of its own: its members are packaged as nodes of their own.
    if (is_group(agent)) continue;
    if (nuvra::truthy(agent.attr("is_controller")()) && nuvra::truthy(agent.attr("is_remote")())) continue;
    py::str name(agent.attr("get_name")());
    nuvra::require_path_name(name, "agent name");
    names.push_back(nuvra::name_text(name, "agent name"));
  }
  if (names.empty()) return;
  Staging staging(out);
  try {
    for (const std::string& name : names) {
      const std::string staged = staging.area() + "/" + name + ".tar.gz", archive = out + "/" + name + ".tar.gz";
      try {
        package_node(templ, document, name, staged);
      } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_OSError)) throw;
        name_the_destination(e, staging.area(), archive);
      }
      staging.place(staged, archive);
    }
    staging.commit();
  } catch (...) {
    nuvra::park_if_thread_exit();
    staging.roll_back();
    throw;
  }
}

}  // namespace

void add_packaging(nuvra::Class& cls, py::module_& m) {
  nuvra::HookMaker hooks(m, "Orchestration");
  cls.attr("export_as_controller",
           hooks.method("export_as_controller", {"self", "output_dir: str", "dir_exist_ok: bool = False"},
                        export_as_controller,
                        "Writes <output_dir>/<name>.tar.gz, a controller project of the whole document, for every "
                        "node but remote controllers."));
}

}  // namespace orchestration
