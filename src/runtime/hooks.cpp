/*
 * Builds the Python functions behind the hook interfaces: it reads parameter texts such as "data:
 * dict", works out which call slots need an exact type, and wraps a native body so that these are
 * tested before it runs. HookMaker fills in the names and module for one class and ends in
 * make_checked_function, which adds the wrapper only when there is a check to make. An abstract
 * hook gets a body that raises when awaited. Separate helpers find an object's name through its
 * own attributes.
 */
#include "runtime/hooks.h"

#include <utility>

#include "runtime/argcheck.h"
#include "runtime/classes.h"
#include "runtime/errors.h"
#include "runtime/text.h"

namespace nuvra {
namespace {

struct ExactCheck {
  size_t slot;
  PyTypeObject* type;
  bool optional;
  std::string name;
};

std::string trimmed(std::string_view text) {
  const size_t first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  const size_t last = text.find_last_not_of(" \t");
  return std::string(text.substr(first, last - first + 1));
}

PyTypeObject* builtin_named(const std::string& annotation) {
  if (annotation == "dict") return &PyDict_Type;
  if (annotation == "list") return &PyList_Type;
  if (annotation == "str") return &PyUnicode_Type;
  return nullptr;
}

// The checks that the parameter texts declare; "*" and "/" take no argument slot.
std::vector<ExactCheck> exact_checks(const std::vector<std::string>& params) {
  std::vector<ExactCheck> checks;
  size_t slot = 0;
  for (const std::string& text : params) {
    if (text == "*" || text == "/") continue;
    const size_t colon = text.find(':');
    // A starred parameter such as "*args" keeps its slot but gets no check.
    if (colon != std::string::npos && text[0] != '*') {
      // For "data: Optional[dict] = None" this cuts out "Optional[dict]", 14 characters, and the
      // unwrapping below takes 4 from position 9: "dict". Without "=", find gives npos, and substr
      // stops at the end of the text.
      std::string annotation = trimmed(std::string_view(text).substr(colon + 1, text.find('=', colon) - colon - 1));
      bool optional = false;
      if (annotation.starts_with("Optional[") && annotation.ends_with("]")) {
        annotation = trimmed(annotation.substr(9, annotation.size() - 10));
        optional = true;
      }
      if (PyTypeObject* type = builtin_named(annotation))
        checks.push_back({slot, type, optional, trimmed(std::string_view(text).substr(0, colon))});
    }
    ++slot;
  }
  return checks;
}

class CheckedBody final : public Callable {
 public:
  CheckedBody(std::vector<ExactCheck> checks, std::unique_ptr<Callable> body)
      : checks_(std::move(checks)), body_(std::move(body)) {}
  PyObject* call(Slots slots, FunctionObject* fn) override { return checked(slots) ? body_->call(slots, fn) : nullptr; }
  int start(Slots slots, FunctionObject* fn, Started& out) override {
    return checked(slots) ? body_->start(slots, fn, out) : -1;
  }

 private:
  bool checked(Slots slots) const {
    for (const ExactCheck& check : checks_) {
      PyObject* value = slots[check.slot];
      // The pointer comparison settles the usual case; a subclass instance or a wrong value goes
      // on to require_type for the error. Each checked slot must hold a value by now, since
      // Py_TYPE reads it.
      if (Py_TYPE(value) == check.type || (check.optional && value == Py_None)) continue;
      try {
        require_type(value, check.type, check.name);
      } catch (...) {
        // The result is reported as null or -1 with a Python error set, so a C++ exception is
        // turned into that error here rather than let through.
        set_python_error_from_current_exception();
        return false;
      }
    }
    return true;
  }
  std::vector<ExactCheck> checks_;
  std::unique_ptr<Callable> body_;
};

// The co_return makes this a coroutine, so the raise waits for the await. The name is taken by
// value to live in its frame.
Task raise_not_implemented(std::string name) {
  raise(ErrorKind::kNotImplemented, method_not_implemented_message(name));
  co_return py::none();
}

// The base body of an abstract hook: takes any arguments, raises once awaited.
class AbstractBody final : public Callable {
 public:
  explicit AbstractBody(std::string name) : name_(std::move(name)) {}
  PyObject* call(Slots, FunctionObject* fn) override { return wrap_task(raise_not_implemented(name_), fn); }

 private:
  std::string name_;
};

}  // namespace

std::string method_not_implemented_message(std::string_view name) {
  return "`" + std::string(name) + "` method is not implemented";
}

py::handle keyword_names(std::initializer_list<const char*> names) {
  py::tuple tuple(names.size());
  size_t i = 0;
  for (const char* text : names) {
    PyObject* name = PyUnicode_InternFromString(text);
    if (name == nullptr) throw py::error_already_set();
    tuple[i++] = py::reinterpret_steal<py::object>(name);
  }
  return tuple.release();  // leaked: its callers keep it in a static for the process's life
}

py::object display_name(py::handle self) {
  static const Name kName("name");
  PyObject* value = PyObject_GetAttr(self.ptr(), kName.ptr());
  if (value != nullptr) return py::reinterpret_steal<py::object>(value);
  if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
  // Cleared before more Python code runs, which must not start with an error set.
  PyErr_Clear();
  return py::type::of(self).attr("__name__");
}

std::string prefixed_name(py::handle self, std::string_view prefix) {
  static const Name kGetName("_get_name");
  return std::string(prefix) + str_text(call_method(self, kGetName));
}

namespace detail {
py::object make_checked_function(FunctionSpec spec, std::unique_ptr<Callable> body) {
  // Read before `spec` is moved into the function.
  std::vector<ExactCheck> checks = exact_checks(spec.params);
  if (checks.empty()) return make_function(std::move(spec), std::move(body));
  return make_function(std::move(spec), std::make_unique<CheckedBody>(std::move(checks), std::move(body)));
}
}  // namespace detail

HookMaker::HookMaker(py::module_ module, std::string class_name)
    : module_(std::move(module)), class_name_(std::move(class_name)) {}

FunctionSpec HookMaker::spec(std::string name, std::vector<std::string> params, std::string doc) const {
  // Built before the next statement moves `name` away.
  std::string qualname = class_name_ + "." + name;
  return FunctionSpec{.name = std::move(name), .qualname = std::move(qualname), .module = module_,
                      .params = std::move(params), .doc = std::move(doc)};
}

py::object HookMaker::as_static(py::object fn) { return import("builtins", "staticmethod")(fn); }

py::object HookMaker::abstract(std::string name, std::vector<std::string> params, std::string doc) const {
  FunctionSpec s = spec(name, std::move(params), std::move(doc));
  // Set by hand: checked_function infers it from a Task return type, but this body is a ready-made
  // Callable. `name` was copied into the spec above because the body needs it too.
  s.is_async = true;
  py::object fn = detail::make_checked_function(std::move(s), std::make_unique<AbstractBody>(name));
  return import("abc", "abstractmethod")(fn);
}

}  // namespace nuvra
