// What the parts of nuvra_core.utils.addonkit share.
#pragma once

#include <string>
#include <vector>

#include "runtime/argcheck.h"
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

// Validation, split so that a coroutine can run the installation off its event loop.
void check_requirements(ManifestCheck& check);
void install_requirements(const ManifestCheck& check);
void trial_import(const py::object& path, ManifestCheck& check);
ManifestCheck validate_structure(const py::str& path);
[[noreturn]] void invalid_plugin(const py::list& errors, const char* action);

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
py::tuple finish_load(const py::str& path, const ManifestCheck& check);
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
