#include "runtime/class_records.h"

#include <string_view>

#include "runtime/checked.h"
#include "runtime/classes.h"
#include "runtime/errors.h"
#include "runtime/text.h"

namespace nuvra {
namespace {

enum class PickleKind { kNamesOnly, kCarriesCode, kUnreadable };

// A pickle that only names a class pushes two texts and looks them up (or, in the oldest
// protocols, reads both from one GLOBAL line); anything else rebuilds something.
PickleKind pickle_kind(py::handle pickle) {
  static constexpr std::string_view kNaming[] = {"PROTO",      "FRAME",   "SHORT_BINUNICODE", "BINUNICODE",
                                                 "BINUNICODE8", "UNICODE", "MEMOIZE",          "PUT",
                                                 "BINPUT",     "LONG_BINPUT", "STACK_GLOBAL", "GLOBAL", "STOP"};
  try {
    for (auto op : import("pickletools", "genops")(pickle)) {
      const std::string name = str_text(py::reinterpret_borrow<py::tuple>(op)[0].attr("name"));
      bool naming = false;
      for (std::string_view n : kNaming) naming = naming || n == name;
      if (!naming) return PickleKind::kCarriesCode;
    }
  } catch (py::error_already_set& e) {
    rethrow_unless_ordinary(e);
    return PickleKind::kUnreadable;
  }
  return PickleKind::kNamesOnly;
}

}  // namespace

std::string interpreter_version() {
  return std::to_string(PY_MAJOR_VERSION) + "." + std::to_string(PY_MINOR_VERSION);
}

py::object interpreter_note(py::handle pickle) {
  if (pickle_kind(pickle) == PickleKind::kNamesOnly) return py::none();
  return py::str(interpreter_version());
}

std::string interpreter_refusal(py::handle record, std::string& written_with) {
  written_with.clear();
  if (!PyDict_Check(record.ptr())) return "";
  PyObject* src = PyDict_GetItemString(record.ptr(), "cls_src");
  if (src == nullptr || !PyUnicode_Check(src)) return "";
  py::object pickle;
  try {
    pickle = import("base64", "decodebytes")(py::reinterpret_borrow<py::str>(src).attr("encode")("utf-8"));
  } catch (py::error_already_set& e) {
    rethrow_unless_ordinary(e);
    return "";
  }
  if (pickle_kind(pickle) != PickleKind::kCarriesCode) return "";
  PyObject* noted = PyDict_GetItemString(record.ptr(), kRecordPython);
  const std::string here = interpreter_version();
  if (noted == nullptr || noted == Py_None)
    return "its record does not say which CPython wrote it (it has no \"" + std::string(kRecordPython) +
           "\", as records of older kits) and this is CPython " + here + " (add \"" + kRecordPython + "\": \"" +
           here + "\" to the record only if CPython " + here + " wrote it)";
  written_with = str_text(noted);
  if (written_with == here) return "";
  return "it was written with CPython " + written_with + " and this is CPython " + here;
}

std::string interpreter_remedy() {
  return "a class carried by value holds bytecode that only the CPython version that wrote it can run: write it "
         "again with CPython " +
         interpreter_version();
}

std::string interpreter_refusal(py::handle record) {
  std::string written_with;
  return interpreter_refusal(record, written_with);
}

py::object class_record(py::handle cls, std::string_view owner) {
  try {
    return import("nuvra_core.networking.textpacker", "SerializerJson").attr("serialize_cls")(cls);
  } catch (py::error_already_set& e) {
    rethrow_unless_ordinary(e);
    if (e.matches(PyExc_MemoryError)) throw;
    py::handle shown = PyType_Check(cls.ptr()) ? cls : py::handle(py::type::of(cls));
    const std::string name = str_text(shown.attr("__module__")) + "." + str_text(shown.attr("__qualname__"));
    // The pickler names the class attribute that failed when it finds one.
    const std::string why = has_attr(e.value(), "attribute") ? str_text(e.value())
                                                              : "it cannot be pickled: " + str_text(e.value());
    py::object error = py::reinterpret_borrow<py::object>(PyExc_TypeError)(
        "Could not store the class '" + name + "' of " + std::string(owner) + ": " + why);
    raise_from(e, error);
  }
}

}  // namespace nuvra
