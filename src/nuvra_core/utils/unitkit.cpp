// nuvra_core.utils.unitkit: new plug-in projects from template packages, placeholders filled.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "runtime/argcheck.h"
#include "runtime/closing.h"
#include "runtime/file_writes.h"
#include "runtime/module.h"
#include "runtime/paths.h"
#include "runtime/walks.h"

namespace {

const nuvra::Logger& log() {
  static const nuvra::Logger logger("nuvra_core.utils.unitkit");
  return logger;
}

void require_replacements(py::handle replacements) {
  if (!replacements.is_none()) nuvra::require_type(replacements, &PyDict_Type, "replacements");
}

py::str sanitize_text(const py::str& name) {
  py::list out;
  for (py::handle c : name) {
    py::str ch = py::reinterpret_borrow<py::str>(c);
    if (nuvra::truth(ch.attr("isdigit")()) || nuvra::truth(ch.attr("islower")()) || ch.equal(py::str("-"))) {
      out.append(ch);
    } else if (nuvra::truth(ch.attr("isupper")())) {
      out.append(ch.attr("lower")());
    } else if (nuvra::truth(ch.attr("isspace")()) || ch.equal(py::str("_"))) {
      out.append(py::str("-"));
    }
  }
  return py::str("").attr("join")(out);
}

// How a value is written into a file: the template puts placeholders inside string literals of
// TOML and Python files, so a value there is escaped for that literal and stays data (a quote
// in a description neither breaks the manifest nor ends a docstring and becomes code).
enum class Quoting { kNone, kToml, kPython };

Quoting quoting_for(const std::string& name) {
  auto ends = [&name](std::string_view tail) { return name.size() > tail.size() && name.ends_with(tail); };
  if (ends(".toml")) return Quoting::kToml;
  if (ends(".py")) return Quoting::kPython;
  return Quoting::kNone;
}

std::string escaped(const std::string& text, Quoting quoting) {
  static const char* const kHex = "0123456789ABCDEF";
  std::string out;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '\\': out += "\\\\"; continue;
      case '"': out += "\\\""; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      default: break;
    }
    if (c == '\'' && quoting == Quoting::kPython) {
      out += "\\'";
    } else if (byte < 0x20 || byte == 0x7f) {
      out += quoting == Quoting::kToml ? "\\u00" : "\\x";
      out += kHex[byte >> 4];
      out += kHex[byte & 15];
    } else {
      out += c;
    }
  }
  return out;
}

py::object apply(py::object text, const py::object& replacements, Quoting quoting = Quoting::kNone) {
  for (py::handle item : replacements.attr("items")()) {
    py::tuple pair = py::reinterpret_borrow<py::tuple>(item);
    py::object placeholder = py::str("{{") + pair[0].attr("upper")() + py::str("}}");
    py::object value = pair[1];
    if (quoting != Quoting::kNone && PyUnicode_Check(value.ptr()))
      value = py::str(escaped(nuvra::name_text(value, "replacement"), quoting));
    text = text.attr("replace")(placeholder, value);
  }
  return text;
}

bool has_entries(const py::object& replacements) { return !replacements.is_none() && py::len(replacements) > 0; }

// A suffix counts only when its dot is neither the first nor the last character of the name.
bool is_text_file(const py::object& file_path) {
  const std::string name = nuvra::str_text(file_path.attr("name"));
  size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0 || dot + 1 == name.size()) return true;
  py::object allowed = nuvra::import("nuvra_core.utils.unitkit", "allowed_file_extensions");
  return allowed.contains(py::str(name.substr(dot)));
}

py::object replace_placeholders_in_file(py::object file_path, py::object replacements) {
  if (!is_text_file(file_path)) return py::none();
  nuvra::Closing handle(file_path.attr("open")("r", py::arg("encoding") = "utf-8"));
  py::object content = handle.attr("read")();
  handle.close();
  if (py::len(content) == 0 || !has_entries(replacements)) return content;
  return apply(content, replacements, quoting_for(nuvra::str_text(file_path.attr("name"))));
}

// A copy is planned whole before its first change: every name checked, every file's text read,
// filled and encoded, every place found free. Then it is made; a failure on the way (a full disk)
// removes what the copy made, so a retry finds the destination as it was.
struct Entry {
  enum Kind { kFolder, kFile, kLink } kind;
  py::object path;
  std::string bytes;  // a file's contents, a link's target
};

struct Plan {
  std::vector<Entry> entries;
  std::unordered_map<std::string, Entry::Kind> places;  // destinations planned, by their bytes
};

