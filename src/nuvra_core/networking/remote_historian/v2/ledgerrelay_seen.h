// The merge's repeat check: which rows of the parts being merged the compacted file already holds,
// over tables read in place.
#pragma once

#include <cstring>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "nuvra_core/networking/remote_historian/v2/ledgerrelay_rows.h"
#include "runtime/argcheck.h"

namespace ledgerrelay {

// One column of a table as Arrow holds it: the chunks' buffers read in place. Types other than
// the step and cycle files' own (int64, float64, bool, string) are read as their values' repr.
class ColumnView {
 public:
  explicit ColumnView(py::handle column) {
    const std::string type = text_of(column.attr("type"));
    kind_ = type == "double" || type == "int64" ? kFixed8 : type == "bool" ? kBool : type == "string" ? kText : kOther;
    for (py::handle chunk : column.attr("chunks")) {
      Chunk c;
      c.hold = py::reinterpret_borrow<py::object>(chunk);
      c.offset = nuvra::int_argument<int64_t>(chunk.attr("offset"), "offset");
      c.length = nuvra::int_argument<int64_t>(chunk.attr("__len__")(), "length");
      if (kind_ == kOther) {
        c.values = chunk.attr("to_pylist")();
      } else {
        py::list buffers = chunk.attr("buffers")();
        c.validity = address(buffers, 0);
        c.data = address(buffers, 1);
        if (kind_ == kText) c.text = address(buffers, 2);
        c.buffers = buffers;
      }
      chunks_.push_back(std::move(c));
    }
  }

  // The hash of each row's cell mixed into `hashes`.
  void hash_into(std::vector<uint64_t>& hashes) const {
    size_t row = 0;
    for (const Chunk& c : chunks_)
      for (int64_t i = 0; i < c.length; ++i, ++row) hashes[row] = mix(hashes[row], cell_hash(c, i));
  }

  // The cell's exact bytes, tagged: equal bytes, equal cells.
  void append(std::string& out, size_t row) const {
    for (const Chunk& c : chunks_) {
      if (row >= static_cast<size_t>(c.length)) {
        row -= static_cast<size_t>(c.length);
        continue;
      }
      const int64_t i = static_cast<int64_t>(row);
      if (!valid(c, i)) return out.push_back('\0');
      out.push_back('\1');
      std::string_view v = bytes(c, i);
      if (kind_ == kText || kind_ == kOther) {
        const uint64_t size = v.size();
        out.append(reinterpret_cast<const char*>(&size), sizeof size);
      }
      out.append(v);
      return;
    }
    nuvra::runtime_error("a row past the column's end");
  }

 private:
  enum Kind { kFixed8, kBool, kText, kOther };
  struct Chunk {
    py::object hold, buffers, values;
    int64_t offset = 0, length = 0;
    const uint8_t *validity = nullptr, *data = nullptr, *text = nullptr;
    mutable std::string scratch;
  };

  static const uint8_t* address(const py::list& buffers, size_t at) {
    if (at >= py::len(buffers) || buffers[at].is_none()) return nullptr;
    return reinterpret_cast<const uint8_t*>(nuvra::int_argument<uintptr_t>(buffers[at].attr("address"), "address"));
  }
  static bool bit(const uint8_t* bits, int64_t at) { return (bits[at >> 3] >> (at & 7)) & 1; }
  bool valid(const Chunk& c, int64_t i) const {
    if (kind_ == kOther) return true;
    return c.validity == nullptr || bit(c.validity, c.offset + i);
  }
  // memcpy: the offsets are read as bytes, whatever their buffer's alignment.
  int32_t offset_at(const Chunk& c, int64_t at) const {
    int32_t v;
    std::memcpy(&v, c.data + static_cast<size_t>(at) * sizeof v, sizeof v);
    return v;
  }
  std::string_view bytes(const Chunk& c, int64_t i) const {
    const int64_t at = c.offset + i;
    switch (kind_) {
      case kFixed8: return {reinterpret_cast<const char*>(c.data) + static_cast<size_t>(at) * 8, 8};
      case kBool: return bit(c.data, at) ? "\1" : "\0";
      case kText: {
        const int32_t b = offset_at(c, at), e = offset_at(c, at + 1);
        return {reinterpret_cast<const char*>(c.text) + b, static_cast<size_t>(e - b)};
      }
      case kOther:
        c.scratch = nuvra::str_text(py::repr(py::list(c.values)[static_cast<size_t>(i)]));
        return c.scratch;
    }
    return {};
  }
  uint64_t cell_hash(const Chunk& c, int64_t i) const {
    if (!valid(c, i)) return 0x6e756c6cull;
    if (kind_ == kFixed8) {
      uint64_t v;
      std::memcpy(&v, c.data + static_cast<size_t>(c.offset + i) * 8, 8);
      return v;
    }
    std::string_view v = bytes(c, i);
    return std::hash<std::string_view>{}(v) ^ (v.size() << 1);
  }

