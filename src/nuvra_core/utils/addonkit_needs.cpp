// A plug-in's requirements never change the kit's own environment: what that environment serves is
// used as it is, a requirement it holds another version of is refused, and the rest goes into an
// environment of the plug-in's own (shared by plug-ins that need the same), on the import path
// after the kit's own folders while a plug-in uses it.
#include <map>

#include "nuvra_core/utils/addonkit.h"
#include "runtime/file_writes.h"
#include "runtime/walks.h"

namespace addonkit {
namespace {

constexpr const char* kKitPaths = "_nuvra_kit.pth";

// Plug-in environments on the import path, and how many plug-ins use each.
std::map<std::string, long>& sites_in_use() {
  static std::map<std::string, long> sites;
  return sites;
}

bool installs_switched_off() {
  return nuvra::truth(nuvra::import("nuvra_core.settings", "settings").attr("NUVRA_DISABLE_INSTALL_PACKAGES"));
}

py::object canonical(const py::object& name) { return nuvra::import("packaging.utils", "canonicalize_name")(name); }

// The site folders the kit's own packages come from, without those of plug-in environments.
py::list kit_sites() {
  py::list sites;
  for (py::handle entry : nuvra::items_snapshot(nuvra::import("sys", "path"))) {
    if (!PyUnicode_Check(entry.ptr()) || sites_in_use().contains(nuvra::str_text(entry))) continue;
    py::object folder = py::reinterpret_borrow<py::object>(entry);
    const std::string base = nuvra::str_text(os_path().attr("basename")(folder));
    if ((base == "site-packages" || base == "dist-packages") && nuvra::truth(os_path().attr("isdir")(folder)))
      sites.append(folder);
  }
  return sites;
}

// canonical name -> (name, version) of each distribution in `sites`, the first found as imports
// find it. Read from the names of the metadata folders, as pip's "name-version.dist-info" gives
// them; parsing every METADATA file costs a tenth of a second.
py::dict distributions_in(const py::list& sites) {
  py::dict found;
  py::object distribution_at = nuvra::import("importlib.metadata", "Distribution").attr("at");
  for (py::handle site : sites) {
    py::list names = nuvra::import("os", "listdir")(site);
    names.attr("sort")();
    for (py::handle entry : names) {
      const std::string folder = nuvra::str_text(entry);
      const bool wheel = folder.ends_with(".dist-info");
      if (!wheel && !folder.ends_with(".egg-info")) continue;
      std::string stem = folder.substr(0, folder.rfind('.'));
      const size_t dash = stem.find('-');
      py::object name, version;
      if (wheel && dash != std::string::npos && stem.find('-', dash + 1) == std::string::npos) {
        name = py::str(stem.substr(0, dash));
        version = py::str(stem.substr(dash + 1));
      } else {
        py::object dist = distribution_at(path_join(py::reinterpret_borrow<py::object>(site),
                                                    py::reinterpret_borrow<py::object>(entry)));
        name = dist.attr("name");
        version = dist.attr("version");
        if (!PyUnicode_Check(name.ptr()) || !PyUnicode_Check(version.ptr())) continue;  // no usable metadata
      }
      py::object key = canonical(name);
      if (!found.contains(key)) found[key] = py::make_tuple(name, version);
    }
  }
  return found;
}

// The kit's own environment, read once a requirement needs it.
class KitView {
 public:
  py::list sites() {
    if (sites_.is_none()) sites_ = kit_sites();
    return py::reinterpret_borrow<py::list>(sites_);
  }
  py::dict dists() {
    if (dists_.is_none()) dists_ = distributions_in(sites());
    return py::reinterpret_borrow<py::dict>(dists_);
  }

