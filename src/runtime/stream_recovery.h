// How every reader of a consumer group keeps serving through dead consumers, poison entries, a
// Redis that lost its data and a Redis that is down. The rules live here once; a reader holds a
// StreamGroup, a ClaimSchedule and a ReadBackoff and calls the steps below.
#pragma once

#include <pybind11/pybind11.h>

#include <chrono>
#include <string>
#include <string_view>
#include <utility>

#include "runtime/coroutine.h"
#include "runtime/export.h"

namespace nuvra {
namespace py = pybind11;

// An entry handed out this many times without an acknowledgement is given up.
inline constexpr long kMaxDeliveries = 5;

// The setting that says how long (seconds) an entry may stay pending with one consumer before
// the others of its group take it over.
inline constexpr const char* kClaimIdleSetting = "NUVRA_PENDING_CLAIM_IDLE_S";
inline constexpr double kDefaultClaimIdleSeconds = 60.0;

// The threshold in milliseconds, read from the environment now (a reader calls it as it starts).
// Unset or empty: 60 s. Anything but a number of seconds from 0.001 to 1e9 is a ValueError naming
// the setting, its range and the value, so a mistyped setting stops the reader instead of being ignored.
NUVRA_API long claim_idle_ms();

// The Redis error of a read, claim or acknowledgement on a stream or group that is gone
// (NOGROUP, or UNBLOCKED for a read that was waiting on the stream when it went).
NUVRA_API bool is_nogroup(const py::error_already_set& e);
// The same for an exception object (a Python caller's `except` value).
NUVRA_API bool is_nogroup(py::handle error);

// A lost connection (refused, reset, timed out): what an outage gives, as opposed to an error
// reply of a Redis that answers.
NUVRA_API bool is_connection_loss(const py::error_already_set& e);

// A write Redis refuses for now while it answers (out of memory under noeviction, a read-only
// replica, a failed snapshot save, a master or replicas away): the entry is fine, Redis is not.
NUVRA_API bool is_write_refused(py::handle error);
NUVRA_API bool is_write_refused(const py::error_already_set& e);

// Either of the two: an outage, ridden out by backing off, never counted against an entry.
NUVRA_API bool is_outage(py::handle error);
NUVRA_API bool is_outage(const py::error_already_set& e);

// What a reader reads through: its client (redis.asyncio), stream, group and consumer name, and
// the logging.Logger its lines go to (a leaked module logger, so a handle is enough). A constructor,
// not an aggregate: g++ 12 destroys an aggregate built in a statement that awaits twice, and
// `co_await recreate_group(StreamGroup{...})` is such a statement.
struct StreamGroup {
  StreamGroup(py::object client, py::object stream, py::object group, py::object consumer, py::handle logger)
      : client(std::move(client)), stream(std::move(stream)), group(std::move(group)), consumer(std::move(consumer)),
        logger(logger) {}
  py::object client;
  py::object stream;
  py::object group;
  py::object consumer;
  py::handle logger;
};

// After a NOGROUP: creates the stream and the group again, from "0" so that entries written since
// the loss are served (a group someone else re-created meanwhile is fine), with one warning.
NUVRA_API Task recreate_group(StreamGroup g);

// How long a stop waits for Redis to take its consumer out of its group, in seconds.
inline constexpr double kLeaveBound = 2.0;

// At a stop: the consumer leaves its group when nothing is pending with it, checked and removed
// in one script (nothing can be delivered to it in between: XGROUP DELCONSUMER drops what a
// consumer holds); entries it holds stay for a live consumer to claim. True when it left. Never
// raises an ordinary error: Redis away, a refused script or the bound leave the consumer where
// it is, after one line (debug for an outage, a warning otherwise).
NUVRA_API Task leave_group(StreamGroup g);

// One page of a sweep: XAUTOCLAIM of the entries idle longer than `idle_ms`, from `cursor`, for
// this consumer. Those now delivered more than kMaxDeliveries times are acknowledged after an
// error line naming them ("... given up after 5 deliveries") and left out. Returns
// (entries, next cursor as str); the cursor is "0-0" when the sweep reached the end.
NUVRA_API Task claim_stale(StreamGroup g, py::object cursor, long count, long idle_ms);

// The same give-up rule for entries read back otherwise (this consumer's own pending entries,
// id "0"): returns the list without those delivered more than kMaxDeliveries times, which are
// acknowledged after their error line.
NUVRA_API Task drop_poison(StreamGroup g, py::object entries);

// When a reader sweeps its group: at once, then every half threshold, a sweep going on page by
// page until its cursor comes back to "0-0". Plain state, kept in the reader's frame.
class NUVRA_API ClaimSchedule {
 public:
  explicit ClaimSchedule(long idle_ms);
  long idle_ms() const { return idle_ms_; }
  // A sweep is under way or its time has come.
  bool due() const;
  const std::string& cursor() const { return cursor_; }
  // A page was read; its next cursor "0-0" ends the sweep until the next half threshold.
  void page_read(std::string next_cursor);
  // After a failed read (a reply may have been lost with entries delivered): sweep at once.
  void restart();

 private:
  using Clock = std::chrono::steady_clock;
  long idle_ms_;
  std::string cursor_ = "0-0";
  bool sweeping_ = true;
  Clock::time_point next_;
};

// The pause of a reader whose reads fail: 0.5 s, doubling while they fail, at most 5 s. One error
// line when the first read fails, one info line when a read succeeds again, nothing between.
class NUVRA_API ReadBackoff {
 public:
  enum Kind { kReads, kWrites };
  // `what` names the reader in its lines ("stream 'nuvra.input'"); `failures` resumes a count.
  // A kWrites backoff says "writing"/"write(s)" in its lines instead.
  ReadBackoff(py::handle logger, std::string what, long failures = 0, Kind kind = kReads);
  // A read failed with `error`: returns the pause before the next read.
  double failed(std::string_view error);
  // A read succeeded.
  void succeeded();
  long failures() const { return failures_; }
  // The pause after `failures` failed reads in a row (0 for none).
  static double pause_after(long failures);

 private:
  py::handle logger_;
  std::string what_;
  long failures_;
  Kind kind_;
};

// A callable giving `reader._is_running`: the `running` of a reader that runs while that flag is set.
NUVRA_API py::object running_flag(py::handle reader);

// A write Redis refused with `refusal` (the error's text, is_write_refused), told once by
// `backoff`: `write()` (a callable giving an awaitable) is tried again after each pause, through
// lost connections too, until it goes through (True, the backoff's line saying so) or
// `running()` turns false during a pause (False). Nothing is read again meanwhile, so no entry
// loses a delivery to the outage. Errors that are no outage propagate.
NUVRA_API Task retry_refused_write(py::object write, ReadBackoff backoff, py::object refusal, py::object running);

}  // namespace nuvra
