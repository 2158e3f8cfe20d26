// Loading plug-ins that come as archives: from a URL or from a local file.
#include <optional>

#include "nuvra_core/utils/addonkit.h"
#include "runtime/closing.h"
#include "runtime/extraction.h"
#include "runtime/private_dirs.h"
#include "runtime/urls.h"

namespace addonkit {
namespace {

constexpr const char* kWirekit = "nuvra_core.networking.wirekit";
// A URL as logs and errors show it: a token in it never reaches either.
std::string shown(const py::object& url) { return nuvra::redacted_url(nuvra::str_text(url)); }

// The name is taken from what proxy_inner_url gives for the URL, and asking for two extension dots
// lets "tar.gz" come back as one extension. A None extension is refused like a wrong one. The
// caught error's text goes to the log, with the URL redacted, while the caller gets the shorter
// message.
void check_name(const py::object& url) {
  try {
    py::object split = nuvra::import(kWirekit, "get_filename_from_url");
    py::tuple parts = split(nuvra::proxy_inner_url(nuvra::name_text(url, "url")), py::arg("extension_dot_count") = 2);
    const std::string extension = nuvra::str_text(parts[1]);
    if (parts[1].is_none() || extension != "tar.gz")
      nuvra::plain_error("Invalid URL, the file must be a '.tar.gz' file, got '" + extension + "'");
  } catch (py::error_already_set& e) {
    nuvra::rethrow_unless_ordinary(e);
    log().error("Invalid URL " + shown(url) + ", the file must be a .tar.gz file " + error_text(e));
    nuvra::plain_error("Invalid URL, the file must be a .tar.gz file");
  }
}

bool local_host(const py::object& host) {
  if (host.is_none()) return false;
  if (host.equal(py::str("localhost"))) return true;
  try {
    py::object address = nuvra::import("ipaddress", "ip_address")(host);
    return nuvra::truth(address.attr("is_loopback")) || nuvra::truth(address.attr("is_unspecified"));
  } catch (py::error_already_set& e) {
    // ip_address raises ValueError for a host that is a name and not an address literal, which
    // simply means "not local"; other errors go on to the caller.
    if (!e.matches(PyExc_ValueError)) throw;
    return false;
  }
}

// Returns quietly when the transport is acceptable and raises otherwise. The setting is looked up
// last, so it matters just for http to a host that is not local.
void check_transport(const py::object& url) {
  py::object parts = nuvra::import("urllib.parse", "urlsplit")(url);
  if (!py::str(parts.attr("scheme")).attr("lower")().equal(py::str("http"))) return;
  if (local_host(parts.attr("hostname"))) return;
  if (nuvra::truth(nuvra::import("nuvra_core.settings", "settings").attr("NUVRA_ALLOW_HTTP_PLUGINS"))) return;
  nuvra::plain_error("Refusing to download a plugin over plain http from '" + shown(url) +
       "': use https or a loopback address, or set NUVRA_ALLOW_HTTP_PLUGINS");
}

// The digest of a "#sha256=<hex>" fragment, as pip reads it; empty when there is none.
std::string fragment_digest(const py::object& url) {
  const std::string fragment = nuvra::str_text(nuvra::import("urllib.parse", "urlsplit")(url).attr("fragment"));
  const std::string key = "sha256=";
  if (fragment.rfind(key, 0) != 0) return "";
  const std::string digest = nuvra::str_text(py::str(fragment.substr(key.size())).attr("lower")());
  // The digest was lower-cased above, so upper-case hex is accepted and later compares equal to
  // hexdigest output. A malformed one, say 63 digits, raises here instead of counting as absent,
  // which would let the archive load unverified.
  bool hex = digest.size() == 64 && digest.find_first_not_of("0123456789abcdef") == std::string::npos;
  if (!hex) nuvra::plain_error("Invalid sha256 digest in URL '" + shown(url) + "': expected 64 hexadecimal digits");
  return digest;
}

// Reads 1 MiB (1 << 20 bytes) at a time, so a large archive is not held in memory whole; a 2.5 MiB
// file takes three updates. The empty read at the end of the file stops the loop.
std::string file_sha256(const py::object& file) {
  py::object hasher = nuvra::import("hashlib", "sha256")();
  nuvra::Closing handle(nuvra::open_file(file, "rb"));
  for (py::object chunk = handle.attr("read")(1 << 20); py::len(chunk) > 0; chunk = handle.attr("read")(1 << 20))
    hasher.attr("update")(chunk);
  handle.close();
  return nuvra::str_text(hasher.attr("hexdigest")());
}

// The archive lands in a download folder of its own and is hashed before extraction, so nothing
// from it reaches `folder` unless the digest matches. On an error or a cancellation the destructor
// of `download` removes it.
nuvra::Task fetch_verified(ArchiveAddress address, py::object folder, py::object headers) {
  RemoveTree download{new_plugin_folder("nuvra-plugin-download-")};
  py::object archive = path_join(download.path, py::str("plugin.tar.gz"));
  py::object proxied = nuvra::import(kWirekit, "get_nuvra_url")(address.url);
  co_await nuvra::import(kWirekit, "download_file")(proxied, archive, headers);
  std::string actual = file_sha256(archive);
  if (actual != address.sha256)
    nuvra::plain_error("SHA-256 mismatch for plugin archive '" + shown(address.url) + "': expected " +
         address.sha256 + ", got " + actual + "; refusing to load it");
  extract_archive(archive, folder);
  download.remove();
  co_return py::none();
}

// The installation as a worker thread runs it: (site folder, hold) of the plug-in's environment.
py::object installer(const ManifestCheck& check) {
  // The check is captured by value, so the callable owns its copy of the struct on the worker
  // thread. The result travels as a Python tuple, which load_folder turns back into a
  // PluginEnvironment.
  return py::cpp_function([check]() {
    PluginEnvironment env = install_requirements(check);
    return py::make_tuple(env.site, env.hold);
  });
}

// The trial and the import once the dependencies are in; a failure lets their environment go.
py::tuple import_plugin(const py::str& root, ManifestCheck check, const PluginEnvironment& env,
                        const py::object& folder) {
  use_site(env.site);  // from the trial on to the import, so nothing is imported twice
  try {
    // The trial can add errors to `check`, and finish_load tests it again and raises with the
    // whole list. A check that had already failed skips the trial and is reported the same way.
    if (check.ok()) trial_import(root, check, env);
    return finish_load(root, check, env, folder);
  } catch (...) {
    nuvra::park_if_thread_exit();
    // Pairs with the use_site above. After a successful load that use stays counted until the
    // plug-in itself is let go.
    leave_site(env.site);
    env.let_go();
    throw;
  }
}

// Validation with its pip runs on a worker thread, so the caller's event loop keeps running.
nuvra::Task load_folder(py::object root, py::object folder) {
  // This borrows without converting, so `root` must already be a str, as prepare_plugin_root
  // returns it.
  py::str path = py::reinterpret_borrow<py::str>(root);
  ManifestCheck check = check_manifest(path);
  if (check.ok()) check_requirements(check);
  PluginEnvironment env;
  // Tested a second time because check_requirements may have added errors. In that case nothing is
  // installed, `env` keeps its two None values, and import_plugin raises the errors.
  if (check.ok()) {
    py::object install = installer(check);
    py::tuple made = co_await nuvra::import("asyncio", "to_thread")(install);
    env.site = made[0];
    env.hold = made[1];
  }
  co_return import_plugin(path, check, env, folder);
}

// What a failed load imported or put on the search path goes with its folder; a loaded plug-in
// holds its folder from then on.
nuvra::Task load_unpacked(py::object folder) {
  py::str root = prepare_plugin_root(get_root_dir(py::reinterpret_borrow<py::str>(folder)));
  // Must come before load_folder: the undo treats each module absent from this snapshot as new,
  // and removes it if it came from under `root`.
  ImportSnapshot before = snapshot_imports(root);
  std::optional<py::error_already_set> failure;
  py::object loaded;
  try {
    loaded = co_await load_folder(root, folder);
  } catch (py::error_already_set& e) {
    failure = std::move(e);
  }
  if (failure) {
    undo_trial_import(root, before);
    throw *failure;
  }
  co_return loaded;
}

// The address is checked before any folder is made, so a refused URL leaves nothing on disk. Until
// keep() runs, a failure in the download, the validation or the import removes the folder.
nuvra::Task load_from_url_body(py::object url, py::object headers) {
  log().info("Loading plugin from URL: " + shown(url));
  ArchiveAddress address = check_address(url);
  RemoveTree folder{new_plugin_folder("nuvra-plugin-")};
  co_await fetch_archive(address, folder.path, headers);
  py::object loaded = co_await load_unpacked(folder.path);
  folder.keep();  // the plug-in holds it now
  co_return loaded;
}

// Ends by raising, and its caller counts on that to stop before extraction. The hex shows the
// first 16 bytes, so a page starting with "<!DO" reads 3c21444f; the text preview goes to the log
// but not into the raised message.
void diagnose_not_tar(const py::object& file) {
  const auto size = nuvra::int_argument<long long>(nuvra::import("os.path", "getsize")(file), "file size");
  nuvra::Closing handle(nuvra::open_file(file, "rb"));
  py::bytes head = handle.attr("read")(512);
  handle.close();
  const std::string preview =
      nuvra::str_text(py::str(head.attr("decode")("utf-8", "replace")).attr("__getitem__")(py::slice(0, 256, 1)));
  const std::string hex = nuvra::str_text(head.attr("__getitem__")(py::slice(0, 16, 1)).attr("hex")());
  log().error("Downloaded file is not a valid .tar.gz. Size: " + std::to_string(size) +
              " bytes, first bytes (hex): " + hex + ", preview: " + preview);
  nuvra::plain_error("Invalid file, it is not a correctly formed .tar.gz file (size=" + std::to_string(size) +
       " bytes, starts with: " + hex + "). The server may have returned an error page instead of the file.");
}

nuvra::Task load_from_file_body(py::object tar_gz_path) {
  if (!nuvra::truth(os_path().attr("isfile")(tar_gz_path)))
    nuvra::plain_error("File not found: '" + nuvra::str_text(tar_gz_path) + "'");
  if (!nuvra::is_tar_archive(tar_gz_path)) diagnose_not_tar(tar_gz_path);
  RemoveTree folder{new_plugin_folder("nuvra-plugin-")};
  extract_archive(tar_gz_path, folder.path);
  py::object loaded = co_await load_unpacked(folder.path);
  folder.keep();  // the plug-in holds it now
  co_return loaded;
}

}  // namespace

// mkdtemp picks a fresh name each time, so loads running side by side do not share a folder. The
// caller owns the result and should wrap it in RemoveTree at once.
py::object new_plugin_folder(const char* prefix) {
  return nuvra::import("tempfile", "mkdtemp")(py::arg("prefix") = prefix, py::arg("dir") = nuvra::process_folder("plugins"));
}

void RemoveTree::remove() {
  // Set before the deletion, so that if rmtree is interrupted the destructor does not start it
  // again.
  removed = true;
  nuvra::import("shutil", "rmtree")(path, py::arg("ignore_errors") = true);
}

RemoveTree::~RemoveTree() {
  // Once the interpreter has shut down no Python call may be made, so the folder is then left
  // alone.
  if (removed || !Py_IsInitialized()) return;
  // Sets aside a pending Python error while rmtree runs and restores it afterwards. An exception
  // leaving this destructor would end the process, hence the catch below.
  py::error_scope keep;
  try {
    remove();
  } catch (py::error_already_set&) {  // NOLINT(bugprone-empty-catch): the error being unwound is the one kept
  }
}

// A digest on the outer URL wins over one on the inner URL. When the outer one is used, its
// fragment is cut from the address to download: "p.tar.gz#sha256=..." becomes "p.tar.gz".
ArchiveAddress check_address(const py::object& url) {
  check_name(url);
  ArchiveAddress address{url, fragment_digest(url)};
  py::object target = py::str(nuvra::proxy_inner_url(nuvra::name_text(url, "url")));
  if (address.sha256.empty()) {
    address.sha256 = fragment_digest(target);
  } else {
    address.url = nuvra::import("urllib.parse", "urldefrag")(url).attr("url");
  }
  check_transport(target);
  // The address really contacted can differ from the target, so both are checked: an https target
  // reached through plain http on a remote host is still refused.
  check_transport(nuvra::import(kWirekit, "get_nuvra_url")(address.url));
  return address;
}

nuvra::Task fetch_archive(ArchiveAddress address, py::object folder, py::object headers) {
  if (!address.sha256.empty()) {
    co_await fetch_verified(std::move(address), folder, headers);
    co_return py::none();
  }
  // The top folder must survive unpacking, because get_root_dir looks for the plug-in in a folder
  // inside this one.
  co_await nuvra::import(kWirekit, "download_and_extract_archive")(address.url, folder, py::arg("headers") = headers,
                                                                    py::arg("strip_top_level") = false);
  co_return py::none();
}

// The kit's one extraction: every member checked before anything is written, under the size bounds.
void extract_archive(const py::object& archive, const py::object& folder) {
  nuvra::extract_archive(archive, folder, "r:*", false);
}

void init_fetching(py::module_& m) {
  // The lambda is an ordinary function that returns the Task, so a wrong argument type is refused
  // by the call itself, before the loading coroutine is created.
  nuvra::def(m, "load_from_url", {"url", "headers=None"}, [](py::object url, py::object headers) {
    text_argument(url, "url");
    nuvra::require_type_or_none(headers, &PyDict_Type, "headers");
    if (headers.is_none()) headers = py::dict();  // a call's own empty headers
    return load_from_url_body(url, headers);
  }, "Downloads a plug-in archive, unpacks, validates and imports it: (module, class, dependencies).");
  nuvra::def(m, "load_from_file", {"tar_gz_path"}, [](py::object tar_gz_path) {
    text_argument(tar_gz_path, "tar_gz_path");
    return load_from_file_body(tar_gz_path);
  }, "Unpacks a local plug-in archive, validates and imports it: (module, class, dependencies).");
}

}  // namespace addonkit
