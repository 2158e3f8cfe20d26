// Loading a plug-in's entry class from an unpacked plug-in folder.
#include <unistd.h>

#include <set>

#include "nuvra_core/utils/addonkit.h"

namespace addonkit {
namespace {

// Folders this process has imported plug-ins from (resolved), so that a module one of them
// registered can be told from the host's own modules.
std::set<std::string>& plugin_roots() {
  static std::set<std::string> roots;
  return roots;
}

std::string resolved(const py::object& path) { return nuvra::str_text(os_path().attr("realpath")(path)); }

bool inside(const std::string& file, const std::string& folder) {
  return file.size() > folder.size() && file.compare(0, folder.size(), folder) == 0 && file[folder.size()] == '/';
}

// Where a loaded module came from: its file, or its package folders.
std::vector<std::string> module_locations(const py::handle& module) {
  std::vector<std::string> out;
  py::object file = nuvra::attr_or(module, "__file__", py::none());
  if (PyUnicode_Check(file.ptr())) out.push_back(resolved(file));
  py::object path = nuvra::attr_or(module, "__path__", py::none());
  if (!path.is_none() && !PyUnicode_Check(path.ptr())) {
    for (py::handle p : path)
      if (PyUnicode_Check(p.ptr())) out.push_back(resolved(py::reinterpret_borrow<py::object>(p)));
  }
  return out;
}

// The other plug-in root a module was loaded from, if any.
bool from_other_plugin(const py::handle& module, const std::string& root) {
  for (const std::string& where : module_locations(module)) {
    if (where == root || inside(where, root)) return false;
    for (const std::string& other : plugin_roots())
      if (other != root && (where == other || inside(where, other))) return true;
  }
  return false;
}

// Two plug-ins whose entry modules share a dotted name must not get each other's code:
// before importing, drop the entries of that top-level name that another plug-in folder
// registered. The host's own modules are never touched.
void purge_other_plugins(const std::string& root, const std::string& module_path) {
  std::string top = module_path.substr(0, module_path.find('.'));
  py::dict modules = nuvra::import("sys", "modules");
  for (py::handle key : py::list(modules.attr("keys")())) {
    const std::string name = nuvra::str_text(key);
    if (name != top && name.rfind(top + ".", 0) != 0) continue;
    if (from_other_plugin(modules[key], root) && PyDict_DelItem(modules.ptr(), key.ptr()) < 0)
      throw py::error_already_set();
  }
}

py::object import_entry(const py::object& path, const std::string& module_path, const std::string& class_name) {
  std::string root = resolved(path);
  purge_other_plugins(root, module_path);
  plugin_roots().insert(root);
  nuvra::import("importlib", "invalidate_caches")();
  py::object module = nuvra::import("importlib", "import_module")(module_path);
  py::object cls = module.attr(class_name.c_str());
  py::object optimize = nuvra::import("sys", "flags").attr("optimize");
  const bool assertions = nuvra::int_argument<long>(optimize, "sys.flags.optimize") == 0;
  py::object own_name = nuvra::attr_or(cls, "__name__", py::none());
  if (assertions && own_name.not_equal(py::str(class_name))) {
    PyErr_SetNone(PyExc_AssertionError);
    throw py::error_already_set();
  }
  return py::make_tuple(module, cls);
}

py::object get_root_dir_entry(py::object path) { return get_root_dir(text_argument(path, "path")); }

py::object prepare_entry(py::object root_dir) { return prepare_plugin_root(text_argument(root_dir, "root_dir")); }

py::tuple load_from_path(py::object path) {
  py::str folder = text_argument(path, "path");
  PluginEnvironment env;
  ManifestCheck check = validate_structure(folder, &env);
  try {
    return finish_load(folder, check, env, py::none());
  } catch (...) {
    nuvra::park_if_thread_exit();
    leave_site(env.site);
    env.let_go();
    throw;
  }
}

// The plug-ins loaded and what each holds (a weakref.finalize of its module, called once).
py::object loaded_plugins() {
  static py::object* held = new py::object(nuvra::import("weakref", "WeakKeyDictionary")());  // never freed: lives as long as the module
  return *held;
}

// What a plug-in held, let go. From the collector (the module went) it changes no table of loaded
// modules, which it may run in the middle of: only the import path and the disk. The folder is the
// loading process's: a forked child that inherited the plug-in leaves it to the parent.
void let_go(const py::object& folder, const py::object& root, const py::object& site, const py::object& hold,
            long loaded_by, bool drop_modules) {
  py::list search = nuvra::import("sys", "path");
  if (search.contains(root)) search.attr("remove")(root);
  leave_site(site, drop_modules);
  if (!hold.is_none()) hold.attr("close")();  // the child's copy: the parent's lock stays
  if (!folder.is_none() && loaded_by == static_cast<long>(getpid())) RemoveTree{folder}.remove();
}

void release(py::object folder, py::object root, py::object site, py::object hold, long loaded_by) {
  let_go(folder, root, site, hold, loaded_by, false);
}

void hold_plugin(const py::object& module, const py::object& folder, const py::object& root,
                 const PluginEnvironment& env) {
  py::object let_go = py::cpp_function(release);
  loaded_plugins()[module] = nuvra::import("weakref", "finalize")(module, let_go, folder, root, env.site, env.hold,
                                                                  static_cast<long>(getpid()));
}

py::tuple inspect_entry(py::object path) { return inspect_plugin(text_argument(path, "path")); }

}  // namespace

py::str get_root_dir(const py::str& path) {
  py::list folders;
  for (py::handle name : nuvra::import("os", "listdir")(path))
    if (nuvra::truth(os_path().attr("isdir")(path_join(path, py::reinterpret_borrow<py::object>(name)))))
      folders.append(name);
  if (folders.empty())
    nuvra::plain_error("Invalid plugin archive: it must hold one folder with the plug-in's pyproject.toml and "
                       "code, but it holds no folder");
  if (folders.size() != 1)
    log().warning("Could not determine the root directory, got: '" + join(folders, ", ") + "' directories");
  return path_join(path, folders[0]);
}

py::str prepare_plugin_root(const py::str& root) {
  py::object count = nuvra::import("nuvra_core.utils.oldpathmend", "rewrite_legacy_brevantic_imports_in_tree")(root);
  const long changed = nuvra::int_argument<long>(count, "rewritten file count");
  if (changed != 0)
    log().object().attr("info")("Rewrote legacy package imports in %s plugin file(s) under %s", changed, root);
  return root;
}

py::tuple load_cls_from_path(const py::object& path, const py::object& cls_path) {
  const std::string folder = nuvra::str_text(text_argument(path, "path"));
  const std::string entry = nuvra::str_text(text_argument(cls_path, "cls_path"));
  py::list pieces = cls_path.attr("split")(":");
  if (pieces.size() != 2)
    nuvra::plain_error("module_path is invalid, got '" + entry + "' but require format 'module_path:class_name'");
  const std::string module_path = nuvra::str_text(pieces[0]);
  const std::string class_name = nuvra::str_text(pieces[1]);
  if (!nuvra::truth(os_path().attr("isdir")(path))) nuvra::plain_error("path '" + folder + "' does not exist");
  py::object file = path_join(path, py::str(pieces[0].attr("replace")(".", "/")) + py::str(".py"));
  if (!nuvra::truth(os_path().attr("isfile")(file)))
    nuvra::plain_error("module_path module '" + module_path + "' does not exist");
  nuvra::import("sys", "path").attr("insert")(0, path);
  py::tuple loaded;
  try {
    loaded = import_entry(path, module_path, class_name);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_ModuleNotFoundError)) throw;
    nuvra::plain_error_from(e, "could not load module_path module '" + module_path + "' does not exist (e: " +
                                   error_text(e) + ")");
  }
  py::object package = nuvra::attr_or(loaded[0], "__package__", py::none());
  const std::string package_text = package.is_none() ? "" : nuvra::str_text(package);
  py::list search;
  search.append(folder + "/" + package_text);
  loaded[0].attr("__path__") = search;
  return loaded;
}

