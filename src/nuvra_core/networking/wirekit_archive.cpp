// Fetching a file through the blob proxy into a private temporary folder, then unpacking it
// (a gzip-compressed tar archive) or moving it into the destination folder.
#include <optional>
#include <string>

#include "nuvra_core/networking/wirekit.h"
#include "runtime/argcheck.h"
#include "runtime/extraction.h"

namespace wirekit {
namespace {

py::object os_path(const char* name) { return nuvra::import("os.path", name); }
bool ends_with(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// The file name comes from the URL that names the file: for a proxy URL, its first layer.
std::string archive_filename(const std::string& url) {
  std::string filename = nuvra::str_text(filename_from_url(nuvra::proxy_inner_url(url), true, 2)[0]);
  // Such a name would place the download beside the temporary folder, not inside it.
  if (filename == "." || filename == "..")
    nuvra::plain_error("Invalid URL, the file name must not be '" + filename + "'");
  return filename;
}

void extract(const std::string& archive, const std::string& dest_dir, bool strip_top_level) {
  nuvra::extract_archive(py::str(archive), py::str(dest_dir), "r:gz", strip_top_level);
}

py::object place(const std::string& source, const std::string& dest_dir, const std::string& filename) {
  py::object destination = os_path("join")(dest_dir, filename);
  nuvra::import("shutil", "move")(source, destination);
  return destination;
}

nuvra::Task fetch_and_unpack(std::string url, std::string dest_dir, py::object headers, bool strip_top_level,
                             py::object timeout, std::string temp_dir, std::string filename) {
  std::string target = nuvra::name_text(os_path("join")(temp_dir, filename), "temporary path");
  co_await download(nuvra_url(url), target, headers, timeout);
  py::object rmdir = nuvra::import("os", "rmdir");
  if (!ends_with(filename, ".tar.gz") && !ends_with(filename, ".gz")) {
    py::object moved = place(target, dest_dir, filename);
    rmdir(temp_dir);
    co_return moved;
  }
  if (!nuvra::is_tar_archive(py::str(target))) {
    py::object moved = place(target, dest_dir, filename);
    rmdir(temp_dir);
    log().warning("File '" + filename + "' is gzipped but not a tar archive, keeping as-is");
    co_return moved;
  }
  extract(target, dest_dir, strip_top_level);
  nuvra::import("os", "remove")(target);
  rmdir(temp_dir);
  co_return dest_dir;
}

// The temporary folder goes on every way out: failure and cancellation alike.
nuvra::Task download_and_extract(std::string url, std::string dest_dir, py::object headers, bool strip_top_level,
                                 py::object timeout) {
  nuvra::import("os", "makedirs")(dest_dir, py::arg("exist_ok") = true);
  std::string filename = archive_filename(url);
  std::string temp_dir = nuvra::name_text(nuvra::import("tempfile", "mkdtemp")(), "temporary folder");
  std::optional<py::error_already_set> failure;
  py::object result;
  try {
    result = co_await fetch_and_unpack(url, dest_dir, headers, strip_top_level, timeout, temp_dir, filename);
  } catch (py::error_already_set& e) {
    failure = std::move(e);
  }
  if (failure) {
    if (nuvra::truth(os_path("isdir")(temp_dir)))
      nuvra::import("shutil", "rmtree")(temp_dir, py::arg("ignore_errors") = true);
    throw *failure;
  }
  co_return result;
}

}  // namespace

void init_archive(py::module_& m) {
  nuvra::def(
      m, "download_and_extract_archive",
      {"url: str", "dest_dir: str", "headers: dict | None = None", "strip_top_level: bool = True",
       "timeout: float | None = 600"},
      [](py::object url, py::object dest_dir, py::object headers, bool strip_top_level, py::object timeout) {
        nuvra::require_type(url, &PyUnicode_Type, "url");
        nuvra::require_type(dest_dir, &PyUnicode_Type, "dest_dir");
        nuvra::require_type_or_none(headers, &PyDict_Type, "headers");
        if (headers.is_none()) headers = py::dict();  // a call's own empty headers
        return download_and_extract(nuvra::name_text(url, "url"), nuvra::name_text(dest_dir, "dest_dir"), headers,
                                    strip_top_level, checked_timeout(timeout));
      },
      "Downloads `url` through the blob proxy and unpacks it into `dest_dir` (a .tar.gz or .gz tar archive,\n"
      "without its single top-level folder when `strip_top_level`), or moves any other file there.\n\n"
      "Returns `dest_dir` after unpacking, else the moved file's path.");
}

}  // namespace wirekit
