// pydantic models with native validators and serializers, built on the class builder.
#pragma once

#include <string>
#include <vector>

#include "runtime/classes.h"

namespace nuvra {

namespace detail {
NUVRA_API py::object model_base(const char* kind);  // "BaseModel" or "BaseSettings"
NUVRA_API py::object model_eval(std::string_view expression, py::handle module);
NUVRA_API py::object decorate(const char* decorator, py::tuple args, py::dict kwargs, py::object fn);
NUVRA_API py::dict with_native_ignored(py::object config);
NUVRA_API py::object computed_property(py::object getter, py::object return_type);
}  // namespace detail

// Fields are Python texts, read like the class body they stand for:
//   nuvra::Model(m, "Flags").field("dry_run", "bool", "False").field("tags", "List[str]", "Field(default_factory=list)")
// Annotations and defaults are evaluated in the module's namespace, with typing's and pydantic's names at hand.
class Model : public ClassBuilder<Model> {
 public:
  Model(py::module_ module, std::string name, std::vector<py::object> bases = {}, py::dict keywords = {})
      : ClassBuilder(module, std::move(name), bases.empty() ? std::vector<py::object>{detail::model_base("BaseModel")}
                                                            : std::move(bases),
                     std::move(keywords)) {}

  // A required field.
  Model& field(std::string name, std::string_view annotation) {
    state_.annotate(name, detail::model_eval(annotation, state_.module));
    return *this;
  }
  // A field with a default: an expression (a value, or Field(...)).
  Model& field(std::string name, std::string_view annotation, std::string_view default_expression) {
    state_.annotate(name, detail::model_eval(annotation, state_.module));
    state_.set(name, detail::model_eval(default_expression, state_.module));
    return *this;
  }
  Model& field(std::string name, py::object annotation, py::object default_value) {
    state_.annotate(name, std::move(annotation));
    state_.set(name, std::move(default_value));
    return *this;
  }

  // model_config, as an expression: "ConfigDict(extra='forbid')", "SettingsConfigDict(env_prefix='NUVRA_')".
  Model& config(std::string_view expression) {
    config_ = detail::model_eval(expression, state_.module);
    return *this;
  }

  // @field_validator(*fields, mode=mode) over a native class method (cls, value[, info]).
  template <class F>
  Model& field_validator(std::vector<std::string> fields, std::string mode, std::string name,
                         std::vector<std::string> params, F body,
                         std::source_location where = std::source_location::current()) {
    return decorated("field_validator", fields, mode, std::move(name), std::move(params), std::move(body), where);
  }
  // @model_validator(mode=mode): "before" and "wrap" take (cls, data), "after" takes (self).
  template <class F>
  Model& model_validator(std::string mode, std::string name, std::vector<std::string> params, F body,
                         std::source_location where = std::source_location::current()) {
    return decorated("model_validator", {}, mode, std::move(name), std::move(params), std::move(body), where);
  }
  template <class F>
  Model& field_serializer(std::vector<std::string> fields, std::string mode, std::string name,
                          std::vector<std::string> params, F body,
                          std::source_location where = std::source_location::current()) {
    return decorated("field_serializer", fields, mode, std::move(name), std::move(params), std::move(body), where);
  }
  template <class F>
  Model& model_serializer(std::string mode, std::string name, std::vector<std::string> params, F body,
                          std::source_location where = std::source_location::current()) {
    return decorated("model_serializer", {}, mode, std::move(name), std::move(params), std::move(body), where);
  }

  // @computed_field over a read-only property: evaluated on every read, part of every dump.
  template <class G>
  Model& computed_field(std::string name, std::string_view return_type, G getter,
                        std::source_location where = std::source_location::current()) {
    py::object get = function(state_.spec(name, {"self"}, where), std::move(getter));
    state_.set(name, detail::computed_property(get, detail::model_eval(return_type, state_.module)));
    return *this;
  }

  py::object build() {
    state_.set("model_config", detail::with_native_ignored(config_));
    return state_.build();
  }

 private:
  template <class F>
  Model& decorated(const char* decorator, const std::vector<std::string>& fields, const std::string& mode,
                   std::string name, std::vector<std::string> params, F body, std::source_location where) {
    py::object fn = function(state_.spec(name, std::move(params), where), std::move(body));
    py::tuple args(fields.size());
    for (size_t i = 0; i < fields.size(); ++i) args[i] = py::str(fields[i]);
    py::dict kwargs;
    if (!mode.empty()) kwargs["mode"] = py::str(mode);
    state_.set(name, detail::decorate(decorator, args, kwargs, fn));
    return *this;
  }
  py::object config_;
};

}  // namespace nuvra
