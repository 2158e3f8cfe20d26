#include "runtime/stream_recovery.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <string>

#include "runtime/argcheck.h"
#include "runtime/checked.h"
#include "runtime/errors.h"
#include "runtime/redis_replies.h"
#include "runtime/seconds_setting.h"
#include "runtime/streams.h"
#include "runtime/text.h"
#include "runtime/truth.h"

using namespace pybind11::literals;

namespace nuvra {
namespace {

void line(py::handle logger, const char* level, const std::string& text) { logger.attr(level)(text); }

// Keeps the entries whose delivery count (this delivery included) is within bounds; acknowledges
// the others after their error line.
Task give_up_overdelivered(StreamGroup g, py::list entries) {
  const size_t n = py::len(entries);
  if (n == 0) co_return entries;
  py::object first = decode_text(py::tuple(entries[0])[0]), last = decode_text(py::tuple(entries[n - 1])[0]);
  py::object pending = co_await g.client.attr("xpending_range")(g.stream, g.group, "min"_a = first, "max"_a = last,
                                                                "count"_a = n, "consumername"_a = g.consumer);
  py::dict deliveries;
  for (py::handle p : pending) deliveries[decode_text(p["message_id"])] = p["times_delivered"];
  py::list kept, given_up;
  for (py::handle entry : entries) {
    py::object id = decode_text(py::tuple(py::reinterpret_borrow<py::object>(entry))[0]);
    if (deliveries.contains(id) && int_argument<long>(deliveries[id], "times_delivered") > kMaxDeliveries) {
      line(g.logger, "error",
           "Entry " + str_text(id) + " of stream '" + echo_text(g.stream) + "' given up after " +
               std::to_string(kMaxDeliveries) + " deliveries");
      given_up.append(id);
    } else {
      kept.append(entry);
    }
  }
  if (py::len(given_up) > 0) co_await g.client.attr("xack")(g.stream, g.group, *given_up);
  co_return kept;
}

}  // namespace

long claim_idle_ms() {
  // Redis keeps idle times in whole milliseconds.
  const double seconds = seconds_setting(kClaimIdleSetting, kDefaultClaimIdleSeconds, 0.001, 1e9, "from 0.001 to 1e9");
  return std::lround(seconds * 1000);
}

bool is_nogroup(const py::error_already_set& e) { return is_nogroup(e.value()); }

bool is_nogroup(py::handle error) {
  const int reply = PyObject_IsInstance(error.ptr(), py::module_::import("redis.exceptions").attr("ResponseError").ptr());
  if (reply < 0) throw py::error_already_set();
  if (reply == 0) return false;
  const std::string text = redis_reply(error);
  // A read blocked on the stream as it was deleted (or flushed) learns it this way instead.
  return text.rfind("NOGROUP", 0) == 0 ||
         (text.rfind("UNBLOCKED", 0) == 0 && text.find("no longer exists") != std::string::npos);
}

bool is_connection_loss(const py::error_already_set& e) {
  py::module_ errors = py::module_::import("redis.exceptions");
  return e.matches(errors.attr("ConnectionError")) || e.matches(errors.attr("TimeoutError")) ||
         e.matches(PyExc_OSError) || e.matches(PyExc_TimeoutError);
}

bool is_write_refused(py::handle error) {
  py::module_ errors = py::module_::import("redis.exceptions");
  auto is_a = [&](const char* name) {
    py::object cls = attr_or(errors, name, py::none());
    if (cls.is_none()) return false;
    const int r = PyObject_IsInstance(error.ptr(), cls.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
  };
  if (is_a("OutOfMemoryError") || is_a("ReadOnlyError") || is_a("MasterDownError")) return true;
  if (!is_a("ResponseError")) return false;
  // By the reply's code: a plain ResponseError in some versions, or a pipeline's failed command.
  const std::string text = redis_reply(error);
  for (const char* code : {"MASTERDOWN ", "MISCONF ", "NOREPLICAS ", "OOM ", "READONLY "})
    if (text.rfind(code, 0) == 0) return true;
  return false;
}

bool is_write_refused(const py::error_already_set& e) { return is_write_refused(e.value()); }

bool is_outage(py::handle error) {
  py::module_ errors = py::module_::import("redis.exceptions");
  const py::object lost[] = {errors.attr("ConnectionError"), errors.attr("TimeoutError"),
                             py::reinterpret_borrow<py::object>(PyExc_OSError),
                             py::reinterpret_borrow<py::object>(PyExc_TimeoutError)};
  for (const py::object& cls : lost) {
    const int r = PyObject_IsInstance(error.ptr(), cls.ptr());
    if (r < 0) throw py::error_already_set();
    if (r == 1) return true;
  }
  return is_write_refused(error);
}

bool is_outage(const py::error_already_set& e) { return is_connection_loss(e) || is_write_refused(e); }

Task recreate_group(StreamGroup g) {
  try {
    co_await g.client.attr("xgroup_create")(g.stream, g.group, "id"_a = "0", "mkstream"_a = true);
  } catch (py::error_already_set& e) {
    if (!is_busygroup(e)) throw;
  }
  line(g.logger, "warning",
       "Stream '" + echo_text(g.stream) + "' or its group '" + echo_text(g.group) +
           "' was gone (Redis lost its data, or the stream was deleted): created both again");
  co_return py::none();
}

namespace {
// XPENDING and DELCONSUMER in one step: -1 while the consumer holds entries.
constexpr const char* kLeaveScript =
    "if #redis.call('XPENDING', KEYS[1], ARGV[1], '-', '+', 1, ARGV[2]) > 0 then return -1 end "
    "return redis.call('XGROUP', 'DELCONSUMER', KEYS[1], ARGV[1], ARGV[2])";
}  // namespace

Task leave_group(StreamGroup g) {
  std::string failure;
  bool outage = false, left = false;
  try {
    py::object call = g.client.attr("eval")(kLeaveScript, 1, g.stream, g.group, g.consumer);
    py::object reply = co_await py::module_::import("asyncio").attr("wait_for")(call, kLeaveBound);
    left = int_argument<long>(reply, "reply") >= 0;
  } catch (py::error_already_set& e) {
    rethrow_unless_ordinary(e);
    outage = is_outage(e);
    failure = echo_text(e.value());
    if (failure.empty()) failure = "no answer within " + float_text(kLeaveBound) + " s";
  }
  if (!failure.empty())
    line(g.logger, outage ? "debug" : "warning",
         "Consumer '" + echo_text(g.consumer) + "' stays in group '" + echo_text(g.group) + "' of stream '" +
             echo_text(g.stream) + "': " + failure);
  co_return py::bool_(left);
}

Task claim_stale(StreamGroup g, py::object cursor, long count, long idle_ms) {
  py::object reply = co_await g.client.attr("xautoclaim")(g.stream, g.group, g.consumer, idle_ms, "start_id"_a = cursor,
                                                          "count"_a = count);
  py::str next = decode_text(reply[py::int_(0)]);
  py::list entries;
  py::object claimed = reply[py::int_(1)];
  if (!claimed.is_none())
    for (py::handle entry : claimed) entries.append(entry);
  py::object kept = co_await give_up_overdelivered(g, entries);
  co_return py::make_tuple(kept, next);
}

Task drop_poison(StreamGroup g, py::object entries) {
  py::list all;
  if (!entries.is_none())
    for (py::handle entry : entries) all.append(entry);
  co_return co_await give_up_overdelivered(g, all);
}

ClaimSchedule::ClaimSchedule(long idle_ms) : idle_ms_(idle_ms), next_(Clock::now()) {}

bool ClaimSchedule::due() const { return sweeping_ || Clock::now() >= next_; }

void ClaimSchedule::page_read(std::string next_cursor) {
  cursor_ = std::move(next_cursor);
  if (cursor_ == "0-0") {
    sweeping_ = false;
    next_ = Clock::now() + std::chrono::milliseconds(std::max(1L, idle_ms_ / 2));
  } else {
    sweeping_ = true;
  }
}

void ClaimSchedule::restart() {
  cursor_ = "0-0";
  sweeping_ = true;
}

ReadBackoff::ReadBackoff(py::handle logger, std::string what, long failures, Kind kind)
    : logger_(logger), what_(std::move(what)), failures_(failures), kind_(kind) {}

double ReadBackoff::failed(std::string_view error) {
  if (failures_ == 0)
    line(logger_, "error",
         std::string(kind_ == kReads ? "Error reading " : "Error writing ") + what_ + ": " + echo_text(error) +
             " (retrying, quietly, until Redis answers)");
  ++failures_;
  return pause_after(failures_);
}

void ReadBackoff::succeeded() {
  if (failures_ > 0)
    line(logger_, "info",
         std::string(kind_ == kReads ? "Reading " : "Writing ") + what_ + " again after " + std::to_string(failures_) +
             (kind_ == kReads ? " failed read(s)" : " failed write(s)"));
  failures_ = 0;
}

py::object running_flag(py::handle reader) {
  py::object held = py::reinterpret_borrow<py::object>(reader);
  return py::cpp_function([held]() -> py::object { return held.attr("_is_running"); });
}

Task retry_refused_write(py::object write, ReadBackoff backoff, py::object refusal, py::object running) {
  backoff.failed(str_text(refusal));
  py::object sleep = py::module_::import("asyncio").attr("sleep");
  while (true) {
    // In slices, so that a stop is noticed within a tenth of a second.
    for (double left = ReadBackoff::pause_after(backoff.failures()); left > 0; left -= 0.1) {
      if (!truth(running())) co_return py::bool_(false);
      co_await sleep(std::min(left, 0.1));
    }
    if (!truth(running())) co_return py::bool_(false);
    std::string failure;
    try {
      co_await write();
    } catch (py::error_already_set& e) {
      if (!is_ordinary(e) || !is_outage(e)) throw;
      failure = echo_text(e.value());
      if (failure.empty()) failure = " ";
    }
    if (failure.empty()) {
      backoff.succeeded();
      co_return py::bool_(true);
    }
    backoff.failed(failure);
  }
}

double ReadBackoff::pause_after(long failures) {
  return failures <= 0 ? 0.0 : std::min(0.5 * std::pow(2.0, static_cast<double>(std::min(failures, 16L) - 1)), 5.0);
}

}  // namespace nuvra
