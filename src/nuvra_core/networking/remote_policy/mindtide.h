// What the parts of nuvra_core.networking.remote_policy.mindtide share.
#pragma once

#include <string>

#include "runtime/module.h"
#include "runtime/stream_recovery.h"

namespace mindtide {

const nuvra::Logger& log();

// The module, for its settings (the model cache folder, the download time-out) read at call time.
py::module_& module();
py::object event_base();

// The error's text, with any password of the processor's Redis URL masked.
std::string error_text(py::handle self, const py::error_already_set& e);

// The hash where each serving server keeps its status under its consumer name: the update
// stream's name followed by ":servers".
py::str status_key(py::handle self);

// Why the model work just done on the model thread failed ("" when it did not): the second field
// of a failure reply. Written under model_lock; the serving loop reads it after each call.
void set_reason(py::handle self, const std::string& reason);
// An error's text as a reply or log line shows it: every URL in it redacted.
std::string failure_text(const py::error_already_set& e);
// The same, bounded, for log lines and replies that echo it.
std::string echoed_failure(const py::error_already_set& e);
// Downloads the model at `url`, and the external data files it names, into the server's private
// cache (mindtide_fetch.cpp): the local path, or None after its error line, with the reason.
py::object download_model(const std::string& url, std::string& reason);

// Each pass of the serving loop serves up to this many action requests (and waits at most this
// long for the first), then up to kUpdateBatch model updates.
// A failure reply's "reason" holds at most this much of the error's text.
constexpr size_t kLongestReason = 1000;

constexpr long kComputeBatch = 10, kUpdateBatch = 5, kReadBlockMs = 100;

// How long (ms) an action request may stay pending with a replica that no longer keeps it fresh
// before the others take it over: NUVRA_PENDING_CLAIM_IDLE_S when set, else 10 s, so that a
// request a killed or frozen replica held is answered well inside a client's 30 s.
constexpr long kPolicyClaimIdleMs = 10'000;
long policy_claim_idle_ms();
// While it serves, a server claims the requests it holds to itself again every quarter of that
// threshold (not while a model loads), so only a stopped, frozen or killed one's are taken over.
void start_keeping_fresh(py::handle self);
nuvra::Task stop_keeping_fresh(py::object self);

// Marks a stream whose pending entries are served before new ones (its own, then those other
// consumers left), e.g. after a read or a reply was lost.
void recover(py::handle self, py::handle topic, py::handle group);


// `write()` (a callable giving an awaitable) through Redis refusing it: True once Redis took it,
// False when the server stopped meanwhile. `what` ("replies", "acknowledgements") names it in
// the one line of the refusal and the one when Redis takes it again.
nuvra::Task write_or_wait(py::object self, const char* what, py::object write);
py::object asyncio_sleep(double seconds);

// model_lock, held for the scope; with `wait` false, taken only if no other thread holds it.
class ModelLock {
 public:
  explicit ModelLock(py::handle self, bool wait = true);
  ~ModelLock() noexcept(false);
  ModelLock(const ModelLock&) = delete;
  ModelLock& operator=(const ModelLock&) = delete;
  bool held() const { return held_; }

 private:
  py::object lock_;
  bool held_ = false;
};

// The CPUs this process may run on (its affinity), at least 1.
long allowed_cpus();

// `fn(self, b)` on the server's own worker thread (one per server, made at first use).
py::object in_worker(py::handle fn, py::handle self, py::handle b);

// The stream primitives the serving loop shares (mindtide_streams.cpp).
// XREADGROUP ">" as a list of (id, fields) entries; empty after a failed read (logged, and the
// stream marked for recovery).
nuvra::Task read_entries(py::object self, py::object topic, py::object group, long count, py::object block);
// The same in two steps: the XREADGROUP call (an awaitable, e.g. to run ahead as a task), then its entries.
py::object read_call(py::handle self, py::handle topic, py::handle group, long count, py::handle block);
nuvra::Task read_entries_of(py::object self, py::object topic, py::object group, py::object call);
// The entries of a read that could not be parsed: their raw ids, and for each whose correlation
// id is readable (raw id, id, correlation id, reason) for its error reply.
struct Unreadable {
  py::list ids;
  py::list answers;
};
// Appends the messages of one entry list; the entries that cannot be parsed go to `bad` (each
// after its error line).
void parse_entries(py::handle entries, py::list& records, Unreadable& bad);
// Answers the unreadable entries that say whom they are for, then acknowledges them; one whose
// answer did not go out stays pending.
nuvra::Task acknowledge_bad(py::object self, py::object topic, py::object group, Unreadable bad);
// Messages of update-stream entries read after the server's cursor (which moves past them); the
// unreadable ones answered where they say whom they are for.
nuvra::Task update_messages(py::object self, py::object entries);
// The update cursor of a server that starts: just before the newest update (a server that starts
// serves what its group serves), or the stream's start.
nuvra::Task start_update_cursor(py::object self);
// One XACK of all the ids; a failure is logged for each and marks the stream for recovery.
nuvra::Task acknowledge_all(py::object self, py::list message_ids, py::object topic, py::object group);

// One action request through process_message, its reply published and the request acknowledged
// (mindtide_loop.cpp).
nuvra::Task serve_compute(py::object self, py::object message);
// Publishes the reply and acknowledges the request (`group` None: read without one, nothing to
// acknowledge); a reply that cannot be published leaves the request pending.
nuvra::Task answer(py::object self, py::object message, py::object reply, py::object topic, py::object group,
                   const char* kind);

// Action requests served from the entries' bytes (mindtide_batch.cpp): true while no hook the
// batch path skips is replaced and a model is loaded.
bool batch_path_applies(py::handle self);
// Whether the server's class or the server itself replaces the base's method `name`.
bool is_replaced(py::handle self, const char* name);
nuvra::Task serve_entries(py::object self, py::list entries);
// An entry served through process_message: parsed into a message (or acknowledged after its
// error line), then answered.
nuvra::Task serve_entry_generally(py::object self, py::object entry);

void add_streams(nuvra::Class& c);
void add_model(nuvra::Class& c, py::module_& m);
void add_loop(nuvra::Class& c);

}  // namespace mindtide
