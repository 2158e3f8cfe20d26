// Entry checks for declared argument kinds that pybind11's casters accept too loosely.
#pragma once

#include <pybind11/pybind11.h>

#include <string_view>

#include "runtime/export.h"

namespace nuvra {
namespace py = pybind11;

// The one wording of an argument of the wrong type, Python's own:
// "<function>() argument '<argument>' must be <expected>, not <given type>", or without a
// function "argument '<argument>' must be ...".
[[noreturn]] NUVRA_API void argument_type_error(std::string_view function, std::string_view argument,
                                                std::string_view expected, py::handle given);

// Refuses anything but exactly `type` with that TypeError; a subclass of it gets a note
// saying subclasses are refused.
NUVRA_API void require_type(py::handle value, PyTypeObject* type, std::string_view argument,
                            std::string_view function = {});
// The older name of require_type, kept for modules written against it.
inline void require_exact(py::handle value, PyTypeObject* type, std::string_view argument) {
  require_type(value, type, argument);
}
inline void require_list(py::handle value, std::string_view argument) { require_type(value, &PyList_Type, argument); }
inline void require_str(py::handle value, std::string_view argument, std::string_view function = {}) {
  require_type(value, &PyUnicode_Type, argument, function);
}
inline void require_dict(py::handle value, std::string_view argument) { require_type(value, &PyDict_Type, argument); }

// Refuses a result that is not exactly `type`.
NUVRA_API void require_exact_result(py::handle value, PyTypeObject* type);

// None, or exactly `type`: "argument '<name>' must be <type> or None, not <given>".
NUVRA_API void require_type_or_none(py::handle value, PyTypeObject* type, std::string_view argument,
                                    std::string_view function = {});
inline void require_str_or_none(py::handle value, std::string_view argument, std::string_view function = {}) {
  require_type_or_none(value, &PyUnicode_Type, argument, function);
}

// Refuses anything that is not an instance of `type`, subclasses accepted (the C-level check
// PyUnicode_Check and its kind make): "argument '<name>' must be <type>, not <given>".
NUVRA_API void require_instance(py::handle value, PyTypeObject* type, std::string_view argument,
                                std::string_view function = {});
// Python's isinstance(value, cls), __instancecheck__ honoured; the text names the class's __name__.
NUVRA_API void require_instance(py::handle value, py::handle cls, std::string_view argument,
                                std::string_view function = {});
// None, or an instance as above: "... must be <type> or None, not <given>".
NUVRA_API void require_instance_or_none(py::handle value, PyTypeObject* type, std::string_view argument,
                                        std::string_view function = {});
NUVRA_API void require_instance_or_none(py::handle value, py::handle cls, std::string_view argument,
                                        std::string_view function = {});

// An int (subclasses accepted) that is not a bool: "... must be int, not bool".
NUVRA_API void require_int(py::handle value, std::string_view argument, std::string_view function = {});

// A real number given as an int (bool refused) or a float, subclasses accepted, as a double;
// anything else: "argument '<name>' must be <expected>, not <given>".
NUVRA_API double real_number(py::handle value, std::string_view argument, std::string_view expected = "float");

// A count or a number of whole seconds: any number, truncated to an integer; text or any
// other value is refused with a TypeError naming the argument.
NUVRA_API long whole_number(py::handle value, const char* name);

}  // namespace nuvra