 private:
  py::object sites_ = py::none();
  py::object dists_ = py::none();
};

std::string conflict(const py::handle& requirement, const py::tuple& own) {
  return "Plugin requirement '" + nuvra::str_text(requirement) + "' conflicts with the kit's own " +
         nuvra::str_text(own[0]) + " " + nuvra::str_text(own[1]);
}

// Whether a requirement needs no installation: its marker excludes this interpreter, or the kit's
// environment holds a version it accepts. A version it does not accept is a conflict.
bool served(const py::str& text, KitView& view, py::list& errors) {
  py::object requirement;
  try {
    requirement = nuvra::import("packaging.requirements", "Requirement")(text);
  } catch (py::error_already_set& e) {
    nuvra::rethrow_unless_ordinary(e);
    return false;  // pip says what is wrong with it
  }
  py::object marker = requirement.attr("marker");
  if (!marker.is_none() && !nuvra::truth(marker.attr("evaluate")())) return true;
  py::object key = canonical(requirement.attr("name"));
  py::dict kit = view.dists();
  if (!kit.contains(key)) return false;
  py::tuple own = kit[key];
  if (requirement.attr("url").is_none() &&
      nuvra::truth(requirement.attr("specifier").attr("contains")(own[1], py::arg("prereleases") = true)))
    return nuvra::length(requirement.attr("extras")) == 0;  // extras may need more: pip decides
  errors.append(conflict(text, own));
  return true;
}

// The requirements pip is to install for a plug-in, in order: the manifest's entries less what the
// kit ships itself and what its environment serves. Conflicts go to `errors`; with `told`, the
// skipped entries are logged as the installer of the kit's own environment logs them.
py::list needed(const py::object& deps, KitView& kit, py::list& errors, bool told) {
  nuvra::require_type(deps, &PyList_Type, "dependencies");
  py::object rule = nuvra::import("nuvra_core.utils.faraddonneeds", "pip_requirement_for_remote_isolation");
  const bool off = installs_switched_off();
  py::list out;
  for (py::handle entry : nuvra::items_snapshot(deps)) {
    if (!entry.is_none() && !PyUnicode_CheckExact(entry.ptr()))
      nuvra::type_error("dependencies must hold str or None entries, not " + nuvra::type_name(entry));
    py::object requirement = rule(entry);
    if (requirement.is_none()) {
      if (told) log().info("Skipping runtime install of bundled dependency: " + nuvra::str_text(py::repr(entry)));
    } else if (off) {
      if (told)
        log().info("Skipping installation of " + nuvra::str_text(requirement) +
                   " because NUVRA_DISABLE_INSTALL_PACKAGES is set");
    } else if (!served(requirement, kit, errors)) {
      out.append(requirement);
    }
  }
  return out;
}

// An environment that sees the kit's folders (so pip counts their packages as installed and adds
// only what they lack) and runs the kit's own pip where it has one. A package pip would install
// beside one of the kit's is a conflict.
void make_plugin_environment(const py::object& folder, const py::list& needs, const py::list& sites,
                             const py::dict& kit) {
  py::object python = nuvra::import("sys", "executable");
  py::object pip = nuvra::import("importlib.util", "find_spec")("pip");
  py::list venv;
  for (py::object part : {python, py::object(py::str("-m")), py::object(py::str("venv"))}) venv.append(part);
  if (!pip.is_none()) venv.append("--without-pip");
  venv.append(folder);
  run_child(venv, true);
  py::object site = environment_site(folder);
  std::string lines;
  for (py::handle kit_site : sites) lines += "import site; site.addsitedir(" + nuvra::str_text(py::repr(kit_site)) + ")\n";
  nuvra::replace_file(nuvra::str_text(path_join(site, py::str(kKitPaths))), lines, 0600);
  py::list own;
  own.append(site);
  py::dict before = distributions_in(own);
  for (py::handle need : nuvra::items_snapshot(needs)) {
    py::list install;
    for (py::object part : {path_join(path_join(folder, py::str("bin")), py::str("python")), py::object(py::str("-m")),
                            py::object(py::str("pip")), py::object(py::str("install")),
                            py::reinterpret_borrow<py::object>(need)})
      install.append(part);
    run_child(install, true);
    for (auto [key, added] : distributions_in(own)) {
      if (before.contains(key) || !kit.contains(key)) continue;
      py::tuple brought = py::reinterpret_borrow<py::tuple>(added);
      nuvra::plain_error(conflict(need, py::tuple(kit[key])) + ": it brings " + nuvra::str_text(brought[0]) + " " +
                         nuvra::str_text(brought[1]));
    }
  }
}

}  // namespace

void PluginEnvironment::let_go() const {
  if (!hold.is_none()) hold.attr("close")();
}

void check_requirements(ManifestCheck& check) {
  if (!PyList_Check(check.deps.ptr())) return;
  for (py::handle dep : py::reinterpret_borrow<py::list>(check.deps)) {
    if (!PyUnicode_Check(dep.ptr())) continue;
    const std::string requirement = nuvra::name_text(dep, "deps");
    if (nuvra::is_option_like(requirement)) check.errors.append(nuvra::option_refusal(requirement));
  }
  if (check.ok()) {
    try {
      KitView kit;
      needed(check.deps, kit, check.errors, false);
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_TypeError)) throw;  // the installation step raises it, as it always did
    }
  }
  if (!check.ok()) {
    check.entrypoint = py::none();
    check.deps = py::none();
  }
}

PluginEnvironment install_requirements(const ManifestCheck& check) {
  KitView view;
  py::list errors;
  py::list needs = needed(check.deps, view, errors, true);
  if (!errors.empty()) nuvra::plain_error(nuvra::str_text(errors[0]));
  if (needs.empty()) return {};
  py::list sites = view.sites();
  py::dict kit = view.dists();
  py::dict identity;
  identity["recipe"] = "plugin";
  identity["python"] = nuvra::import("sys", "executable");
  identity["version"] = nuvra::import("sys", "version");
  identity["kit"] = sites;
  identity["requires"] = needs;
  py::tuple made = acquire_environment(
      identity, [&](const py::object& folder) { make_plugin_environment(folder, needs, sites, kit); });
  return {environment_site(made[0]), made[1]};
}

void use_site(const py::object& site) {
  if (site.is_none()) return;
  py::list path = nuvra::import("sys", "path");
  if (sites_in_use()[nuvra::str_text(site)]++ == 0 && !path.contains(site)) path.append(site);
}

void leave_site(const py::object& site, bool drop_modules) {
  if (site.is_none()) return;
  auto& sites = sites_in_use();
  auto it = sites.find(nuvra::str_text(site));
  if (it == sites.end() || --it->second > 0) return;
  sites.erase(it);
  if (drop_modules) {
    undo_trial_import(site, ImportSnapshot{});  // its modules and its place on the path
    return;
  }
  py::list search = nuvra::import("sys", "path");
  if (search.contains(site)) search.attr("remove")(site);
}

}  // namespace addonkit
