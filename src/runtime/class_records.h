// Class records: a class pickled with cloudpickle, as documents and messages carry it. A record
// that names its class (module and name) rebuilds on every interpreter; one that carries the
// class itself holds its functions' bytecode, which only the CPython version that wrote it can
// run (another one crashes running it), so such a record notes that version.
#pragma once

#include <pybind11/pybind11.h>

#include <string>
#include <string_view>

#include "runtime/export.h"

namespace nuvra {
namespace py = pybind11;

// The record key that holds the version, and this interpreter's ("3.13").
inline constexpr const char* kRecordPython = "cls_python";
NUVRA_API std::string interpreter_version();

// What a record notes for its pickle: this interpreter's version when the pickle carries code,
// None when it only names its class.
NUVRA_API py::object interpreter_note(py::handle pickle);

// Why this interpreter must not rebuild the class of `record` (a mapping with "cls_src" and
// perhaps "cls_python"), as the end of a sentence ("it was written with CPython 3.12 and this is
// CPython 3.13"); empty when it may. A record whose pickle cannot be read is left to the loader,
// which says what is wrong with it.
NUVRA_API std::string interpreter_refusal(py::handle record);
// The same, with the version the record notes ("" when it notes none) in `written_with`.
NUVRA_API std::string interpreter_refusal(py::handle record, std::string& written_with);
// What follows a refusal: why, and what to do ("…: write it again with CPython 3.13").
NUVRA_API std::string interpreter_remedy();

// The record of `cls` (or of an instance's class) as documents carry it: SerializerJson's
// serialize_cls. A class that cannot be pickled (a class attribute holding a lock or an open file,
// say) is refused with a TypeError naming `owner` ("agent 'a'"), the class and the attribute when
// the pickler found it, its pickling error chained.
NUVRA_API py::object class_record(py::handle cls, std::string_view owner);

}  // namespace nuvra
