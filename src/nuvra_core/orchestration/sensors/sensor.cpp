// nuvra_core.orchestration.sensors.sensor: named sensors that map raw observations.
#include <algorithm>
#include <climits>
#include <string>
#include <utility>
#include <vector>

#include "runtime/checks.h"
#include "runtime/docstrings.h"
#include "runtime/module.h"
#include "runtime/positional.h"
#include "runtime/truth.h"

namespace {

using nuvra::truth;

// Gives Python a Sensor class, which turns a raw observation into a value through a one-argument
// mapping, and the SensorSchema record it is saved as. A sensor keeps its mapping as a callable
// for sensing and, where one can be had, as source text for saving. Only the text reaches the JSON
// form, so schema_of refuses a mapping whose text is unknown or leans on names that a reload
// lacks. Loading evaluates the text again in this module's namespace, which module initialisation
// must have filled, along with the wrappers, before a sensor is used.
constexpr const char* kModule = "nuvra_core.orchestration.sensors.sensor";

struct Names {
  nuvra::Name name{"name"}, lambda_callable{"lambda_callable"}, lambda_str{"lambda_str"}, normalize{"normalize"},
      normalizer{"normalizer"}, description{"description"};
};
// Never deleted, so no static destructor drops these names while the process is ending.
const Names& names() {
  static const Names* n = new Names();
  return *n;
}

// Looked up on each call, so a class replaced on the module, such as NormalizeSensor, is picked up
// by the next use.
py::object this_module() { return py::module_::import(kModule); }

std::string uuid_text() { return nuvra::str_text(nuvra::import("uuid", "uuid4")()); }


// The wrappers that let a mapping read dictionary entries as attributes. Imported when the module
// loads: a static made on first use by two threads at once could deadlock them on the GIL.
struct Wrappers {
  py::object ordered_dict = nuvra::import("collections", "OrderedDict");
  py::object attr_dict = nuvra::import("nuvra_core.utils.dotbag", "AttrDict");
  py::object ordered_attr_dict = nuvra::import("nuvra_core.utils.rankedbag", "OrderedAttrDict");
};
// Null until module initialisation sets it. wrappers() dereferences it unchecked, so wrapped must
// not run before then.
const Wrappers* loaded_wrappers = nullptr;
const Wrappers& wrappers() { return *loaded_wrappers; }

// Anything that is not a dictionary passes through as the same object, so a mapping over an array
// or a tuple receives exactly what the caller gave.
py::object wrapped(py::object sensors) {
  if (!PyDict_Check(sensors.ptr())) return sensors;
  const Wrappers& w = wrappers();
  // A plain dict is settled here without an isinstance call; only subclasses, OrderedDict among
  // them, go on to the slower test.
  if (PyDict_CheckExact(sensors.ptr())) return nuvra::attribute_dict(w.attr_dict, sensors);
  // The answer is 1, 0 or -1, and -1 means a Python error is pending. It has to be thrown before
  // the value is used as a flag, since -1 would count as true and pick the ordered wrapper.
  int ordered = PyObject_IsInstance(sensors.ptr(), w.ordered_dict.ptr());
  if (ordered < 0) throw py::error_already_set();
  return ordered ? w.ordered_attr_dict(sensors) : w.attr_dict(sensors);
}

py::object sense(py::object self, py::object sensors) {
  py::object mapping = self.attr(names().lambda_callable);
  if (!truth(mapping)) nuvra::runtime_error("Sensor '" + nuvra::str_text(self.attr(names().name)) + "' has no mapping function.");
  py::object argument = wrapped(std::move(sensors));
  // Returns a new reference, or null with the Python error set. Throwing that error as it stands
  // lets an exception raised inside the mapping reach the caller unchanged, and the steal below
  // takes over the reference without adding a count.
  PyObject* value = PyObject_CallOneArg(mapping.ptr(), argument.ptr());
  if (value == nullptr) throw py::error_already_set();
  py::object result = py::reinterpret_steal<py::object>(value);
  // Only None is refused; 0, False or an empty list is a legitimate value and is returned.
  if (result.is_none()) nuvra::runtime_error("Sensor '" + nuvra::str_text(self.attr(names().name)) + "' returned None for inputs.");
  return result;
}

py::object normalize_sample(py::object self, py::object data) {
  // With normalising off the caller gets back the same object, not a float32 copy.
  if (!truth(self.attr(names().normalize))) return data;
  py::array_t<float> sample = nuvra::as_float32(data);
  py::object normalizer = self.attr(names().normalizer);
  if (normalizer.is_none()) {
    // The first sample creates the normaliser and the sensor stores it, so later samples go to the
    // same one and its state carries on. One given to the constructor or restored from JSON is
    // found above and never replaced here.
    normalizer = this_module().attr("NormalizeSensor")(py::arg("sample") = sample);
    self.attr(names().normalizer) = normalizer;
  }
  return normalizer.attr(names().normalize)(sample);
}

// Source positions as (line, column) pairs, columns in UTF-8 bytes as both the parser and code
// objects count them.
struct Span {
  // The extremes are inverted on purpose: the first real position wins both the min and the max in
  // code_span, and an untouched span can be told by its LONG_MAX line.
  std::pair<long, long> first{LONG_MAX, LONG_MAX}, last{LONG_MIN, LONG_MIN};
  bool empty() const { return first.first == LONG_MAX; }
  // Pairs compare by line first, then column, and equal ends count as held: (3, 10)-(3, 20) holds
  // (3, 12)-(3, 20) but not (3, 8)-(3, 12).
  bool holds(const Span& inner) const { return first <= inner.first && inner.last <= last; }
};

// Where the instructions of `code` stand, leaving out the column-less entry of the function itself.
Span code_span(py::handle code) {
  Span span;
  for (auto entry : code.attr("co_positions")()) {
    auto p = py::reinterpret_borrow<py::tuple>(entry);
    // Python gives None for any part of a position it does not know, and a partial position cannot
    // be compared.
    if (p[0].is_none() || p[1].is_none() || p[2].is_none() || p[3].is_none()) continue;
    auto at = [&](size_t i) { return nuvra::int_argument<long>(p[i], "co_positions"); };
    // co_positions yields (line, end line, column, end column), so the start is made of items 0
    // and 2 and the end of items 1 and 3.
    const std::pair<long, long> from{at(0), at(2)}, to{at(1), at(3)};
    if (from == to && from.second == 0) continue;
    span.first = std::min(span.first, from);
    span.last = std::max(span.last, to);
  }
  return span;
}

Span node_span(py::handle node) {
  Span span;
  auto at = [&](const char* name) { return nuvra::int_argument<long>(node.attr(name), name); };
  span.first = {at("lineno"), at("col_offset")};
  span.last = {at("end_lineno"), at("end_col_offset")};
  return span;
}

// The text of the lambda whose code is `fn`'s own, found by where its body stands in its source
// file; None for anything else (a named function, a callable without source). Never raises for
// ordinary errors.
py::object extract_lambda_src(py::object fn) {
  try {
    py::object code = nuvra::attr_or(fn, "__code__", py::none());
    // Python names the code of each lambda "<lambda>", so named functions are turned away before
    // any source is read.
    if (code.is_none() || nuvra::str_text(code.attr("co_name")) != "<lambda>") return py::none();
    const Span body = code_span(code);
    // Without this check an empty span would be held by every lambda in the file, because its
    // start is the largest position and its end the smallest, and an unrelated text would be
    // returned.
    if (body.empty()) return py::none();
    py::object file = nuvra::import("inspect", "getsourcefile")(fn);
    if (file.is_none()) return py::none();
    // linecache gives an empty list for a file it cannot read; the joined empty text parses to a
    // tree without lambdas, so the result is None.
    py::str text = py::str("").attr("join")(nuvra::import("linecache", "getlines")(file));
    py::module_ ast = py::module_::import("ast");
    py::object lambda_type = ast.attr("Lambda");
    // Each match overwrites the one before. For the inner code of `lambda a: lambda b: b` both
    // bodies hold the span, and the walk reaches the inner lambda last. The outer code spans all
    // of `lambda b: b`, which the inner body `b` does not hold, so there the outer one is kept.
    py::object found = py::none();
    // Breadth first, so the last lambda whose body holds the code is the innermost one.
    for (auto node : ast.attr("walk")(ast.attr("parse")(text)))
      if (py::isinstance(node, lambda_type) && node_span(node.attr("body")).holds(body))
        found = py::reinterpret_borrow<py::object>(node);
    // The text is regenerated from the tree, so it stands alone even when the lambda was an
    // argument in a longer call; comments and original spacing are lost.
    return found.is_none() ? found : ast.attr("unparse")(found);
  } catch (py::error_already_set& e) {
    nuvra::rethrow_unless_ordinary(e);
    return py::none();
  }
}

void init_sensor(py::object self, py::object sensor_name, py::object description, py::object sensor_mapping,
                 py::object normalize, py::object normalizer, py::object schema) {
  // The truth test and the type checks come before the first attribute is set, so a refused
  // argument leaves no half-filled sensor.
  const bool normalized = truth(normalize);
  if (!sensor_name.is_none() && !py::isinstance<py::str>(sensor_name))
    nuvra::argument_type_error("Sensor", "sensor_name", "str or None", sensor_name);
  if (!py::isinstance<py::str>(description)) nuvra::argument_type_error("Sensor", "description", "str", description);
  const Names& n = names();
  self.attr("id") = uuid_text();
  self.attr(n.name) = sensor_name;
  self.attr(n.description) = description;
  // With no mapping given both stay None: has_lambda answers False, sense raises, and the sensor
  // can still be saved.
  self.attr(n.lambda_callable) = py::none();
  self.attr(n.lambda_str) = py::none();
  self.attr(n.normalize) = py::bool_(normalized);
  self.attr(n.normalizer) = normalizer;
  if (py::isinstance<py::str>(sensor_mapping)) {
    self.attr(n.lambda_str) = sensor_mapping;
    // These become the locals of the evaluation, which only the outermost expression sees. In
    // `lambda s, k=normalize: k` the default is resolved now, whereas a free name in the lambda's
    // body is looked up in the module's globals when the mapping runs.
    py::dict arguments;
    arguments["self"] = self;
    arguments["sensor_name"] = sensor_name;
    arguments["description"] = description;
    arguments["sensor_mapping"] = sensor_mapping;
    arguments["normalize"] = normalize;
    arguments["normalizer"] = normalizer;
    arguments["schema"] = schema;
    self.attr(n.lambda_callable) =
        nuvra::import("builtins", "eval")(sensor_mapping, this_module().attr("__dict__"), arguments);
  } else if (PyCallable_Check(sensor_mapping.ptr())) {
    // Kept even without a text, so the sensor still senses; writing it is refused instead.
    self.attr(n.lambda_str) = extract_lambda_src(sensor_mapping);
    self.attr(n.lambda_callable) = sensor_mapping;
  }
}

// The names a mapping text looks up outside itself (its globals, at every depth) that the namespace
// a loaded text is evaluated in does not hold: the module's names and the builtins.
std::vector<std::string> outside_names(py::handle text) {
  // The text is compiled but not run, and its bytecode is searched for name lookups. For `lambda
  // s: np.mean(s) * gain` the result is 'gain' alone, since np is in the module and s is a
  // parameter.
  py::object code;
  try {
    code = nuvra::import("builtins", "compile")(text, "<sensor mapping>", "eval");
  } catch (py::error_already_set& e) {
    nuvra::rethrow_unless_ordinary(e);
    return {};  // not read as a mapping here either: saved as it is
  }
  py::dict known = this_module().attr("__dict__");
  py::dict builtins = py::module_::import("builtins").attr("__dict__");
  py::object code_type = nuvra::import("types", "CodeType");
  py::object instructions = nuvra::import("dis", "get_instructions");
  std::vector<py::object> pending{code};
  std::vector<std::string> missing;
  while (!pending.empty()) {
    py::object at = std::move(pending.back());
    pending.pop_back();
    for (auto instruction : instructions(at)) {
      const std::string op = nuvra::str_text(instruction.attr("opname"));
      // Function bodies use LOAD_GLOBAL and the outermost expression LOAD_NAME; parameters and
      // closure variables bound within the text load through other instructions and need no check.
      if (op != "LOAD_GLOBAL" && op != "LOAD_NAME") continue;
      py::object name = instruction.attr("argval");
      if (known.contains(name) || builtins.contains(name)) continue;
      const std::string text_name = "'" + nuvra::str_text(name) + "'";
      // The search keeps each name once, in the order first met, so the error message does not
      // repeat itself.
      if (std::find(missing.begin(), missing.end(), text_name) == missing.end()) missing.push_back(text_name);
    }
    // The outermost code merely creates the lambda, whose body is a separate code object among the
    // constants. Following these reaches the mapping's own names and those of lambdas nested in
    // it.
    for (auto constant : at.attr("co_consts"))
      if (py::isinstance(constant, code_type)) pending.push_back(py::reinterpret_borrow<py::object>(constant));
  }
  return missing;
}

py::object schema_of(py::object cls, py::object sensor) {
  const Names& n = names();
  // A sensor without any mapping passes and is saved with a null text; only a callable whose text
  // is unknown is refused.
  if (sensor.attr(n.lambda_str).is_none() && !sensor.attr(n.lambda_callable).is_none())
    nuvra::value_error("Sensor '" + nuvra::str_text(sensor.attr(names().name)) + "' cannot be saved: the source text of its mapping " +
                       nuvra::str_text(py::repr(sensor.attr(n.lambda_callable))) +
                       " cannot be recovered; give the mapping as text or as a lambda written in a source file");
  // A loaded text is evaluated on its own: what it takes from its script (a closure variable, a
  // global, a module imported there) is not there then, and sensing would fail on a NameError.
  if (py::object text = sensor.attr(n.lambda_str); !text.is_none()) {
    std::vector<std::string> missing = outside_names(text);
    std::string listed;
    for (const std::string& name : missing) listed += (listed.empty() ? "" : ", ") + name;
    if (!missing.empty())
      nuvra::value_error("Sensor '" + nuvra::str_text(sensor.attr(names().name)) + "' cannot be saved: its mapping " +
                         nuvra::echo_text(py::repr(text)) + " uses " + listed +
                         " from where it was written, which a loaded document does not have; a stored mapping may "
                         "use its argument, Python's builtins, np and json");
  }
  py::object normalizer = sensor.attr(n.normalizer);
  // The normaliser is converted to its own schema so that its state is stored inside the sensor's
  // record; without one the field is None.
  py::object embedded =
      truth(normalizer) ? this_module().attr("NormalizeSensorSchema").attr("from_evenprobe")(normalizer) : py::none();
  return cls(py::arg("name") = sensor.attr(n.name), py::arg("description") = sensor.attr(n.description),
             py::arg("lambda_str") = sensor.attr(n.lambda_str), py::arg("normalize") = sensor.attr(n.normalize),
             py::arg("normalizer") = embedded);
}

py::object sensor_from_json(py::object cls, py::object data) {
  if (py::isinstance<py::str>(data)) data = nuvra::import("json", "loads")(data);
  // The mapping text may also come under the key "lambda". If both keys are present, its value
  // replaces lambda_str.
  if (py::isinstance<py::dict>(data) && data.contains("lambda")) {
    data = data.attr("copy")();  // the caller's mapping stays as given
    data["lambda_str"] = data.attr("pop")("lambda");
  }
  py::object schema = cls.attr("model_validate")(data);
  const Names& n = names();
  py::object embedded = schema.attr(n.normalizer);
  py::object normalizer = py::none();
  // Stored state is restored only when normalising is on; with it off, an embedded state is
  // dropped and the sensor starts with none.
  if (truth(schema.attr(n.normalize)) && !embedded.is_none())
    normalizer = this_module().attr("NormalizeSensorSchema").attr("from_json")(embedded.attr("model_dump")());
  // Going through the constructor evaluates the mapping text again and assigns a fresh id, because
  // the schema does not carry the old one.
  return this_module().attr("Sensor")(
      py::arg("sensor_name") = schema.attr(n.name), py::arg("description") = schema.attr(n.description),
      py::arg("sensor_mapping") = schema.attr(n.lambda_str), py::arg("normalize") = schema.attr(n.normalize),
      py::arg("normalizer") = normalizer);
}

// Here from_json returns a Sensor, not a schema record, unlike the method of that name on
// BaseSchema.
void init_schema(py::module_& m) {
  nuvra::Model(m, "SensorSchema", {nuvra::import("nuvra_core.schemas.formroot", "BaseSchema")})
      .doc("JSON form of a sensor: its name, description, mapping text and normaliser state.")
      .field("name", "str", "Field(..., description='Unique sensor name.')")
      .field("description", "str", "Field('', description='Human-friendly description.')")
      .field("lambda_str", "Optional[str]", "Field(None, description='Lambda expression as source string.')")
      .field("normalize", "bool", "Field(False, description='Whether to normalize extracted values.')")
      .field("normalizer", "Optional[NormalizeSensorSchema]",
             "Field(None, description='Embedded normalization state, when enabled.')")
      .classmethod("from_sensor", {"cls", "sensor"}, schema_of)
      .classmethod("from_json", {"cls", "data"}, sensor_from_json)
      .build();
}

void init_sensor_class(py::module_& m) {
  py::object cls = nuvra::Class(m, "Sensor")
      .doc("A named value read from a raw simulator observation through a one-argument mapping.")
      .init({"self", "sensor_name: Optional[str] = None", "description: str = ''",
             "sensor_mapping: Union[str, Callable, None] = None", "normalize: bool = False",
             "normalizer: Optional[NormalizeSensor] = None", "schema: Optional[SensorSchema] = None"},
            init_sensor)
      .method("has_lambda", {"self"}, [](py::object self) { return !self.attr(names().lambda_callable).is_none(); })
      .method("sense", {"self", "sensors"}, sense)
      .method("normalize_sample", {"self", "data"}, normalize_sample)
      .method("should_normalize", {"self"}, [](py::object self) { return self.attr(names().normalize); })
      .method("to_json", {"self"},
              [](py::object self) {
                // Passes through schema_of, so it raises for a mapping that cannot be stored; the
                // result is a dictionary, not JSON text.
                return this_module().attr("SensorSchema").attr("from_sensor")(self).attr("model_dump")();
              })
      .classmethod(
          "from_json", {"cls", "data"},
          [](py::object, py::object data) { return this_module().attr("SensorSchema").attr("from_json")(data); })
      .staticmethod("_extract_lambda_src", {"fn"}, extract_lambda_src)
      .build();
  nuvra::document_methods(
      cls, {{"has_lambda", "True when the sensor has a mapping function."},
            {"sense",
             "The sensor's value: its mapping applied to the raw observation `sensors`.\n\n"
             "Raises RuntimeError when the sensor has no mapping or the mapping returns None."},
            {"normalize_sample",
             "The value normalised by the sensor's running normaliser (made on first use), or unchanged when "
             "the sensor does not normalise."},
            {"should_normalize", "True when the sensor normalises its values."},
            {"to_json", "The sensor's JSON form: name, description, mapping text and normaliser state."},
            {"from_json", "A sensor rebuilt from its JSON form (a dictionary)."}});
}

}  // namespace

NUVRA_MODULE(sensor, m) {
  m.doc() = "Sensors: named values read from raw observations, optionally normalised.";
  // The namespace in which mapping texts are evaluated.
  for (const char* name : {"json", "ast", "inspect", "uuid"}) m.attr(name) = py::module_::import(name);
  // Mapping texts refer to numpy as np, and outside_names accepts the name because it is set here.
  m.attr("np") = py::module_::import("numpy");
  loaded_wrappers = new Wrappers();  // leaked: lives with the process
  py::module_ evenprobe = py::module_::import("nuvra_core.orchestration.sensors.evenprobe");
  // Both classes are placed on this module because the functions above fetch them through
  // this_module(), and the schema's normalizer field names one in its type.
  m.attr("NormalizeSensor") = evenprobe.attr("NormalizeSensor");
  m.attr("NormalizeSensorSchema") = evenprobe.attr("NormalizeSensorSchema");
  init_schema(m);
  init_sensor_class(m);
  nuvra::def(
      m, "generate_random_sensor_name", {}, [] { return uuid_text(); },
      "A new random UUID (version 4) as 36-character text.");
}