bool lexists(const py::object& path) { return nuvra::truth(nuvra::import("os.path", "lexists")(path)); }
bool is_folder(const py::object& path) { return nuvra::truth(nuvra::import("os.path", "isdir")(path)); }

// An existing file (or a link planted in its place) is never written over; a folder is reused.
void plan_place(Plan& plan, Entry entry) {
  const std::string place = nuvra::file_system_path(entry.path);
  auto planned = plan.places.find(place);
  const bool folder = entry.kind == Entry::kFolder;
  const bool free = planned == plan.places.end() ? !lexists(entry.path) || (folder && is_folder(entry.path))
                                                 : folder && planned->second == Entry::kFolder;
  if (!free) nuvra::raise_os_error(nuvra::core::FileError(EEXIST, place));
  if (planned != plan.places.end()) return;
  plan.places.emplace(place, entry.kind);
  plan.entries.push_back(std::move(entry));
}

void plan_tree(const py::object& source_path, const py::object& destination_path, const py::object& replacements,
               Plan& plan) {
  plan_place(plan, {Entry::kFolder, destination_path, {}});
  for (auto item : nuvra::items_snapshot(source_path.attr("iterdir")())) {
    py::object name = item.attr("name");
    // Byte-compiled files of the installed template are no part of it.
    const bool folder = nuvra::truth(item.attr("is_dir")());
    if (folder && name.equal(py::str("__pycache__"))) continue;
    if (has_entries(replacements)) name = apply(name, replacements);
    // A value holding "/" or ".." would put the entry elsewhere.
    nuvra::require_path_name(name, "file name");
    py::object new_dest = destination_path.attr("__truediv__")(name);
    if (folder && nuvra::truth(item.attr("is_symlink")())) {
      // Copied as the link it is: followed, a link to a parent folder would recurse without end.
      plan_place(plan, {Entry::kLink, new_dest, nuvra::file_system_path(nuvra::import("os", "readlink")(item))});
    } else if (folder) {
      plan_tree(py::reinterpret_borrow<py::object>(item), new_dest, replacements, plan);
    } else {
      py::object content = replace_placeholders_in_file(py::reinterpret_borrow<py::object>(item), replacements);
      if (content.is_none()) continue;
      plan_place(plan, {Entry::kFile, new_dest, std::string(py::bytes(content.attr("encode")("utf-8")))});
    }
  }
}

// What a copy made, removed again in reverse order when a later step fails.
class Made {
 public:
  void add(std::string path, bool folder) { made_.emplace_back(std::move(path), folder); }
  void keep() { made_.clear(); }
  ~Made() {
    for (auto it = made_.rbegin(); it != made_.rend(); ++it)
      it->second ? ::rmdir(it->first.c_str()) : ::unlink(it->first.c_str());
  }

 private:
  std::vector<std::pair<std::string, bool>> made_;
};

void make_folder(const std::string& path, Made& made) {
  if (::mkdir(path.c_str(), 0755) != 0) nuvra::raise_os_error(nuvra::core::FileError(errno, path));
  made.add(path, true);
}

void make(const Plan& plan) {
  Made made;
  // The destination's own missing parents are the copy's too.
  std::vector<std::string> parents;
  py::object parent = plan.entries.front().path.attr("parent");
  while (!lexists(parent) && !parent.equal(parent.attr("parent"))) {
    parents.push_back(nuvra::file_system_path(parent));
    parent = parent.attr("parent");
  }
  for (auto it = parents.rbegin(); it != parents.rend(); ++it) make_folder(*it, made);
  for (const Entry& entry : plan.entries) {
    const std::string path = nuvra::file_system_path(entry.path);
    if (entry.kind == Entry::kFolder) {
      if (!is_folder(entry.path)) make_folder(path, made);
      continue;
    }
    if (entry.kind == Entry::kLink) {
      if (::symlink(entry.bytes.c_str(), path.c_str()) != 0)
        nuvra::raise_os_error(nuvra::core::FileError(errno, path));
      made.add(path, false);
    } else {
      // A name taken since the plan is not written over either: refused here before anything is
      // written, and by the create itself when taken while the file is written.
      if (lexists(entry.path)) nuvra::raise_os_error(nuvra::core::FileError(EEXIST, path));
      nuvra::create_file(path, entry.bytes, 0644);
      made.add(path, false);
    }
    log().info("Created '" + nuvra::str_text(entry.path) + "'");
  }
  made.keep();
}

void copy_tree(py::object source_path, py::object destination_path, py::object replacements) {
  require_replacements(replacements);
  Plan plan;
  plan_tree(source_path, destination_path, replacements, plan);
  make(plan);
}

