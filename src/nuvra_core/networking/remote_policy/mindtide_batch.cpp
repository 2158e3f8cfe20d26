// Action requests served straight from the entries' bytes: the request's "sensors" JSON goes
// into a float32 array natively, its rows one session run, and the output array into the reply's
// JSON natively. One request at a time, as the general path serves them: its reply is published,
// then it is acknowledged, then the next one is computed. Any entry this path is not sure of (not
// valid, not a plain nest of numbers, no model, a failed run) is served through process_message
// like any other, in its turn.
#include <atomic>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "nuvra_core/networking/remote_policy/mindtide_batch.h"
#include "runtime/arrays.h"
#include "runtime/core/float32_json.h"
#include "runtime/streams.h"

using namespace pybind11::literals;

namespace mindtide {
namespace {

// The hooks the batch path does without; when a subclass or the instance replaces one, every
// request goes through them.
constexpr const char* kHooks[] = {"read_messages_from_topic", "_read_pending_from_topic", "process_message",
                                  "compute_action", "publish_message", "acknowledge_message_from_topic"};

struct Keys {
  py::bytes data{"data"}, timestamp{"timestamp"}, correlation{"correlation_id"}, unique{"unique_id"};
};
const Keys& keys() {
  return nuvra::once([] { return Keys(); });
}

double wall_clock() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

// A field's bytes (a default view when absent); false when it holds no bytes, for the general
// path to judge.
bool bytes_field(PyObject* fields, py::handle key, std::string_view& out) {
  PyObject* v = PyDict_GetItemWithError(fields, key.ptr());
  if (v == nullptr) {
    if (PyErr_Occurred()) throw py::error_already_set();
    out = {};
    return true;
  }
  if (!PyBytes_Check(v)) return false;
  out = std::string_view(PyBytes_AS_STRING(v), static_cast<size_t>(PyBytes_GET_SIZE(v)));
  return true;
}

bool ascii(std::string_view text) {
  for (char c : text)
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  return true;
}

// A timestamp field the general reader takes as a plain number.
bool plain_timestamp(std::string_view text) {
  if (text.empty()) return false;
  const char* s = text.data();
  const char* e = s + text.size();
  double d = 0;
  const auto r = std::from_chars(s, e, d);
  return r.ec == std::errc() && r.ptr == e && s[0] != 'i' && s[0] != 'n';
}

void append_text_or_null(std::string& out, std::string_view text) {
  if (text.empty()) {
    out += "null";
  } else {
    nuvra::core::append_json_string(out, text.data(), text.size());
  }
}

// The reply's "action": a float32 output natively; any other through tolist, as compute_action does.
void append_action(std::string& out, py::handle output) {
  // Read raw only when aligned and in this machine's byte order ('>f4' has the type number of 'f4').
  if (nuvra::nd::raw_readable(output)) {
    py::array array = py::reinterpret_borrow<py::array>(output);
    if (nuvra::nd::type_num(array) == nuvra::nd::kFloat32) {
      std::vector<int64_t> shape(array.shape(), array.shape() + array.ndim());
      const float* data = static_cast<const float*>(array.data());
      const bool single = !shape.empty() && shape[0] == 1;  // a one-row output is that row
      py::gil_scoped_release unlocked;
      nuvra::core::append_float32_nest_json(out, data, shape.data() + (single ? 1 : 0),
                                            shape.size() - (single ? 1 : 0));
      return;
    }
  }
  py::object action = nuvra::nd::is_array(output) ? output.attr("tolist")() : py::reinterpret_borrow<py::object>(output);
  if (PyList_CheckExact(action.ptr()) && PyList_GET_SIZE(action.ptr()) == 1)
    action = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(action.ptr(), 0));
  out += py::cast<std::string_view>(nuvra::envelope_json(action));
}

Request request_of(py::handle entry) {
  const Keys& k = keys();
  if (!PyTuple_Check(entry.ptr()) || PyTuple_GET_SIZE(entry.ptr()) != 2) return {};
  PyObject* raw_id = PyTuple_GET_ITEM(entry.ptr(), 0);
  PyObject* fields = PyTuple_GET_ITEM(entry.ptr(), 1);
  if (!PyBytes_Check(raw_id) || !PyDict_Check(fields)) return {};
  std::string_view data, correlation, unique, timestamp;
  if (!bytes_field(fields, k.data, data) || !bytes_field(fields, k.correlation, correlation) ||
      !bytes_field(fields, k.unique, unique) || !bytes_field(fields, k.timestamp, timestamp))
    return {};
  const std::string_view id(PyBytes_AS_STRING(raw_id), static_cast<size_t>(PyBytes_GET_SIZE(raw_id)));
  return plain_request(id, data, correlation, unique, timestamp.data() == nullptr ? nullptr : &timestamp);
}

}  // namespace

