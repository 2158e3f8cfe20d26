// The self-contained export directory (every remote asset fetched, paths under "$NUVRA_BASE_DIR")
// and loading a stored document.
#include <algorithm>
#include <string>
#include <tuple>
#include <vector>

#include "nuvra_core/orchestration/orchestration.h"
#include "runtime/blocking.h"
#include "runtime/closing.h"
#include "runtime/documents.h"
#include "runtime/file_writes.h"
#include "runtime/hooks.h"
#include "runtime/module.h"
#include "runtime/nesting.h"
#include "runtime/paths.h"
#include "runtime/walks.h"

namespace orchestration {
namespace {

constexpr const char* kPlaceholder = "$NUVRA_BASE_DIR";
constexpr const char* kKinds[] = {"agents", "orchestrators", "coordinated", "perceptors"};

py::object os_path(const char* name) { return nuvra::import("os.path", name); }
void make_dirs(const std::string& path) { nuvra::import("os", "makedirs")(path, py::arg("exist_ok") = true); }
std::string absolute(const std::string& path) { return nuvra::name_text(os_path("abspath")(path), "path"); }

bool is_remote(py::handle location) {
  return py::isinstance<py::str>(location) && nuvra::truth(location.attr("startswith")("http"));
}

py::object member(py::handle entry, const char* key, py::object fallback) { return entry.attr("get")(key, fallback); }

// One remote location an entry names, and the folder (below the output folder) it is fetched to.
struct Asset {
  py::object holder;  // the mapping whose `key` holds the location
  const char* key;
  std::string folder;
  std::string head;  // "export_local | agent 'pilot' | "
  std::string what;  // "checkpoint", "implementation"
  bool alias = false;  // the same location as an earlier asset: it names that one's folder
  py::object perceptor;  // a perceptor entry, whose config text follows its new location
};

using Assets = std::vector<Asset>;

// Adds the asset `holder[key]` names, when remote; two different locations for one folder (two
// entries of one name in a document) are refused, the same location twice is fetched once.
void add_asset(Assets& assets, py::object holder, const char* key, std::string folder, std::string head,
               std::string what, py::object perceptor = py::object()) {
  py::object location = holder.attr("get")(key);
  if (!is_remote(location)) return;
  Asset asset{holder, key, std::move(folder), std::move(head), std::move(what), false, std::move(perceptor)};
  for (const Asset& earlier : assets) {
    if (earlier.folder != asset.folder) continue;
    if (!py::object(earlier.holder[earlier.key]).equal(location))
      nuvra::value_error("Could not export: " + earlier.head.substr(15) + "and " + asset.head.substr(15) +
                         "would both keep their " + asset.what + " in '" + asset.folder +
                         "', from different locations: an entity's name must be its own");
    asset.alias = true;
  }
  assets.push_back(std::move(asset));
}

std::string entry_head(const std::string& label, py::handle name) {
  return "export_local | " + label + " '" + nuvra::str_text(name) + "' | ";
}

// The assets of one agent-like entry below `kind_dir` (its name checked first, whether or not it
// has any), and those of the members of a coordinated set (below the set's folder) that do not
// share the set's own checkpoint.
void plan_entity(Assets& assets, py::object entry, const std::string& kind_dir, const std::string& label) {
  py::object name = member(entry, "name", py::str(""));
  nuvra::require_path_name(name, label + " name");
  const std::string folder = kind_dir + "/" + nuvra::name_text(name, label + " name");
  py::object config = member(entry, "config", py::dict());
  py::object model = member(config, "model", py::dict());
  const std::string head = entry_head(label, name);
  add_asset(assets, model, "checkpoint_uri", folder + "/checkpoint", head, "checkpoint");
  add_asset(assets, config, "remote_address", folder + "/impl", head, "implementation");
  py::object members = member(config, "agents", py::list());
  if (!PyList_Check(members.ptr())) return;
  py::object shared = model.attr("get")("checkpoint_uri");
  for (auto agent : nuvra::items_snapshot(members)) {
    if (!PyDict_Check(agent.ptr())) continue;
    py::object agent_model = member(member(agent, "config", py::dict()), "model", py::dict());
    if (is_remote(shared) && PyDict_Check(agent_model.ptr()) && agent_model.attr("get")("checkpoint_uri").equal(shared)) {
      // Where the set gave its members its own location, they name its local copy too.
      add_asset(assets, agent_model, "checkpoint_uri", folder + "/checkpoint", head, "checkpoint");
      continue;
    }
    plan_entity(assets, py::reinterpret_borrow<py::object>(agent), folder + "/agents",
                "member of " + label + " '" + nuvra::str_text(name) + "'");
  }
}

void plan_perceptor(Assets& assets, py::object entry) {
  py::object name = member(entry, "name", py::str(""));
  nuvra::require_path_name(name, "perceptor name");
  add_asset(assets, member(entry, "impl", py::dict()), "url",
            std::string("perceptors/") + nuvra::name_text(name, "perceptor name"), entry_head("perceptor", name),
            "implementation", entry);
}

// Every asset of the document, in the order the export fetches them; all names are checked here,
// before anything is made.
Assets plan_assets(py::handle document) {
  Assets assets;
  const std::tuple<const char*, const char*, const char*> lists[] = {
      {"agents", "agents", "agent"}, {"batonhands", "orchestrators", "orchestrator"},
      {"agents_coordinated", "coordinated", "coordinated agent"}};
  for (const auto& [list, kind, label] : lists) {
    for (auto entry : nuvra::items_snapshot(member(document, list, py::list()))) {
      plan_entity(assets, py::reinterpret_borrow<py::object>(entry), kind, label);
      // A population's checkpoint is its one agent's.
      py::object agent = member(entry, "agent", py::none());
      if (PyDict_Check(agent.ptr())) plan_entity(assets, agent, kind, "population agent");
    }
  }
  for (auto group : nuvra::items_snapshot(member(document, "squadsets", py::list())))
    for (auto entry : nuvra::items_snapshot(group))
      plan_entity(assets, py::reinterpret_borrow<py::object>(entry), "agents", "grouped agent");
  for (auto entry : nuvra::items_snapshot(member(document, "perceptors", py::list())))
    plan_perceptor(assets, py::reinterpret_borrow<py::object>(entry));
  return assets;
}

// A perceptor's config text naming its old location follows it; any other text stays as it is.
void follow_in_config(py::object entry, py::object old, py::object location) {
  try {
    py::object options = nuvra::import("json", "loads")(member(entry, "config", py::str("{}")));
    if (options.contains("remote_address") && py::object(options["remote_address"]).equal(old)) {
      options["remote_address"] = location;
      entry["config"] = nuvra::import("json", "dumps")(options);
    }
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
  }
}

// Fetches one asset into `staged_root`/folder; the entry then names `final_root`/folder.
nuvra::Task fetch(Asset asset, std::string staged_root, std::string final_root) {
  const std::string staged = staged_root + "/" + asset.folder, final = final_root + "/" + asset.folder;
  py::object old = asset.holder[asset.key];
  try {
    try {
      make_dirs(staged);
      py::object pending =
          nuvra::import("nuvra_core.networking.wirekit", "download_and_extract_archive")(old, staged);
      co_await pending;
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_OSError)) throw;
      name_the_destination(e, staged, final);
    }
    asset.holder[asset.key] = absolute(final);
    log().info(asset.head + asset.what + " downloaded");
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
    log().error(asset.head + asset.what + " download failed: " + nuvra::str_text(e.value()));
    throw;
  }
  if (asset.perceptor) follow_in_config(asset.perceptor, old, asset.holder[asset.key]);
  co_return py::none();
}

}  // namespace

