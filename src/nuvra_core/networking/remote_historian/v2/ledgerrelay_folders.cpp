// Output names and parts folders. A historian reserves its file's name when it chooses it: it
// makes the file's parts folder and holds the folder's lock (flock on the folder) from then until
// its stop, so historians sharing an output folder and run id (replicas) each take a file of their
// own. A folder whose lock nobody holds was left by a historian that died: the next one on the
// same output takes in the rows it holds, or removes it when it holds none (a part cut short).
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <string_view>
#include <utility>
#include <vector>

#include "nuvra_core/networking/remote_historian/v2/ledgerrelay.h"
#include "runtime/argcheck.h"
#include "runtime/core/file_lock.h"
#include "runtime/file_writes.h"

namespace fs = std::filesystem;
using namespace pybind11::literals;

namespace ledgerrelay {
namespace {

constexpr mode_t kFolderMode = 0755, kPartMode = 0644;

[[noreturn]] void folder_error(int err, const std::string& dir) { nuvra::raise_os_error(nuvra::core::FileError(err, dir)); }

// Makes the folder (and its parents), with an explicit mode; one already there is no error.
void make_folder(const std::string& dir) {
  if (::mkdir(dir.c_str(), kFolderMode) == 0 || errno == EEXIST) return;
  if (errno != ENOENT) folder_error(errno, dir);
  std::error_code ec;
  fs::create_directories(fs::path(dir).parent_path(), ec);
  if (::mkdir(dir.c_str(), kFolderMode) != 0 && errno != EEXIST) folder_error(errno, dir);
}

std::string joined(py::handle output_path, const fs::path& file) {
  // os.path.join keeps the caller's form of the directory (a relative path stays relative).
  return nuvra::name_text(nuvra::import("os.path", "join")(output_path, file.filename().string()), "output_path");
}

bool holds_parts(const fs::path& dir) {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec))
    if (entry.path().filename().string().ends_with(".parquet")) return true;
  return false;
}

// Empties a folder that holds no row (a part whose write was cut short, a mark).
void clear_folder(const fs::path& dir) {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec)) fs::remove_all(entry.path(), ec);
}

void keep_lock(py::handle self, const std::string& dir, int fd) { py::dict(self.attr("_part_locks"))[py::str(dir)] = fd; }

// The first time a folder's rows were written: the oldest entry in it.
fs::file_time_type oldest_in(const fs::path& folder) {
  std::error_code ec;
  fs::file_time_type oldest = fs::file_time_type::max();
  for (const auto& part : fs::directory_iterator(folder, ec)) oldest = std::min(oldest, part.last_write_time(ec));
  return oldest;
}
using Found = std::vector<std::pair<fs::file_time_type, std::string>>;

// The final file `stem` + ".parquet", else `stem` + `stamp_infix` + the Unix seconds (+ "_<n>"),
// the first whose file does not exist and whose parts folder this historian makes, or finds
// holding no row, and locks. A folder met holding rows nobody holds (a dead historian's) is kept
// locked in `found`, and the name after it is tried.
std::string reserve_name(py::handle self, const fs::path& dir, const std::string& stem, const std::string& stamp_infix,
                         Found& found) {
  py::object output_path = self.attr("output_path");
  std::string stamped;
  for (long n = -1;; ++n) {
    if (n > 100000) nuvra::runtime_error("no free name for " + stem + " in " + dir.string());
    if (n == 0) {
      // The precise clock, as time.time() reads it: time() reads a coarse one that can still be
      // in the last second just after time.time() has passed it.
      const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
      stamped = stem + stamp_infix + std::to_string(static_cast<long long>(seconds.count()));
    }
    const fs::path name = dir / ((n < 0 ? stem : n == 0 ? stamped : stamped + "_" + std::to_string(n)) + ".parquet");
    std::error_code ec;
    if (fs::exists(name, ec)) continue;
    const std::string file = joined(output_path, name), folder = file + ".parts";
    const bool ours = holds_lock(self, folder);
    if (ours && holds_parts(folder)) continue;  // taken in already
    int fd = -1;
    if (!ours) {
      make_folder(folder);
      fd = lock_folder(folder);
      if (fd < 0) continue;  // another historian's
    }
    if (fs::exists(name, ec)) {  // finished just now by the one that held it
      if (fd >= 0) ::close(fd);
      continue;
    }
    if (fd >= 0) keep_lock(self, folder, fd);
    if (holds_parts(folder)) {
      found.emplace_back(oldest_in(folder), folder);
      continue;
    }
    clear_folder(folder);
    return file;
  }
}

// A folder name of `stem`'s file (plain, or stamped by reserve_name: "_<seconds>[_<n>]").
bool parts_of(const std::string& name, const std::string& stem) {
  constexpr std::string_view kTail = ".parquet.parts";
  if (!name.starts_with(stem) || !name.ends_with(kTail) || name.size() < stem.size() + kTail.size()) return false;
  std::string_view rest(name.data() + stem.size(), name.size() - stem.size() - kTail.size());
  for (int groups = 0; !rest.empty(); ++groups) {
    if (groups == 2 || rest[0] != '_' || rest.size() < 2) return false;
    size_t digits = 1;
    while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9') ++digits;
    if (digits == 1) return false;
    rest.remove_prefix(digits);
  }
  return true;
}