Request plain_request(std::string_view id, std::string_view data, std::string_view correlation,
                      std::string_view unique, const std::string_view* timestamp) {
  // Ids and correlation ids are plain ASCII text; anything else the general path judges.
  if (data.data() == nullptr || !ascii(correlation) || !ascii(unique) || !ascii(id) ||
      (timestamp != nullptr && !plain_timestamp(*timestamp)))
    return {};
  return {true, id, data, correlation, unique};
}

SensorReader::SensorReader(const std::vector<Request>& requests)
    : requests_(requests),
      nests_(requests.size()),
      plain_(requests.size(), 0),
      claimed_(new std::atomic<bool>[requests.size()]),
      done_(requests.size(), 0) {
  for (size_t i = 0; i < requests.size(); ++i) claimed_[i] = false;
  if (requests.size() > 1 && allowed_cpus() > 1) thread_ = std::thread([this] { run(); });
}

SensorReader::~SensorReader() {
  stop_ = true;
  if (thread_.joinable()) {
    py::gil_scoped_release unlocked;
    thread_.join();
  }
}

bool SensorReader::take(size_t i, nuvra::core::Float32Nest& out) {
  py::gil_scoped_release unlocked;
  if (!claimed_[i].exchange(true)) {
    read(i);
  } else {
    std::unique_lock<std::mutex> hold(mutex_);
    ready_cv_.wait(hold, [&] { return done_[i] != 0; });
  }
  out = std::move(nests_[i]);
  return plain_[i] != 0;
}

void SensorReader::read(size_t i) {
  const Request& r = requests_[i];
  plain_[i] = r.plain && nuvra::core::Float32Picker(r.data, "inputs", "sensors").pick(nests_[i]);
}

void SensorReader::run() {
  for (size_t i = 0; i < requests_.size() && !stop_; ++i) {
    if (claimed_[i].exchange(true)) continue;  // the taker got there first
    read(i);
    std::lock_guard<std::mutex> hold(mutex_);
    done_[i] = 1;
    ready_cv_.notify_one();
  }
}

std::string envelope_timestamp() { return nuvra::float_text(wall_clock()); }

StageTotals& stage_totals() {
  static StageTotals totals;  // atomics only: nothing to destroy after the interpreter
  return totals;
}

py::object reply_in_worker(py::handle self, const Request& request, nuvra::core::Float32Nest& nest, StageClock* clock) {
  ModelLock held(self);
  py::object model = self.attr("model");
  // Only float32 rows of any count are read from the bytes; any other model the general path feeds.
  if (model.is_none() || !nuvra::truth(self.attr("_input_plain"))) return py::none();
  // A number is one row of one; one axis is one row.
  std::vector<py::ssize_t> shape(nest.shape.begin(), nest.shape.end());
  if (shape.size() < 2) shape.insert(shape.begin(), 1);
  if (shape.size() == 1) shape.push_back(1);
  py::array array;
  if (nest.values.empty()) {
    array = nuvra::nd::empty(nuvra::nd::kFloat32, shape);
  } else {
    // The numbers as read are the array's buffer: it owns them from here on.
    auto values = std::make_unique<std::vector<float>>(std::move(nest.values));
    const float* data = values->data();
    py::capsule owner(values.get(), [](void* p) { delete static_cast<std::vector<float>*>(p); });
    values.release();
    array = py::array(py::dtype::of<float>(), shape, data, owner);
  }
  py::dict feed;
  feed[self.attr("input_name")] = array;
  py::list wanted;
  wanted.append(self.attr("output_name"));
  if (clock) clock->mark(Stage::kConvert);
  py::object outputs = model.attr("run")(wanted, feed);
  if (clock) clock->mark(Stage::kRun);

  std::string out = "{\"action\": ";
  out.reserve(16384);
  append_action(out, outputs[py::int_(0)]);
  out += ", \"model_path\": ";
  out += py::cast<std::string_view>(nuvra::envelope_json(self.attr("model_path")));
  out += ", \"timestamp\": ";
  nuvra::core::append_json_double(out, wall_clock());
  out += ", \"message_id\": ";
  nuvra::core::append_json_string(out, request.id.data(), request.id.size());
  out += ", \"correlation_id\": ";
  append_text_or_null(out, request.correlation);
  out += ", \"unique_id\": ";
  append_text_or_null(out, request.unique);
  out += '}';
  py::bytes reply(out);
  if (clock) clock->mark(Stage::kReply);
  return reply;
}

