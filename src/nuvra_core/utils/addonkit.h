// What the parts of nuvra_core.utils.addonkit share.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "runtime/argcheck.h"
#include "runtime/blocking.h"
#include "runtime/module.h"

namespace addonkit {

const nuvra::Logger& log();

using nuvra::require_type;

// The message text of the Python error being handled.
std::string error_text(const py::error_already_set& e);
// A str argument that names a folder or file: refused (naming `argument`) when it is not a str,
// or holds what UTF-8 cannot carry, before any message or look-up repeats it.
py::str text_argument(const py::object& value, const char* argument);
std::string join(const py::list& items, const std::string& separator);

py::object os_path();
py::object path_join(const py::object& a, const py::object& b);

// The manifest check shared by parse_plugin_toml and validate_structure.
struct ManifestCheck {
  py::list errors;
  py::object entrypoint = py::none();
  py::object deps = py::none();
  bool ok() const { return errors.empty(); }
  py::tuple result() const;
};
ManifestCheck check_manifest(const py::str& path);

// The environment a plug-in's dependencies went into (addonkit_needs.cpp): its site folder, and the
// hold that keeps it from removal while the plug-in uses it; both None when nothing was installed.
struct PluginEnvironment {
  py::object site = py::none();
  py::object hold = py::none();
  void let_go() const;
};

// Validation, split so that a coroutine can run the installation off its event loop.
// check_requirements refuses option-like requirements and those the kit's own environment holds
// another version of; install_requirements puts the rest into the plug-in's environment.
void check_requirements(ManifestCheck& check);
PluginEnvironment install_requirements(const ManifestCheck& check);
void trial_import(const py::object& path, ManifestCheck& check, const PluginEnvironment& env);
// With `kept`, the caller takes the environment (and lets it go); else it is let go after the trial.
ManifestCheck validate_structure(const py::str& path, PluginEnvironment* kept);
[[noreturn]] void invalid_plugin(const py::list& errors, const char* action);
// A plug-in environment's site folder on the import path (after the kit's own folders), counted
// per plug-in that uses it; off the path, with the modules loaded from it, when the last one leaves.
void use_site(const py::object& site);
void leave_site(const py::object& site, bool drop_modules = true);

// The store of plug-in environments (addonkit_store.cpp) under the user's cache: the environment
// for `identity` (a JSON-able description of what it holds), reused while whole, else made by
// `build(folder)`. Gives (folder, hold). At most a few environments stay beside those in use.
using BuildEnvironment = std::function<void(const py::object& folder)>;
py::tuple acquire_environment(const py::object& identity, const BuildEnvironment& build);
py::object environment_site(const py::object& folder);
// A child process of the kit's installs (pip's version check off); `quiet` drops its output.
void run_child(const py::list& command, bool quiet);

// Loading.
py::str get_root_dir(const py::str& path);
py::str prepare_plugin_root(const py::str& root);
py::tuple load_cls_from_path(const py::object& path, const py::object& cls_path);
void unregister_module(const py::object& path, const py::object& module_path);
// The loaded modules and the import path before a trial import, so its undo takes out only
// what the trial added.
struct ImportSnapshot {
  py::set modules;
  bool on_path = false;
};
ImportSnapshot snapshot_imports(const py::object& path);
void undo_trial_import(const py::object& path, const ImportSnapshot& before);
// The import after validation; the plug-in then holds its folder (removed when it goes, or None
// for a caller's folder), its place on the import path and its environment while it is loaded.
py::tuple finish_load(const py::str& path, const ManifestCheck& check, const PluginEnvironment& env,
                      const py::object& folder);
void discard_plugin(py::object module);
py::tuple inspect_plugin(const py::str& path);
void fake_deepcopy_module_with_override(py::object module);

// Archives named by a URL. The name must be a .tar.gz file; a "#sha256=<hex>" fragment is
// a digest the archive must match; plain http only to loopback unless a setting allows it.
struct ArchiveAddress {
  py::object url;     // what to download
  std::string sha256;  // lower-case hex, or empty
};
ArchiveAddress check_address(const py::object& url);
// Downloads and unpacks the archive into folder, its top folder kept.
nuvra::Task fetch_archive(ArchiveAddress address, py::object folder, py::object headers);
void extract_archive(const py::object& archive, const py::object& folder);
// A folder for one plug-in load, in this process's private folder: a kill leaves none behind.
py::object new_plugin_folder(const char* prefix);
// Removes a folder: remove() where the work succeeded (its errors, an interrupt included, are the
// call's), else when it goes out of scope on an error or cancellation, which keeps that first error.
struct RemoveTree {
  py::object path;
  bool removed = false;
  void remove();
  void keep() { removed = true; }
  ~RemoveTree();
};

void init_manifest(py::module_& m);
void init_validation(py::module_& m);
void init_packaging(py::module_& m);
void init_loading(py::module_& m);
void init_fetching(py::module_& m);
void init_environments(py::module_& m);
void init_copies(py::module_& m);

}  // namespace addonkit
