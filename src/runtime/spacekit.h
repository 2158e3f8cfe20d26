// What the space modules share: late look-ups of the spaces package and the sensor module,
// the interface's plain errors, and method calls that skip bound-method objects.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "runtime/arrays.h"
#include "runtime/errors.h"
#include "runtime/export.h"

namespace nuvra::spaces {
namespace py = pybind11;

// A member of nuvra_core.spaces, looked up when called.
NUVRA_API py::object member(const char* name);

// A new sensor named `prefix` + a fresh random id; by keyword (`sensor_name=`) or by position.
NUVRA_API py::object new_sensor(std::string_view prefix, bool by_keyword = true);

// NotImplementedError without a message, as the interface's bodies raise it.
[[noreturn]] NUVRA_API void not_implemented();
using nuvra::plain_error;  // spaces::plain_error names the runtime's one

// int(value), as the host converts it (floats truncate, one-element arrays give their element).
NUVRA_API int64_t to_int(py::handle value);

// obj.name(*args) without making a bound method.
NUVRA_API py::object call(py::handle obj, py::handle name, py::handle arg);
NUVRA_API py::object call(py::handle obj, py::handle name);

// The flat length of a space without building its flat Box: its `_flat_size()` when the class
// that defines its `flatten` defines `_flat_size` too, else the first entry of `flatten().shape`.
NUVRA_API int64_t flat_length(py::handle space);

// The flat pieces of a composite's members joined end to end; no piece gives an empty float32
// vector, the flat form of a composite without members.
NUVRA_API py::array join_flat(const std::vector<py::array>& pieces);

// Registers `cls` with every single-dispatch function of Gymnasium's space and vector utilities
// that has `gym_cls` registered, under the same implementation: some of them look a space's type
// up exactly, which would refuse a subclass.
NUVRA_API void share_gymnasium_dispatch(py::handle cls, py::handle gym_cls);

// One sample without (add false: squeeze(0)) or with (unsqueeze(0) for tensors, else NumPy's
// expand_dims) its leading batch axis.
NUVRA_API py::object rebatch(py::handle sample, bool add);

// The Box of a composite's flat form: the members' flat bounds end to end, as float32.
NUVRA_API py::object flat_box(py::handle members);

// True when no Box lies among the members at any depth of nested Dict and Tuple spaces.
NUVRA_API bool has_only_discrete(py::handle members);

// str(obj), for messages.
NUVRA_API std::string text(py::handle obj);

// repr(space) on one line (NumPy wraps long arrays), for messages that name a space.
NUVRA_API std::string shown(py::handle space);

// What a walk holds while it calls back into Python, which may empty, grow or free the container:
// a tuple of the items (a list or tuple copied, anything else iterated), and a mapping's
// (key, value) pairs, each held.
NUVRA_API py::tuple snapshot(py::handle sequence);
using Entries = std::vector<std::pair<py::object, py::object>>;
NUVRA_API Entries entries(py::handle mapping);

// One level of a walk over spaces and their members (a Dict or Tuple, members reassigned to hold
// the space itself included): one counter per thread for every kind, refused past 100 levels.
class NUVRA_API SpaceLevel {
 public:
  SpaceLevel();
  ~SpaceLevel();
  SpaceLevel(const SpaceLevel&) = delete;
  SpaceLevel& operator=(const SpaceLevel&) = delete;
};

// a + b and a * b of sizes of `space`; past int64 an OverflowError
// "<what> of <repr(space)> passes 2**63 - 1".
NUVRA_API int64_t add_size(int64_t a, int64_t b, py::handle space, const char* what);
NUVRA_API int64_t mul_size(int64_t a, int64_t b, py::handle space, const char* what);

// Refuses a buffer of `count` elements of `item` bytes that no allocation can give (a MemoryError
// naming `what` of `space` and the count) before its size reaches the allocator.
NUVRA_API void require_buffer(int64_t count, size_t item, py::handle space, const char* what);

// Counts of an integer array-like (`nvec`), read in row-major order from an aligned, native copy.
NUVRA_API nd::Counts read_counts(py::handle obj, const char* argument);

using nd::raw_readable;

}  // namespace nuvra::spaces
