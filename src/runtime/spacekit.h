// What the space modules share: late look-ups of the spaces package and the sensor module,
// the interface's plain errors, and method calls that skip bound-method objects.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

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

}  // namespace nuvra::spaces