void unregister_module(const py::object& path, const py::object& module_path) {
  nuvra::require_str(path, "path");
  nuvra::require_str(module_path, "module_path");
  py::dict modules = nuvra::import("sys", "modules");
  if (modules.contains(module_path) && PyDict_DelItem(modules.ptr(), module_path.ptr()) < 0)
    throw py::error_already_set();
  py::list search = nuvra::import("sys", "path");
  if (search.contains(path)) search.attr("remove")(path);
}

ImportSnapshot snapshot_imports(const py::object& path) {
  py::dict modules = nuvra::import("sys", "modules");
  py::list search = nuvra::import("sys", "path");
  return {py::set(modules.attr("keys")()), search.contains(path)};
}

// A module the host had before the trial (its own `json`, say) stays whatever the entry
// point names; a new one goes only when it was loaded from the plug-in folder.
void undo_trial_import(const py::object& path, const ImportSnapshot& before) {
  const std::string root = resolved(path);
  py::dict modules = nuvra::import("sys", "modules");
  for (py::handle key : py::list(modules.attr("keys")())) {
    if (before.modules.contains(key)) continue;
    for (const std::string& where : module_locations(modules[key])) {
      if (where == root || inside(where, root)) {
        if (PyDict_DelItem(modules.ptr(), key.ptr()) < 0) throw py::error_already_set();
        break;
      }
    }
  }
  py::list search = nuvra::import("sys", "path");
  if (!before.on_path && search.contains(path)) search.attr("remove")(path);
}

