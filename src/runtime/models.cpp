#include "runtime/models.h"
#include "runtime/model_bases.h"
#include "runtime/copies.h"

#include <pybind11/eval.h>
#include <pybind11/gil_safe_call_once.h>

namespace nuvra::detail {
namespace {

py::dict& pydantic_namespace() {
  PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<py::dict> storage;  // see typing_namespace
  return storage
      .call_once_and_store_result([] {
        py::dict d;
        py::module_ typing = py::module_::import("typing");
        for (auto item : typing.attr("__all__")) d[item] = typing.attr(item);
        py::module_ pydantic = py::module_::import("pydantic");
        for (const char* n : {"Field", "ConfigDict", "PrivateAttr", "AliasChoices", "AliasPath", "BeforeValidator", "PlainValidator",
                              "AfterValidator", "PlainSerializer", "SecretStr", "BaseModel", "computed_field", "Tag",
                              "Discriminator"})
          d[n] = pydantic.attr(n);
        for (const char* name : kModulesAtHand) d[name] = py::module_::import(name);
        d["__builtins__"] = py::module_::import("builtins");
        return d;
      })
      .get_stored();
}

}  // namespace

py::object model_base(const char* kind) {
  if (std::string_view(kind) == "BaseSettings") return import("pydantic_settings", "BaseSettings");
  return import("pydantic", kind);
}

py::object model_eval(std::string_view expression, py::handle module) {
  py::dict& globals = pydantic_namespace();
  if (std::string_view(expression).find("SettingsConfigDict") != std::string_view::npos &&
      !globals.contains("SettingsConfigDict"))
    globals["SettingsConfigDict"] = import("pydantic_settings", "SettingsConfigDict");
  return py::eval(py::str(expression.data(), expression.size()), globals, module.attr("__dict__"));
}

py::object decorate(const char* decorator, py::tuple args, py::dict kwargs, py::object fn) {
  py::object make = import("pydantic", decorator);
  return make(*args, **kwargs)(fn);
}

py::dict with_native_ignored(py::object config) {
  // Native methods are not fields.
  py::dict out = config ? dict_copy(config) : py::dict();  // the caller's configuration stays as it was
  py::tuple ignored = out.contains("ignored_types") ? py::tuple(out["ignored_types"]) : py::tuple();
  py::list types(ignored);
  types.append(py::handle(reinterpret_cast<PyObject*>(function_type())));
  out["ignored_types"] = py::tuple(types);
  return out;
}

py::object computed_property(py::object getter, py::object return_type) {
  py::object prop = py::module_::import("builtins").attr("property")(getter);
  return import("pydantic", "computed_field")(prop, py::arg("return_type") = return_type);
}

}  // namespace nuvra::detail

namespace nuvra {

py::object model_base(const char* kind) { return detail::model_base(kind); }
py::object model_expression(std::string_view expression, py::handle module) {
  return detail::model_eval(expression, module);
}

py::object model_field(py::handle self, py::handle name) {
  PyObject* dict = PyObject_GenericGetDict(self.ptr(), nullptr);
  if (dict == nullptr) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
    PyErr_Clear();  // no __dict__: an ordinary attribute
  } else {
    PyObject* value = Py_XNewRef(PyDict_GetItemWithError(dict, name.ptr()));
    Py_DECREF(dict);
    if (value != nullptr) return py::reinterpret_steal<py::object>(value);
    if (PyErr_Occurred()) throw py::error_already_set();
  }
  PyObject* value = PyObject_GetAttr(self.ptr(), name.ptr());
  if (value == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(value);
}

}  // namespace nuvra
