// What the two request paths that serve action requests from their entries' bytes share: the
// redis client's entries (mindtide_batch.cpp) and the server's own connection (mindtide_lane.cpp).
#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "nuvra_core/networking/remote_policy/mindtide.h"
#include "nuvra_core/networking/remote_policy/mindtide_stages.h"
#include "runtime/core/float32_json.h"

namespace mindtide {

// What the worker takes from one entry before parsing it: its "data" and the texts the reply
// repeats; not `plain` when the general path is to serve it.
struct Request {
  bool plain = false;
  std::string_view id, data, correlation, unique;
};

// An entry's fields as views (a default view for an absent field; `timestamp` null when absent).
Request plain_request(std::string_view id, std::string_view data, std::string_view correlation,
                      std::string_view unique, const std::string_view* timestamp);

// Reads the batch's "sensors" one request after another on a thread of its own, so the next
// request's numbers are read while the model runs on this one (on one CPU, each when it is taken:
// a thread there only adds switches). A request the thread has not begun when it is taken is read
// by the taker itself, so the first of a batch never waits for the thread to start, nor any for
// it to wake. Touches no Python object: the texts stay alive with the batch the worker holds.
class SensorReader {
 public:
  explicit SensorReader(const std::vector<Request>& requests);
  ~SensorReader();
  SensorReader(const SensorReader&) = delete;
  SensorReader& operator=(const SensorReader&) = delete;

  // Request i's nest, once read; false when it is not a plain one. Releases the GIL while it reads or waits.
  bool take(size_t i, nuvra::core::Float32Nest& out);

 private:
  void read(size_t i);
  void run();

  const std::vector<Request>& requests_;
  std::vector<nuvra::core::Float32Nest> nests_;
  std::vector<char> plain_;
  std::unique_ptr<std::atomic<bool>[]> claimed_;  // begun, by the thread or the taker
  std::vector<char> done_;                        // read by the thread (under mutex_)
  std::mutex mutex_;
  std::condition_variable ready_cv_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The reply's "data" for one request (the model run under model_lock), or None when the general
// path is to serve it. Holds the GIL except while the model runs. `clock`, when given, is charged
// the input's conversion, the run and the reply.
py::object reply_in_worker(py::handle self, const Request& request, nuvra::core::Float32Nest& nest,
                           StageClock* clock = nullptr);

// The "timestamp" field publish_message writes beside a reply.
std::string envelope_timestamp();

// A reply made from an entry's bytes that could not be published: it goes the general way
// (publish_message's error line, the request left pending).
nuvra::Task answer_unpublished(py::object self, py::object entry, py::object reply);

// The lane (mindtide_lane.cpp): takes the pass's action requests when it can, else returns
// false and the caller reads through the redis client (the stream then recovers first).
nuvra::Task serve_by_lane(py::object self, py::object topic, py::object group, bool serve);
// True when `ahead` is the lane's batch asked for ahead.
bool is_lane_read_ahead(py::handle self, py::handle ahead);
// Whether the lane may read new entries for this server now.
bool lane_applies(py::handle self);
// Closes the lane's connection (any thread may still be using it: its reads then fail).
void close_lane(py::handle self);

}  // namespace mindtide
