// Default consumer names of the stream processors: one per process, never shared with another
// process of this or any host, forked children included.
#pragma once

#include <pybind11/pybind11.h>

#include "runtime/export.h"

namespace nuvra {
namespace py = pybind11;

// "consumer-<host>-<pid>-<random hex>": an object's address is the same in every child forked
// from one parent (and in every run under setarch -R), so it cannot tell two consumers apart.
NUVRA_API py::str unique_consumer_name();

// Gives `holder` (its "consumer_name") a unique consumer name and remembers the process it is for.
NUVRA_API void give_consumer_name(py::handle holder);

// Called when a processor starts: a name give_consumer_name made in another process (a fork copied
// it) is made again for this one. A name the caller chose stays as it is.
NUVRA_API void renew_consumer_name(py::handle holder);

}  // namespace nuvra