void copy_module_files(py::object module_name, py::object destination, py::object replacements) {
  require_replacements(replacements);
  py::module_ resources = py::module_::import("importlib.resources");
  py::object scope = resources.attr("as_file")(resources.attr("files")(module_name));
  py::object module_path = scope.attr("__enter__")();
  try {
    copy_tree(module_path, nuvra::import("pathlib", "Path")(destination), replacements);
  } catch (py::error_already_set& e) {
    // An error raised in C has no traceback: __exit__ gets None for it, as a with statement gives.
    auto given = [](const py::object& part) { return part ? py::object(part) : py::object(py::none()); };
    scope.attr("__exit__")(given(e.type()), given(e.value()), given(e.trace()));
    throw;
  }
  scope.attr("__exit__")(py::none(), py::none(), py::none());
}

py::dict replacement_map(const py::str& name, const py::object& description) {
  const std::string version = nuvra::str_text(nuvra::import("nuvra_core.settings", "get_nuvra_core_version")());
  py::dict map;
  map["name"] = name;
  map["name_module"] = name.attr("replace")("-", "_");
  map["description"] = description;
  map["nuvra_dev"] = version.find("dev") != std::string::npos ? "-dev" : "";
  map["nuvra_core_version"] = version.find("0.0.0") != std::string::npos ? "" : "==" + version;
  return map;
}

void scaffold(py::object name, py::object description, py::object location, py::object templ) {
  nuvra::require_type(name, &PyUnicode_Type, "name");
  nuvra::require_type(description, &PyUnicode_Type, "description");
  nuvra::require_type(location, &PyUnicode_Type, "location");
  nuvra::require_type(templ, &PyUnicode_Type, "template");
  // Each ends up in a file name or a file's text: refused here, before any folder is made.
  nuvra::name_text(name, "name");
  nuvra::name_text(description, "description");
  nuvra::name_text(location, "location");
  const std::string template_name = nuvra::name_text(templ, "template");
  py::str clean = sanitize_text(py::reinterpret_borrow<py::str>(name));
  // An empty name would scaffold into `location` itself, over what is there.
  if (py::len(clean) == 0)
    nuvra::value_error("Invalid project name '" + nuvra::echo_text(name) +
                       "': it holds no letter, digit, '-', '_' or space to name its folder with");
  py::dict replacements = replacement_map(clean, description);
  py::object path = nuvra::import("os", "path");
  py::object dir_abs = path.attr("normpath")(path.attr("abspath")(py::str(location) + py::str("/") + clean));
  if (nuvra::truth(path.attr("lexists")(dir_abs)) &&
      (!nuvra::truth(path.attr("isdir")(dir_abs)) || nuvra::truth(path.attr("islink")(dir_abs)) ||
       py::len(nuvra::import("os", "listdir")(dir_abs)) > 0))
    nuvra::plain_error("Refusing to scaffold into '" + nuvra::str_text(dir_abs) +
                       "': it exists and is not an empty folder");
  copy_module_files(templ, dir_abs, replacements);
  log().info("Scaffolding done for " + template_name + "!");
}

}  // namespace

NUVRA_MODULE(unitkit, m) {
  m.doc() = "Scaffolds new plug-in projects from template packages.";
  m.attr("allowed_file_extensions") = py::make_tuple(".md", ".txt", ".py", ".json", ".yaml", ".yml", ".toml", ".sh");
  m.attr("DEFAULT_TEMPLATE") = "nuvra_core.utils.templates.helmbrain";
  nuvra::def(m, "sanitize", {"name"}, [](py::object name) {
    nuvra::require_type(name, &PyUnicode_Type, "name");
    return sanitize_text(py::reinterpret_borrow<py::str>(name));
  }, "Turns a free-form project name into a folder name.");
  nuvra::def(m, "replace_placeholders_in_file", {"file_path", "replacements"}, replace_placeholders_in_file,
             "The text of a template file with its placeholders filled, or None when it is not a text file.");
  nuvra::def(m, "copy_files_recursively_with_replacement", {"source_path", "destination_path", "replacements=None"},
             copy_tree, "Copies a template folder tree, filling placeholders in names and text files.");
  nuvra::def(m, "copy_module_files", {"module_name", "destination", "replacements=None"}, copy_module_files,
             "Copies the folder of a template package to destination, placeholders filled.");
  nuvra::def(m, "scaffold", {"name", "description", "location='./'", "template=DEFAULT_TEMPLATE"}, scaffold,
             "Creates the project folder location/<sanitized name> from a template package.");
}
