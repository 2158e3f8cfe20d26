// What the historian's file work shares: the step rows' columns, row hashes and file digests,
// the room tried before pyarrow allocates, the flush, the merge's repeat check and compaction.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "nuvra_core/networking/remote_historian/v2/ledgerrelay.h"

namespace ledgerrelay {

// --- Step rows as columns (ledgerrelay_rows.cpp) -------------------------------------------------

long optional_long(py::handle value, const char* name);
// The columns of rows[begin, end) in schema order; `hashes` take each row's cells as written.
py::list build_columns(py::handle self, const Rows& rows, size_t begin, size_t end, uint64_t* hashes);
py::object buffer(const void* data, size_t bytes);  // an Arrow buffer holding a copy of the bytes
void ensure_writer(py::object self);
py::list coerce_vector(py::object self, py::object vector, py::object target, py::object label);
py::dict materialize_row(py::object self, py::object row);

// A row group holds at least kMinGroupRows rows (or the whole part): fewer cost more in column
// metadata than in values.
constexpr size_t kMinGroupRows = 256;
size_t columns_of(py::handle self);
size_t group_rows(size_t columns, size_t rows);  // the rows of one row group of a part of `rows`

// --- Hashes and digests (ledgerrelay_digests.cpp) ------------------------------------------------

// Masks the rows' 64-bit content hash; all bits but in a test that forces collisions.
extern uint64_t g_hash_mask;
inline uint64_t mix(uint64_t h, uint64_t v) {
  v *= 0x9e3779b97f4a7c15ull;
  v ^= v >> 32;
  return (h ^ v) * 0x100000001b3ull + 0x7f4a7c15ull;
}
constexpr uint64_t kRowSeed = 0xcbf29ce484222325ull, kNullCell = 0x6e756c6cull;

using Digests = std::unordered_map<std::string, size_t>;
std::unordered_map<std::string, Digests>& unique_parts();
uint64_t digest_bytes(const unsigned char* p, size_t n);
std::string file_digest(const std::string& path);
bool rows_distinct(std::vector<uint64_t> hashes, const py::object& ids);
void set_row_hash_bits(long bits);

// The part metadata key of its rows' entries ("<stream> <id>" each, in row order), in parts of
// earlier builds; a part now has them in a file beside it ("<part>.ids", JSON), so the part
// itself is exactly what the final file holds.
constexpr const char* kEntryIdsKey = "nuvra.entry_ids";
inline std::string ids_path(const std::string& part) { return part + ".ids"; }

// --- Room and failed allocations (ledgerrelay_room.cpp) ------------------------------------------

bool room_for(size_t columns, size_t extra);
void room_to_open(size_t columns, const std::string& what);
py::object parquet_file(const std::string& path);  // pq.ParquetFile, its room tried first
py::object read_group(py::handle file, long group);  // one row group, decoded on the calling thread
size_t times(size_t a, size_t b);                  // a * b, std::bad_alloc past 2**64
std::string with_commas(size_t value);
std::string memory_text(const std::string& what, size_t rows, size_t columns);
[[noreturn]] void out_of_memory(const py::error_already_set* earlier, const std::string& message);
std::string reason_of(const py::error_already_set& e);
bool failed_allocation(const py::error_already_set& e);

// --- The flush (ledgerrelay_flush.cpp) and compaction (ledgerrelay_compact.cpp) ------------------

void flush_rows(py::object self, py::object rows);
// Entries ("<stream> <id>") of a batch being written, and those whose acknowledgement went
// through: only the first can be delivered again (ledgerrelay_seen.cpp).
void entries_in_flight(const std::string& dir, py::handle keys);
void entries_acknowledged(const std::string& dir, py::handle keys);
nuvra::Task drain_pending(py::object self);
void maybe_compact(py::handle self, size_t rows);
void compact_running(py::object self);
void compact_parts(py::object parts_dir, py::object final_path, py::object adopted_dirs);
py::list recover_abandoned_parts(py::object directory);

}  // namespace ledgerrelay
