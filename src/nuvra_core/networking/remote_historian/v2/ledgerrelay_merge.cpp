// Part files merged into their folder's compacted file, each row once: written to a file beside it
// whose row groups are then added to it in place, so a compaction costs the rows it adds.
#include "nuvra_core/networking/remote_historian/v2/ledgerrelay_merge.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>

#include "runtime/core/parquet_rows.h"
#include "runtime/file_writes.h"
#include "runtime/streams.h"

namespace fs = std::filesystem;
using namespace pybind11::literals;

namespace ledgerrelay {
namespace {

// Rows of merged parts written together as one row group, bounded by rows and by bytes (yet at
// least kMinGroupRows, whose metadata would otherwise outweigh their values).
constexpr long kMergeRows = 1L << 16;
constexpr long kMergeBytes = 64L << 20;

// A part's entry ids (None without them), and its schema without the key that held them in
// parts of earlier builds.
std::pair<py::object, py::object> part_schema(py::handle file, const std::string& path) {
  py::object schema = file.attr("schema_arrow");
  py::object metadata = schema.attr("metadata");
  py::object ids = py::none();
  std::error_code ec;
  if (fs::exists(ids_path(path), ec)) {
    py::object f = nuvra::import("builtins", "open")(ids_path(path), "rb");
    py::object data = f.attr("read")();
    f.attr("close")();
    ids = nuvra::parse_json(data);
  }
  if (!metadata.is_none()) {
    py::dict rest;
    for (auto item : py::dict(metadata)) {
      if (py::bytes(kEntryIdsKey).equal(item.first)) ids = nuvra::parse_json(item.second);
      else rest[item.first] = item.second;
    }
    schema = schema.attr("remove_metadata")();
    if (py::len(rest) > 0) schema = schema.attr("with_metadata")(rest);
  }
  return {schema, ids};
}


}  // namespace

std::string compacted_in(const std::string& dir) { return (fs::path(dir) / kCompacted).string(); }
std::string mark_path(const std::string& base) { return base + ".through"; }

void load(Output& o, const std::string& dir, bool index) {
  const std::string base = compacted_in(dir);
  std::error_code ec;
  if (fs::exists(mark_path(base), ec)) {
    std::FILE* f = std::fopen(mark_path(base).c_str(), "rb");
    long generation = 0, through = -1;
    if (f != nullptr) {
      if (std::fscanf(f, "%ld %ld", &generation, &through) == 2) {
        o.generation = generation;
        o.through = through;
      }
      std::fclose(f);
    }
  }
  restore_appended(base, o.mark());
  if (index && fs::exists(base, ec)) o.seen.index_base(base);
}

// Each output this process compacts, by parts folder (used with the GIL held).
std::unordered_map<std::string, std::unique_ptr<Output>>& outputs() {
  static auto* all = new std::unordered_map<std::string, std::unique_ptr<Output>>();
  return *all;
}
Output& output_of(const std::string& dir) {
  auto& slot = outputs()[dir];
  if (!slot) {
    slot = std::make_unique<Output>();
    load(*slot, dir, true);
  }
  return *slot;
}

std::string joined_path(py::handle directory, const std::string& name) {
  // os.path.join keeps the caller's form of the directory (a relative path stays relative).
  return nuvra::name_text(nuvra::import("os.path", "join")(directory, name), "directory");
}

// Removes a parts folder whose rows are in the file. One the system refuses to remove (too few
// descriptors, a read-only folder) is named in one line, so nobody wonders what it holds.
void remove_parts_folder(const std::string& dir) {
  std::error_code ec, gone;
  fs::remove_all(dir, ec);
  if (ec && fs::exists(dir, gone))
    log(kWarning, "[EventHistorian] Could not remove %s (%s): its rows are in the file, it can be deleted",
        py::str(dir), py::str(ec.message()));
}

// The part files of a folder not yet in its compacted file, in writing order. Those it already
// holds (a compaction that ended before removing them) are removed.
std::vector<std::string> new_parts(const fs::path& dir, long through) {
  std::vector<std::string> names;
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return names;
  for (const auto& entry : fs::directory_iterator(dir)) {
    std::string name = entry.path().filename().string();
    if (!name.ends_with(".parquet") || name == kCompacted) continue;
    const auto index = nuvra::core::part_index_of(name);
    if (index && *index <= through) {
      fs::remove(entry.path(), ec);
      fs::remove(ids_path(entry.path().string()), ec);
      continue;
    }
    names.push_back(std::move(name));
  }
  nuvra::core::sort_parts(names);
  for (std::string& name : names) name = (dir / name).string();
  return names;
}

namespace {

// A folder's files to merge, its compacted file first.
std::vector<std::string> sources_of(const std::string& dir, Output& o) {
  std::vector<std::string> out;
  std::error_code ec;
  if (fs::exists(compacted_in(dir), ec)) out.push_back(compacted_in(dir));
  for (std::string& p : new_parts(dir, o.through)) out.push_back(std::move(p));
  return out;
}

// The rows of `paths` not yet in `base` into it, each once: written to a file beside it whose row
// groups are then added to it in place, so a compaction costs the rows it adds; or, when there is
// no `base` yet, written whole as `base` through the runtime's writer. `mark` is the output's mark
// now; a failed addition is undone at once. A failed allocation leaves as a MemoryError naming the
// part and its size.
Merged merge_into(Seen& seen, const std::vector<std::string>& paths, size_t adopted, const std::string& base,
                  const std::string& mark) {
  py::object pq = bound("pq"), pa = bound("pa");
  const std::string adding = base + ".adding";
  std::error_code ec;
  const bool made = !fs::exists(base, ec);
  const std::string& into = made ? base : adding;
  py::object whole = py::none();  // the replacing file of a new `base`
  seen.begin(&paths, base, adopted);
  const size_t repeats_before = seen.repeats();
  py::object writer = py::none();
  py::list held;
  long rows = 0, bytes = 0;
  Merged out;
  std::string where = "opening " + (paths.empty() ? base : paths[0]);
  size_t group_rows = 0, group_columns = 0;
  auto write_held = [&] {
    if (rows == 0) return;
    where = "writing " + with_commas(static_cast<size_t>(rows)) + " merged rows to " + into;
    writer.attr("write_table")(pa.attr("concat_tables")(held));
    held = py::list();
    rows = bytes = 0;
  };
  auto merge = [&] {
    for (size_t s = 0; s < paths.size(); ++s) {
      where = "reading " + paths[s];
      py::object file = parquet_file(paths[s]);
      auto [schema, ids] = part_schema(file, paths[s]);
      if (writer.is_none()) {
        room_to_open(py::len(schema), "opening " + into);
        py::object sink = py::str(adding);
        if (!made) {
          // pyarrow would make it 0666 (through the umask): it is made first, with the mode of every
          // file the historian makes.
          const int fd = ::open(adding.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
          if (fd < 0) nuvra::raise_os_error(nuvra::core::FileError(errno, adding));
          ::close(fd);
        } else {
          whole = nuvra::import("nuvra_core._native", "replacing")(base, "mode"_a = 0644);
          sink = whole.attr("__enter__")();
        }
        writer = pq.attr("ParquetWriter")(sink, schema);
      }
      const long groups = nuvra::int_argument<long>(file.attr("num_row_groups"), "num_row_groups");
      size_t first = 0;
      for (long g = 0; g < groups; ++g) {
        py::object meta = file.attr("metadata").attr("row_group")(g);
        group_rows = nuvra::int_argument<size_t>(meta.attr("num_rows"), "num_rows");
        group_columns = nuvra::int_argument<size_t>(meta.attr("num_columns"), "num_columns");
        where = "reading row group " + std::to_string(g) + " of " + paths[s];
        py::object table = read_group(file, g).attr("replace_schema_metadata")(schema.attr("metadata"));
        py::object mask = seen.keep(table, ids, first, static_cast<uint32_t>(s), static_cast<uint32_t>(g));
        first += group_rows;
        if (!mask.is_none()) table = table.attr("filter")(mask);
        const long kept = nuvra::int_argument<long>(table.attr("num_rows"), "num_rows");
        out.rows += static_cast<size_t>(kept);
        held.append(table);
        rows += kept;
        bytes += nuvra::int_argument<long>(table.attr("nbytes"), "nbytes");
        if (rows >= kMergeRows || (bytes >= kMergeBytes && rows >= static_cast<long>(kMinGroupRows))) write_held();
      }
    }
    write_held();
    if (!writer.is_none()) writer.attr("close")();
  };
  // What a failed merge wrote goes: the file beside `base`, or the new `base` (never put in place).
  auto discard = [&] {
    fs::remove(adding, ec);
    if (!whole.is_none()) std::exchange(whole, py::none()).attr("__exit__")(py::handle(PyExc_RuntimeError), py::none(), py::none());
    seen.forget_fresh();
  };
  auto drop = [&] {
    if (!writer.is_none()) {
      try {
        writer.attr("close")();
      } catch (py::error_already_set& e) {
        discard();
        nuvra::rethrow_unless_ordinary(e);  // else the merge's own error is the one that leaves
      }
    }
    discard();
  };
  try {
    merge();
  } catch (std::bad_alloc&) {
    drop();
    out_of_memory(nullptr, memory_text(where, group_rows, group_columns));
  } catch (py::error_already_set& e) {
    drop();
    // Before any row group's size is known, an error that says what it was building stands as it is.
    if (failed_allocation(e) && (group_columns > 0 || error_text(e).empty()))
      out_of_memory(&e, memory_text(where, group_rows, group_columns));
    throw;
  }
  out.repeats = seen.repeats() - repeats_before;
  if (writer.is_none()) return out;
  if (out.rows == 0 && !made) {
    discard();
    return out;
  }
  auto sizes_of = [&](const std::string& path) {
    std::vector<size_t> sizes;
    py::object meta = pq.attr("read_metadata")(path);
    const long groups = nuvra::int_argument<long>(meta.attr("num_row_groups"), "num_row_groups");
    for (long g = 0; g < groups; ++g)
      sizes.push_back(nuvra::int_argument<size_t>(meta.attr("row_group")(g).attr("num_rows"), "num_rows"));
    return sizes;
  };
  try {
    if (made) {
      std::exchange(whole, py::none()).attr("__exit__")(py::none(), py::none(), py::none());
      std::vector<size_t> sizes;
      try {
        sizes = sizes_of(base);
      } catch (py::error_already_set&) {
        fs::remove(base, ec);  // made by this merge: the folder is as it was
        throw;
      }
      seen.settle(0, sizes);
    } else {
      const std::vector<size_t> sizes = sizes_of(adding);
      const auto first_group =
          nuvra::int_argument<uint32_t>(pq.attr("read_metadata")(base).attr("num_row_groups"), "num_row_groups");
      try {
        append_row_groups(base, adding, mark);
      } catch (py::error_already_set&) {
        restore_appended(base, mark);
        throw;
      }
      fs::remove(adding, ec);
      seen.settle(first_group, sizes);
    }
  } catch (py::error_already_set&) {
    discard();
    throw;
  }
  return out;
}

}  // namespace

// One compaction of a folder: the adopted folders' files and its own new parts into its
// compacted file; then the mark moves on and what was merged is removed.
Merged compact_step(Output& o, const std::string& dir, const std::vector<std::string>& adopted) {
  const std::string base = compacted_in(dir);
  // Before the parts are listed: an entry acknowledged by then has every row of its in them.
  o.seen.unacknowledged(unacknowledged(dir));
  std::vector<std::string> paths;
  std::vector<Output> theirs(adopted.size());
  for (size_t i = 0; i < adopted.size(); ++i) {
    load(theirs[i], adopted[i], false);
    for (std::string& p : sources_of(adopted[i], theirs[i])) paths.push_back(std::move(p));
  }
  const size_t theirs_count = paths.size();
  const std::vector<std::string> own = new_parts(dir, o.through);
  paths.insert(paths.end(), own.begin(), own.end());
  if (paths.empty()) {
    for (const std::string& a : adopted) remove_parts_folder(a);  // nothing in them held a row
    return {};
  }
  const Merged merged = merge_into(o.seen, paths, theirs_count, base, o.mark());
  for (const std::string& p : own)
    if (auto index = nuvra::core::part_index_of(fs::path(p).filename().string())) o.through = std::max(o.through, *index);
  ++o.generation;
  std::error_code ec;
  if (fs::exists(base, ec)) {
    nuvra::replace_file(mark_path(base), o.mark(), 0644);
    appended(base);
  }
  for (const std::string& p : own) {
    fs::remove(p, ec);
    fs::remove(ids_path(p), ec);
  }
  for (const std::string& a : adopted) remove_parts_folder(a);
  return merged;
}

// One part without a repeated row is already the final file: it is moved into place, not
// written again (`vouched`: digests of parts known to hold no repeated row).
bool moves_whole(const std::string& path, const Digests& vouched) {
  if (!vouched.empty() && vouched.contains(file_digest(path))) return true;
  py::object file = parquet_file(path);
  if (!file.attr("schema_arrow").attr("metadata").is_none()) return false;
  auto [schema, ids] = part_schema(file, path);
  const std::vector<std::string> paths{path};
  Seen probe;
  probe.begin(&paths, "");
  const long groups = nuvra::int_argument<long>(file.attr("num_row_groups"), "num_row_groups");
  size_t first = 0;
  for (long g = 0; g < groups; ++g) {
    py::object table = read_group(file, g);
    if (!probe.keep(table, ids, first, 0, static_cast<uint32_t>(g)).is_none()) return false;
    first += nuvra::int_argument<size_t>(table.attr("num_rows"), "num_rows");
  }
  return true;
}

void reopen_finished(const std::string& final_file) {
  const std::string base = compacted_in(final_file + ".parts");
  std::error_code ec;
  if (fs::exists(final_file, ec) && !fs::exists(base, ec)) nuvra::import("os", "replace")(final_file, base);
}

bool holds_unmerged_rows(const std::string& dir) {
  Output o;
  load(o, dir, false);
  std::error_code ec;
  return fs::exists(compacted_in(dir), ec) || !new_parts(dir, o.through).empty();
}

long next_part_index(const std::string& dir) {
  Output o;
  load(o, dir, false);
  long next = o.through + 1;
  for (const std::string& p : new_parts(dir, o.through))
    if (auto index = nuvra::core::part_index_of(fs::path(p).filename().string())) next = std::max(next, *index + 1);
  return next;
}

}  // namespace ledgerrelay
