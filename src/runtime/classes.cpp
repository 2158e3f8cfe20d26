#include "runtime/classes.h"

namespace nuvra {
namespace detail {
namespace {

// Names in a class namespace are interned, as a class body's are: a field name then is the
// very object attribute reads and keyword arguments use, and lookups match it by identity.
py::str name_text(const std::string& text) {
  PyObject* s = PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
  if (s == nullptr) throw py::error_already_set();
  PyUnicode_InternInPlace(&s);
  return py::reinterpret_steal<py::str>(s);
}

class HookBody final : public Callable {
 public:
  explicit HookBody(std::string name, bool is_async) : name_(std::move(name)), is_async_(is_async) {}
  PyObject* call(Slots, FunctionObject* fn) override {
    if (is_async_) return wrap_task(raise_later(name_), fn);
    PyErr_SetString(error_class(ErrorKind::kNotImplemented).ptr(), hook_message(name_).c_str());
    return nullptr;
  }

 private:
  static Task raise_later(std::string name) {
    hook_not_implemented(name);
    co_return py::none();
  }
  std::string name_;
  bool is_async_;
};

// Arguments are bound (and counted) by the native function before the body runs.
class BareHookBody final : public Callable {
 public:
  explicit BareHookBody(bool is_async) : is_async_(is_async) {}
  PyObject* call(Slots, FunctionObject* fn) override {
    if (is_async_) return wrap_task(raise_later(), fn);
    PyErr_SetNone(PyExc_NotImplementedError);
    return nullptr;
  }

 private:
  static Task raise_later() {
    PyErr_SetNone(PyExc_NotImplementedError);
    throw py::error_already_set();
    co_return py::none();
  }
  bool is_async_;
};

}  // namespace

ClassState::ClassState(py::module_ m, std::string n, std::vector<py::object> b, py::dict k)
    : module(std::move(m)), name(std::move(n)), bases(std::move(b)), keywords(std::move(k)) {}

FunctionSpec ClassState::spec(std::string fn_name, std::vector<std::string> params, std::source_location where) const {
  return FunctionSpec{.name = fn_name, .qualname = name + "." + fn_name, .module = module,
                      .params = std::move(params), .where = where};
}

void ClassState::set(const std::string& key, py::object value) {
  for (auto& entry : entries) {
    if (entry.first == key) {
      entry.second = std::move(value);
      return;
    }
  }
  entries.emplace_back(key, std::move(value));
}

void ClassState::annotate(const std::string& key, py::object annotation) { annotations[name_text(key)] = annotation; }

void ClassState::wrap(const std::string& key, const char* wrapper) {
  for (auto& entry : entries) {
    if (entry.first != key) continue;
    py::object fn = std::string_view(wrapper) == "abstractmethod" ? import("abc", "abstractmethod")
                                                                  : import("builtins", wrapper);
    entry.second = fn(entry.second);
    return;
  }
  throw std::logic_error(name + ": nothing named " + key + " to wrap");
}

void ClassState::hook(const std::string& key, std::vector<std::string> params, bool is_async, bool abstract,
                      std::source_location where) {
  FunctionSpec s = spec(key, std::move(params), where);
  s.is_async = is_async;
  set(key, make_function(std::move(s), std::make_unique<HookBody>(key, is_async)));
  if (abstract) wrap(key, "abstractmethod");
}

void ClassState::bare_hook(const std::string& key, std::vector<std::string> params, bool is_async, std::string returns,
                           std::source_location where) {
  FunctionSpec s = spec(key, std::move(params), where);
  s.is_async = is_async;
  s.returns = std::move(returns);
  set(key, make_function(std::move(s), std::make_unique<BareHookBody>(is_async)));
  wrap(key, "abstractmethod");
}

py::object ClassState::build() {
  py::tuple base_tuple(bases.size());
  for (size_t i = 0; i < bases.size(); ++i) base_tuple[i] = bases[i];
  py::module_ types = py::module_::import("types");
  py::tuple prepared = types.attr("prepare_class")(name, base_tuple, keywords);
  py::object meta = prepared[0];
  py::object ns = prepared[1];
  py::dict kwds = prepared[2];
  ns["__module__"] = module.attr("__name__");
  ns["__qualname__"] = py::str(name);
  if (!doc.empty()) ns["__doc__"] = py::str(doc);
  if (py::len(annotations) > 0) ns["__annotations__"] = annotations;
  for (auto& [key, value] : entries) ns[name_text(key)] = value;
  py::object cls = meta(py::str(name), base_tuple, ns, **kwds);
  module.attr(name.c_str()) = cls;
  return cls;
}

}  // namespace detail

py::object import(const char* module, const char* name) { return py::module_::import(module).attr(name); }

py::object text_enum(py::module_& m, const char* name, const char* doc,
                     const std::vector<std::pair<std::string, std::string>>& members) {
  Class e(m, name, {py::module_::import("builtins").attr("str"), import("enum", "Enum")});
  e.doc(doc);
  for (const auto& [member, value] : members) e.attr(member, py::str(value));
  return e.build();
}

}  // namespace nuvra