py::tuple finish_load(const py::str& path, const ManifestCheck& check, const PluginEnvironment& env,
                      const py::object& folder) {
  if (!check.ok()) invalid_plugin(check.errors, "initialize");
  py::tuple loaded = load_cls_from_path(path, check.entrypoint);
  fake_deepcopy_module_with_override(loaded[0]);
  hold_plugin(loaded[0], folder, path, env);
  return py::make_tuple(loaded[0], loaded[1], check.deps);
}

// A loaded plug-in taken back: its modules, its place on the search path, its environment and its folder.
void discard_plugin(py::object module) {
  py::object hold = loaded_plugins().attr("pop")(module, py::none());
  if (hold.is_none()) return;
  py::object detached = hold.attr("detach")();
  if (detached.is_none()) return;
  py::tuple held = py::tuple(detached)[2];
  undo_trial_import(held[1], ImportSnapshot{py::set(), true});
  py::dict modules = nuvra::import("sys", "modules");
  py::object name = nuvra::attr_or(module, "__name__", py::none());
  if (!name.is_none() && modules.contains(name) && py::object(modules[name]).is(module) &&
      PyDict_DelItem(modules.ptr(), name.ptr()) < 0)
    throw py::error_already_set();
  let_go(held[0], held[1], held[2], held[3], nuvra::int_argument<long>(held[4], "loading process"), true);
}

py::tuple inspect_plugin(const py::str& path) {
  ManifestCheck check = check_manifest(path);
  if (!check.ok()) invalid_plugin(check.errors, "initialize");
  return py::make_tuple(check.entrypoint, check.deps);
}

void init_loading(py::module_& m) {
  nuvra::def(m, "get_root_dir", {"path"}, get_root_dir_entry, "The plug-in folder inside an extraction folder.");
  nuvra::def(m, "_prepare_plugin_root", {"root_dir"}, prepare_entry,
             "Rewrites legacy package names under a plug-in folder; returns the folder.");
  nuvra::def(m, "load_from_path", {"path"}, load_from_path,
             "Validates a plug-in folder and imports its entry class: (module, class, dependencies).");
  nuvra::def(m, "inspect_plugin", {"path"}, inspect_entry,
             "Checks a plug-in's manifest without installing or importing: (entrypoint, dependencies).");
  nuvra::def(m, "load_cls_from_path", {"path", "cls_path"}, load_cls_from_path,
             "Imports the class an entry point 'module_path:class_name' names from a plug-in folder.");
  nuvra::def(m, "unregister_module", {"path", "module_path"}, unregister_module,
             "Takes a plug-in module out of the loaded modules and its folder off the import path.");
  nuvra::def(m, "_discard_plugin", {"module"}, discard_plugin,
             "Takes back a loaded plug-in: its modules leave the loaded modules, its folder and its "
             "environment the search path, and an unpacked folder the disk.");
}

}  // namespace addonkit