namespace {

// One entry's reply from its bytes on the model thread, or None for the general path.
py::object entry_in_worker(py::object self, py::object entry) {
  Request request;
  try {
    request = request_of(entry);
  } catch (py::error_already_set& e) {
    nuvra::rethrow_unless_ordinary(e);
    return py::none();  // the general path reports what is wrong with the entry
  }
  try {
    nuvra::core::Float32Nest nest;
    bool plain = false;
    {
      py::gil_scoped_release unlocked;
      plain = request.plain && nuvra::core::Float32Picker(request.data, "inputs", "sensors").pick(nest);
    }
    if (plain) return reply_in_worker(self, request, nest);
  } catch (...) {
    nuvra::rethrow_unless_ordinary();
    // The general path runs it again and reports what fails, as it does for every request.
  }
  return py::none();
}

py::object worker_fn() {
  return nuvra::once([] { return py::object(py::cpp_function(&entry_in_worker)); });
}

// The envelope publish_message writes for a reply made by the worker.
py::dict envelope_of(py::handle entry, py::handle reply) {
  const Keys& k = keys();
  py::dict fields_in = entry[py::int_(1)];
  py::dict fields;
  fields[k.data] = reply;
  fields[k.timestamp] = py::bytes(envelope_timestamp());
  if (fields_in.contains(k.correlation) && py::len(fields_in[k.correlation]) > 0)
    fields[k.correlation] = fields_in[k.correlation];
  return fields;
}

// Publishes a reply made by the worker; true once it is out. One whose XADD failed goes the
// general way (publish_message's error line, the request left pending).
nuvra::Task publish(py::object self, py::object entry, py::object reply) {
  try {
    co_await self.attr("redis_client").attr("xadd")(self.attr("output_topic"), envelope_of(entry, reply));
    co_return py::bool_(true);
  } catch (py::error_already_set& e) {
    nuvra::rethrow_unless_ordinary(e);
  }
  co_await answer_unpublished(self, entry, reply);
  co_return py::bool_(false);
}

}  // namespace

nuvra::Task answer_unpublished(py::object self, py::object entry, py::object reply) {
  py::list one, records;
  Unreadable bad;
  one.append(entry);
  parse_entries(one, records, bad);
  for (py::handle message : records)
    co_await answer(self, py::reinterpret_borrow<py::object>(message), nuvra::parse_json(reply),
                    self.attr("compute_action_topic"), self.attr("consumer_group"), "compute_action");
  co_return py::none();
}

nuvra::Task serve_entry_generally(py::object self, py::object entry) {
  py::list one, records;
  Unreadable bad;
  one.append(entry);
  parse_entries(one, records, bad);
  co_await acknowledge_bad(self, self.attr("compute_action_topic"), self.attr("consumer_group"), bad);
  for (py::handle message : records) co_await serve_compute(self, py::reinterpret_borrow<py::object>(message));
  co_return py::none();
}

bool is_replaced(py::handle self, const char* name) {
  py::handle base = module().attr("RemotePolicyEventBase");
  py::handle type = py::type::handle_of(self);
  if (!type.is(base) && !py::getattr(type, name).is(py::getattr(base, name))) return true;
  py::object own = nuvra::attr_or(self, "__dict__", py::none());
  if (own.is_none() || !PyDict_Check(own.ptr())) return false;
  if (PyDict_GetItemWithError(own.ptr(), py::str(name).ptr()) != nullptr) return true;
  if (PyErr_Occurred()) throw py::error_already_set();
  return false;
}

bool batch_path_applies(py::handle self) {
  if (self.attr("model").is_none() || !nuvra::truth(self.attr("_input_plain"))) return false;
  for (const char* name : kHooks)
    if (is_replaced(self, name)) return false;
  return true;
}

nuvra::Task serve_entries(py::object self, py::list entries) {
  py::object topic = self.attr("compute_action_topic"), group = self.attr("consumer_group");
  size_t answered = 0;
  // One request at a time: its reply is published, then it is acknowledged, then the next one.
  for (py::handle e : entries) {
    py::object entry = py::reinterpret_borrow<py::object>(e);
    py::object reply = co_await in_worker(worker_fn(), self, entry);
    if (reply.is_none()) {
      co_await serve_entry_generally(self, entry);
      continue;
    }
    if (!nuvra::truth(co_await publish(self, entry, reply))) continue;
    ++answered;
    py::list id;
    id.append(nuvra::decode_text(entry[py::int_(0)]));
    co_await acknowledge_all(self, id, topic, group);
  }
  if (answered > 0) log().debug("Answered " + std::to_string(answered) + " action request(s) from their entries' bytes");
  co_return py::none();
}

}  // namespace mindtide
