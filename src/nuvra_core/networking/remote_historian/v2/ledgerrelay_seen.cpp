// The merge's repeat check: a row is kept once, by its stream entry or by its content.
#include "nuvra_core/networking/remote_historian/v2/ledgerrelay_seen.h"

#include <algorithm>

namespace ledgerrelay {

py::object Seen::keep(py::object table, const py::object& ids, size_t first, uint32_t source, uint32_t group) {
  const size_t n = nuvra::int_argument<size_t>(table.attr("num_rows"), "num_rows");
  TableView view(table);
  std::vector<uint64_t> hashes(n, 0xcbf29ce484222325ull);
  for (const ColumnView& c : view.columns) c.hash_into(hashes);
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
    if (slot == contents_.end()) contents_.emplace(hash, Rows{here, {}});
    else slot->second.more.push_back(here);
    kept_.push_back(hash);
    if (by_entry) entries_.insert(std::move(entry));
  }
  repeats_ += dropped;
  if (dropped == 0) return py::none();
  py::object pa = bound("pa");
  return pa.attr("Array").attr("from_buffers")(
      pa.attr("bool_")(), n, py::make_tuple(py::none(), buffer(mask.data(), mask.size())), 0);
}

void Seen::settle(uint32_t first_group, const std::vector<size_t>& sizes) {
  const size_t before = settled_.size();
  size_t at = 0;
  for (size_t g = 0; g < sizes.size(); ++g)
    for (size_t r = 0; r < sizes[g] && at < kept_.size(); ++r, ++at)
      settled_.push_back(Slot{kept_[at], first_group + static_cast<uint32_t>(g), static_cast<uint32_t>(r)});
  std::sort(settled_.begin() + static_cast<std::ptrdiff_t>(before), settled_.end());
  std::inplace_merge(settled_.begin(), settled_.begin() + static_cast<std::ptrdiff_t>(before), settled_.end());
  const size_t known = settled_entries_.size();
  for (const std::string& e : entries_) settled_entries_.push_back(entry_digest(e));
  std::sort(settled_entries_.begin() + static_cast<std::ptrdiff_t>(known), settled_entries_.end());
  std::inplace_merge(settled_entries_.begin(), settled_entries_.begin() + static_cast<std::ptrdiff_t>(known),
                     settled_entries_.end());
  forget_fresh();
}

void Seen::forget_fresh() {
  contents_ = {};
  entries_ = {};
  kept_ = {};
  cached_.reset();
  cached_table_ = py::object();
}


void Seen::index_base(const std::string& base) {
  py::object file = parquet_file(base);
  const long groups = nuvra::int_argument<long>(file.attr("num_row_groups"), "num_row_groups");
  kept_.clear();
  std::vector<size_t> sizes;
  for (long g = 0; g < groups; ++g) {
    py::object table = file.attr("read_row_group")(g);
    TableView view(table);
    const size_t n = nuvra::int_argument<size_t>(table.attr("num_rows"), "num_rows");
    std::vector<uint64_t> hashes(n, 0xcbf29ce484222325ull);
    for (const ColumnView& c : view.columns) c.hash_into(hashes);
    for (uint64_t h : hashes) kept_.push_back(h & g_hash_mask);
    sizes.push_back(n);
  }
  settle(0, sizes);
}

std::string Seen::row_of(const Where& w, uint32_t source, uint32_t group, const TableView& current) {
  if (w.source == source && w.group == group) return current.row_bytes(w.row);
  if (!cached_ || cached_source_ != w.source || cached_group_ != w.group) {
    cached_.reset();
    const std::string& path = w.source == kBase ? base_ : (*paths_)[w.source];
    py::object table = parquet_file(path).attr("read_row_group")(w.group);
    cached_.emplace(table);
    cached_table_ = table;
    cached_source_ = w.source;
    cached_group_ = w.group;
  }
  return cached_->row_bytes(w.row);
}

}  // namespace ledgerrelay