// Folders of `stem` that a historian left when it died (nobody holds their lock): those holding
// rows and no final file are taken by this one, locked, into `found`; those holding no row are
// removed, whatever else they hold, as are those of a final file that holds all their rows.
void adopt_left_parts(py::handle self, const fs::path& dir, const std::string& stem, Found& found) {
  std::error_code ec;
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir, ec))
    if (parts_of(entry.path().filename().string(), stem) && entry.is_directory(ec))
      names.push_back(entry.path().filename().string());
  for (const std::string& name : names) {
    const std::string path = joined(self.attr("output_path"), dir / name);
    if (holds_lock(self, path)) continue;
    const int fd = lock_folder(path);
    if (fd < 0) continue;
    const bool finished = fs::exists(dir / name.substr(0, name.size() - std::string_view(".parts").size()), ec);
    if (!finished && holds_parts(path)) {
      keep_lock(self, path, fd);
      found.emplace_back(oldest_in(path), path);
      continue;
    }
    if (!finished || !holds_unmerged_rows(path)) {
      log(kDebug, "[EventHistorian] Removing %s, left by a stopped historian with no row in it", py::str(path));
      fs::remove_all(path, ec);
    }
    ::close(fd);
  }
}

py::list in_order(Found found, const std::string& target) {
  std::sort(found.begin(), found.end());
  py::list out;
  for (const auto& [when, path] : found) {
    log(kWarning, "[EventHistorian] Taking the parts a stopped historian left in %s into %s", py::str(path),
        py::str(target));
    out.append(path);
  }
  return out;
}

}  // namespace

int lock_folder(const std::string& dir) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    nuvra::core::FileLock lock(dir, O_RDONLY | O_DIRECTORY);
    if (!lock || lock.take(LOCK_EX) != 0) return -1;
    // The lock is the folder's that has the name now: one removed meanwhile by its holder (its
    // rows finished) and made again is tried again.
    if (lock.names(dir)) return lock.release();
  }
  return -1;
}

bool holds_lock(py::handle self, const std::string& dir) {
  return py::dict(self.attr("_part_locks")).contains(py::str(dir));
}

bool lock_parts_dir(py::handle self, const std::string& dir, bool make) {
  if (holds_lock(self, dir)) return true;
  if (make) make_folder(dir);
  const int fd = lock_folder(dir);
  if (fd < 0) return false;
  keep_lock(self, dir, fd);
  return true;
}

void release_part_locks(py::handle self) {
  py::dict locks = self.attr("_part_locks");
  for (auto item : locks) ::close(nuvra::int_argument<int>(item.second, "fd"));
  locks.clear();
}

void reserve_outputs(py::handle self, const std::string& stem) {
  const fs::path dir = nuvra::name_text(self.attr("output_path"), "output_path");
  try {
    for (auto [file, parts, adopted, tail] : {std::tuple{"_output_file", "_parts_dir", "_adopted_parts", ""},
                                              {"_cycle_output_file", "_cycle_parts_dir", "_cycle_adopted_parts",
                                               "_cycle_summary"}}) {
      Found found;
      const std::string name = reserve_name(self, dir, stem + tail, "_", found);
      self.attr(file) = name;
      self.attr(parts) = name + ".parts";
      // Rows of a run that died before merging are kept: this run's merge takes them in.
      adopt_left_parts(self, dir, stem + tail, found);
      self.attr(adopted) = in_order(std::move(found), name);
    }
  } catch (py::error_already_set&) {
    // A name that could not be reserved leaves nothing: the folders made for the others go.
    for (const char* parts : {"_parts_dir", "_cycle_parts_dir"}) {
      py::object folder = self.attr(parts);
      std::error_code ec;
      if (!folder.is_none() && holds_lock(self, nuvra::str_text(folder))) fs::remove(nuvra::str_text(folder), ec);
      self.attr(parts) = py::none();
    }
    release_part_locks(self);
    throw;
  }
}

py::object start_part(py::handle self, const char* dir_attr, const char* index_attr, const char* file_attr,
                      const char* part_attr) {
  const std::string dir = nuvra::name_text(self.attr(dir_attr), dir_attr);
  if (!lock_parts_dir(self, dir, true)) nuvra::runtime_error("the parts folder " + dir + " is held by another historian");
  const long index = nuvra::int_argument<long>(self.attr(index_attr), index_attr);
  self.attr(index_attr) = index + 1;
  const std::string part = (fs::path(dir) / nuvra::core::part_file_name(index)).string();
  self.attr(part_attr) = part;
  py::object whole = nuvra::import("nuvra_core._native", "replacing")(part, "mode"_a = kPartMode);
  py::object stream = whole.attr("__enter__")();
  self.attr(file_attr) = whole;
  return stream;
}

void finish_part(py::handle self, const char* file_attr) {
  py::object whole = self.attr(file_attr);
  self.attr(file_attr) = py::none();
  if (!whole.is_none()) whole.attr("__exit__")(py::none(), py::none(), py::none());
}

void discard_part(py::handle self, const char* file_attr) {
  py::object whole = self.attr(file_attr);
  self.attr(file_attr) = py::none();
  // Left as a block that raised leaves it: the file is dropped, the destination untouched.
  if (!whole.is_none()) whole.attr("__exit__")(py::handle(PyExc_RuntimeError), py::none(), py::none());
}

}  // namespace ledgerrelay
