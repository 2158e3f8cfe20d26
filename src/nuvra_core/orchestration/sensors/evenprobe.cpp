// nuvra_core.orchestration.sensors.evenprobe: running statistics and sensor normalisation.
#include <vector>

#include "runtime/checks.h"
#include "runtime/core/running_stats.h"
#include "runtime/module.h"
#include "nuvra_core/spaces/spacelocal.h"

namespace {

// Set when the module loads: a static made on first use could deadlock two threads on the GIL.
py::module_* numpy = nullptr;
py::module_& np() { return *numpy; }

struct Names {
  nuvra::Name mean{"mean"}, var{"var"}, epsilon{"epsilon"}, obs_rms{"obs_rms"};
};
const Names& names() {
  static const Names* n = new Names();
  return *n;
}

// The classes of this module, looked up on first use (they exist once the module has loaded).
py::object cls(const char* name) {
  return py::module_::import("nuvra_core.orchestration.sensors.evenprobe").attr(name);
}

bool is_real(py::handle value) { return py::isinstance(value, nuvra::import("numbers", "Real")); }

double real_argument(const char* function, const char* argument, py::handle value) {
  if (!is_real(value)) nuvra::argument_type_error(function, argument, "a real number", value);
  return nuvra::float_argument(value, argument, function);
}

// A list of plain numbers read as float32 coordinates; false when the statistics have another form.
bool read_coordinates(py::handle value, std::vector<float>& out) {
  if (!PyList_CheckExact(value.ptr())) return false;
  const Py_ssize_t size = PyList_GET_SIZE(value.ptr());
  out.resize(static_cast<size_t>(size));
  for (Py_ssize_t i = 0; i < size; ++i) {
    PyObject* item = PyList_GET_ITEM(value.ptr(), i);
    if (!PyFloat_Check(item) && !PyLong_Check(item)) return false;
    // Read without calling Python (a subclass's __float__ could change the list).
    const double x = PyFloat_Check(item) ? PyFloat_AS_DOUBLE(item) : PyLong_AsDouble(item);
    if (x == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    out[static_cast<size_t>(i)] = static_cast<float>(x);
  }
  return true;
}

py::list plain_numbers(const std::vector<float>& values) {
  py::list out(values.size());
  for (size_t i = 0; i < values.size(); ++i) out[i] = py::float_(static_cast<double>(values[i]));
  return out;
}

// Native statistics of a RunningMeanStd whose mean and var are flat lists of d numbers.
struct Stats {
  std::vector<float> mean, var;
  double count = 0.0;
  bool load(py::handle rms, size_t d) {
    if (!py::type::of(rms).is(cls("RunningMeanStd"))) return false;
    py::object count_value = rms.attr(names().epsilon);
    if (!PyFloat_Check(count_value.ptr())) return false;
    count = PyFloat_AsDouble(count_value.ptr());  // a float, tested above
    return read_coordinates(rms.attr(names().mean), mean) && read_coordinates(rms.attr(names().var), var) &&
           mean.size() == d && var.size() == d;
  }
  void store(py::handle rms) const {
    rms.attr(names().mean) = plain_numbers(mean);
    rms.attr(names().var) = plain_numbers(var);
    rms.attr(names().epsilon) = py::float_(count);
  }
};

long batch_count_argument(py::handle value) {
  if (!is_real(value))
    nuvra::argument_type_error("RunningMeanStd.update_from_moments", "batch_count", "a number", value);
  // Truncated as int() truncates; out of range, an OverflowError naming the argument.
  const long n = nuvra::int_argument<long>(py::int_(py::reinterpret_borrow<py::object>(value)), "batch_count",
                                           "RunningMeanStd.update_from_moments");
  // A negative count would make the running count (and the variance's weights) negative.
  if (n < 0) nuvra::value_error("RunningMeanStd.update_from_moments() argument 'batch_count' must not be negative, got " + std::to_string(n));
  return n;
}

// Read in place only when aligned and C-contiguous: a view's elements are not `d` floats in a row.
bool is_float32_vector(py::handle value, size_t d) {
  if (!py::isinstance<py::array>(value)) return false;
  auto array = py::reinterpret_borrow<py::array>(value);
  constexpr int kInPlace = py::array::c_style | py::detail::npy_api::NPY_ARRAY_ALIGNED_;
  return array.dtype().is(py::dtype::of<float>()) && array.ndim() == 1 && static_cast<size_t>(array.shape(0)) == d &&
         (array.flags() & kInPlace) == kInPlace;
}

// Any shapes and element types: the same formulas through NumPy, which broadcasts and promotes.
void merge_with_numpy(py::object self, py::object batch_mean, py::object batch_var, long n) {
  py::object m = self.attr("np_mean"), v = self.attr("np_var");
  py::object count = self.attr(names().epsilon);
  py::object batch = py::int_(n);
  py::object delta = batch_mean - m;
  py::object total = count + batch;
  py::object new_mean = m + delta * batch / total;
  py::object m2 = v * count + batch_var * batch + np().attr("square")(delta) * count * batch / total;
  py::object new_var = m2 / total;
  py::object f32 = np().attr("float32");
  self.attr(names().mean) = np().attr("asarray")(new_mean, f32).attr("tolist")();
  self.attr(names().var) = np().attr("asarray")(new_var, f32).attr("tolist")();
  self.attr(names().epsilon) = py::float_(total);
}

void update_from_moments(py::object self, py::object batch_mean, py::object batch_var, py::object batch_count) {
  const long n = batch_count_argument(batch_count);
  spaces_local::pass_length_interrupts(batch_mean);
  spaces_local::pass_length_interrupts(batch_var);
  if (n == 0) return;  // no rows: nothing to merge, and no undefined moments
  Stats stats;
  py::object mean = self.attr(names().mean);
  const size_t d = PyList_CheckExact(mean.ptr()) ? static_cast<size_t>(PyList_GET_SIZE(mean.ptr())) : 0;
  // The statistics are loaded first: their attribute reads run Python, the array checks then hold until read.
  if (d > 0 && stats.load(self, d) && is_float32_vector(batch_mean, d) && is_float32_vector(batch_var, d)) {
    auto bm = py::reinterpret_borrow<py::array_t<float>>(batch_mean);
    auto bv = py::reinterpret_borrow<py::array_t<float>>(batch_var);
    std::vector<float> bm_values(bm.data(), bm.data() + d), bv_values(bv.data(), bv.data() + d);
    nuvra::core::merge(stats.mean, stats.var, stats.count, bm_values.data(), bv_values.data(), n);
    stats.store(self);
    return;
  }
  merge_with_numpy(self, batch_mean, batch_var, n);
}

void init_running_mean_std(py::object self, py::object mean, py::object var, py::object epsilon, py::object shape) {
  bool valid_shape = py::isinstance<py::tuple>(shape);
  if (valid_shape)
    for (auto item : shape) valid_shape = valid_shape && py::isinstance(item, nuvra::import("numbers", "Integral"));
  if (!valid_shape) nuvra::argument_type_error("RunningMeanStd", "shape", "a tuple of integers", shape);
  const double count = real_argument("RunningMeanStd", "epsilon", epsilon);
  py::object f32 = np().attr("float32");
  self.attr(names().mean) = mean.is_none() ? np().attr("zeros")(shape, f32).attr("tolist")() : mean;
  self.attr(names().var) = var.is_none() ? np().attr("ones")(shape, f32).attr("tolist")() : var;
  self.attr(names().epsilon) = py::float_(count);
}

py::object standardise_with_numpy(py::object rms, py::object obs, double epsilon) {
  py::object var = rms.attr("np_var"), mean = rms.attr("np_mean");
  py::object scale = np().attr("sqrt")(var + py::float_(epsilon));
  return (obs - mean) / scale;
}

py::object normalize(py::object self, py::object obs) {
  spaces_local::pass_length_interrupts(obs);
  py::array_t<float> x = nuvra::as_float32(obs);
  if (x.ndim() == 1) x = x.reshape({py::ssize_t{1}, x.shape(0)});
  py::object rms = self.attr(names().obs_rms);
  const double epsilon = nuvra::float_argument(self.attr(names().epsilon), "epsilon");
  Stats stats;
  if (x.ndim() == 2 && x.shape(0) > 0 && stats.load(rms, static_cast<size_t>(x.shape(1)))) {
    const size_t n = static_cast<size_t>(x.shape(0)), d = static_cast<size_t>(x.shape(1));
    std::vector<float> bm, bv;
    nuvra::core::batch_moments(x.data(), n, d, bm, bv);
    nuvra::core::merge(stats.mean, stats.var, stats.count, bm.data(), bv.data(), static_cast<long>(n));
    stats.store(rms);
    py::array_t<float> out({x.shape(0), x.shape(1)});
    nuvra::core::standardise(x.data(), n, d, stats.mean, stats.var, static_cast<float>(epsilon), out.mutable_data());
    return std::move(out);
  }
  // An empty batch has no moments: it is standardised with the statistics as they are.
  if (x.ndim() == 0 || x.shape(0) > 0)
    rms.attr("update_from_moments")(x.attr("mean")(py::arg("axis") = 0), x.attr("var")(py::arg("axis") = 0),
                                    x.ndim() == 0 ? py::int_(0) : py::int_(x.shape(0)));
  return standardise_with_numpy(rms, x, epsilon);
}

py::object unnormalize(py::object self, py::object obs) {
  spaces_local::pass_length_interrupts(obs);
  py::object x = nuvra::as_float32(obs);
  py::object rms = self.attr(names().obs_rms);
  py::object var = rms.attr("np_var"), mean = rms.attr("np_mean"), epsilon = self.attr(names().epsilon);
  py::object scale = np().attr("sqrt")(var + epsilon);
  return x * scale + mean;
}

void init_normalize_sensor(py::object self, py::object sample, py::object epsilon, py::object obs_rms) {
  if (sample.is_none() && obs_rms.is_none()) nuvra::value_error("Either provide `sample` (for shape) or `obs_rms`.");
  const double stability = real_argument("NormalizeSensor", "epsilon", epsilon);
  if (obs_rms.is_none()) obs_rms = cls("RunningMeanStd")(py::arg("shape") = sample.attr("shape"));
  self.attr(names().epsilon) = py::float_(stability);
  self.attr(names().obs_rms) = obs_rms;
}

py::object parsed(py::object data) {
  if (py::isinstance<py::str>(data)) return nuvra::import("json", "loads")(data);
  return data;
}

py::object validate_by_keyword(py::object schema, py::object data) {
  return nuvra::call_with_keywords(schema, data, nuvra::str_text(schema.attr("__name__")));
}

py::object rms_from_json(py::object, py::object data) {
  py::object schema = validate_by_keyword(cls("RunningMeanStdSchema"), parsed(data));
  return cls("RunningMeanStd")(py::arg("mean") = schema.attr("mean"), py::arg("var") = schema.attr("var"),
                               py::arg("epsilon") = schema.attr("epsilon"));
}

py::object normalizer_from_json(py::object, py::object data) {
  py::object schema = validate_by_keyword(cls("NormalizeSensorSchema"), parsed(data));
  py::object rms = rms_from_json(py::none(), schema.attr(names().obs_rms).attr("model_dump")());
  return cls("NormalizeSensor")(py::arg("epsilon") = schema.attr(names().epsilon), py::arg("obs_rms") = rms);
}

py::object rms_schema_of(py::object, py::object rms) {
  return cls("RunningMeanStdSchema")(py::arg("mean") = rms.attr(names().mean), py::arg("var") = rms.attr(names().var),
                                     py::arg("epsilon") = rms.attr(names().epsilon));
}

py::object normalizer_schema_of(py::object, py::object normalizer) {
  py::object stats = rms_schema_of(py::none(), normalizer.attr(names().obs_rms));
  return cls("NormalizeSensorSchema")(py::arg("epsilon") = normalizer.attr(names().epsilon),
                                      py::arg("obs_rms") = stats);
}

void init_schemas(py::module_& m) {
  py::object base = nuvra::import("nuvra_core.schemas.formroot", "BaseSchema");
  nuvra::Model(m, "RunningMeanStdSchema", {base})
      .doc("JSON form of running statistics: per-coordinate mean and variance, and the running count.")
      .field("mean", "Union[float, List[float]]", "Field(..., description='Running mean per coordinate.')")
      .field("var", "Union[float, List[float]]", "Field(..., description='Running variance per coordinate.')")
      .field("epsilon", "float",
             "Field(..., description='Running count (or stability param, depending on your algorithm).')")
      .classmethod("from_running_mean_std", {"cls", "running_mean_std"}, rms_schema_of)
      .classmethod("from_json", {"cls", "data"}, rms_from_json)
      .build();
  nuvra::Model(m, "NormalizeSensorSchema", {base})
      .doc("JSON form of a sensor normaliser: its stability constant and running statistics.")
      .field("epsilon", "float", "Field(..., description='Stability constant added inside sqrt during normalization.')")
      .field("obs_rms", "RunningMeanStdSchema",
             "Field(..., description='Running mean/variance state used for normalization.')")
      .classmethod("from_evenprobe", {"cls", "evenprobe"}, normalizer_schema_of)
      .classmethod("from_json", {"cls", "data"}, normalizer_from_json)
      .build();
}

}  // namespace

NUVRA_MODULE(evenprobe, m) {
  m.doc() = "Running statistics and sensor normalisation.";
  numpy = new py::module_(py::module_::import("numpy"));  // leaked: lives with the process
  nuvra::Class(m, "RunningMeanStd")
      .doc("Running per-coordinate mean, population variance and sample count, merged batch by batch.")
      .init({"self", "mean=None", "var=None", "epsilon=0.0001", "shape=()"}, init_running_mean_std)
      .property("np_mean",
                [](py::object self) { return np().attr("array")(self.attr(names().mean), np().attr("float32")); })
      .property("np_var",
                [](py::object self) { return np().attr("array")(self.attr(names().var), np().attr("float32")); })
      .method("update_from_moments", {"self", "batch_mean", "batch_var", "batch_count"}, update_from_moments)
      .method("to_json", {"self", "*", "indent: int = 2"},
              [](py::object self, py::object) { return rms_schema_of(py::none(), self).attr("model_dump")(); })
      .classmethod("from_json", {"cls", "data"}, rms_from_json)
      .build();
  nuvra::Class(m, "NormalizeSensor")
      .doc("Standardises observations with running statistics: (obs - mean) / sqrt(var + epsilon).")
      .init({"self", "*", "sample=None", "epsilon=1e-8", "obs_rms=None"}, init_normalize_sensor)
      .method("normalize", {"self", "obs"}, normalize)
      .method("unnormalize", {"self", "obs"}, unnormalize)
      .method("to_json", {"self"},
              [](py::object self) { return normalizer_schema_of(py::none(), self).attr("model_dump")(); })
      .classmethod("from_json", {"cls", "data"}, normalizer_from_json)
      .build();
  init_schemas(m);
}
