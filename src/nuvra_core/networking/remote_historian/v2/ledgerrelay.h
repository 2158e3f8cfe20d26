// What the parts of nuvra_core.networking.remote_historian.v2.ledgerrelay share.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "runtime/module.h"
#include "runtime/stdlog.h"

namespace ledgerrelay {

py::module_& module();

const nuvra::StdLogger& logger();
template <class... A>
void log(int level, const char* format, A&&... args) {
  logger().log(level, format, std::forward<A>(args)...);
}
constexpr int kDebug = nuvra::StdLogger::kDebug, kWarning = nuvra::StdLogger::kWarning,
              kError = nuvra::StdLogger::kError;

// Interned names of the step record's keys and the processor's hot fields.
struct Keys {
  nuvra::Name sim_data{"sim_data"}, skill_data{"skill_data"}, agent_data{"agent_data"}, result{"result"},
      observation{"observation"}, sim_sensors{"sim_sensors"}, sensor_names{"sensor_names"}, nuvra_obs{"nuvra_obs"},
      action{"action"}, episode_id{"episode_id"}, step_number{"step_number"}, episode_step{"episode_step"},
      sim_id{"sim_id"}, run_id{"run_id"}, timestamp{"timestamp"}, teacher_reward{"teacher_reward"},
      sim_terminated{"sim_terminated"}, terminated{"terminated"}, teacher_terminated{"teacher_terminated"},
      sim_truncated{"sim_truncated"}, truncated{"truncated"}, done{"done"}, info{"info"}, scenario{"scenario"},
      type{"type"}, skill_name{"skill_name"}, reward{"reward"}, obs_vec{"_obs_vec"}, action_vec{"_action_vec"},
      sim_data_row{"_sim_data"}, skill_data_row{"_skill_data"}, data{"data"}, is_initialized{"_is_initialized"},
      current_skill{"_current_skill_name"}, obs_dim{"_obs_dim"}, act_dim{"_act_dim"}, obs_names{"_obs_names"},
      writer{"_writer"}, episode_rewards{"_cycle_episode_rewards"}, ended_episodes{"_cycle_ended_episodes"},
      ended_reward{"_cycle_ended_reward"},
      pending{"_pending"}, buffer{"_buffer"}, training_result{"training_result"}, total_cycles{"total_cycles"};
};
const Keys& keys();

// A module-level import, taken from the module's namespace (pa, pq, requests, ...).
py::object bound(const char* name);

// float(value) for a float64 column: one-element lists unwrap; no conversion (wrong type, not a
// number, an integer beyond a double's range) gives nothing.
std::optional<double> coerce_float(py::handle value);
bool is_training_result(py::handle payload);
py::object normalize_vector(py::handle value);
py::list evenprobe_names(py::handle names);

bool truthy(py::handle value);
// The key of a skill's figures: its name, "" when it has none.
inline py::object skill_key(py::handle skill) { return !skill.is_none() && truthy(skill) ? py::str(skill) : py::str(""); }
std::string text_of(py::handle value);  // str(value), lone surrogates as U+FFFD
std::string error_text(const py::error_already_set& e);  // at most 200 characters
using nuvra::is_ordinary;  // the runtime's rule: what `except Exception` catches

// The historian's own writer thread (one, so writes keep their order), made and readied on first
// use: under memory pressure a thread started then, or its first C++ exception, can end the
// process inside the C library, so both happen while there is room (init makes it).
py::object worker(py::handle self);
void stop_worker(py::handle self);

// Runs fn(args...) on the historian's writer thread; the awaitable of its result.
template <class... A>
py::object in_executor(py::handle self, py::object fn, A&&... args) {
  return nuvra::import("asyncio", "get_running_loop")().attr("run_in_executor")(worker(self), fn,
                                                                                 std::forward<A>(args)...);
}

// Output names and parts folders (ledgerrelay_folders.cpp). A historian reserves both its files'
// names at init: it makes their parts folders and holds their locks (flock on the folder) until
// its stop, so no other historian writes there; a folder whose lock nobody holds was left by one
// that died, and the next one on the same output takes in its rows or removes it.
void reserve_outputs(py::handle self, const std::string& stem);
// A descriptor holding the lock of the folder `dir` names, or -1 when another holds it (or it
// cannot be opened).
int lock_folder(const std::string& dir);
bool holds_lock(py::handle self, const std::string& dir);
// True when this historian holds the folder's lock (made first when `make`), false when another does.
bool lock_parts_dir(py::handle self, const std::string& dir, bool make = false);
void release_part_locks(py::handle self);

// A new part file of the folder in `dir_attr`, numbered from `index_attr` (its path in
// `part_attr`), written through the runtime's writer (held in `file_attr`): the binary file to
// write to. It has no name until finish_part puts it in place whole; discard_part drops it, and a
// kill leaves nothing of it.
py::object start_part(py::handle self, const char* dir_attr, const char* index_attr, const char* file_attr,
                      const char* part_attr);
void finish_part(py::handle self, const char* file_attr);
void discard_part(py::handle self, const char* file_attr);

// Row groups of the Parquet file `addition` added to the closed file `base` in place (its old
// footer saved beside it first, with `mark`: the caller's state before the addition). Once the
// caller has recorded that the addition went through, `appended` drops the saved footer;
// `restore_appended` undoes an addition cut short (a crash) while `mark` is still the state, and
// drops a saved footer that is of no use. Both leave `base` a whole file. The footer moved by
// `shift` bytes (every file offset in it).
void append_row_groups(const std::string& base, const std::string& addition, const std::string& mark);
void appended(const std::string& base);
std::optional<std::string> restore_appended(const std::string& base, const std::string& mark);
std::string shifted_footer(const std::string& footer, int64_t shift);

// A finished file taken back into its parts folder (held by the caller) as its compacted file,
// so parts added to the folder are merged into it as a dead historian's parts are.
void reopen_finished(const std::string& final_file);
// The index after every part a parts folder holds or its compacted file took in.
long next_part_index(const std::string& dir);
// Whether a folder holds rows its file lacks: a compacted file, or a part not yet in one.
bool holds_unmerged_rows(const std::string& dir);

// At the stop: rows that could not be written are named in one line, with where their entries wait.
void warn_unwritten(py::handle self);
// The stop's merge of an output's parts folder (and those it took in) into its file, under their
// locks: a callable for the writer thread.
py::object compaction_at_stop(py::handle self, const char* dir_attr, const char* final_attr, const char* adopted_attr);

// A step's values: up to kInline of them in the row itself, so most rows are one allocation and
// a flush reads each row's memory in one piece.
class StepValues {
 public:
  static constexpr size_t kInline = 32;
  StepValues() = default;
  StepValues(StepValues&& other) noexcept
      : heap_(std::move(other.heap_)), size_(other.size_), capacity_(other.capacity_) {
    if (!heap_) std::copy(other.inline_, other.inline_ + size_, inline_);
    other.size_ = 0;
    other.capacity_ = kInline;
  }
  StepValues& operator=(StepValues&&) = delete;
  size_t size() const { return size_; }
  double operator[](size_t i) const { return data()[i]; }
  void reserve(size_t n) {
    if (n <= capacity_) return;
    std::unique_ptr<double[]> grown(new double[n]);
    std::copy(data(), data() + size_, grown.get());
    heap_ = std::move(grown);
    capacity_ = n;
  }
  void push_back(double v) {
    if (size_ == capacity_) reserve(capacity_ * 2);
    (heap_ ? heap_.get() : inline_)[size_++] = v;
  }

