// The self-contained export directory (every remote asset fetched, paths under "$NUVRA_BASE_DIR")
// and loading a stored document.
#include <algorithm>
#include <string>
#include <tuple>

#include "nuvra_core/orchestration/orchestration.h"
#include "runtime/closing.h"
#include "runtime/documents.h"
#include "runtime/hooks.h"
#include "runtime/module.h"
#include "runtime/nesting.h"
#include "runtime/paths.h"
#include "runtime/walks.h"

namespace orchestration {

void write_text(const std::string& path, const std::string& content);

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

// Fetches one location into `directory`, which then replaces `key` of `holder`.
nuvra::Task fetch(py::object holder, const char* key, std::string directory, std::string what_done,
                  std::string what_failed) {
  make_dirs(directory);
  try {
    py::object pending =
        nuvra::import("nuvra_core.networking.wirekit", "download_and_extract_archive")(holder[key], directory);
    co_await pending;
    holder[key] = absolute(directory);
    log().info(what_done);
    co_return py::none();
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
    log().error(what_failed + nuvra::str_text(e.value()));
    throw;
  }
}

nuvra::Task download_entity_assets(py::object self, py::object entry, py::object base_dir, py::object label) {
  py::object name = member(entry, "name", py::str(""));
  nuvra::require_path_name(name, "entity name");
  py::object config = member(entry, "config", py::dict());
  py::object model = member(config, "model", py::dict());
  const std::string head = "export_local | " + nuvra::str_text(label) + " '" + nuvra::str_text(name) + "' | ";
  const std::string entity_dir = nuvra::name_text(base_dir, "base_dir") + "/" + nuvra::name_text(name, "entity name");
  if (is_remote(model.attr("get")("checkpoint_uri"))) {
    co_await fetch(model, "checkpoint_uri", entity_dir + "/checkpoint", head + "checkpoint downloaded",
                   head + "checkpoint download failed: ");
  }
  if (is_remote(config.attr("get")("remote_address"))) {
    co_await fetch(config, "remote_address", entity_dir + "/impl", head + "implementation downloaded",
                   head + "implementation download failed: ");
  }
  co_return py::none();
}

nuvra::Task fetch_perceptor(py::object entry, std::string perceptors_dir) {
  py::object name = member(entry, "name", py::str(""));
  nuvra::require_path_name(name, "perceptor name");
  py::object impl = member(entry, "impl", py::dict());
  py::object old = impl.attr("get")("url");
  if (!is_remote(old)) co_return py::none();
  const std::string head = "export_local | perceptor '" + nuvra::str_text(name) + "' | ";
  co_await fetch(impl, "url", perceptors_dir + "/" + nuvra::name_text(name, "perceptor name"), head + "implementation downloaded",
                 head + "implementation download failed: ");
  // A config text naming the old location follows it; any other text stays as it is.
  try {
    py::object options = nuvra::import("json", "loads")(member(entry, "config", py::str("{}")));
    if (options.contains("remote_address") && py::object(options["remote_address"]).equal(old)) {
      options["remote_address"] = impl["url"];
      entry["config"] = nuvra::import("json", "dumps")(options);
    }
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
  }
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

nuvra::Task export_local(py::object self, py::object output_dir) {
  const std::string out = nuvra::path_text(output_dir, "output_dir");
  log().info("Exporting orchestration locally to '" + out + "'");
  py::object document = self.attr("to_json")();
  warn_unexported_checkpoints(self, document);
  make_dirs(out);
  for (const char* kind : kKinds) make_dirs(out + "/" + kind);
  const std::pair<const char*, const char*> lists[] = {
      {"agents", "agents"}, {"batonhands", "orchestrators"}, {"agents_coordinated", "coordinated"}};
  const std::pair<const char*, const char*> labels[] = {
      {"agents", "agent"}, {"batonhands", "orchestrator"}, {"agents_coordinated", "coordinated agent"}};
  for (size_t i = 0; i < 3; ++i) {
    for (auto entry : member(document, lists[i].first, py::list())) {
      co_await download_entity_assets(self, py::reinterpret_borrow<py::object>(entry),
                                      py::str(out + "/" + lists[i].second), py::str(labels[i].second));
      // A population's checkpoint is its one agent's.
      py::object agent = member(entry, "agent", py::none());
      if (PyDict_Check(agent.ptr()))
        co_await download_entity_assets(self, agent, py::str(out + "/" + lists[i].second), py::str("population agent"));
    }
  }
  for (auto group : member(document, "squadsets", py::list()))
    for (auto entry : group)
      co_await download_entity_assets(self, py::reinterpret_borrow<py::object>(entry), py::str(out + "/agents"),
                                      py::str("grouped agent"));
  for (auto entry : member(document, "perceptors", py::list()))
    co_await fetch_perceptor(py::reinterpret_borrow<py::object>(entry), out + "/perceptors");
  py::object localized = replace_paths(document, absolute(out));
  const std::string path = out + "/orchestration.json";
  // ASCII: json.dumps escapes everything else.
  write_text(path, nuvra::str_text(nuvra::import("json", "dumps")(localized, py::arg("indent") = 2)));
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
