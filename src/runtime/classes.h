// Real Python classes with native methods, made by calling the metaclass of their bases.
#pragma once

#include <pybind11/pybind11.h>

#include <source_location>
#include <string>
#include <utility>
#include <vector>

#include "runtime/coroutine.h"
#include "runtime/errors.h"
#include "runtime/export.h"
#include "runtime/function.h"

namespace nuvra {
namespace py = pybind11;

namespace detail {

// What the class builders share, independent of the C++ bodies.
class NUVRA_API ClassState {
 public:
  ClassState(py::module_ module, std::string name, std::vector<py::object> bases, py::dict keywords);

  FunctionSpec spec(std::string name, std::vector<std::string> params, std::source_location where) const;
  void set(const std::string& name, py::object value);
  void annotate(const std::string& name, py::object annotation);
  void wrap(const std::string& name, const char* wrapper);  // classmethod, staticmethod, abc.abstractmethod
  void bare_hook(const std::string& name, std::vector<std::string> params, bool is_async, std::string returns,
                 std::source_location where);
  void hook(const std::string& name, std::vector<std::string> params, bool is_async, bool abstract,
            std::source_location where);
  py::object build();

  py::module_ module;
  std::string name;
  std::string doc;
  std::vector<py::object> bases;
  py::dict keywords;
  std::vector<std::pair<std::string, py::object>> entries;  // namespace, in order
  py::dict annotations;
};

}  // namespace detail

// Builds a class. Methods are native functions; `params` are Python parameter texts.
//   nuvra::Class(m, "Teacher", {base}).method("act", {"self", "x"}, body).build();
template <class Self>
class ClassBuilder {
 public:
  ClassBuilder(py::module_ module, std::string name, std::vector<py::object> bases = {}, py::dict keywords = {})
      : state_(std::move(module), std::move(name), std::move(bases), std::move(keywords)) {}

  Self& doc(std::string text) {
    state_.doc = std::move(text);
    return self();
  }

  template <class F>
  Self& method(std::string name, std::vector<std::string> params, F body,
               std::source_location where = std::source_location::current()) {
    state_.set(name, function(state_.spec(name, std::move(params), where), std::move(body)));
    return self();
  }

  template <class F>
  Self& init(std::vector<std::string> params, F body, std::source_location where = std::source_location::current()) {
    return method("__init__", std::move(params), std::move(body), where);
  }

  template <class F>
  Self& classmethod(std::string name, std::vector<std::string> params, F body,
                    std::source_location where = std::source_location::current()) {
    method(name, std::move(params), std::move(body), where);
    state_.wrap(name, "classmethod");
    return self();
  }

  template <class F>
  Self& staticmethod(std::string name, std::vector<std::string> params, F body,
                     std::source_location where = std::source_location::current()) {
    method(name, std::move(params), std::move(body), where);
    state_.wrap(name, "staticmethod");
    return self();
  }

  // A read-only property, or a read-write one with a setter.
  template <class G>
  Self& property(std::string name, G getter, std::source_location where = std::source_location::current()) {
    py::object get = function(state_.spec(name, {"self"}, where), std::move(getter));
    state_.set(name, py::module_::import("builtins").attr("property")(get));
    return self();
  }
  template <class G, class S>
  Self& property(std::string name, G getter, S setter, std::source_location where = std::source_location::current()) {
    py::object get = function(state_.spec(name, {"self"}, where), std::move(getter));
    py::object put = function(state_.spec(name, {"self", "value"}, where), std::move(setter));
    state_.set(name, py::module_::import("builtins").attr("property")(get, put));
    return self();
  }

  // A hook subclasses must supply: abstract for abc, raising the standard hook error if reached.
  Self& abstract(std::string name, std::vector<std::string> params, bool is_async = false,
                 std::source_location where = std::source_location::current()) {
    state_.hook(name, std::move(params), is_async, true, where);
    return self();
  }
  // An abstract operation of an interface: its body raises the bare NotImplementedError (when
  // awaited, for an async one). `returns` is the return annotation as a Python expression.
  Self& bare_abstract(std::string name, std::vector<std::string> params, bool is_async = false,
                      std::string returns = {}, std::source_location where = std::source_location::current()) {
    state_.bare_hook(name, std::move(params), is_async, std::move(returns), where);
    return self();
  }
  // A hook with no default behaviour that instances may leave out: raises the hook error when called.
  Self& required(std::string name, std::vector<std::string> params, bool is_async = false,
                 std::source_location where = std::source_location::current()) {
    state_.hook(name, std::move(params), is_async, false, where);
    return self();
  }

  Self& attr(std::string name, py::object value) {
    state_.set(name, std::move(value));
    return self();
  }
  // A class attribute given as a Python expression, evaluated in the module's namespace.
  Self& attr_expr(std::string name, std::string_view expression) {
    state_.set(name, eval(expression, state_.module));
    return self();
  }
  Self& annotation(std::string name, std::string_view expression) {
    state_.annotate(name, eval(expression, state_.module));
    return self();
  }

  // Makes the class and sets it on the module.
  py::object build() { return state_.build(); }

 protected:
  Self& self() { return static_cast<Self&>(*this); }
  detail::ClassState state_;
};

class Class : public ClassBuilder<Class> {
 public:
  using ClassBuilder::ClassBuilder;
};

// Looks up `module.name`, importing the module.
NUVRA_API py::object import(const char* module, const char* name);

// A text-valued enum, `class <name>(str, Enum)`, with its (member, value) pairs in order;
// sets it on the module and returns it.
NUVRA_API py::object text_enum(py::module_& m, const char* name, const char* doc,
                               const std::vector<std::pair<std::string, std::string>>& members);

}  // namespace nuvra