 private:
  const double* data() const { return heap_ ? heap_.get() : inline_; }
  double inline_[kInline];
  std::unique_ptr<double[]> heap_;
  size_t size_ = 0, capacity_ = kInline;
};

// A pending step row, native: the step file's fixed cells and the step's vectors, converted when
// the step is taken in (so a flush runs no Python code for them); the step's maps are held for the
// raw JSON columns. Python sees such rows as dicts (PendingRows).
struct PendingRow {
  enum Cell : unsigned { kRunId, kSimId, kEpisodeId, kSkillName, kScenario, kStep, kTimestamp, kReward,
                         kTerminated, kTruncated };
  static constexpr unsigned kTexts = 5;
  std::array<std::string, kTexts> text;  // UTF-8
  py::object sim_data, skill_data;       // kept for raw JSON columns only, else null
  StepValues values;                     // the observation's, then the action's
  std::vector<uint32_t> missing;         // positions in values holding no number, ascending
  uint32_t obs_count = 0;
  int64_t step = 0;
  double timestamp = 0, reward = 0;
  bool terminated = false, truncated = false;
  uint16_t nulls = 0;  // a bit per Cell without a value

  bool is_null(Cell c) const { return (nulls >> c) & 1u; }
  void set_null(Cell c) { nulls = static_cast<uint16_t>(nulls | (1u << c)); }
  size_t action_count() const { return values.size() - obs_count; }
};
// Rows are shared and never changed once made: a flush reads its own copy of the pointers, so
// the batch it was given may be put back pending (a cancelled drain) while it still writes.
using RowPtr = std::shared_ptr<const PendingRow>;
using Rows = std::deque<RowPtr>;
inline RowPtr shared_row(PendingRow&& row) { return std::make_shared<const PendingRow>(std::move(row)); }

// Cell conversions shared by the intake and rows given as dicts: text as str() (None null), a
// float64 cell as coerce_float, a vector's values one by one (the list held and its size read
// again at each value: a value's __float__ may change it).
void set_text(PendingRow& row, PendingRow::Cell cell, py::handle value);
void set_float(PendingRow& row, PendingRow::Cell cell, double& out, py::handle value);
uint32_t append_values(PendingRow& row, py::handle list);
// A row given as a dict (a pending row's 14 keys), and a row as that dict.
PendingRow row_of_dict(py::handle row);
py::dict dict_of_row(const PendingRow& row);
// The rows of an iterable of row dicts, all converted before any is kept, or those of a
// PendingRows (shared, not copied).
Rows rows_given(py::handle rows);

// The historian's pending rows (`_pending`, a PendingRows), and the rows of a PendingRows object
// (nullptr for anything else). A PendingRows made of `rows`.
Rows& pending(py::handle self);
Rows* rows_of(py::handle rows);
py::object pending_rows(Rows rows = {});
void add_pending(py::module_& m, nuvra::Class& c);

void add_rows(nuvra::Class& c);
void add_intake(nuvra::Class& c);
void add_cycles(nuvra::Class& c);
void add_loop(nuvra::Class& c);
void add_row_functions(py::module_& m);

}  // namespace ledgerrelay