  Kind kind_;
  std::vector<Chunk> chunks_;
};

// A table's columns, read in place.
struct TableView {
  explicit TableView(py::handle table) {
    const long width = nuvra::int_argument<long>(table.attr("num_columns"), "num_columns");
    for (long c = 0; c < width; ++c) columns.emplace_back(table.attr("column")(c));
  }
  std::string row_bytes(size_t row) const {
    std::string out;
    for (const ColumnView& c : columns) c.append(out, row);
    return out;
  }
  std::vector<ColumnView> columns;
};

// Which rows of the file are new. A row is there once: a second row of the same stream entry
// (redelivered after a crash between its write and its acknowledgement), or one equal to a merged
// row in every column, byte for byte (a record its sender wrote again after Redis lost it, a cycle
// file's metadata row of each start), is left out. Rows are remembered by a hash and where they
// are; a hash met again is settled by comparing the two rows' bytes, so a collision never drops one.
// A historian compacts as it runs, so one Seen lives as long as its output, and keeps only what a
// repeat can still meet:
// - an entry can be delivered again only while its acknowledgement has not gone through: past the
//   merge that took its rows in, only the entries unacknowledged when that merge began are kept
//   (a 128-bit digest each, sorted), and those of folders a dead historian left (whose
//   acknowledgements this one cannot know);
// - a record its sender writes again follows the first soon (the main job's driver writes again
//   only what the historian was not yet handed): the content of the compacted file's last
//   kRecentRows rows at least (whole row groups) is kept, 16 bytes a row (hash and place).
// The rows of the merge under way are held as they come.
class Seen {
 public:
  static constexpr uint32_t kBase = 0xffffffffu;  // the source of a row in the compacted file
  static constexpr size_t kRecentRows = size_t{1} << 16;

  using Digest = std::pair<uint64_t, uint64_t>;
  struct DigestHash {
    size_t operator()(const Digest& d) const { return static_cast<size_t>(d.first ^ (d.second * 0x9e3779b97f4a7c15ull)); }
  };
  using DigestSet = std::unordered_set<Digest, DigestHash>;
  static Digest entry_digest(std::string_view e) {
    return {digest_bytes(reinterpret_cast<const unsigned char*>(e.data()), e.size()), std::hash<std::string_view>{}(e)};
  }

  // The entries unacknowledged as a compaction begins, before it lists its parts.
  void unacknowledged(const DigestSet& entries) { unacknowledged_ = entries; }

  // The sources of the merge about to run (the first `adopted` of them from folders a dead
  // historian left), and the compacted file it adds to.
  void begin(const std::vector<std::string>* paths, const std::string& base, size_t adopted = 0) {
    paths_ = paths;
    base_ = base;
    adopted_sources_ = adopted;
    cached_.reset();
    cached_table_ = py::object();
  }

  // The rows to keep of row group `group` of part `source` (None: all of them); `ids` are the
  // entry ids of the part's rows, the group's first at `first`.
  py::object keep(py::object table, const py::object& ids, size_t first, uint32_t source, uint32_t group);

  // The rows kept since begin are now in the compacted file, in its row groups from
  // `first_group` on, `sizes` rows each.
  void settle(uint32_t first_group, const std::vector<size_t>& sizes);

  // A merge that failed: what it kept is not in the file.
  void forget_fresh();

  // The rows a compacted file already holds (one this process did not write): its last rows
  // remembered by content, their entries being unknown.
  void index_base(const std::string& base);

  size_t repeats() const { return repeats_; }
  // What is held between merges: rows by content, and entries.
  size_t remembered_rows() const { return settled_.size(); }
  size_t remembered_entries() const { return settled_entries_.size() + adopted_entries_.size(); }

 private:
  struct Where {
    uint32_t source, group, row;
  };
  // The rows met with one hash: the first held in place (no allocation per row), later ones beside it.
  struct Rows {
    Where first;
    std::vector<Where> more;
  };
  struct Slot {
    uint64_t hash;
    uint32_t group, row;
    bool operator<(const Slot& o) const { return hash < o.hash; }
  };
  bool settled_entry(const std::string& e) const {
    if (settled_entries_.empty() && adopted_entries_.empty()) return false;
    const Digest d = entry_digest(e);
    return std::binary_search(settled_entries_.begin(), settled_entries_.end(), d) || adopted_entries_.contains(d);
  }
  void settle_rows(uint32_t first_group, const std::vector<size_t>& sizes);
  void settle_entries();

  // An earlier row's bytes: from the group in hand, else read again from its part or the file.
  std::string row_of(const Where& w, uint32_t source, uint32_t group, const TableView& current);

  const std::vector<std::string>* paths_ = nullptr;
  std::string base_;
  size_t adopted_sources_ = 0;
  std::vector<Slot> settled_;
  std::deque<std::pair<uint32_t, size_t>> recent_groups_;  // the row groups settled_ covers, and their rows
  size_t recent_rows_ = 0;
  std::vector<Digest> settled_entries_;
  DigestSet unacknowledged_, adopted_entries_;
  std::unordered_set<std::string> entries_, adopted_fresh_;
  std::unordered_map<uint64_t, Rows> contents_;
  std::vector<uint64_t> kept_;  // hashes of the rows kept since begin, in order
  std::optional<TableView> cached_;
  py::object cached_table_;
  uint32_t cached_source_ = 0, cached_group_ = 0;
  size_t repeats_ = 0;
};

// Entries ("<stream> <id>") of the batches being written and not yet acknowledged, by parts
// folder (used with the GIL held).
Seen::DigestSet& unacknowledged(const std::string& dir);

}  // namespace ledgerrelay
