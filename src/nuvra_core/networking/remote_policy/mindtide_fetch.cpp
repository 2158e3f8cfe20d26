// Model downloads: the server's private cache folder, the model's body fetched within a size
// bound, and the external data files the model names fetched beside it.
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "nuvra_core/networking/remote_policy/mindtide.h"
#include "runtime/argcheck.h"
#include "runtime/blocking.h"
#include "runtime/core/file_lock.h"
#include "runtime/core/nesting.h"
#include "runtime/core/onnx_external.h"
#include "runtime/core/replacing_file.h"
#include "runtime/file_writes.h"
#include "runtime/private_dirs.h"
#include "runtime/urls.h"

using namespace pybind11::literals;

namespace mindtide {
namespace {

// A cache folder, for this user only: whoever controls it controls the models this server loads.
void ensure_private_folder(const std::string& dir) { nuvra::require_own_folder(dir, "model cache folder", true); }

// The user's own cache folder ($XDG_CACHE_HOME, else ~/.cache); a user without a usable home
// gets a private folder of this process (mkdtemp, removed when it ends). No fixed name in a
// shared folder: a name there that another user made first would deny this server every download.
std::string user_cache_folder() {
  return nuvra::path_text(nuvra::user_cache_folder("policy-models"), "model cache folder");
}

std::string cache_folder() {
  py::object configured = module().attr("MODEL_CACHE_DIR");
  const std::string dir = configured.is_none() ? user_cache_folder() : nuvra::path_text(configured, "MODEL_CACHE_DIR");
  ensure_private_folder(dir);
  return dir;
}

// n of "model_<n>.pt": the same for the same address, in every process (FNV-1a).
uint64_t address_number(const std::string& url) {
  uint64_t h = 1469598103934665603ULL;
  for (unsigned char c : url) h = (h ^ c) * 1099511628211ULL;
  return h % 100000;
}

// The hex digest an address asks for with "#sha256=<hex>", lower-cased; empty when none.
std::string expected_sha256(const std::string& url) {
  const size_t hash = url.find('#');
  if (hash == std::string::npos) return {};
  const std::string fragment = url.substr(hash + 1);
  const size_t at = fragment.find("sha256=");
  if (at == std::string::npos || (at > 0 && fragment[at - 1] != '&')) return {};
  std::string hex = fragment.substr(at + 7, fragment.find('&', at) - at - 7);
  for (char& c : hex) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return hex;
}

// A downloaded file, written through the runtime's one writer: unnamed until it is whole, so a
// failed download leaves neither a partial file nor a changed one, and a killed one leaves
// nothing (where the folder has no unnamed files, a temporary name the next download removes).
class CacheFile {
 public:
  explicit CacheFile(const std::string& path) {
    try {
      nuvra::WithoutGil released;
      file_.emplace(path, 0600);  // the cache is this user's alone
    } catch (const nuvra::core::FileError& e) {
      nuvra::raise_os_error(e);
    }
  }
  void write(const char* data, size_t size) {
    try {
      nuvra::WithoutGil released;
      file_->write(std::string_view(data, size));
    } catch (const nuvra::core::FileError& e) {
      nuvra::raise_os_error(e);
    }
  }
  void commit() {
    try {
      nuvra::WithoutGil released;
      file_->commit();
    } catch (const nuvra::core::FileError& e) {
      nuvra::raise_os_error(e);
    }
  }

