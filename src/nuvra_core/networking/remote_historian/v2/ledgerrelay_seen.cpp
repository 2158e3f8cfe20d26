// The merge's repeat check: a row is kept once, by its stream entry or by its content.
#include "nuvra_core/networking/remote_historian/v2/ledgerrelay_seen.h"

#include <algorithm>

namespace ledgerrelay {

// Judges a row group row by row, first by stream entry, then by content hash confirmed on the
// rows' bytes. What it remembers is provisional: settle moves it to the sorted lists that outlive
// the merge once the rows are in the compacted file, and forget_fresh drops it when the merge
// fails. Groups must come in the order their kept rows are written, since settle places kept_ by
// position alone.
py::object Seen::keep(py::object table, const py::object& ids, size_t first, uint32_t source, uint32_t group) {
  const size_t n = nuvra::int_argument<size_t>(table.attr("num_rows"), "num_rows");
  TableView view(table);
  std::vector<uint64_t> hashes(n, 0xcbf29ce484222325ull);
  for (const ColumnView& c : view.columns) c.hash_into(hashes);
  // Entry ids count only if the list reaches the group's last row; otherwise the whole group is
  // judged by content alone.
  const bool by_entry = !ids.is_none() && PyList_Check(ids.ptr()) && py::len(ids) >= first + n;
  std::vector<uint8_t> mask((n + 7) / 8, 0);
  size_t dropped = 0;
  contents_.reserve(contents_.size() + n);
  for (size_t i = 0; i < n; ++i) {
    std::string entry = by_entry ? text_of(py::list(ids)[first + i]) : std::string();
    bool repeat = by_entry && (entries_.contains(entry) || settled_entry(entry));
    const uint64_t hash = hashes[i] & g_hash_mask;
    std::optional<std::string> mine;
    auto bytes = [&]() -> const std::string& {
      // Built on the first hash match and reused for later comparisons, so a row whose hash is new
      // never pays for it.
      if (!mine) mine = view.row_bytes(i);
      return *mine;
    };
    auto slot = repeat ? contents_.end() : contents_.find(hash);
    if (slot != contents_.end()) {
      repeat = row_of(slot->second.first, source, group, view) == bytes();
      for (size_t m = 0; !repeat && m < slot->second.more.size(); ++m)
        repeat = row_of(slot->second.more[m], source, group, view) == bytes();
    }
    if (!repeat) {
      // Slot compares by hash alone, so the zero group and row do not matter and the range spans
      // every settled row with this hash.
      auto range = std::equal_range(settled_.begin(), settled_.end(), Slot{hash, 0, 0});
      for (auto s = range.first; !repeat && s != range.second; ++s)
        repeat = row_of(Where{kBase, s->group, s->row}, source, group, view) == bytes();
    }
    if (repeat) {
      ++dropped;
      continue;
    }
    // Only kept rows are remembered: a later row is compared with what the file holds.
    mask[i / 8] |= static_cast<uint8_t>(1u << (i % 8));
    const Where here{source, group, static_cast<uint32_t>(i)};
    // Repeats have left the loop by now, so a slot found here is a true collision: same masked
    // hash, different bytes.
    if (slot == contents_.end()) contents_.emplace(hash, Rows{here, {}});
    else slot->second.more.push_back(here);
    kept_.push_back(hash);
    if (by_entry && source < adopted_sources_) adopted_fresh_.insert(entry);
    if (by_entry) entries_.insert(std::move(entry));
  }
  repeats_ += dropped;
  if (dropped == 0) return py::none();
  py::object pa = bound("pa");
  return pa.attr("Array").attr("from_buffers")(
      pa.attr("bool_")(), n, py::make_tuple(py::none(), buffer(mask.data(), mask.size())), 0);
}

void Seen::settle(uint32_t first_group, const std::vector<size_t>& sizes) {
  settle_rows(first_group, sizes);
  settle_entries();
  forget_fresh();
}

// The kept rows join the remembered ones; row groups older than the last kRecentRows rows go.
void Seen::settle_rows(uint32_t first_group, const std::vector<size_t>& sizes) {
  const size_t before = settled_.size();
  size_t at = 0;
  for (size_t g = 0; g < sizes.size(); ++g) {
    const size_t first = at;
    // With first_group 4 and sizes {3, 2}, the fifth kept hash becomes group 5, row 1: the sizes
    // must match how the kept rows were written.
    for (size_t r = 0; r < sizes[g] && at < kept_.size(); ++r, ++at)
      settled_.push_back(Slot{kept_[at], first_group + static_cast<uint32_t>(g), static_cast<uint32_t>(r)});
    recent_groups_.emplace_back(first_group + static_cast<uint32_t>(g), at - first);
    recent_rows_ += at - first;
  }
  std::sort(settled_.begin() + static_cast<std::ptrdiff_t>(before), settled_.end());
  std::inplace_merge(settled_.begin(), settled_.begin() + static_cast<std::ptrdiff_t>(before), settled_.end());
  bool dropped = false;
  // The oldest group goes only while the others still hold kRecentRows (65536) rows: of three
  // groups of 40000, the first goes (80000 remain) and the second stays, as 40000 would be too
  // few.
  while (!recent_groups_.empty() && recent_rows_ - recent_groups_.front().second >= kRecentRows) {
    recent_rows_ -= recent_groups_.front().second;
    recent_groups_.pop_front();
    dropped = true;
  }
  if (!dropped) return;
  // The loop stops with at least kRecentRows rows left, so a group remains and front() is valid.
  const uint32_t oldest = recent_groups_.front().first;
  std::erase_if(settled_, [oldest](const Slot& s) { return s.group < oldest; });  // stays sorted
}

// The entries still unacknowledged when this merge began (their rows may come again) stay with
// those of folders a dead historian left; the others were acknowledged before the merge listed
// its parts, so every row of theirs was in it.
void Seen::settle_entries() {
  std::vector<Digest> kept;
  for (const Digest& d : settled_entries_)
    if (unacknowledged_.contains(d)) kept.push_back(d);
  for (const std::string& e : entries_) {
    const Digest d = entry_digest(e);
    if (adopted_fresh_.contains(e)) adopted_entries_.insert(d);
    else if (unacknowledged_.contains(d)) kept.push_back(d);
  }
  // settled_entry looks these up by binary search, so they must be sorted before they replace the
  // old list.
  std::sort(kept.begin(), kept.end());
  kept.erase(std::unique(kept.begin(), kept.end()), kept.end());
  settled_entries_ = std::move(kept);
}

void Seen::forget_fresh() {
  contents_ = {};
  entries_ = {};
  adopted_fresh_ = {};
  // The next merge's hashes must start at index 0, or settle would give them the wrong rows.
  kept_ = {};
  cached_.reset();
  cached_table_ = py::object();
}


void Seen::index_base(const std::string& base) {
  py::object file = parquet_file(base);
  py::object meta = file.attr("metadata");
  const long groups = nuvra::int_argument<long>(file.attr("num_row_groups"), "num_row_groups");
  // Only the last rows can meet a record written again: the groups that hold them.
  long from = groups;
  // Counts back from the last group: with ten groups of 30000 rows it stops at 90000 rows, with
  // from at 7.
  for (size_t rows = 0; from > 0 && rows < kRecentRows;)
    rows += nuvra::int_argument<size_t>(meta.attr("row_group")(--from).attr("num_rows"), "num_rows");
  kept_.clear();
  std::vector<size_t> sizes;
  for (long g = from; g < groups; ++g) {
    py::object table = read_group(file, g);
    TableView view(table);
    const size_t n = nuvra::int_argument<size_t>(table.attr("num_rows"), "num_rows");
    std::vector<uint64_t> hashes(n, 0xcbf29ce484222325ull);
    // Same seed, column order and mask as in keep, or a stored hash would never match an incoming
    // row's.
    for (const ColumnView& c : view.columns) c.hash_into(hashes);
    for (uint64_t h : hashes) kept_.push_back(h & g_hash_mask);
    sizes.push_back(n);
  }
  settle(static_cast<uint32_t>(from), sizes);
}

std::string Seen::row_of(const Where& w, uint32_t source, uint32_t group, const TableView& current) {
  if (w.source == source && w.group == group) return current.row_bytes(w.row);
  // One group is cached at a time, so comparisons that alternate between two earlier groups read a
  // file each time.
  if (!cached_ || cached_source_ != w.source || cached_group_ != w.group) {
    cached_.reset();
    const std::string& path = w.source == kBase ? base_ : (*paths_)[w.source];
    py::object table = read_group(parquet_file(path), static_cast<long>(w.group));
    cached_.emplace(table);
    cached_table_ = table;
    cached_source_ = w.source;
    cached_group_ = w.group;
  }
  return cached_->row_bytes(w.row);
}

Seen::DigestSet& unacknowledged(const std::string& dir) {
  // Never destroyed, and a reference to a folder's set stays valid when other folders are added.
  static auto* all = new std::unordered_map<std::string, Seen::DigestSet>();
  return (*all)[dir];
}

void entries_in_flight(const std::string& dir, py::handle keys) {
  Seen::DigestSet& waiting = unacknowledged(dir);
  for (py::handle key : keys) waiting.insert(Seen::entry_digest(nuvra::str_text(key)));
}

void entries_acknowledged(const std::string& dir, py::handle keys) {
  Seen::DigestSet& waiting = unacknowledged(dir);
  for (py::handle key : keys) waiting.erase(Seen::entry_digest(nuvra::str_text(key)));
}

}  // namespace ledgerrelay

