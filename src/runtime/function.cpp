#include "runtime/function.h"
#include "runtime/blocking.h"
#include "runtime/thread_exit_guard.h"
#include "runtime/checked.h"
#include "runtime/text.h"
#include "runtime/function_origin.h"

#include <structmember.h>

#include <algorithm>
#include <array>
#include <cstring>

#include <pybind11/eval.h>
#include <pybind11/gil_safe_call_once.h>

namespace nuvra {

Callable::~Callable() = default;

namespace {

enum Kind : uint8_t { kPositionalOnly, kPositionalOrKeyword, kVarPositional, kKeywordOnly, kVarKeyword };

struct Param {
  PyObject* name;     // interned
  PyObject* default_;  // nullptr when required
  Kind kind;
};

struct Data {
  std::unique_ptr<Callable> body;
  std::vector<Param> params;
  std::string qualname_text;
  const char* file = "";  // a std::source_location file name: lives as long as the process
  int line = 0;
  size_t n_positional = 0;  // positional-only plus positional-or-keyword
  size_t n_required_positional = 0;
  int var_positional = -1;
  int var_keyword = -1;
  bool simple = true;  // only positional-or-keyword parameters
};

}  // namespace

struct FunctionObject {
  PyObject_HEAD
  vectorcallfunc vectorcall;
  PyObject* name;
  PyObject* qualname;
  PyObject* module;
  PyObject* doc;
  PyObject* signature;
  PyObject* dict;
  PyObject* weaklist;
  Data* data;
};

namespace {

PyTypeObject* g_function_type = nullptr;

std::string plural(size_t n, const char* word) { return std::to_string(n) + " " + word + (n == 1 ? "" : "s"); }

std::string quoted_list(const std::vector<std::string>& names) {
  std::string out;
  for (size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += names.size() == 2 ? " and " : (i + 1 == names.size() ? ", and " : ", ");
    out += "'" + names[i] + "'";
  }
  return out;
}

const char* utf8(PyObject* s) { return PyUnicode_AsUTF8(s); }

PyObject* fail(FunctionObject* fn, const std::string& text) {
  PyErr_SetString(PyExc_TypeError, (fn->data->qualname_text + "() " + text).c_str());
  return nullptr;
}

PyObject* missing_error(FunctionObject* fn, PyObject** slots) {
  std::vector<std::string> positional, keyword;
  for (size_t i = 0; i < fn->data->params.size(); ++i) {
    const Param& p = fn->data->params[i];
    if (slots[i] != nullptr || p.kind == kVarPositional || p.kind == kVarKeyword) continue;
    (p.kind == kKeywordOnly ? keyword : positional).push_back(utf8(p.name));
  }
  if (!positional.empty())
    return fail(fn, "missing " + std::to_string(positional.size()) + " required positional argument" +
                        (positional.size() == 1 ? "" : "s") + ": " + quoted_list(positional));
  return fail(fn, "missing " + std::to_string(keyword.size()) + " required keyword-only argument" +
                      (keyword.size() == 1 ? "" : "s") + ": " + quoted_list(keyword));
}

PyObject* too_many_positional(FunctionObject* fn, size_t given) {
  const Data& d = *fn->data;
  std::string takes = d.n_required_positional == d.n_positional
                          ? plural(d.n_positional, "positional argument")
                          : "from " + std::to_string(d.n_required_positional) + " to " +
                                std::to_string(d.n_positional) + " positional arguments";
  return fail(fn, "takes " + takes + " but " + std::to_string(given) + (given == 1 ? " was" : " were") + " given");
}

int find_keyword(const Data& d, PyObject* key) {
  for (size_t i = 0; i < d.params.size(); ++i)
    if (d.params[i].name == key) return static_cast<int>(i);
  for (size_t i = 0; i < d.params.size(); ++i)
    if (PyUnicode_Compare(d.params[i].name, key) == 0) return static_cast<int>(i);
  return -1;
}

// Keeps the temporaries a general call creates.
struct Owned {
  PyObject* var_positional = nullptr;
  PyObject* var_keyword = nullptr;
  ~Owned() {
    Py_XDECREF(var_positional);
    Py_XDECREF(var_keyword);
  }
};

[[gnu::always_inline]] inline PyObject* call_body(FunctionObject* fn, Slots slots) {
  guard_this_thread();
  PyObject* result = fn->data->body->call(slots, fn);
  if (result == nullptr) add_function_traceback(fn);
  return result;
}

// Binds arguments to parameters as Python does: defaults, keywords, *args, **kwargs.
[[gnu::noinline]] PyObject* bind_and_call(FunctionObject* fn, PyObject* const* args, size_t nargs,
                                          PyObject* kwnames) {
  const Data& d = *fn->data;
  constexpr size_t kInline = 16;
  std::array<PyObject*, kInline> inline_slots{};
  std::vector<PyObject*> heap_slots;
  PyObject** slots = inline_slots.data();
  if (d.params.size() > kInline) {
    heap_slots.assign(d.params.size(), nullptr);
    slots = heap_slots.data();
  }
  Owned owned;

  const size_t n_copy = std::min(nargs, d.n_positional);
  std::copy(args, args + n_copy, slots);
  if (nargs > d.n_positional) {
    if (d.var_positional < 0) return too_many_positional(fn, nargs);
    owned.var_positional = PyTuple_New(static_cast<Py_ssize_t>(nargs - d.n_positional));
    if (owned.var_positional == nullptr) return nullptr;
    for (size_t i = d.n_positional; i < nargs; ++i)
      PyTuple_SET_ITEM(owned.var_positional, static_cast<Py_ssize_t>(i - d.n_positional), Py_NewRef(args[i]));
  }

  const Py_ssize_t nkw = kwnames == nullptr ? 0 : PyTuple_GET_SIZE(kwnames);
  for (Py_ssize_t k = 0; k < nkw; ++k) {
    PyObject* key = PyTuple_GET_ITEM(kwnames, k);
    PyObject* value = args[nargs + static_cast<size_t>(k)];
    int j = find_keyword(d, key);
    if (j >= 0 && (d.params[j].kind == kPositionalOrKeyword || d.params[j].kind == kKeywordOnly)) {
      if (slots[j] != nullptr) return fail(fn, std::string("got multiple values for argument '") + utf8(key) + "'");
      slots[j] = value;
      continue;
    }
    if (d.var_keyword < 0) {
      if (j >= 0 && d.params[j].kind == kPositionalOnly)
        return fail(fn, std::string("got some positional-only arguments passed as keyword arguments: '") +
                            utf8(key) + "'");
      return fail(fn, std::string("got an unexpected keyword argument '") + utf8(key) + "'");
    }
    if (owned.var_keyword == nullptr && (owned.var_keyword = PyDict_New()) == nullptr) return nullptr;
    if (PyDict_SetItem(owned.var_keyword, key, value) < 0) return nullptr;
  }

  bool missing = false;
  for (size_t i = 0; i < d.params.size(); ++i) {
    const Param& p = d.params[i];
    if (p.kind == kVarPositional) {
      if (owned.var_positional == nullptr && (owned.var_positional = PyTuple_New(0)) == nullptr) return nullptr;
      slots[i] = owned.var_positional;
    } else if (p.kind == kVarKeyword) {
      if (owned.var_keyword == nullptr && (owned.var_keyword = PyDict_New()) == nullptr) return nullptr;
      slots[i] = owned.var_keyword;
    } else if (slots[i] == nullptr) {
      if (p.default_ != nullptr) {
        slots[i] = p.default_;
      } else {
        missing = true;
      }
    }
  }
  if (missing) return missing_error(fn, slots);
  return call_body(fn, slots);
}

// Positional arguments, one per parameter, go to the body as they are; kept small so that
// common call pays no more.
PyObject* vectorcall(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
  auto* fn = reinterpret_cast<FunctionObject*>(self);
  // Held for the call, as a Python frame holds its function: a body may drop the last other
  // reference to it (a signal handler putting back the earlier one), and its captures must last.
  Py_INCREF(self);
  const Data& d = *fn->data;
  const size_t nargs = PyVectorcall_NARGS(nargsf);
  PyObject* result = d.simple && kwnames == nullptr && nargs == d.n_positional ? call_body(fn, args)
                                                                              : bind_and_call(fn, args, nargs, kwnames);
  Py_DECREF(self);
  return result;
}

}  // namespace

int start_function(FunctionObject* fn, Slots args, size_t nargs, Started& out) {
  const Data& d = *fn->data;
  if (!d.simple || nargs != d.n_positional) return 0;
  guard_this_thread();
  const int started = d.body->start(args, fn, out);
  if (started < 0) {
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "a native body failed without an exception");
    add_function_traceback(fn);
  }
  return started;
}

