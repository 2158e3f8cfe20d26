// nuvra_core.orchestration.perceptor.perceptor: Perceptor, a named user computation of derived observations.
#include <string>

#include "runtime/checks.h"
#include "runtime/class_records.h"
#include "runtime/implementations.h"
#include "runtime/module.h"

namespace {

constexpr const char* kModule = "nuvra_core.orchestration.perceptor.perceptor";

const nuvra::Logger& log() {
  static const nuvra::Logger l(kModule);
  return l;
}

struct Names {
  nuvra::Name name{"name"}, impl_cls{"impl_cls"}, impl_cls_instance{"impl_cls_instance"}, config{"config"},
      json_impl{"json_impl"}, remote_address{"remote_address"}, deps{"deps"}, initialized{"_is_initialized"};
};
const Names& names() {
  static const Names* n = new Names();
  return *n;
}

py::object module_attr(const char* name) { return py::module_::import(kModule).attr(name); }

bool starts_with_http(py::handle text) { return nuvra::truth(text.attr("startswith")("http")); }

void init_perceptor(py::object self, py::object perceptor_name, py::object impl_cls, py::object description,
                    py::object config) {
  if (!py::isinstance<py::str>(perceptor_name))
    nuvra::argument_type_error("Perceptor", "perceptor_name", "str", perceptor_name);
  if (!description.is_none() && !py::isinstance<py::str>(description))
    nuvra::argument_type_error("Perceptor", "description", "str or None", description);
  const Names& n = names();
  py::str id = py::str(nuvra::import("uuid", "uuid4")());
  self.attr("id") = id;
  self.attr(n.name) = perceptor_name;
  self.attr("description") = description;
  self.attr(n.impl_cls) = impl_cls;
  self.attr(n.impl_cls_instance) = py::none();
  self.attr("impl_cls_module") = py::none();
  self.attr(n.json_impl) = py::none();
  // A fresh options value per perceptor: a shared default would carry one perceptor's changes to all.
  self.attr(n.config) = config.is_none() ? module_attr("PerceptorOptions")() : config;
  self.attr(n.deps) = py::list();
  py::dict properties;
  properties["id"] = id;
  properties["name"] = perceptor_name;
  properties["description"] = description;
  nuvra::import("nuvra_core.singletons.telemetry", "telemetry").attr("track")("perceptor_created", properties);
}

bool is_remote(py::object self) {
  py::object address = self.attr(names().config).attr(names().remote_address);
  return !address.is_none() && starts_with_http(address);
}

nuvra::Task init(py::object self) {
  const Names& n = names();
  log().info("Initializing perceptor '" + nuvra::str_text(self.attr(n.name)) +
             "' (is_remote=" + (is_remote(self) ? "True" : "False") + ")");
  py::object address = self.attr(n.config).attr(n.remote_address);
  // An empty address names nothing: it would otherwise be loaded as the current folder.
  const bool named = !address.is_none() && !(py::isinstance<py::str>(address) && py::len(address) == 0);
  if (named) self.attr(n.impl_cls) = address;
  co_await nuvra::resolve_text_implementation(self);
  self.attr(n.initialized) = true;
  co_return py::none();
}

py::object get_impl_cls_instance(py::object self) {
  const Names& n = names();
  py::object instance = self.attr(n.impl_cls_instance);
  if (instance.is_none()) {
    instance = self.attr(n.impl_cls)();
    self.attr(n.impl_cls_instance) = instance;
  }
  return instance;
}

nuvra::Task reset(py::object self) {
  self.attr(names().impl_cls_instance) = py::none();
  co_return get_impl_cls_instance(self);
}

// Guarded by ensure_is_initialized: it runs only after init().
nuvra::Task perceive(py::object self, py::object obs_spec, py::object obs) {
  py::object result = co_await get_impl_cls_instance(self).attr("compute")(obs_spec, obs);
  co_return result;
}

// A text implementation (an address or a plug-in folder) is written as the address object it is read from.
py::object serialize_impl_cls(py::object self) {
  py::object stored = self.attr(names().json_impl);
  if (!stored.is_none()) return stored;
  py::object impl = self.attr(names().impl_cls);
  if (py::isinstance<py::str>(impl)) {
    py::dict address;
    address["url"] = impl;
    return address;
  }
  return nuvra::class_record(impl, "perceptor '" + nuvra::str_text(self.attr(names().name)) + "'");
}

py::object schema_of(py::object cls, py::object perceptor) {
  py::object name = perceptor.attr(names().name), description = perceptor.attr("description");
  py::object impl = serialize_impl_cls(perceptor);
  py::object config = perceptor.attr(names().config).attr("model_dump_json")();
  return cls(py::arg("name") = name, py::arg("description") = description, py::arg("impl") = impl,
             py::arg("config") = config);
}

py::object from_json(py::object data) {
  if (!PyDict_Check(data.ptr())) nuvra::argument_type_error("PerceptorSchema.from_json", "data", "dict", data);
  py::object get = data.attr("get");
  py::object name = get("name", ""), description = get("description", "");
  py::object options = module_attr("PerceptorOptions").attr("model_validate_json")(get("config", "{}"));
  py::object impl = data.contains("impl") ? py::object(data["impl"]) : py::object(py::dict());
  py::object url = impl.attr("get")("url", py::none());
  py::object implementation;
  if (url.is_none()) {
    implementation =
        nuvra::import("nuvra_core.networking.textunpacker", "DeserializerJson").attr("deserialize_cls")(impl);
  } else {
    if (starts_with_http(url)) options.attr("remote_address") = url;
    implementation = url;
  }
  py::object perceptor = module_attr("Perceptor")(name, implementation, description, options);
  perceptor.attr(names().json_impl) = impl;
  perceptor.attr("impl") = serialize_impl_cls(perceptor);
  return perceptor;
}

std::string display(py::object self) { return "Perceptor: " + nuvra::str_text(self.attr(names().name)); }

void init_perceptor_class(py::module_& m) {
  nuvra::Class(m, "Perceptor")
      .doc("A named user computation that adds derived values to a simulator's observation.")
      .init({"self", "perceptor_name: str", "impl_cls: Union[Type[PerceptorImpl], str]",
             "description: Optional[str] = None", "config: Optional[PerceptorOptions] = None"},
            init_perceptor)
      .method("is_remote", {"self"}, is_remote)
      .method("init", {"self"}, init)
      .method("get_impl_cls", {"self"}, [](py::object self) { return self.attr(names().impl_cls); })
      .method("get_impl_cls_instance", {"self"}, get_impl_cls_instance)
      .method("reset", {"self"}, reset)
      .method("perceive", {"self", "obs_spec", "obs"}, perceive)
      .method("get_name", {"self"}, [](py::object self) { return self.attr(names().name); })
      .method("__str__", {"self"}, display)
      .method("__repr__", {"self"}, display)
      .method("to_json", {"self"},
              [](py::object self) { return schema_of(module_attr("PerceptorSchema"), self).attr("model_dump")(); })
      .method("serialize_impl_cls", {"self"}, serialize_impl_cls)
      .staticmethod("from_json", {"data"}, from_json)
      .method("__deepcopy__", {"self", "memo"}, [](py::object self, py::object) { return self; })
      .build();
  py::object cls = m.attr("Perceptor");
  cls.attr("perceive") = nuvra::import("nuvra_core.decorators.ensure_is_initialized", "ensure_is_initialized")(
      cls.attr("__dict__")["perceive"]);
}

}  // namespace

NUVRA_MODULE(perceptor, m) {
  py::module_::import("nuvra_core.utils.logger");  // loggers made later never import
  m.doc() = "Perceptors: user computations of derived observations, local, by value, from a plug-in or remote.";
  m.attr("PerceptorImpl") = nuvra::import("nuvra_core.orchestration.perceptor.sightbody", "PerceptorImpl");
  m.attr("PerceptorOptions") = nuvra::import("nuvra_core.orchestration.perceptor.sightchoices", "PerceptorOptions");
  init_perceptor_class(m);
  nuvra::Model(m, "PerceptorSchema", {nuvra::import("nuvra_core.schemas.formroot", "BaseSchema")})
      .doc("JSON form of a perceptor: name, description, implementation object and options text.")
      .field("name", "str")
      .field("description", "Optional[str]")
      .field("impl", "Dict[str, Any]")
      .field("config", "str")
      .classmethod("from_perceptor", {"cls", "perceptor"}, schema_of)
      .classmethod("from_json", {"cls", "data"}, [](py::object, py::object data) { return from_json(data); })
      .build();
}
