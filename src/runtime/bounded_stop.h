// Stopping a server on a signal within a bound, also when a hook blocks its event loop.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

#include "runtime/coroutine.h"
#include "runtime/export.h"

namespace nuvra {
namespace py = pybind11;

// A hook call a server runs: while it lasts, the task running it stays in the server's `_calls`
// ({task: hook name}), so a stop can cancel and await it, and a stop that cannot end names it; the
// hook's name also rides in the task's context, so a worker thread started from it is named too.
class NUVRA_API CallInFlight {
 public:
  CallInFlight(py::handle server, const char* hook);
  ~CallInFlight();
  CallInFlight(const CallInFlight&) = delete;
  CallInFlight& operator=(const CallInFlight&) = delete;

 private:
  py::object calls_, task_, token_;
};

// The longest a stop may take, in seconds.
inline constexpr double kStopBound = 5.0;

// Cancels the server's calls in flight and awaits them, at most `bound` seconds: the first step of
// a stop, so no call is left pending when the loop closes. Calls that begin from then on (a request
// that came during the stop) are cancelled as they begin, and awaited too; each is cancelled once,
// so its clean-up runs to its end within the bound.
NUVRA_API Task cancel_calls(py::object server, double bound = kStopBound);
// A server that starts serving (again) takes calls: undoes an earlier stop's cancel_calls.
NUVRA_API void accept_calls(py::handle server);

// Serves until the first SIGTERM or SIGINT, then cancels and awaits the calls in flight and
// awaits `server.stop()`. From that signal until the process ends, a second signal ends it with
// exit code 1 after one line naming what still runs (hooks, their worker threads, threads the exit
// waits for); so does the bound, `bound` seconds after the first signal, unless the stop is over
// and nothing of it still runs (then the earlier handlers take the signals again). Installs its
// handlers on the main thread; a stop without a signal (cancelled) restores the earlier ones. A
// signal that is ignored when it starts stays ignored.
NUVRA_API Task stop_on_signal_within(py::object server, double bound = kStopBound);

// A server command line's whole life: start_listening, then stop_on_signal_within, with the
// handlers installed before the server listens, so a signal that comes as soon as its port opens
// stops it as any later one does.
NUVRA_API Task listen_until_signal(py::object server, std::string what, std::string protocol,
                                   double bound = kStopBound);

}  // namespace nuvra
