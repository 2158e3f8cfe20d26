// The telemetry historian's process-wide state, shared by its entry points and its threads.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>

#include "runtime/module.h"

namespace pulseledger {

struct State {
  // Python values: read and written only with the GIL held, which makes each access atomic.
  py::object client = py::none(), run_id = py::none(), moniker = py::none(), topic = py::none(), source = py::none(),
             client_id = py::none(), thread = py::none(), thread_stats = py::none();
  py::object moniker_shown = py::str("");  // the moniker as log lines show it, made by `enable` on the caller's thread
  py::object failure = py::none();         // why the connection being made failed (a CONNACK refusal, an error)
  py::object address = py::none();  // (hostname, port) the moniker names, read by `enable`; None: no URL
  py::list started;              // every thread started here, joined at exit
  std::deque<py::object> items;  // events waiting for the publisher, oldest first (GIL-guarded)
  size_t max_items = 10000;      // the bound: events past it are dropped and counted
  bool full_warned = false;

  std::atomic<long> processed{0};
  std::atomic<long> dropped{0};  // events sunk that are never published: sunk = published + dropped + queued
  std::atomic<long> stats_delay_s{60};
  std::atomic<double> connect_timeout_s{10.0};
  std::atomic<bool> failed{false};
  std::atomic<bool> publishing{false};  // a publisher of the current generation runs
  std::atomic<bool> away{false};        // the publisher's client lost its broker and has not yet got it back
  std::atomic<bool> refused{false};     // away because a publish was refused while the client reported a connection
  std::atomic<long> dropped_away{0};    // events refused since the connection was lost
  std::atomic<bool> connecting{false};  // a connection of the current generation is being made
  py::object thread_connect = py::none();
  std::atomic<uint64_t> generation{0};  // bumped by a connecting enable and at exit: older threads end
  std::atomic<bool> stopping{false};

  std::mutex wake_mutex;
  std::condition_variable wake;  // ends the threads' pauses early at exit or on a new generation
};

State& state();
const nuvra::Logger& log();

// Pauses without the GIL; false when the thread of `generation` should end instead.
bool pause(double seconds, uint64_t generation);
// Wakes every pausing thread.
void wake_all();

// Drops the events queued, counting them.
void drop_queued();

// The moniker as log lines show it, with no user name, password or query values.
std::string shown_moniker(py::handle moniker);
// (hostname, port) of the moniker as a URL (either may be None), or None when it is not one. Read
// on the caller's thread: what the moniker's own methods raise, an interrupt above all, is the
// caller's, not a connecting thread's.
py::object moniker_address(py::handle moniker);
// `_mqtt_connect`: connects a new client for the current generation; true once the broker accepted it.
bool mqtt_connect(py::object self, py::object hostname, py::object port);
// The body of the connecting thread: connects, then starts the publisher and the statistics thread.
void run_connect(uint64_t generation);

void run_publisher(uint64_t generation);
void run_stats(uint64_t generation);
// Starts both threads of a new connection.
void start_threads(uint64_t generation);
// Stops the client of an earlier connection: its network thread ends, and it is never revived.
void retire_client(py::object client);
// Runs `body(generation)` on a new daemon thread named `name`, joined at exit.
py::object daemon_thread(const char* function, const char* name, void (*body)(uint64_t), uint64_t generation);

}  // namespace pulseledger