namespace {

PyObject* descr_get(PyObject* self, PyObject* obj, PyObject*) {
  if (obj == nullptr || obj == Py_None) return Py_NewRef(self);
  return PyMethod_New(self, obj);
}

int function_traverse(PyObject* self, visitproc visit, void* arg) {
  auto* fn = reinterpret_cast<FunctionObject*>(self);
  Py_VISIT(Py_TYPE(self));
  Py_VISIT(fn->dict);
  Py_VISIT(fn->signature);
  Py_VISIT(fn->module);
  Py_VISIT(fn->doc);
  return 0;
}

int function_clear(PyObject* self) {
  auto* fn = reinterpret_cast<FunctionObject*>(self);
  Py_CLEAR(fn->dict);
  Py_CLEAR(fn->signature);
  Py_CLEAR(fn->module);
  Py_CLEAR(fn->doc);
  return 0;
}

void function_dealloc(PyObject* self) {
  auto* fn = reinterpret_cast<FunctionObject*>(self);
  PyObject_GC_UnTrack(self);
  if (fn->weaklist != nullptr) PyObject_ClearWeakRefs(self);
  function_clear(self);
  Py_CLEAR(fn->name);
  Py_CLEAR(fn->qualname);
  if (fn->data != nullptr) {
    for (Param& p : fn->data->params) Py_XDECREF(p.default_);
    delete fn->data;
  }
  PyTypeObject* type = Py_TYPE(self);
  type->tp_free(self);
  Py_DECREF(type);
}

PyObject* function_repr(PyObject* self) {
  auto* fn = reinterpret_cast<FunctionObject*>(self);
  return PyUnicode_FromFormat("<native function %U at %p>", fn->qualname, self);
}

PyObject* reduce(PyObject* self, PyObject*) {
  // Pickled by reference, like a Python function.
  return Py_NewRef(reinterpret_cast<FunctionObject*>(self)->qualname);
}

int set_text(PyObject** field, PyObject* value, const char* what) {
  if (value == nullptr || !PyUnicode_Check(value)) {
    PyErr_Format(PyExc_TypeError, "%s must be set to a string object", what);
    return -1;
  }
  Py_SETREF(*field, Py_NewRef(value));
  return 0;
}

PyObject* function_get_name(PyObject* self, void*) { return Py_NewRef(reinterpret_cast<FunctionObject*>(self)->name); }
int set_name(PyObject* self, PyObject* value, void*) {
  return set_text(&reinterpret_cast<FunctionObject*>(self)->name, value, "__name__");
}
PyObject* function_get_qualname(PyObject* self, void*) {
  return Py_NewRef(reinterpret_cast<FunctionObject*>(self)->qualname);
}
int set_qualname(PyObject* self, PyObject* value, void*) {
  auto* fn = reinterpret_cast<FunctionObject*>(self);
  if (set_text(&fn->qualname, value, "__qualname__") < 0) return -1;
  fn->data->qualname_text = PyUnicode_AsUTF8(value);
  return 0;
}

PyMethodDef function_methods[] = {
    {"__reduce__", reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyMemberDef function_members[] = {
    {"__module__", T_OBJECT, offsetof(FunctionObject, module), 0, nullptr},
    {"__doc__", T_OBJECT, offsetof(FunctionObject, doc), 0, nullptr},
    {"__signature__", T_OBJECT, offsetof(FunctionObject, signature), 0, nullptr},
    {"__dictoffset__", T_PYSSIZET, offsetof(FunctionObject, dict), READONLY, nullptr},
    {"__weaklistoffset__", T_PYSSIZET, offsetof(FunctionObject, weaklist), READONLY, nullptr},
    {"__vectorcalloffset__", T_PYSSIZET, offsetof(FunctionObject, vectorcall), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyGetSetDef function_getset[] = {
    {"__name__", function_get_name, set_name, nullptr, nullptr},
    {"__qualname__", function_get_qualname, set_qualname, nullptr, nullptr},
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot slots_table[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(function_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(function_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(function_clear)},
    {Py_tp_repr, reinterpret_cast<void*>(function_repr)},
    {Py_tp_call, reinterpret_cast<void*>(PyVectorcall_Call)},
    {Py_tp_descr_get, reinterpret_cast<void*>(descr_get)},
    {Py_tp_methods, function_methods},
    {Py_tp_members, function_members},
    {Py_tp_getset, function_getset},
    {0, nullptr},
};

PyType_Spec function_spec = {
    "nuvra_core._native.native_function",
    sizeof(FunctionObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL | Py_TPFLAGS_METHOD_DESCRIPTOR |
        Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    slots_table,
};

// Values made on first use by calling Python use pybind11's GIL-safe once: a C++ static whose
// initialiser imports can deadlock, since the import may release the GIL to a thread that then
// waits on the static's guard.
py::dict& typing_namespace() {
  PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<py::dict> storage;
  return storage
      .call_once_and_store_result([] {
        py::dict d;
        py::module_ typing = py::module_::import("typing");
        for (auto item : typing.attr("__all__")) d[item] = typing.attr(item);
        for (const char* name : kModulesAtHand) d[name] = py::module_::import(name);
        d["__builtins__"] = py::module_::import("builtins");
        return d;
      })
      .get_stored();
}

Kind kind_of(py::handle parameter) {
  PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<py::object> storage;
  const py::object& inspect_kind =
      storage.call_once_and_store_result([] { return py::module_::import("inspect").attr("Parameter"); }).get_stored();
  py::object k = parameter.attr("kind");
  if (k.is(inspect_kind.attr("POSITIONAL_ONLY"))) return kPositionalOnly;
  if (k.is(inspect_kind.attr("VAR_POSITIONAL"))) return kVarPositional;
  if (k.is(inspect_kind.attr("KEYWORD_ONLY"))) return kKeywordOnly;
  if (k.is(inspect_kind.attr("VAR_KEYWORD"))) return kVarKeyword;
  return kPositionalOrKeyword;
}

// Lets Python parse the parameter texts: `def _(<params>): pass` in the module's namespace.
py::object parse_signature(const FunctionSpec& spec) {
  std::string source = "def __nuvra_signature__(";
  for (size_t i = 0; i < spec.params.size(); ++i) source += (i ? ", " : "") + spec.params[i];
  source += ")";
  if (!spec.returns.empty()) source += " -> " + spec.returns;
  source += ": pass\n";
  py::object chain = py::module_::import("collections").attr("ChainMap")(
      py::dict(), spec.module ? spec.module.attr("__dict__") : py::object(py::dict()), typing_namespace());
  py::exec(py::str(source), typing_namespace(), chain);
  return py::module_::import("inspect").attr("signature")(chain["__nuvra_signature__"]);
}

}  // namespace

PyTypeObject* function_type() {
  if (g_function_type == nullptr) {
    PyObject* type = PyType_FromSpec(&function_spec);
    if (type == nullptr) throw py::error_already_set();
    g_function_type = reinterpret_cast<PyTypeObject*>(type);
  }
  return g_function_type;
}

void add_function_traceback(FunctionObject* fn) noexcept {
  add_traceback(fn->data->qualname_text.c_str(), fn->data->file, fn->data->line);
}

const std::string& function_qualname(FunctionObject* fn) { return fn->data->qualname_text; }

FunctionOrigin function_origin(FunctionObject* fn) { return {fn->name, fn->qualname, fn->data->file, fn->data->line}; }

const char* parameter_name(FunctionObject* fn, size_t index) {
  return index < fn->data->params.size() ? utf8(fn->data->params[index].name) : "?";
}

py::object eval(std::string_view expression, py::handle module) {
  py::object locals = module ? module.attr("__dict__") : py::object(py::dict());
  return py::eval(py::str(expression.data(), expression.size()), typing_namespace(), locals);
}

py::object make_function(FunctionSpec spec, std::unique_ptr<Callable> body) {
  PyTypeObject* type = function_type();
  py::object sig = parse_signature(spec);

  auto data = std::make_unique<Data>();
  data->body = std::move(body);
  data->qualname_text = spec.qualname.empty() ? spec.name : spec.qualname;
  data->file = spec.where.file_name();
  data->line = static_cast<int>(spec.where.line());
  py::object empty = py::module_::import("inspect").attr("Parameter").attr("empty");
  for (auto item : sig.attr("parameters").attr("values")()) {
    Param p{};
    PyObject* name = Py_NewRef(py::str(item.attr("name")).ptr());
    PyUnicode_InternInPlace(&name);
    p.name = name;
    p.kind = kind_of(item);
    py::object def = item.attr("default");
    p.default_ = def.is(empty) ? nullptr : def.release().ptr();
    const int index = static_cast<int>(data->params.size());
    if (p.kind == kPositionalOnly || p.kind == kPositionalOrKeyword) {
      ++data->n_positional;
      if (p.default_ == nullptr) ++data->n_required_positional;
    }
    if (p.kind == kVarPositional) data->var_positional = index;
    if (p.kind == kVarKeyword) data->var_keyword = index;
    if (p.kind != kPositionalOrKeyword || p.default_ != nullptr) data->simple = false;
    data->params.push_back(p);
  }

  auto* fn = PyObject_GC_New(FunctionObject, type);
  if (fn == nullptr) throw py::error_already_set();
  fn->vectorcall = vectorcall;
  fn->name = py::str(spec.name).release().ptr();
  fn->qualname = py::str(data->qualname_text).release().ptr();
  fn->module = spec.module ? py::object(spec.module.attr("__name__")).release().ptr() : Py_NewRef(Py_None);
  fn->doc = spec.doc.empty() ? Py_NewRef(Py_None) : py::str(spec.doc).release().ptr();
  fn->signature = sig.release().ptr();
  fn->dict = nullptr;
  fn->weaklist = nullptr;
  fn->data = data.release();
  PyObject_GC_Track(fn);
  py::object result = py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(fn));
  if (spec.is_async) {
    // Marks for inspect.iscoroutinefunction (3.12) and asyncio.iscoroutinefunction.
    py::module_ inspect = py::module_::import("inspect");
    if (has_attr(inspect, "markcoroutinefunction")) inspect.attr("markcoroutinefunction")(result);
    result.attr("_is_coroutine") = py::module_::import("asyncio.coroutines").attr("_is_coroutine");
  }
  return result;
}

namespace detail {

// pybind11 names some types "@accepted@returned@"; an error text names the plain type.
std::string plain_type_name(std::string_view text) {
  std::string out;
  while (!text.empty()) {
    const size_t at = text.find('@');
    if (at == std::string_view::npos) break;
    out.append(text.substr(0, at));
    const size_t mid = text.find('@', at + 1), end = mid == std::string_view::npos ? mid : text.find('@', mid + 1);
    if (end == std::string_view::npos) return out.append(text.substr(at));
    out.append(text.substr(mid + 1, end - mid - 1));
    text.remove_prefix(end + 1);
  }
  return out.append(text);
}

void argument_type_error(FunctionObject* fn, size_t index, const char* expected, PyObject* given) {
  PyErr_Format(PyExc_TypeError, "%s() argument '%s' must be %s, not %s", fn->data->qualname_text.c_str(),
               parameter_name(fn, index), plain_type_name(expected).c_str(), Py_TYPE(given)->tp_name);
}

void argument_range_error(FunctionObject* fn, size_t index, long long low, unsigned long long high) {
  try {
    integer_range_error(fn->data->qualname_text, parameter_name(fn, index), low, high);
  } catch (py::error_already_set& e) {
    e.restore();  // the caller returns with the error set
  }
}

void argument_unencodable(FunctionObject* fn, size_t index, PyObject* text) {
  try {
    unencodable_argument(text, parameter_name(fn, index), fn->data->qualname_text);
  } catch (py::error_already_set& e) {
    e.restore();  // the caller returns with the error set
  }
}

void argument_float_overflow(FunctionObject* fn, size_t index) {
  PyErr_Format(PyExc_OverflowError, "%s() argument '%s' is too large to convert to float",
               fn->data->qualname_text.c_str(), parameter_name(fn, index));
}

void check_arity(const FunctionSpec& spec, size_t arity) {
  size_t declared = 0;
  for (const std::string& p : spec.params)
    if (p != "*" && p != "/") ++declared;
  if (declared != arity)
    throw std::logic_error(spec.name + ": " + std::to_string(declared) + " parameters declared for a C++ body of " +
                           std::to_string(arity));
}

}  // namespace detail
}  // namespace nuvra
