// nuvra_core.utils.oldpathmend: brings plug-ins written for the legacy package up to date.
#include <array>
#include <string>
#include <utility>

#include "runtime/argcheck.h"
#include "runtime/closing.h"
#include "runtime/module.h"
#include "runtime/walks.h"

namespace {

// Longer module paths come before their prefixes, and no old text occurs in any new one,
// so a second run over rewritten sources changes nothing.
constexpr std::array<std::pair<const char*, const char*>, 23> kDefaultPairs{{
    {"nuvra_core.agent.skill.skill_controller", "nuvra_core.orchestration.agent.helmbrain"},
    {"nuvra_core.agent.skill_selector", "nuvra_core.orchestration.batonhand"},
    {"nuvra_core.agent.skill", "nuvra_core.orchestration.agent"},
    {"nuvra_core.agent.selector", "nuvra_core.orchestration.agent"},
    {"nuvra_core.agent", "nuvra_core.orchestration"},
    {"brevantic_core.agent.skill.skill_controller", "nuvra_core.orchestration.agent.helmbrain"},
    {"brevantic_core.agent.skill_selector", "nuvra_core.orchestration.batonhand"},
    {"brevantic_core.agent.skill", "nuvra_core.orchestration.agent"},
    {"brevantic_core.agent.selector", "nuvra_core.orchestration.agent"},
    {"brevantic_core.agent", "nuvra_core.orchestration"},
    {"brevantic_core", "nuvra_core"},
    {"brevantic-core", "nuvra-core"},
    {"selector-controller", "orchestrator-controller"},
    {"selector-teacher", "orchestrator-teacher"},
    {"skill-controller", "agent-controller"},
    {"skill-teacher", "agent-teacher"},
    {"skill-coach", "agent-coach"},
    {"skill-coordinated-set", "agent-coordinated-set"},
    {"skill-coordinated-population", "agent-coordinated-population"},
    {"SkillSelector", "AgentOrchestrator"},
    {"Selector", "AgentOrchestrator"},
    {"SkillController", "AgentController"},
    {"Skill", "Agent"},
}};

// The plug-in type renames are the type rows of the table above.
constexpr size_t kFirstTypeRow = 12;
constexpr size_t kTypeRows = 7;

constexpr std::array<const char*, 9> kSkipDirNames{".git", "__pycache__", ".venv",  "venv", "node_modules",
                                                    ".tox", "dist",        "build", ".eggs"};

py::object module_constant(const char* name) {
  return nuvra::import("nuvra_core.utils.oldpathmend", name);
}

py::object normalize_legacy_plugin_type(py::object plugin_type) {
  nuvra::require_instance(plugin_type, &PyUnicode_Type, "plugin_type");
  py::object aliases = module_constant("_LEGACY_PLUGIN_TYPE_ALIASES");
  return aliases.attr("get")(plugin_type, plugin_type);
}

py::object rewrite_text(py::object text, const py::list& pairs) {
  for (py::handle pair : nuvra::items_snapshot(pairs)) {
    py::list parts(py::reinterpret_borrow<py::object>(pair));
    if (parts.size() != 2) nuvra::value_error("expected (old, new) pairs, got " + nuvra::str_text(py::repr(pair)));
    text = text.attr("replace")(parts[0], parts[1]);
  }
  return text;
}

py::object rewrite_legacy_brevantic_text(py::object text, py::object pairs) {
  nuvra::require_instance(text, &PyUnicode_Type, "text");
  return rewrite_text(std::move(text), py::list(pairs));
}

py::list dotted_suffixes(py::object extensions) {
  py::list out;
  for (py::handle ext : extensions) {
    nuvra::require_instance(ext, &PyUnicode_Type, "extensions");
    py::str text = py::reinterpret_borrow<py::str>(ext);
    out.append(nuvra::truth(text.attr("startswith")(".")) ? py::object(text) : py::str(".") + text);
  }
  return out;
}

// The text of a candidate file, or None when it cannot be read as UTF-8.
py::object read_text(const py::object& file) {
  try {
    nuvra::Closing handle(nuvra::open_file(file, "r", "utf-8"));  // strict errors: the default
    py::object text = handle.attr("read")();
    handle.close();
    return text;
  } catch (py::error_already_set& e) {
    if (e.matches(PyExc_OSError) || e.matches(PyExc_UnicodeError)) return py::none();
    throw;
  }
}

void write_text(const py::object& file, const py::object& text) {
  nuvra::Closing handle(nuvra::open_file(file, "w", "utf-8"));
  handle.attr("write")(text);
  handle.close();
}

// Compiled sources of a rewritten file would shadow the new text on the next import.
void drop_cache(const py::object& folder) {
  py::module_ os = py::module_::import("os");
  py::object cache = os.attr("path").attr("join")(folder, "__pycache__");
  if (nuvra::truth(os.attr("path").attr("islink")(cache))) {
    os.attr("unlink")(cache);
  } else if (nuvra::truth(os.attr("path").attr("isdir")(cache))) {
    nuvra::import("shutil", "rmtree")(cache);
  }
}

bool rewrite_file(const py::object& file, const py::list& pairs) {
  py::object text = read_text(file);
  if (text.is_none()) return false;
  py::object rewritten = rewrite_text(text, pairs);
  if (rewritten.equal(text)) return false;
  write_text(file, rewritten);
  return true;
}

bool has_suffix(const py::str& name, const py::list& suffixes) {
  for (py::handle s : suffixes)
    if (nuvra::truth(name.attr("endswith")(s))) return true;
  return false;
}

long rewrite_tree(py::object root, py::object pairs, py::object extensions) {
  nuvra::require_instance(root, &PyUnicode_Type, "root");
  py::module_ os = py::module_::import("os");
  if (py::len(root) == 0 || !nuvra::truth(os.attr("path").attr("isdir")(root))) return 0;
  py::list chosen(pairs.is_none() ? module_constant("_DEFAULT_PAIRS") : pairs);
  py::list suffixes = dotted_suffixes(extensions);
  py::object skip = module_constant("_SKIP_DIR_NAMES");
  long count = 0;
  for (py::handle entry : os.attr("walk")(root, py::arg("topdown") = true, py::arg("followlinks") = false)) {
    py::tuple step = py::reinterpret_borrow<py::tuple>(entry);
    py::object folder = step[0];
    py::list subdirs = step[1];
    py::list kept;
    for (py::handle d : subdirs)
      if (!skip.contains(d)) kept.append(d);
    subdirs.attr("clear")();
    subdirs.attr("extend")(kept);
    for (py::handle name : py::list(step[2])) {
      if (!has_suffix(py::reinterpret_borrow<py::str>(name), suffixes)) continue;
      py::object file = os.attr("path").attr("join")(folder, name);
      // A linked file may lie outside the plug-in: never write through it.
      if (nuvra::truth(os.attr("path").attr("islink")(file))) continue;
      if (!rewrite_file(file, chosen)) continue;
      ++count;
      drop_cache(folder);
    }
  }
  return count;
}

py::tuple default_pairs() {
  py::list rows;
  for (const auto& [old_text, new_text] : kDefaultPairs) rows.append(py::make_tuple(old_text, new_text));
  return py::tuple(rows);
}

py::object type_aliases() {
  py::dict aliases;
  for (size_t i = kFirstTypeRow; i < kFirstTypeRow + kTypeRows; ++i)
    aliases[py::str(kDefaultPairs[i].first)] = py::str(kDefaultPairs[i].second);
  return nuvra::import("types", "MappingProxyType")(aliases);
}

py::frozenset skip_dir_names() {
  py::set names;
  for (const char* n : kSkipDirNames) names.add(py::str(n));
  return py::frozenset(names);
}

}  // namespace

NUVRA_MODULE(oldpathmend, m) {
  m.doc() = "Rewrites legacy package names, layout and vocabulary in plug-in sources and manifests.";
  m.attr("_DEFAULT_PAIRS") = default_pairs();
  m.attr("_LEGACY_PLUGIN_TYPE_ALIASES") = type_aliases();
  m.attr("_SKIP_DIR_NAMES") = skip_dir_names();
  nuvra::def(m, "normalize_legacy_plugin_type", {"plugin_type"}, normalize_legacy_plugin_type,
             "Returns the current plug-in type for a legacy one, and any other text unchanged.");
  nuvra::def(m, "rewrite_legacy_brevantic_text", {"text", "pairs"}, rewrite_legacy_brevantic_text,
             "Applies the (old, new) substring pairs to text, in order.");
  nuvra::def(m, "rewrite_legacy_brevantic_imports_in_tree", {"root", "*", "pairs=None", "extensions=('.py', '.toml')"},
             rewrite_tree,
             "Rewrites, in place, the legacy names in the source files under root; returns how many files changed.");
}
