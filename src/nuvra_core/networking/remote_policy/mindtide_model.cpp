// The policy model: loading an ONNX model from a path or an address, and computing one request's
// action. Downloads, session creation and inference run on a worker thread holding model_lock,
// so the event loop is free meanwhile; the serving loop still handles one request at a time.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "nuvra_core/networking/remote_policy/mindtide.h"
#include "runtime/argcheck.h"
#include "runtime/arrays.h"
#include "runtime/checks.h"
#include "runtime/secrets.h"
#include "runtime/urls.h"

using namespace pybind11::literals;

namespace mindtide {
namespace {

py::object download_in_worker(py::object self, py::object url) {
  ModelLock held(self);
  std::string reason;
  py::object local = download_model(nuvra::name_text(url, "url"), reason);
  set_reason(self, reason);
  return local;
}

// The CPUs this process may run on when fewer than the machine has; 0 otherwise.
long usable_cpus() {
  const long allowed = allowed_cpus();
  return allowed < ::sysconf(_SC_NPROCESSORS_ONLN) ? allowed : 0;
}

bool is_address(const std::string& path) { return path.starts_with("http://") || path.starts_with("https://"); }

// How the server feeds a model's one input: the element type it declares, its rank (-1 when it
// declares none), and its batch size when fixed (else 0).
struct InputPlan {
  py::object dtype;
  long rank = -1, batch = 0;
};

// The element types the server sends, by onnxruntime's names.
constexpr std::pair<const char*, const char*> kElementTypes[] = {
    {"tensor(float)", "float32"}, {"tensor(double)", "float64"}, {"tensor(float16)", "float16"},
    {"tensor(int32)", "int32"},   {"tensor(int64)", "int64"}};

std::string names_of(py::handle args) {
  std::string out;
  for (py::handle a : args) out += (out.empty() ? "" : ", ") + nuvra::str_text(a.attr("name"));
  return out;
}

// The plan of a session's input; the reason it cannot serve observations when it cannot.
std::string plan_of(py::handle session, InputPlan& plan) {
  py::list inputs = session.attr("get_inputs")(), outputs = session.attr("get_outputs")();
  if (py::len(inputs) == 0) return "the model has no inputs";
  if (py::len(outputs) == 0) return "the model has no outputs";
  if (py::len(inputs) > 1)
    return "the model requires " + std::to_string(py::len(inputs)) + " inputs (" + names_of(inputs) +
           "); the server feeds one, the observations";
  py::handle input = inputs[0];
  const std::string name = nuvra::str_text(input.attr("name")), type = nuvra::str_text(input.attr("type"));
  for (const auto& [onnx_type, numpy_type] : kElementTypes)
    if (type == onnx_type) plan.dtype = nuvra::import("numpy", "dtype")(numpy_type);
  if (!plan.dtype)
    return "the model's input '" + name + "' takes " + type +
           ", which the server does not send (it sends float32, float64, float16, int32 or int64)";
  py::object shape = input.attr("shape");
  // onnxruntime shows a shape it does not know as [], as it shows a scalar's: either is fed as given.
  if (!PyList_Check(shape.ptr()) || py::len(shape) == 0) return {};
  plan.rank = static_cast<long>(py::len(shape));
  if (plan.rank < 2)
    return "the model's input '" + name + "' has shape " + nuvra::str_text(shape) +
           ": rank 1 leaves no axis for a batch of observations (a batch of observations needs rank 2 or more)";
  py::object first = py::list(shape)[0];
  if (PyLong_Check(first.ptr())) plan.batch = std::max(0L, nuvra::int_argument<long>(first, "batch size"));
  return {};
}

bool load_in_worker(py::object self, py::object model_path) {
  ModelLock held(self);
  std::string path = nuvra::name_text(model_path, "model_path");
  std::string reason;
  try {
    if (is_address(path)) {
      py::object local = download_model(path, reason);
      if (local.is_none()) {
        set_reason(self, reason);
        return false;
      }
      path = nuvra::str_text(local);
    }
    if (!nuvra::truth(nuvra::import("os.path", "exists")(path))) {
      log().error("Model path does not exist: " + path);
      set_reason(self, "Model path does not exist: " + path);
      return false;
    }
    py::module_ ort = py::module_::import("onnxruntime");
    py::object options = ort.attr("SessionOptions")();
    options.attr("graph_optimization_level") = ort.attr("GraphOptimizationLevel").attr("ORT_ENABLE_ALL");
    // onnxruntime sizes its pool by the machine's cores, not by the CPUs this process may use:
    // on a server confined to fewer, the extra threads only take turns on the same CPUs.
    if (const long allowed = usable_cpus(); allowed > 0) options.attr("intra_op_num_threads") = allowed;
    // Its pool's threads spin on their CPUs after each run, waiting for the next: between runs the
    // server publishes and acknowledges, and Redis answers, on those same CPUs, so they sleep instead.
    options.attr("add_session_config_entry")("session.intra_op.allow_spinning", "0");
    py::object session = ort.attr("InferenceSession")(path, "sess_options"_a = options);
    // Checked first: a model the server cannot feed changes nothing, and the previous one serves on.
    InputPlan plan;
    reason = plan_of(session, plan);
    if (reason.empty()) {
      py::object input_name = session.attr("get_inputs")()[py::int_(0)].attr("name");
      py::object output_name = session.attr("get_outputs")()[py::int_(0)].attr("name");
      self.attr("model") = session;
      self.attr("model_path") = py::str(path);
      self.attr("input_name") = input_name;
      self.attr("output_name") = output_name;
      self.attr("_input_dtype") = plan.dtype;
      self.attr("_input_rank") = plan.rank;
      self.attr("_input_batch") = plan.batch;
      // What the path from the entries' bytes serves: float32 rows, any count of them.
      self.attr("_input_plain") = nuvra::str_text(plan.dtype) == "float32" && plan.rank <= 2 && plan.batch == 0;
      set_reason(self, "");
      log().info("Successfully loaded ONNX model from: " + path);
      log().info("Input name: " + nuvra::str_text(input_name) + ", Output name: " + nuvra::str_text(output_name));
      return true;
    }
  } catch (py::error_already_set& e) {
    nuvra::rethrow_unless_ordinary(e);
    reason = failure_text(e);
  }
  log().error("Error loading ONNX model from " + path + ": " + reason);
  set_reason(self, reason);
  return false;
}

// A Python number as NumPy casts it to float32; false for anything NumPy should judge itself.
bool plain_number(PyObject* v, float& out) {
  if (PyFloat_CheckExact(v)) {
    const double d = PyFloat_AS_DOUBLE(v);
    if (std::isfinite(d) && std::fabs(d) > FLT_MAX) return false;
    out = static_cast<float>(d);
    return true;
  }
  if (PyBool_Check(v)) {
    out = v == Py_True ? 1.0f : 0.0f;
    return true;
  }
  if (PyLong_CheckExact(v)) {
    int overflow = 0;
    const long long x = PyLong_AsLongLongAndOverflow(v, &overflow);
    if (overflow != 0 || (x == -1 && PyErr_Occurred())) {
      PyErr_Clear();
      return false;
    }
    out = static_cast<float>(x);
    return true;
  }
  return false;
}

bool fill_rows(PyObject* list, size_t depth, const std::vector<py::ssize_t>& shape, float*& out) {
  if (PyList_GET_SIZE(list) != shape[depth]) return false;
  const bool leaves = depth + 1 == shape.size();
  for (py::ssize_t i = 0; i < shape[depth]; ++i) {
    PyObject* item = PyList_GET_ITEM(list, i);
    if (leaves ? !plain_number(item, *out++) : !(PyList_CheckExact(item) && fill_rows(item, depth + 1, shape, out)))
      return false;
  }
  return true;
}

constexpr size_t kMaxDims = 32;  // NumPy 1's most dimensions, which NumPy 2 raised to 64

// The float32 array of the sensor data, natively for (nested) lists of plain numbers; everything
// else (arrays, tuples, text, ragged rows) goes through np.asarray, with NumPy's own errors.
py::array sensor_array(py::handle sensors) {
  std::vector<py::ssize_t> shape;
  if (PyList_CheckExact(sensors.ptr())) {
    for (PyObject* cur = sensors.ptr(); PyList_CheckExact(cur); cur = PyList_GET_ITEM(cur, 0)) {
      // Deeper than any array (a list that holds itself never ends): NumPy judges it.
      if (shape.size() == kMaxDims) return nuvra::as_float32(sensors);
      shape.push_back(PyList_GET_SIZE(cur));
      if (shape.back() == 0) break;
    }
    py::array array = nuvra::nd::empty(nuvra::nd::kFloat32, shape);
    float* out = static_cast<float*>(array.mutable_data());
    if (fill_rows(sensors.ptr(), 0, shape, out)) return array;
    return nuvra::as_float32(sensors);
  }
  float value = 0.0f;
  if (plain_number(sensors.ptr(), value)) {
    py::array array = nuvra::nd::empty1(nuvra::nd::kFloat32, 1);
    *static_cast<float*>(array.mutable_data()) = value;
    return array;
  }
  py::list wrapped;
  wrapped.append(sensors);
  return nuvra::as_float32(wrapped);
}

py::object nested_floats(const float*& data, const py::ssize_t* shape, int ndim) {
  if (ndim == 0) return py::float_(static_cast<double>(*data++));
  PyObject* list = PyList_New(shape[0]);
  if (list == nullptr) throw py::error_already_set();
  py::object owned = py::reinterpret_steal<py::object>(list);
  for (py::ssize_t i = 0; i < shape[0]; ++i) PyList_SET_ITEM(list, i, nested_floats(data, shape + 1, ndim - 1).release().ptr());
  return owned;
}

// The output as tolist gives it: float32 arrays natively, any other array by tolist.
py::object action_of(py::handle output) {
  if (!nuvra::nd::is_array(output)) return py::reinterpret_borrow<py::object>(output);
  py::array array = py::reinterpret_borrow<py::array>(output);
  // Read raw only when aligned and in this machine's byte order ('>f4' has the type number of 'f4').
  if (!nuvra::nd::raw_readable(array) || nuvra::nd::type_num(array) != nuvra::nd::kFloat32)
    return array.attr("tolist")();
  const float* data = static_cast<const float*>(array.data());
  return nested_floats(data, array.shape(), static_cast<int>(array.ndim()));
}

py::object numpy(const char* name) { return nuvra::import("numpy", name); }

// The observations in the element type of the model's input, when that is not float32: floats
// as NumPy converts them; integers only from whole numbers in the type's range, never cut.
py::array typed_array(py::handle sensors, py::handle dtype, const std::string& name) {
  py::object given = py::reinterpret_borrow<py::object>(sensors);
  if (!PyList_Check(sensors.ptr())) {
    py::list wrapped;
    wrapped.append(sensors);
    given = wrapped;
  }
  const std::string type = nuvra::str_text(dtype);
  if (nuvra::str_text(dtype.attr("kind")) == "f") return numpy("asarray")(given, "dtype"_a = dtype);
  py::object a = numpy("asarray")(given);
  const std::string kind = nuvra::str_text(a.attr("dtype").attr("kind"));
  const std::string refusal = "the model's input '" + name + "' takes " + type + ": ";
  if (kind != "b" && kind != "i" && kind != "u" && kind != "f")
    nuvra::value_error(refusal + "the observations hold " + nuvra::str_text(a.attr("dtype")) + " values");
  if (nuvra::int_argument<long>(a.attr("size"), "size") > 0) {
    if (kind == "f" && !nuvra::truth(numpy("all")(numpy("equal")(a, numpy("trunc")(a)))))
      nuvra::value_error(refusal + "the observations hold numbers that are not whole");
    py::object info = numpy("iinfo")(dtype);
    if (a.attr("min")() < info.attr("min") || a.attr("max")() > info.attr("max"))
      nuvra::value_error(refusal + "the observations hold numbers outside its range");
  }
  return a.attr("astype")(dtype);
}

// The first output for the whole request: one run, or, for a model of a fixed batch size, one
// run per batch of that many observations, joined along the batch axis.
py::object first_output(py::handle self, py::handle model, const py::array& array) {
  py::list wanted;
  wanted.append(self.attr("output_name"));
  py::object input_name = self.attr("input_name");
  auto run = [&](py::handle part) {
    py::dict feed;
    feed[input_name] = part;
    return py::object(model.attr("run")(wanted, feed)[py::int_(0)]);
  };
  const long batch = nuvra::int_argument<long>(nuvra::attr_or(self, "_input_batch", py::int_(0)), "_input_batch");
  const long rows = array.ndim() > 0 ? static_cast<long>(array.shape(0)) : 0;
  if (batch == 0 || rows == batch) return run(array);
  const std::string size = std::to_string(batch), count = std::to_string(rows);
  if (rows == 0 || rows % batch != 0)
    nuvra::value_error("the model takes batches of exactly " + size + " observations; the request holds " + count +
                       ", which does not split into them");
  py::list parts;
  for (long at = 0; at < rows; at += batch) {
    py::object out = run(array[py::slice(at, at + batch, 1)]);
    const bool batched = nuvra::nd::is_array(out) && py::reinterpret_borrow<py::array>(out).ndim() > 0 &&
                         py::reinterpret_borrow<py::array>(out).shape(0) == batch;
    if (!batched)
      nuvra::value_error("the model's first output does not keep the batch axis first, so the request's " + count +
                         " observations cannot be split into batches of " + size);
    parts.append(out);
  }
  return numpy("concatenate")(parts, "axis"_a = 0);
}

py::object compute_in_worker(py::object self, py::object inputs) {
  ModelLock held(self);
  py::object model = self.attr("model");
  if (model.is_none()) {
    log().warning("No model loaded, cannot compute action");
    set_reason(self, "No model loaded, cannot compute action");
    return py::none();
  }
  std::string reason;
  try {
    PyObject* found = PyDict_GetItemWithError(inputs.ptr(), py::str("sensors").ptr());
    if (found == nullptr && PyErr_Occurred()) throw py::error_already_set();
    py::handle sensors = found != nullptr ? py::handle(found) : py::handle(inputs);
    py::object dtype = nuvra::attr_or(self, "_input_dtype", py::none());
    const long rank = nuvra::int_argument<long>(nuvra::attr_or(self, "_input_rank", py::int_(-1)), "_input_rank");
    const std::string name = nuvra::str_text(self.attr("input_name"));
    py::array array = dtype.is_none() || nuvra::str_text(dtype) == "float32" ? sensor_array(sensors)
                                                                             : typed_array(sensors, dtype, name);
    if (array.ndim() == 1 && rank <= 2) array = array.attr("reshape")(1, -1);
    // A model of rank r takes r - 1 axes as one observation, r as a batch of them.
    if (rank > 2 && array.ndim() == rank - 1) array = numpy("expand_dims")(array, 0);
    if (rank > 0 && array.ndim() != rank)
      nuvra::value_error("the model's input '" + name + "' takes rank " + std::to_string(rank) +
                         " (a batch of observations); the request's observations have shape " +
                         nuvra::str_text(py::tuple(array.attr("shape"))));
    py::object action = action_of(first_output(self, model, array));
    if (PyList_CheckExact(action.ptr()) && PyList_GET_SIZE(action.ptr()) == 1)
      action = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(action.ptr(), 0));
    set_reason(self, "");
    return py::dict("action"_a = action, "model_path"_a = self.attr("model_path"),
                    "timestamp"_a = nuvra::import("time", "time")());
  } catch (py::error_already_set& e) {
    nuvra::rethrow_unless_ordinary(e);
    reason = failure_text(e);
  }
  log().error("Error computing action: " + reason);
  set_reason(self, reason);
  return py::none();
}

py::object worker(int which) {
  const py::tuple& fns = nuvra::once([] {
    return py::make_tuple(py::cpp_function(&load_in_worker), py::cpp_function(&download_in_worker),
                          py::cpp_function(&compute_in_worker));
  });
  return fns[which];
}

nuvra::Task await_worker(int which, py::object self, py::object argument) {
  py::object result = co_await in_worker(worker(which), self, argument);
  co_return result;
}

}  // namespace

void add_model(nuvra::Class& c, py::module_&) {
  c.method("load_model", {"self", "model_path: str"}, [](py::object self, py::object model_path) -> nuvra::Task {
    nuvra::require_type(model_path, &PyUnicode_Type, "model_path");
    nuvra::name_text(model_path, "model_path", "load_model");  // refused at the call, not on the model thread
    return await_worker(0, self, model_path);
  });
  c.method("_download_model", {"self", "url: str"}, [](py::object self, py::object url) -> nuvra::Task {
    nuvra::require_type(url, &PyUnicode_Type, "url");
    nuvra::name_text(url, "url", "_download_model");
    return await_worker(1, self, url);
  });
  c.method("compute_action", {"self", "inputs: Dict[str, Any]"}, [](py::object self, py::object inputs) -> nuvra::Task {
    nuvra::require_type(inputs, &PyDict_Type, "inputs");
    return await_worker(2, self, inputs);
  });
}

}  // namespace mindtide