// Occurrences of the directory count only where a path component ends: ".../output/x" is not under ".../out".
py::object replace_paths(py::object value, const std::string& directory) {
  thread_local int depth = 0;
  nuvra::WalkLevel level(depth, "A document");
  if (PyDict_Check(value.ptr())) {
    py::dict out;
    for (auto [key, item] : nuvra::dict_entries(value))
      out[key] = replace_paths(py::reinterpret_borrow<py::object>(item), directory);
    return out;
  }
  if (PyList_Check(value.ptr())) {
    py::list out;
    for (auto item : value) out.append(replace_paths(py::reinterpret_borrow<py::object>(item), directory));
    return out;
  }
  if (!py::isinstance<py::str>(value) || directory.empty()) return value;
  // A document's text may hold lone surrogates: they pass through as they are, byte for byte.
  py::object encoded = py::reinterpret_steal<py::object>(PyUnicode_AsEncodedString(value.ptr(), "utf-8", "surrogatepass"));
  if (!encoded) throw py::error_already_set();
  const std::string source(PyBytes_AS_STRING(encoded.ptr()), static_cast<size_t>(PyBytes_GET_SIZE(encoded.ptr())));
  std::string out;
  size_t from = 0;
  for (size_t at = source.find(directory); at != std::string::npos; at = source.find(directory, at + 1)) {
    const size_t end = at + directory.size();
    if (end != source.size() && source[end] != '/') continue;
    out += source.substr(from, at - from) + kPlaceholder;
    from = end;
    at = end - 1;
  }
  if (from == 0) return value;
  out += source.substr(from);
  PyObject* text = PyUnicode_DecodeUTF8(out.data(), static_cast<Py_ssize_t>(out.size()), "surrogatepass");
  if (text == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(text);
}

namespace {

// Where the export takes an entry's checkpoint from: its own model record, or that of the agent a
// population entry holds.
py::object exported_checkpoint(py::handle entry) {
  py::object carried = member(entry, "config", py::dict()).attr("get")("model", py::dict());
  if (PyDict_Check(carried.ptr())) return carried.attr("get")("checkpoint_uri");
  return py::none();
}

py::object exported_checkpoint_of(py::handle entry) {
  py::object agent = member(entry, "agent", py::none());
  return PyDict_Check(agent.ptr()) ? exported_checkpoint(agent) : exported_checkpoint(entry);
}

// A location set on a live entity that its entry does not carry (a kind whose document holds
// none, or a to_json of a user's own) cannot be exported: one line says so.
void warn_unexported(py::handle entity, py::handle entry, const char* label) {
  py::object location = entity.attr("get_checkpoint_uri")();
  if (location.is_none() || location.equal(exported_checkpoint_of(entry))) return;
  log().warning("export_local | " + std::string(label) + " '" + nuvra::str_text(entity.attr("get_name")()) +
                "' | checkpoint '" + nuvra::str_text(location) +
                "' not exported: the orchestration document does not carry it");
}

void warn_unexported_checkpoints(py::object self, py::object document) {
  const std::tuple<const char*, const char*, const char*> stores[] = {
      {"agents", "agents", "agent"}, {"batonhands", "batonhands", "orchestrator"},
      {"agents_coordinated", "agents_coordinated", "coordinated agent"}};
  for (const auto& [store, list, label] : stores) {
    py::dict live = self.attr(store);
    for (auto entry : member(document, list, py::list())) {
      py::object name = member(entry, "name", py::str(""));
      if (live.contains(name)) warn_unexported(live[name], entry, label);
    }
  }
  py::list groups = self.attr("squadsets");
  py::list entries = member(document, "squadsets", py::list());
  for (size_t g = 0; g < std::min(py::len(groups), py::len(entries)); ++g) {
    py::object pair = entries[g];
    warn_unexported(groups[g].attr("get_first_agent")(), pair[py::int_(0)], "grouped agent");
    warn_unexported(groups[g].attr("get_second_agent")(), pair[py::int_(1)], "grouped agent");
  }
}

// The hook's one entry, fetched in place below `base_dir` as the export does.
nuvra::Task download_entity_assets(py::object, py::object entry, py::object base_dir, py::object label) {
  Assets assets;
  plan_entity(assets, entry, "", nuvra::str_text(label));
  const std::string root = nuvra::name_text(base_dir, "base_dir");
  for (Asset& asset : assets) {
    asset.folder.erase(0, 1);  // the planned folder begins with the empty kind's "/"
    if (asset.alias) {
      asset.holder[asset.key] = absolute(root + "/" + asset.folder);
      continue;
    }
    co_await fetch(asset, root, root);
  }
  co_return py::none();
}

// Everything is fetched into a private folder inside the output folder first; the assets, the
// kind folders and orchestration.json take their places only once all of it is whole. A refused
// or failed export leaves the output folder as it was (and no output folder it made).
nuvra::Task export_local(py::object self, py::object output_dir) {
  const std::string out = nuvra::path_text(output_dir, "output_dir");
  log().info("Exporting orchestration locally to '" + out + "'");
  py::object document = self.attr("to_json")();
  warn_unexported_checkpoints(self, document);
  Assets assets = plan_assets(document);
  const std::string path = out + "/orchestration.json";
  const std::string final_root = absolute(out);
  Staging staging(out);
  try {
    for (const Asset& asset : assets)
      if (!asset.alias) co_await fetch(asset, staging.area(), final_root);
    for (const Asset& asset : assets) {
      if (asset.alias) asset.holder[asset.key] = absolute(final_root + "/" + asset.folder);
      else staging.place(staging.area() + "/" + asset.folder, out + "/" + asset.folder);
    }
    for (const char* kind : kKinds) staging.make_folder(out + "/" + kind);
    py::object localized = replace_paths(document, final_root);
    // ASCII: json.dumps escapes everything else.
    const std::string text = nuvra::str_text(nuvra::import("json", "dumps")(localized, py::arg("indent") = 2));
    staging.commit();
    nuvra::replace_file(nuvra::file_system_path(py::str(path)), text);
  } catch (...) {
    nuvra::park_if_thread_exit();
    staging.roll_back();
    throw;
  }
  log().info("Localized orchestration JSON saved to '" + path + "'");
  co_return py::str(path);
}


// What to name instead when the path given is a folder (an export_local output, say).
std::string folder_hint(const std::string& given) {
  py::module_ os_path = py::module_::import("os.path");
  if (!nuvra::truth(os_path.attr("isdir")(given))) return "";
  const std::string document = (given.ends_with("/") ? given : given + "/") + "orchestration.json";
  const bool exported = nuvra::truth(os_path.attr("isfile")(document));
  return " ('" + given + "' is a folder: name the document in it" + (exported ? ", '" + document + "'" : "") + ")";
}

py::object load(py::object file) {
  std::string path = nuvra::path_text(file, "file");
  const std::string given = path;
  log().info("Loading orchestration from '" + path + "'");
  if (!path.ends_with(".json")) path += ".json";
  py::object orchestration;
  try {
    nuvra::Closing handle(nuvra::open_file(py::str(path), "r", "utf-8"));
    py::object content = handle.attr("read")();
    handle.close();
    // Parsed as written, so that a fault's line and column are the file's.
    py::object document = nuvra::parse_json(content, "'" + path + "'");
    py::object resolved = nuvra::import("nuvra_core.utils.routekit", "resolve_base_dir_placeholder")(content);
    if (!resolved.is(content)) document = nuvra::import("json", "loads")(resolved);
    orchestration = module_attr("Orchestration").attr("from_json")(document);
  } catch (py::error_already_set& e) {
    if (e.matches(PyExc_FileNotFoundError))
      nuvra::raise(PyExc_FileNotFoundError,
                   "Could not load orchestration from '" + path + "': File not found" + folder_hint(given));
    if (e.matches(PyExc_UnicodeDecodeError))
      nuvra::value_error("Could not load orchestration from '" + path + "': it is not UTF-8 text: " + nuvra::str_text(e.value()));
    if (e.matches(PyExc_ValueError) || !e.matches(PyExc_Exception)) throw;
    // The reader's own error stays attached: it says what in the document is wrong.
    nuvra::plain_error_during(e, "Could not load orchestration from '" + path + "': " + nuvra::str_text(e.value()));
  }
  orchestration.attr("build_graph")();
  return orchestration;
}

}  // namespace

void add_local_export(nuvra::Class& cls, py::module_& m) {
  nuvra::HookMaker hooks(m, "Orchestration");
  cls.attr("export_local", hooks.hook("export_local", {"self", "output_dir: str"}, export_local,
                                      "Writes a self-contained directory: every remote asset fetched, paths under "
                                      "$NUVRA_BASE_DIR, and orchestration.json. Returns the document's path."))
      .attr("_download_entity_assets",
            hooks.hook("_download_entity_assets", {"self", "entity_data", "base_dir", "label"}, download_entity_assets))
      .method("_replace_paths_in_json", {"self", "obj", "abs_output_dir"},
              [](py::object, py::object obj, py::object directory) { return replace_paths(obj, nuvra::name_text(directory, "abs_output_dir")); })
      .attr("load", hooks.static_method("load", {"file: str = ''"}, load,
                                        "Loads a stored document (trusted documents only: it rebuilds the user "
                                        "classes it carries), resolving $NUVRA_BASE_DIR."));
}

}  // namespace orchestration