 private:
  std::optional<nuvra::core::ReplacingFile> file_;
};

// What a download killed by an earlier version of the server left: "mkstemp" names.
bool is_old_partial_name(std::string_view name) { return name.size() == 12 && name.starts_with(".part_"); }

// Removes the partial downloads killed servers left in the cache folder and in its models'
// folders of data files (their temporary names; no link is followed), and the folders that are
// left empty. Runs under the folder's exclusive lock, so no download of another server is at work.
void remove_abandoned(const std::string& dir) {
  std::vector<std::pair<std::string, int>> folders{{dir, 0}};
  std::vector<std::string> walked;
  while (!folders.empty()) {
    auto [folder, depth] = std::move(folders.back());
    folders.pop_back();
    if (depth > 0) walked.push_back(folder);
    DIR* listing = ::opendir(folder.c_str());
    if (listing == nullptr) continue;
    const int fd = ::dirfd(listing);
    while (const dirent* entry = ::readdir(listing)) {
      const std::string_view name = entry->d_name;
      if (name == "." || name == "..") continue;
      struct stat st {};
      if (::fstatat(fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      if (S_ISDIR(st.st_mode)) {
        // The data files of a model live below "model_<n>", in folders their names give.
        if ((depth > 0 || name.starts_with("model_")) && depth < nuvra::kMaxNesting)
          folders.emplace_back(folder + "/" + entry->d_name, depth + 1);
      } else if (S_ISREG(st.st_mode) &&
                 (is_old_partial_name(name) || nuvra::core::ReplacingFile::is_temporary_name(name))) {
        ::unlinkat(fd, entry->d_name, 0);
      }
    }
    ::closedir(listing);
  }
  // Deepest first; a folder that still holds anything stays.
  for (auto folder = walked.rbegin(); folder != walked.rend(); ++folder) ::rmdir(folder->c_str());
}

// The cache folder's lock: every download holds it shared, and the one that finds it free takes
// it alone for a moment first, to remove what killed downloads left. Where the file system has no
// such locks, nothing is removed and downloads go on.
class CacheLock {
 public:
  explicit CacheLock(const std::string& dir) {
    nuvra::WithoutGil released;
    lock_ = nuvra::core::FileLock(dir, O_RDONLY | O_DIRECTORY);
    if (!lock_) return;
    if (lock_.take(LOCK_EX) == 0) remove_abandoned(dir);
    // Another download may take it alone between the two (locks convert by a release): it
    // only removes, and only for a moment.
    lock_.take(LOCK_SH, nuvra::core::FileLock::Clock::now() + kLockWait, std::chrono::milliseconds(5));
  }

 private:
  static constexpr std::chrono::seconds kLockWait{10};
  nuvra::core::FileLock lock_;
};

// GETs `url` and hands its body on in chunks; more than `budget` bytes in all is refused.
template <class Sink>
void fetch(const std::string& url, uint64_t& budget, Sink&& sink) {
  py::object response = nuvra::import("requests", "get")(url, "timeout"_a = module().attr("_DOWNLOAD_TIMEOUT"),
                                                         "stream"_a = true);
  try {
    response.attr("raise_for_status")();
    for (py::handle chunk : response.attr("iter_content")("chunk_size"_a = 1 << 20)) {
      const auto size = static_cast<uint64_t>(PyBytes_GET_SIZE(chunk.ptr()));
      if (size > budget)
        nuvra::value_error("the download is larger than the limit of " +
                           std::to_string(nuvra::int_argument<uint64_t>(module().attr("MODEL_DOWNLOAD_LIMIT"),
                                                                        "MODEL_DOWNLOAD_LIMIT")) +
                           " bytes (MODEL_DOWNLOAD_LIMIT)");
      budget -= size;
      sink(PyBytes_AS_STRING(chunk.ptr()), static_cast<size_t>(size));
    }
  } catch (...) {
    nuvra::park_if_thread_exit();
    response.attr("close")();
    throw;
  }
  response.attr("close")();
}

// A location stays inside the model's folder: relative, and no part of it empty, "." or "..".
void check_location(const std::string& location) {
  const std::string refusal = "the model's external data file '" + nuvra::echo_text(location) + "' ";
  if (location.empty() || location.find('\0') != std::string::npos || location.find('\\') != std::string::npos)
    nuvra::value_error(refusal + "is not a plain relative name");
  if (location.front() == '/') nuvra::value_error(refusal + "is an absolute path, outside the model's folder");
  size_t start = 0;
  for (;;) {
    const size_t slash = location.find('/', start);
    const std::string part = location.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    if (part.empty() || part == "." || part == "..") nuvra::value_error(refusal + "leaves the model's folder");
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
}

// Folders of a location inside `dir`, made for this user only.
void make_parents(const std::string& dir, const std::string& location) {
  for (size_t slash = location.find('/'); slash != std::string::npos; slash = location.find('/', slash + 1))
    ensure_private_folder(dir + "/" + location.substr(0, slash));
}

// The address's query (a presigned URL's signature) wherever the text repeats it without its
// scheme, as requests does for a refused connection ("url: /m.onnx?X-Sig=...").
std::string without_query(std::string text, const std::string& url) {
  const size_t q = url.find('?');
  if (q == std::string::npos) return text;
  const std::string query = url.substr(q + 1, url.find('#', q) == std::string::npos ? std::string::npos : url.find('#', q) - q - 1);
  if (query.empty()) return text;
  for (size_t at = text.find(query); at != std::string::npos; at = text.find(query, at + 10))
    text.replace(at, query.size(), "<redacted>");
  return text;
}

}  // namespace

std::string failure_text(const py::error_already_set& e) {
  std::string text = nuvra::str_text(e.value());
  if (text.empty()) text = nuvra::str_text(py::type::handle_of(e.value()).attr("__name__"));
  return nuvra::redacted_text(text);
}

std::string echoed_failure(const py::error_already_set& e) { return nuvra::echo_text(failure_text(e)); }

py::object download_model(const std::string& url, std::string& reason) {
  const std::string shown = nuvra::redacted_url(url);
  try {
    std::string dir = cache_folder();
    CacheLock lock(dir);
    const std::string name = "model_" + std::to_string(address_number(url));
    uint64_t budget = nuvra::int_argument<uint64_t>(module().attr("MODEL_DOWNLOAD_LIMIT"), "MODEL_DOWNLOAD_LIMIT");
    std::string body;
    fetch(url, budget, [&](const char* data, size_t n) { body.append(data, n); });
    if (const std::string expected = expected_sha256(url); !expected.empty()) {
      const std::string actual =
          nuvra::str_text(nuvra::import("hashlib", "sha256")(py::bytes(body)).attr("hexdigest")());
      if (actual != expected) nuvra::value_error("the downloaded file's sha256 is " + actual + ", not " + expected);
    }
    // Read as onnxruntime's protobuf reads it: bytes it cannot read are no model it could load,
    // and a data file missed here would be missing there.
    const nuvra::core::ExternalDataFiles data = nuvra::core::external_data_files(body);
    if (!data.refusal.empty()) nuvra::value_error((data.unreadable ? "the model cannot be read: " : "") + data.refusal);
    if (!data.locations.empty()) {
      // A model with data files gets a folder of its own, so that two models never share one.
      for (const std::string& location : data.locations) check_location(location);
      dir += "/" + name;
      ensure_private_folder(dir);
      py::object base = py::str(url.substr(0, url.find('#')));
      for (const std::string& location : data.locations) {
        make_parents(dir, location);
        // As bytes: a name is whatever bytes the model holds (onnxruntime opens it so), UTF-8 or not.
        py::object quoted = nuvra::import("urllib.parse", "quote")(py::bytes(location), "safe"_a = "/");
        const std::string source = nuvra::str_text(nuvra::import("urllib.parse", "urljoin")(base, quoted));
        CacheFile part(dir + "/" + location);
        fetch(source, budget, [&](const char* bytes, size_t n) { part.write(bytes, n); });
        part.commit();
      }
    }
    const std::string path = dir + "/" + name + ".pt";
    CacheFile part(path);
    part.write(body.data(), body.size());
    part.commit();
    log().info("Downloaded model from " + shown + " to " + path);
    return py::str(path);
  } catch (py::error_already_set& e) {
    nuvra::rethrow_unless_ordinary(e);
    reason = without_query(failure_text(e), url);
  }
  log().error("Error downloading model from " + shown + ": " + reason);
  return py::none();
}

}  // namespace mindtide
