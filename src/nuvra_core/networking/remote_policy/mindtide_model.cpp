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

[[noreturn]] void raise_os_error(const std::string& path) {
  PyErr_SetFromErrnoWithFilename(PyExc_OSError, path.c_str());
  throw py::error_already_set();
}

// The cache folder, for this user only: a link, a non-folder or another user's folder is refused,
// since whoever controls it controls the models this server loads.
void ensure_private_folder(const std::string& dir) {
  struct stat st{};
  if (lstat(dir.c_str(), &st) != 0) {
    if (errno != ENOENT) raise_os_error(dir);
    if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) raise_os_error(dir);
    if (lstat(dir.c_str(), &st) != 0) raise_os_error(dir);
  }
  const std::string refusal = "refusing the model cache folder " + dir + ": ";
  if (S_ISLNK(st.st_mode)) nuvra::raise(PyExc_PermissionError, refusal + "it is a symbolic link");
  if (!S_ISDIR(st.st_mode)) nuvra::raise(PyExc_NotADirectoryError, refusal + "it is not a folder");
  if (st.st_uid != geteuid()) nuvra::raise(PyExc_PermissionError, refusal + "it belongs to another user");
  if ((st.st_mode & 077) != 0 && chmod(dir.c_str(), 0700) != 0) raise_os_error(dir);
}

// n of "model_<n>.pt": the same for the same address, in every process (FNV-1a).
uint64_t address_number(const std::string& url) {
  uint64_t h = 1469598103934665603ULL;
  for (unsigned char c : url) h = (h ^ c) * 1099511628211ULL;
  return h % 100000;
}

// The hex digest an address asks for with "#sha256=<hex>", lower-cased; empty when none.
std::string expected_sha256(const std::string& url) {
  const size_t hash = url.find('#');
  if (hash == std::string::npos) return {};
  const std::string fragment = url.substr(hash + 1);
  const size_t at = fragment.find("sha256=");
  if (at == std::string::npos || (at > 0 && fragment[at - 1] != '&')) return {};
  std::string hex = fragment.substr(at + 7, fragment.find('&', at) - at - 7);
  for (char& c : hex) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return hex;
}

// Writes the body beside its final name and renames it over that name: a failed download leaves
// neither a partial file nor a changed one.
void write_in_place(const std::string& dir, const std::string& path, const py::bytes& body) {
  std::string temp = dir + "/.model_XXXXXX.part";
  const int fd = mkstemps(temp.data(), 5);
  if (fd < 0) raise_os_error(dir);
  const char* data = PyBytes_AS_STRING(body.ptr());
  size_t left = static_cast<size_t>(PyBytes_GET_SIZE(body.ptr()));
  bool ok = true;
  {
    py::gil_scoped_release unlocked;
    while (ok && left > 0) {
      const ssize_t n = write(fd, data, left);
      if (n < 0 && errno == EINTR) continue;
      ok = n > 0;
      if (ok) data += n, left -= static_cast<size_t>(n);
    }
    ok = (close(fd) == 0) && ok;
    ok = ok && rename(temp.c_str(), path.c_str()) == 0;
  }
  if (!ok) {
    const int saved = errno;
    unlink(temp.c_str());
    errno = saved;
    raise_os_error(path);
  }
}

py::object download_unlocked(const std::string& url) {
  const std::string shown = nuvra::redacted_url(url);
  try {
    const std::string dir = nuvra::str_text(module().attr("MODEL_CACHE_DIR"));
    ensure_private_folder(dir);
    const std::string path = dir + "/model_" + std::to_string(address_number(url)) + ".pt";
    py::object response =
        nuvra::import("requests", "get")(url, "timeout"_a = module().attr("_DOWNLOAD_TIMEOUT"));
    response.attr("raise_for_status")();
    py::bytes body = response.attr("content");
    if (const std::string expected = expected_sha256(url); !expected.empty()) {
      const std::string actual = nuvra::str_text(nuvra::import("hashlib", "sha256")(body).attr("hexdigest")());
      if (actual != expected) nuvra::value_error("the downloaded file's sha256 is " + actual + ", not " + expected);
    }
    write_in_place(dir, path, body);
    log().info("Downloaded model from " + shown + " to " + path);
    return py::str(path);
  } catch (py::error_already_set& e) {
    nuvra::rethrow_unless_ordinary(e);
    log().error("Error downloading model from " + shown + ": " + nuvra::mask_url_password_in(url, nuvra::str_text(e.value())));
  }
  return py::none();
}

py::object download_in_worker(py::object self, py::object url) {
  ModelLock held(self);
  return download_unlocked(nuvra::name_text(url, "url"));
}

// The CPUs this process may run on when fewer than the machine has; 0 otherwise.
long usable_cpus() {
  const long allowed = allowed_cpus();
  return allowed < ::sysconf(_SC_NPROCESSORS_ONLN) ? allowed : 0;
}

bool is_address(const std::string& path) { return path.starts_with("http://") || path.starts_with("https://"); }

bool load_in_worker(py::object self, py::object model_path) {
  ModelLock held(self);
  std::string path = nuvra::name_text(model_path, "model_path");
  try {
    if (is_address(path)) {
      py::object local = download_unlocked(path);
      if (local.is_none()) return false;
      path = nuvra::str_text(local);
    }
    if (!nuvra::truth(nuvra::import("os.path", "exists")(path))) {
      log().error("Model path does not exist: " + path);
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
    // Both names first: a model without inputs or outputs changes nothing.
    py::object input_name = session.attr("get_inputs")()[py::int_(0)].attr("name");
    py::object output_name = session.attr("get_outputs")()[py::int_(0)].attr("name");
    self.attr("model") = session;
    self.attr("model_path") = py::str(path);
    self.attr("input_name") = input_name;
    self.attr("output_name") = output_name;
    log().info("Successfully loaded ONNX model from: " + path);
    log().info("Input name: " + nuvra::str_text(input_name) + ", Output name: " + nuvra::str_text(output_name));
    return true;
  } catch (py::error_already_set& e) {
    nuvra::rethrow_unless_ordinary(e);
    log().error("Error loading ONNX model from " + path + ": " + nuvra::str_text(e.value()));
  }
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

py::object compute_in_worker(py::object self, py::object inputs) {
  ModelLock held(self);
  py::object model = self.attr("model");
  if (model.is_none()) {
    log().warning("No model loaded, cannot compute action");
    return py::none();
  }
  try {
    PyObject* found = PyDict_GetItemWithError(inputs.ptr(), py::str("sensors").ptr());
    if (found == nullptr && PyErr_Occurred()) throw py::error_already_set();
    py::array array = sensor_array(found != nullptr ? py::handle(found) : py::handle(inputs));
    if (array.ndim() == 1) array = array.attr("reshape")(1, -1);
    py::dict feed;
    feed[self.attr("input_name")] = array;
    py::list wanted;
    wanted.append(self.attr("output_name"));
    py::object outputs = model.attr("run")(wanted, feed);
    py::object action = action_of(outputs[py::int_(0)]);
    if (PyList_CheckExact(action.ptr()) && PyList_GET_SIZE(action.ptr()) == 1)
      action = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(action.ptr(), 0));
    return py::dict("action"_a = action, "model_path"_a = self.attr("model_path"),
                    "timestamp"_a = nuvra::import("time", "time")());
  } catch (py::error_already_set& e) {
    nuvra::rethrow_unless_ordinary(e);
    log().error("Error computing action: " + nuvra::str_text(e.value()));
  }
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
