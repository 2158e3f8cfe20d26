// Draining pending rows: each batch written as one closed part file, and its entries acknowledged
// once it is; a batch that fails stays pending, in order.
#include <algorithm>
#include <filesystem>
#include <tuple>
#include <vector>

#include "nuvra_core/networking/remote_historian/v2/ledgerrelay_rows.h"
#include "runtime/argcheck.h"
#include "runtime/file_writes.h"
#include "runtime/free_memory.h"
#include "runtime/redis_replies.h"
#include "runtime/stream_recovery.h"
#include "runtime/streams.h"
#include "runtime/walks.h"

namespace fs = std::filesystem;

namespace ledgerrelay {
namespace {

// Removes the part being written (open or not): no reader meets a half-written part.
void discard_open_part(py::object self) {
  py::object writer = self.attr("_writer");
  self.attr("_writer") = py::none();
  if (!writer.is_none()) {
    try {
      writer.attr("close")();
    } catch (py::error_already_set& e) {
      nuvra::rethrow_unless_ordinary(e);  // the flush's failure is the one reported; an interrupt leaves
    }
  }
  discard_part(self, "_writer_file");
  std::error_code ec;
  py::object part = self.attr("_part_path");
  if (!part.is_none() && !fs::exists(nuvra::name_text(part, "_part_path"), ec))
    fs::remove(ids_path(nuvra::name_text(part, "_part_path")), ec);
}

}  // namespace

// The rows into one closed part, a row group at a time. On any failure the part is removed and
// the error leaves (a failed allocation as a MemoryError naming the batch).
// The rows of a flush: a copy of a PendingRows' pointers (so nothing run meanwhile, the JSON
// encoder's hooks or the loop while Arrow writes, changes what it reads), or a list of dicts
// converted first, whole.
void flush_rows(py::object self, py::object rows) {
  if (rows_of(rows) == nullptr && !PyList_Check(rows.ptr()))
    nuvra::argument_type_error("_flush_rows", "rows", "list or PendingRows", rows);
  const Rows batch = rows_given(rows);
  const size_t n = batch.size();
  if (n == 0) return;
  const size_t columns = columns_of(self);
  const size_t group = group_rows(columns, n);
  size_t at = 0;
  auto what = [&] {
    return "writing a part of " + with_commas(n) + " rows (the row group at row " + with_commas(at) + ")";
  };
  try {
    self.attr("_ensure_writer")();
    py::object writer = self.attr("_writer"), schema = self.attr("_schema");
    py::object from_arrays = bound("pa").attr("Table").attr("from_arrays");
    std::vector<uint64_t> hashes(n, kRowSeed);
    for (; at < n; at += group) {
      const size_t end = std::min(n, at + group);
      py::object table = from_arrays(build_columns(self, batch, at, end, hashes.data() + at), py::arg("schema") = schema);
      if (!room_for(columns, times(times(end - at, columns), 16))) throw std::bad_alloc();
      writer.attr("write_table")(table);
    }
    writer.attr("close")();
    // The ids are in place before the part is: a part is never without its ids.
    const std::string part = nuvra::name_text(self.attr("_part_path"), "_part_path");
    py::object ids = self.attr("_batch_ids");
    if (!ids.is_none()) nuvra::replace_file(ids_path(part), std::string(py::bytes(nuvra::plain_json(ids))), 0644);
    finish_part(self, "_writer_file");
    self.attr("_writer") = py::none();
    if (schema.attr("metadata").is_none() && rows_distinct(std::move(hashes), ids)) {
      std::string digest = file_digest(part);
      if (!digest.empty()) unique_parts()[nuvra::name_text(self.attr("_parts_dir"), "_parts_dir")].emplace(std::move(digest), n);
    }
  } catch (std::bad_alloc&) {
    discard_open_part(self);
    out_of_memory(nullptr, memory_text(what(), std::min(group, n - std::min(at, n)), columns));
  } catch (py::error_already_set& e) {
    discard_open_part(self);
    if (failed_allocation(e)) out_of_memory(&e, memory_text(what(), std::min(group, n - std::min(at, n)), columns));
    throw;
  }
  // A quiet point, on a worker thread off the loop: the pages of what was freed since the last
  // batch (replies read, columns written) go back, or a long run's resident size creeps.
  nuvra::return_free_memory();
}

namespace {

// An entry's key in the part's ids and the repeat check: "<stream> <id>".
py::str entry_key(py::handle stream, py::handle id) {
  return py::str(nuvra::str_text(stream) + " " + nuvra::str_text(nuvra::decode_text(id)));
}
py::list entry_keys(py::handle stream, py::handle ids) {
  py::list keys;
  for (py::handle id : ids) keys.append(entry_key(stream, id));
  return keys;
}

// Acknowledges entries whose rows are now in a closed part file, one XACK per stream.
nuvra::Task acknowledge(py::object self, py::list ids) {
  py::object client = self.attr("redis_client");
  if (py::len(ids) == 0) co_return py::none();
  py::dict by_stream;
  for (py::handle pair : ids) {
    py::object stream = pair[py::int_(0)];
    if (!by_stream.contains(stream)) by_stream[stream] = py::list();
    by_stream[stream].cast<py::list>().append(pair[py::int_(1)]);
  }
  py::object parts = self.attr("_parts_dir");
  const std::string dir = parts.is_none() ? std::string() : nuvra::name_text(parts, "_parts_dir");
  if (client.is_none()) {
    // Rows handed in without Redis: nothing delivers their entries again.
    for (auto item : nuvra::dict_entries(by_stream)) entries_acknowledged(dir, entry_keys(item.first, item.second));
    co_return py::none();
  }
  for (auto item : nuvra::dict_entries(by_stream)) {
    std::string failure, refusal;
    bool lost = false, through = false;
    py::object ack = nuvra::import("functools", "partial")(client.attr("xack"), item.first, self.attr("consumer_group"),
                                                           *py::reinterpret_borrow<py::list>(item.second));
    try {
      co_await ack();
      through = true;
    } catch (py::error_already_set& e) {
      if (!is_ordinary(e)) throw;
      if (nuvra::is_write_refused(e)) {
        refusal = nuvra::echo_text(nuvra::redis_reply(e.value()));
      } else {
        failure = error_text(e);
        lost = nuvra::is_connection_loss(e);
      }
    }
    // Refused (out of memory, read-only): waits for Redis to take it while running, as the nodes
    // do, so that written rows are not read again; a stop leaves them pending.
    if (!refusal.empty()) {
      // Named: temporaries in a co_await expression are destroyed twice by some compilers.
      nuvra::ReadBackoff backoff(logger().object(), "acknowledgements to '" + nuvra::echo_text(item.first) + "'", 0,
                                 nuvra::ReadBackoff::kWrites);
      py::str text(refusal);
      py::object running = nuvra::running_flag(self);
      through = nuvra::truth(co_await nuvra::retry_refused_write(ack, backoff, text, running));
    }
    // Acknowledged: these entries are never delivered again, and the repeat check forgets them.
    if (through) entries_acknowledged(dir, entry_keys(item.first, item.second));
    // Left pending: a later start takes the entries again, and the merge keeps their rows once.
    // Redis away: the read that follows tells the outage, once.
    if (!failure.empty())
      log(lost ? kDebug : kError, "[EventHistorian] Acknowledging %d written message(s) failed: %s", py::len(item.second),
          failure);
  }
  co_return py::none();
}

// A batch that was not written goes back in front of what arrived meanwhile, unacknowledged.
void put_back(py::object self, py::handle batch, py::list ids) {
  Rows* rows = rows_of(batch);
  if (rows == nullptr || rows->empty()) return;
  Rows& waiting = pending(self);
  rows->insert(rows->end(), std::make_move_iterator(waiting.begin()), std::make_move_iterator(waiting.end()));
  waiting.swap(*rows);
  rows->clear();
  self.attr("_pending_ids") = ids + py::list(self.attr("_pending_ids"));
}

double monotonic() { return nuvra::float_argument(nuvra::import("time", "monotonic")(), "monotonic"); }

// While parts cannot be written (a full disk), one line when it starts and one when it ends; the
// attempts between are quiet and paced (see may_flush).
constexpr double kRetryPause = 1.0;
void note_failure(py::handle self, size_t rows, const std::string& reason) {
  self.attr("_write_retry_at") = monotonic() + kRetryPause;
  if (nuvra::truth(self.attr("_write_failing"))) {
    log(kDebug, "[EventHistorian] Parquet flush of %d rows failed again; rows kept pending: %s", rows, reason);
    return;
  }
  self.attr("_write_failing") = true;
  log(kError, "[EventHistorian] Parquet flush of %d rows failed; rows kept pending until writing works again: %s", rows,
      reason);
}
void note_success(py::handle self) {
  if (!nuvra::truth(self.attr("_write_failing"))) return;
  self.attr("_write_failing") = false;
  log(kWarning, "[EventHistorian] Parquet writing works again; %d row(s) still pending", pending(self).size());
}

// The next batch: the oldest pending rows, at most max_pending_rows of them, as a PendingRows.
std::pair<py::object, py::list> take_batch(py::object self) {
  Rows& rows = pending(self);
  py::list ids = self.attr("_pending_ids");
  const size_t cap = static_cast<size_t>(nuvra::int_argument<long>(self.attr("max_pending_rows"), "max_pending_rows"));
  const size_t n = std::min(cap, rows.size());
  Rows taken;
  if (n == rows.size()) {
    taken.swap(rows);
  } else {
    taken.insert(taken.end(), std::make_move_iterator(rows.begin()), std::make_move_iterator(rows.begin() + static_cast<Py_ssize_t>(n)));
    rows.erase(rows.begin(), rows.begin() + static_cast<Py_ssize_t>(n));
  }
  py::object batch = pending_rows(std::move(taken));
  py::list batch_ids = ids[py::slice(0, static_cast<Py_ssize_t>(std::min(n, py::len(ids))), 1)];
  self.attr("_pending_ids") = ids[py::slice(static_cast<Py_ssize_t>(std::min(n, py::len(ids))), static_cast<Py_ssize_t>(py::len(ids)), 1)];
  return {batch, batch_ids};
}

// The flush runs on a worker thread, and a thread started without room for its stack and
// thread-local data ends the process inside the C library. The room for the thread and for one
// row group's columns (native, Arrow's and the encoder's) is tried here first.
constexpr size_t kThreadBytes = size_t{64} << 20;
void room_to_flush(py::handle self, size_t rows) {
  const size_t columns = columns_of(self), group = group_rows(columns, rows);
  size_t bytes = 0;
  const bool fits = !__builtin_mul_overflow(times(group, columns), size_t{8 * 3}, &bytes) &&
                    !__builtin_add_overflow(bytes, kThreadBytes, &bytes);
  if (!fits || !room_for(columns, bytes))
    out_of_memory(nullptr, memory_text("starting a flush of " + with_commas(rows) + " rows", group, columns));
}


// One flush of one batch; true when it was written (and acknowledged).
nuvra::Task drain_once(py::object self, py::object lock) {
  py::object batch = py::none();
  py::list ids;
  size_t count = 0;
  std::string failure;
  co_await lock.attr("acquire")();
  try {
    if (!pending(self).empty()) {
      std::tie(batch, ids) = take_batch(self);
      count = rows_of(batch)->size();
      self.attr("_rows_in_flight") = count;
      py::list keys;
      if (py::len(ids) == count)
        for (py::handle pair : ids) keys.append(entry_key(pair[py::int_(0)], pair[py::int_(1)]));
      self.attr("_batch_ids") = py::len(keys) > 0 ? py::object(keys) : py::object(py::none());
      if (py::len(keys) > 0) entries_in_flight(nuvra::name_text(self.attr("_parts_dir"), "_parts_dir"), keys);
      room_to_flush(self, count);
      co_await in_executor(self, self.attr("_flush_rows"), batch);
      self.attr("_batch_ids") = py::none();
    }
  } catch (py::error_already_set& e) {
    self.attr("_batch_ids") = py::none();
    // The rows stay pending, in front of what arrived meanwhile, unacknowledged: a cancelled
    // write is repeated later, never lost.
    put_back(self, batch, ids);
    self.attr("_rows_in_flight") = 0;
    lock.attr("release")();
    if (!is_ordinary(e)) throw;
    failure = reason_of(e);
  }
  if (!failure.empty()) {
    note_failure(self, count, failure);
    co_return py::bool_(false);
  }
  self.attr("_rows_in_flight") = 0;
  lock.attr("release")();
  if (count == 0) co_return py::bool_(false);
  note_success(self);
  co_await acknowledge(self, ids);
  maybe_compact(self, count);
  co_return py::bool_(true);
}

}  // namespace

// Every pending row into parts of at most max_pending_rows rows, until one fails.
nuvra::Task drain_pending(py::object self) {
  if (self.attr("_obs_dim").is_none() || self.attr("_act_dim").is_none()) co_return py::none();
  if (self.attr("_flush_lock").is_none()) self.attr("_flush_lock") = nuvra::import("asyncio", "Lock")();
  py::object lock = self.attr("_flush_lock");
  while (!pending(self).empty())
    if (!nuvra::truth(co_await drain_once(self, lock))) break;
  co_return py::none();
}

namespace {

long unwritten_rows(py::object self) {
  return static_cast<long>(pending(self).size()) +
         nuvra::int_argument<long>(self.attr("_rows_in_flight"), "_rows_in_flight");
}

}  // namespace

void warn_unwritten(py::handle self) {
  const size_t rows = pending(self).size();
  if (rows == 0) return;
  log(kError,
      "[EventHistorian] Stopping with %d row(s) that could not be written to %s; their entries stay pending in "
      "group '%s' for another historian",
      rows, self.attr("_parts_dir"), self.attr("consumer_group"));
}

void add_rows(nuvra::Class& c) {
  c.method("_ensure_writer", {"self"}, ensure_writer)
      .method("_coerce_vector", {"self", "vector: list", "target_len: int", "label: str"}, coerce_vector)
      .method("_materialize_row", {"self", "row: Dict[str, Any]"}, materialize_row)
      .method("_flush_rows", {"self", "rows: Sequence[Dict[str, Any]]"}, flush_rows)
      .method("_drain_pending", {"self"}, drain_pending)
      .method("_compact_running", {"self"}, compact_running)
      .staticmethod("_compact_parts",
                    {"parts_dir: Optional[str]", "final_path: Optional[str]", "adopted: Optional[List[str]] = None"},
                    compact_parts)
      .property("unwritten_rows", unwritten_rows);
}

}  // namespace ledgerrelay
