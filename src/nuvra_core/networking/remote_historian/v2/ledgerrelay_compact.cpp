// Compaction as the historian runs and at its stop, and the recovery of parts folders a dead
// historian left.
#include <algorithm>
#include <filesystem>

#include "nuvra_core/networking/remote_historian/v2/ledgerrelay_merge.h"
#include "runtime/core/file_lock.h"
#include "runtime/core/parquet_rows.h"

namespace fs = std::filesystem;

namespace ledgerrelay {
namespace {

// After each flush: once the parts not yet compacted (two at least) hold this many rows, or are this many, a
// compaction is queued on the writer thread, behind the flushes, so a stop merges a bounded
// number of rows whatever the run's length, and the folder holds about the file's size.
constexpr long kCompactRows = 1L << 14, kCompactParts = 32;

}  // namespace

void compact_folder(py::handle self, const char* dir_attr, const char* adopted_attr, size_t at_least) {
  py::object dir = self.attr(dir_attr);
  if (dir.is_none() || !truthy(dir)) return;
  const std::string d = nuvra::name_text(dir, dir_attr);
  std::error_code ec;
  if (!fs::is_directory(d, ec) || !holds_lock(self, d)) return;  // no compaction but under the folder's lock
  Output& o = output_of(d);
  std::vector<std::string> adopted;
  if (!o.adopted_taken)
    for (py::handle a : self.attr(adopted_attr)) adopted.push_back(nuvra::name_text(a, "adopted"));
  if (adopted.empty() && new_parts(d, o.through).size() < at_least) return;
  try {
    const Merged merged = compact_step(o, d, adopted);
    o.adopted_taken = true;
    unique_parts().erase(d);  // a single part is never moved whole once the folder is compacted
    if (merged.repeats > 0)
      log(kDebug, "[EventHistorian] Compacted %d row(s) into %s, %d repeated row(s) left out", merged.rows,
          compacted_in(d), merged.repeats);
    if (o.failing) log(kWarning, "[EventHistorian] Compacting the parts of %s works again", d);
    o.failing = false;
  } catch (py::error_already_set& e) {
    if (!is_ordinary(e)) throw;
    log(o.failing ? kDebug : kError,
        "[EventHistorian] Compacting the parts of %s failed; they stay on disk for the stop's merge: %s", d,
        reason_of(e));
    o.failing = true;
  }
}

// The step file's parts, and the cycle file's once some wait (one part per cycle: few, small).
void compact_running(py::object self) {
  compact_folder(self, "_parts_dir", "_adopted_parts", 1);
  compact_folder(self, "_cycle_parts_dir", "_cycle_adopted_parts", static_cast<size_t>(kCompactParts));
  // pyarrow's pool (mimalloc) keeps the pages a compaction freed until asked: without this a long
  // run's resident size steps up by tens of MB at a compaction and stays there.
  nuvra::import("pyarrow", "default_memory_pool")().attr("release_unused")();
}

void maybe_compact(py::handle self, size_t rows) {
  static const nuvra::Name unmerged_rows("_unmerged_rows"), unmerged_parts("_unmerged_parts"), task("_compaction");
  const long r = nuvra::int_argument<long>(self.attr(unmerged_rows), "_unmerged_rows") + static_cast<long>(rows);
  const long p = nuvra::int_argument<long>(self.attr(unmerged_parts), "_unmerged_parts") + 1;
  self.attr(unmerged_rows) = r;
  self.attr(unmerged_parts) = p;
  // One part alone is left as it is: the stop moves it into place whole.
  if (p < 2 || (r < kCompactRows && p < kCompactParts)) return;
  py::object queued = self.attr(task);
  if (!queued.is_none() && !nuvra::truth(queued.attr("done")())) return;  // it takes these parts too
  self.attr(unmerged_rows) = 0;
  self.attr(unmerged_parts) = 0;
  self.attr(task) = worker(self).attr("submit")(self.attr("_compact_running"));
}

namespace {

// The final merge of a folder into its file, whose lock (and the adopted folders') the caller holds.
void compact_locked(const std::string& dir, const std::string& target, std::vector<std::string> dirs,
                    const py::object& parts_dir, const py::object& final_path) {
  Output& o = output_of(dir);
  std::vector<std::string> adopted;
  if (!o.adopted_taken) adopted = dirs;
  dirs.push_back(dir);
  const std::string base = compacted_in(dir);
  std::error_code ec;
  auto remove_dirs = [&] {
    for (const std::string& d : dirs) remove_parts_folder(d);
    outputs().erase(dir);
    unique_parts().erase(dir);
  };
  size_t count = 0;
  try {
    std::vector<std::string> own = new_parts(dir, o.through);
    count = own.size() + adopted.size() + (fs::exists(base, ec) ? 1 : 0);
    if (!fs::exists(base, ec) && adopted.empty()) {
      if (own.empty()) {
        for (const std::string& d : dirs) remove_parts_folder(d);
        outputs().erase(dir);
        return;
      }
      auto known = unique_parts().find(dir);
      if (own.size() == 1 && moves_whole(own[0], known != unique_parts().end() ? known->second : Digests())) {
        nuvra::import("os", "replace")(own[0], target);
        remove_dirs();
        return;
      }
    }
    const Merged merged = compact_step(o, dir, adopted);
    o.adopted_taken = true;
    if (merged.repeats > 0)
      log(kDebug, "[EventHistorian] Merged %d part file(s) into %s, %d repeated row(s) left out", count, final_path,
          merged.repeats);
    if (fs::exists(base, ec)) nuvra::import("os", "replace")(base, target);
    remove_dirs();
  } catch (py::error_already_set& e) {
    if (!is_ordinary(e)) throw;
    log(kError, "[EventHistorian] Failed to compact %d part file(s) from %s into %s; leaving parts on disk: %s",
        count, parts_dir, final_path, reason_of(e));
  }
}


// The folders of a final merge: none when there is nothing to merge (no folder, or no names).
bool merge_folders(py::handle parts_dir, py::handle final_path, py::handle adopted_dirs, std::string& dir,
                   std::string& target, std::vector<std::string>& adopted) {
  if (parts_dir.is_none() || final_path.is_none() || !truthy(parts_dir) || !truthy(final_path)) return false;
  dir = nuvra::name_text(parts_dir, "parts_dir");
  target = nuvra::name_text(final_path, "final_path");
  if (!adopted_dirs.is_none())
    for (py::handle a : adopted_dirs) adopted.push_back(nuvra::name_text(a, "parts_dir"));
  std::error_code ec;
  return fs::is_directory(dir, ec);
}

void held_elsewhere(const std::string& folder, const py::object& parts_dir, const py::object& final_path) {
  log(kError, "[EventHistorian] Failed to compact the part files of %s into %s; leaving parts on disk: %s is held by "
      "another historian", parts_dir, final_path, py::str(folder));
}

// A folder's lock for as long as it lives (not held when another historian holds it).
nuvra::core::FileLock folder_lock(const std::string& dir) { return nuvra::core::FileLock(lock_folder(dir)); }

}  // namespace

void compact_parts(py::object parts_dir, py::object final_path, py::object adopted_dirs) {
  std::string dir, target;
  std::vector<std::string> adopted;
  if (!merge_folders(parts_dir, final_path, adopted_dirs, dir, target, adopted)) return;
  // Called on its own: the folders' locks are taken for the merge, or it does not run.
  std::vector<nuvra::core::FileLock> locks;
  std::error_code ec;
  for (const std::string& d : adopted)
    if (fs::exists(d, ec)) locks.push_back(folder_lock(d));
  locks.push_back(folder_lock(dir));
  for (const auto& lock : locks)
    if (!lock) return held_elsewhere(dir, parts_dir, final_path);
  compact_locked(dir, target, std::move(adopted), parts_dir, final_path);
}

py::object compaction_at_stop(py::handle self, const char* dir_attr, const char* final_attr, const char* adopted_attr) {
  return py::cpp_function([self = py::reinterpret_borrow<py::object>(self), dir_attr, final_attr, adopted_attr] {
    py::object parts_dir = self.attr(dir_attr), final_path = self.attr(final_attr);
    std::string dir, target;
    std::vector<std::string> adopted;
    if (!merge_folders(parts_dir, final_path, self.attr(adopted_attr), dir, target, adopted)) return;
    // Held since init; a folder a failed merge left (a second stop) is taken again when free.
    for (const std::string& d : adopted) {
      std::error_code ec;
      if (fs::exists(d, ec) && !lock_parts_dir(self, d)) return held_elsewhere(d, parts_dir, final_path);
    }
    if (!lock_parts_dir(self, dir)) return held_elsewhere(dir, parts_dir, final_path);
    compact_locked(dir, target, std::move(adopted), parts_dir, final_path);
  });
}


// Each "<name>.parquet.parts" folder directly in `directory` whose lock nobody holds (its
// historian died) that holds parts and has no final file "<name>.parquet" is merged into that
// final file and removed; one that holds no row its file lacks is removed, whatever else it holds.
// A folder whose merge fails stays as it is, after an error line.
py::list recover_abandoned_parts(py::object directory) {
  const fs::path dir = nuvra::name_text(directory, "directory");
  constexpr std::string_view kTail = ".parts";
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    std::string name = entry.path().filename().string();
    if (name.ends_with(".parquet.parts") && entry.is_directory(ec)) names.push_back(std::move(name));
  }
  if (ec && !fs::is_directory(dir)) nuvra::raise(PyExc_FileNotFoundError, "no such folder: " + dir.string());
  std::sort(names.begin(), names.end());
  py::list out;
  for (const std::string& name : names) {
    const std::string folder = joined_path(directory, name);
    const std::string final_path = folder.substr(0, folder.size() - kTail.size());
    nuvra::core::FileLock lock = folder_lock(folder);
    if (!lock) continue;
    size_t count = 0;
    try {
      Output o;
      load(o, folder, false);
      const std::string base = compacted_in(folder);
      const std::vector<std::string> own = new_parts(folder, o.through);
      count = own.size();
      const bool finished = fs::exists(final_path, ec), holds_rows = !own.empty() || fs::exists(base, ec);
      if (!holds_rows) {
        // Nothing in it holds a row its file lacks (a part cut short, a mark): it goes.
        remove_parts_folder(folder);
        continue;
      }
      if (finished) continue;  // a finished file is never replaced

      if (fs::exists(base, ec)) o.seen.index_base(base);
      compact_step(o, folder, {});
      nuvra::import("os", "replace")(base, final_path);
      remove_parts_folder(folder);
      py::object rows = bound("pq").attr("read_metadata")(final_path).attr("num_rows");
      out.append(py::make_tuple(final_path, rows));
    } catch (py::error_already_set& e) {
      if (!is_ordinary(e)) throw;
      log(kError, "[EventHistorian] Failed to recover %d part file(s) from %s; leaving them on disk: %s", count,
          folder, reason_of(e));
    }
  }
  return out;
}

void add_row_functions(py::module_& m) {
  nuvra::def(m, "recover_abandoned_parts", {"directory: str"}, recover_abandoned_parts,
             "Merges each parts folder in `directory` left by a historian that died (parts, no final file, not "
             "locked) into its final file; returns (final path, rows written) for each.");
  nuvra::def(m, "_set_row_hash_bits", {"bits: int"}, set_row_hash_bits,
             "Keeps this many bits of the merge's row hash (64: all); fewer force collisions.");
}

}  // namespace ledgerrelay
