// nuvra_core.utils.foldmap: CaseInsensitiveDict, string keys found in any letter case.
#include "runtime/module.h"
#include "runtime/positional.h"

namespace {

PyObject* g_class = nullptr;  // CaseInsensitiveDict; lives as long as the process

py::handle dict_type() { return py::handle(reinterpret_cast<PyObject*>(&PyDict_Type)); }

py::dict lower_map(py::handle self) {
  static const nuvra::Name name("_lower_key_map");
  return self.attr(name);
}

bool is_text(py::handle key) { return PyUnicode_Check(key.ptr()); }
py::object lower(py::handle key) { return key.attr("lower")(); }
bool stored(py::handle self, py::handle key) {
  const int r = PyDict_Contains(self.ptr(), key.ptr());
  if (r < 0) throw py::error_already_set();
  return r == 1;
}

// Enters every stored string key under its lower-case form, later keys winning.
void refresh_map(py::handle self) {
  py::dict map = lower_map(self);
  for (py::handle key : py::reinterpret_steal<py::list>(PyDict_Keys(self.ptr())))
    if (is_text(key)) map[lower(key)] = key;
}

void forget(py::handle self, py::handle key) {
  if (is_text(key)) lower_map(self).attr("pop")(lower(key), py::none());
}

py::object resolve_key(py::object self, py::object key) {
  if (!is_text(key) || stored(self, key)) return key;
  py::dict map = lower_map(self);
  py::object low = lower(key);
  return map.contains(low) ? py::object(map[low]) : key;
}

void init(py::object self, py::args args, py::kwargs kwargs) {
  dict_type().attr("__init__")(self, *args, **kwargs);
  self.attr("_lower_key_map") = py::dict();
  refresh_map(self);
}

py::object get_item(py::object self, py::object key) {
  PyObject* value = PyDict_Type.tp_as_mapping->mp_subscript(self.ptr(), resolve_key(self, key).ptr());
  if (value == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(value);
}

void set_item(py::object self, py::object key, py::object value) {
  if (is_text(key)) {
    py::dict map = lower_map(self);
    py::object low = lower(key);
    // The map can name a key that is gone; then there is nothing to replace.
    if (map.contains(low) && !py::object(map[low]).equal(key)) dict_type().attr("pop")(self, map[low], py::none());
  }
  if (PyDict_SetItem(self.ptr(), key.ptr(), value.ptr()) < 0) throw py::error_already_set();
  if (is_text(key)) lower_map(self)[lower(key)] = key;
}

void del_item(py::object self, py::object key) {
  py::object resolved = resolve_key(self, key);
  if (PyDict_DelItem(self.ptr(), resolved.ptr()) < 0) throw py::error_already_set();
  forget(self, resolved);
}

py::object pop(py::object self, py::object key, py::args args) {
  py::object resolved = resolve_key(self, key);
  // The base pop first: when it refuses its arguments the map must still name the key.
  py::object value = dict_type().attr("pop")(self, resolved, *args);
  forget(self, resolved);
  return value;
}

void update(py::object self, py::args args, py::kwargs kwargs) {
  dict_type().attr("update")(self, *args, **kwargs);
  refresh_map(self);
}

// The base operations below bypass the class's own; each keeps the map in step.
void clear(py::object self) {
  PyDict_Clear(self.ptr());
  lower_map(self).clear();
}

py::object popitem(py::object self) {
  py::tuple item = dict_type().attr("popitem")(self);
  py::dict map = lower_map(self);
  if (is_text(item[0])) {
    py::object low = lower(item[0]);
    if (map.contains(low) && py::object(map[low]).equal(item[0])) PyDict_DelItem(map.ptr(), low.ptr());
  }
  return item;
}

py::object setdefault(py::object self, py::object key, py::object fallback) {
  py::object value = dict_type().attr("setdefault")(self, key, fallback);
  refresh_map(self);
  return value;
}

py::object inplace_or(py::object self, py::object other) {
  py::object result = dict_type().attr("__ior__")(self, other);
  refresh_map(self);
  return result;
}

py::object contains(py::object self, py::object key) { return py::bool_(stored(self, resolve_key(self, key))); }

py::object get(py::object self, py::object key, py::object fallback) {
  return dict_type().attr("get")(self, resolve_key(self, key), fallback);
}

py::object copy(py::object self) { return py::handle(g_class)(dict_type().attr("copy")(self)); }

// Each method first refuses a `self` that is not a dict: the dict C API below would not survive one.
template <class R, class... A>
auto on_dict(const char* method, R (*body)(py::object, A...)) {
  return [method, body](py::object self, A... args) -> R {
    nuvra::require_dict_self(self, method);
    return body(std::move(self), std::move(args)...);
  };
}

py::object maybe_wrap_case_insensitive(py::object value) {
  if (PyDict_Check(value.ptr()) && !py::isinstance(value, g_class)) return py::handle(g_class)(value);
  return value;
}

}  // namespace

NUVRA_MODULE(foldmap, m) {
  m.doc() = "CaseInsensitiveDict: string keys found whatever their letter case, stored in their own casing.";
  py::object cls =
      nuvra::Class(m, "CaseInsensitiveDict", {dict_type().cast<py::object>()})
          .doc(
              "A dict subclass that performs case-insensitive key lookups.\n\nEvery key keeps the casing it was "
              "stored with; an exact match wins over a case-insensitive one.")
          .init({"self", "*args", "**kwargs"}, on_dict("CaseInsensitiveDict.__init__", init))
          .method("_resolve_key", {"self", "key: Any"}, on_dict("CaseInsensitiveDict._resolve_key", resolve_key))
          .method("__getitem__", {"self", "key: Any"}, on_dict("CaseInsensitiveDict.__getitem__", get_item))
          .method("__contains__", {"self", "key: Any"}, on_dict("CaseInsensitiveDict.__contains__", contains))
          .method("get", {"self", "key: Any", "default: Any = None"}, on_dict("CaseInsensitiveDict.get", get))
          .method("pop", {"self", "key: Any", "*args"}, on_dict("CaseInsensitiveDict.pop", pop))
          .method("__setitem__", {"self", "key: Any", "value: Any"}, on_dict("CaseInsensitiveDict.__setitem__", set_item))
          .method("__delitem__", {"self", "key: Any"}, on_dict("CaseInsensitiveDict.__delitem__", del_item))
          .method("update", {"self", "*args", "**kwargs"}, on_dict("CaseInsensitiveDict.update", update))
          .method("copy", {"self"}, on_dict("CaseInsensitiveDict.copy", copy))
          .method("clear", {"self"}, on_dict("CaseInsensitiveDict.clear", clear))
          .method("popitem", {"self"}, on_dict("CaseInsensitiveDict.popitem", popitem))
          .method("setdefault", {"self", "key: Any", "default: Any = None"},
                  on_dict("CaseInsensitiveDict.setdefault", setdefault))
          .method("__ior__", {"self", "other"}, on_dict("CaseInsensitiveDict.__ior__", inplace_or))
          .build();
  g_class = cls.release().ptr();
  nuvra::def(m, "maybe_wrap_case_insensitive", {"value: Any"}, maybe_wrap_case_insensitive,
             "Wrap a plain dict in CaseInsensitiveDict; pass everything else through.");
}
