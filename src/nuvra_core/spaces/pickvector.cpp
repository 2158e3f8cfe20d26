// nuvra_core.spaces.pickvector: MultiDiscrete, independent choices flattened to one-hot segments.
#include <algorithm>
#include <climits>
#include <cstdint>
#include <numeric>
#include <vector>

#include "runtime/argcheck.h"
#include "runtime/arrays.h"
#include "runtime/core/spaces.h"
#include "runtime/module.h"
#include "runtime/nesting.h"
#include "runtime/spacekit.h"
#include "nuvra_core/spaces/spacelocal.h"

namespace {

namespace nd = nuvra::nd;
namespace core = nuvra::core;
using nuvra::spaces::member;

// `nvec` as read now (a caller may have reassigned it): positive counts whose sum fits.
nd::Counts counts(py::handle self) {
  static const nuvra::Name kNvec("nvec");
  nd::Counts c = nuvra::spaces::read_counts(self.attr(kNvec), "nvec");
  for (int64_t n : c.values)
    if (n < 1)
      nuvra::value_error("nvec of " + nuvra::spaces::shown(self) + " holds a count below 1: " + std::to_string(n));
  return c;
}

int64_t total(py::handle self, const nd::Counts& c) {
  int64_t sum = 0;
  for (int64_t n : c.values) sum = nuvra::spaces::add_size(sum, n, self, "flat size");
  return sum;
}

py::object nvec(py::handle self) { return self.attr("nvec"); }

// `start`, one entry per count of `c`.
std::vector<int64_t> starts(py::handle self, const nd::Counts& c) {
  static const nuvra::Name kStart("start");
  auto a = spaces_local::as_array<int64_t>(self.attr(kStart), "start");
  if (static_cast<size_t>(a.size()) != c.values.size())
    nuvra::value_error("start of " + nuvra::spaces::shown(self) + " has " + std::to_string(a.size()) +
                       " entries where nvec has " + std::to_string(c.values.size()));
  return {a.data(), a.data() + a.size()};
}

// A choice bound in decimal: start + n may pass int64.
std::string bound_text(__int128 v) {
  if (v == 0) return "0";
  const bool negative = v < 0;
  std::string digits;
  for (; v != 0; v /= 10) digits.insert(digits.begin(), static_cast<char>('0' + (negative ? -(v % 10) : v % 10)));
  return negative ? "-" + digits : digits;
}

// Refuses a value outside [lo, hi), the choices of component `i`.
void check_choice(int64_t value, __int128 lo, __int128 hi, size_t i) {
  if (value < lo || value >= hi)
    nuvra::value_error("Argument 'sample': value " + std::to_string(value) + " of component " + std::to_string(i) +
                       " is outside its choices [" + bound_text(lo) + ", " + bound_text(hi) + ")");
}

// One-hot segments at each value's place counted from its component's start.
py::array flatten_sample(py::handle self, py::handle sample) {
  const nd::Counts c = counts(self);
  const std::vector<int64_t> first = starts(self, c);
  total(self, c);
  auto values = spaces_local::as_array<int64_t>(sample, "sample");
  const size_t k = std::min<size_t>(c.values.size(), static_cast<size_t>(values.size()));
  std::vector<int64_t> positions(k);
  int64_t length = 0;
  for (size_t i = 0; i < k; ++i) {
    check_choice(values.data()[i], first[i], static_cast<__int128>(first[i]) + c.values[i], i);
    positions[i] = static_cast<int64_t>(static_cast<__int128>(values.data()[i]) - first[i]);
    length += c.values[i];  // within the total checked above
  }
  nuvra::spaces::require_buffer(length, sizeof(double), self, "flat sample");
  py::array out = nd::empty1(nd::kFloat64, length);
  auto* flat = static_cast<double*>(nd::buffer(out));
  core::multi_one_hot(positions.data(), c.values.data(), static_cast<int64_t>(k), flat);
  return out;
}

py::array unflatten_sample(py::handle self, py::handle sample) {
  if (!nd::is_array(sample) && !PyList_Check(sample.ptr()) && !PyTuple_Check(sample.ptr()))
    nuvra::argument_type_error({}, "sample", "a list or a one-dimensional array", sample);
  const nd::Counts c = counts(self);
  const std::vector<int64_t> first = starts(self, c);
  total(self, c);
  auto flat = spaces_local::as_array<double>(sample, "sample");
  py::array out = nd::empty(nd::kInt64Default, c.shape);
  auto* chosen = static_cast<int64_t*>(nd::buffer(out));
  const int64_t empty = core::segment_argmax(flat.data(), flat.size(), c.values.data(),
                                             static_cast<int64_t>(c.values.size()), chosen);
  if (empty >= 0) nuvra::value_error("attempt to get argmax of an empty sequence");
  for (size_t i = 0; i < c.values.size(); ++i) chosen[i] += first[i];  // below first + count: fits
  return out;
}

// Mask pieces per first-axis element of `c` (nvec as `counts` read it: it may have been reassigned
// to anything); a scalar count is one Discrete's.
py::object mask_part(const nd::Counts& c, const char* operation, bool as_space) {
  if (c.shape.empty()) return member("Discrete")(c.values[0]).attr(operation)();
  py::array_t<int64_t> all(c.shape, c.values.data());
  py::list parts;
  for (auto e : all) parts.append(member("MultiDiscrete")(e).attr(operation)());
  if (as_space) return member("Tuple")(parts);
  return py::tuple(parts);
}

py::object get_no_action_mask(py::handle self) {
  const nd::Counts c = counts(self);
  total(self, c);
  if (c.shape.empty()) return nd::ones_int8(c.values[0]);
  if (c.shape.size() > 1) return mask_part(c, "get_no_action_mask", false);
  py::tuple out(c.values.size());
  for (size_t i = 0; i < c.values.size(); ++i) out[i] = nd::ones_int8(c.values[i]);
  return out;
}

bool structured(py::handle mask) {
  if (!PyList_Check(mask.ptr()) && !PyTuple_Check(mask.ptr())) return false;
  if (nuvra::length(mask) == 0) return false;
  py::object first = py::reinterpret_borrow<py::sequence>(mask)[0];
  return PyList_Check(first.ptr()) || PyTuple_Check(first.ptr()) || nd::is_array(first);
}

py::tuple fit_mask(py::handle self, py::handle mask) {
  py::handle np = nd::numpy();
  if (structured(mask)) {
    py::list parts;
    for (auto e : mask) {
      spaces_local::pass_length_interrupts(e);
      parts.append(np.attr("array")(e, py::arg("dtype") = np.attr("int8")));
    }
    return py::tuple(parts);
  }
  auto flat = spaces_local::as_array<int8_t>(mask, "mask");
  const nd::Counts c = counts(self);
  total(self, c);
  py::tuple out(c.values.size());
  int64_t start = 0;
  for (size_t i = 0; i < c.values.size(); ++i) {
    const int64_t begin = std::min<int64_t>(start, flat.size());
    const int64_t end = std::min<int64_t>(start + c.values[i], flat.size());
    py::array segment = nd::empty1(nd::kInt8, end - begin);
    std::memcpy(nd::buffer(segment), flat.data() + begin, static_cast<size_t>(end - begin));
    out[i] = segment;
    start += c.values[i];
  }
  return out;
}

py::object convert_to_nuvra_space(py::object self, py::handle sensors) {
  nuvra::require_list(sensors, "sensors");
  const py::tuple held = nuvra::spaces::snapshot(sensors);  // a sensor's `name` may change the list
  if (held.size() != py::len(self))
    nuvra::spaces::plain_error("The sensor count (" + std::to_string(held.size()) +
                               ") must be the same as the sensor_space_spec tuple (" + nuvra::str_text(nvec(self)) +
                               ")!");
  py::dict entries;
  for (size_t i = 0; i < held.size(); ++i) {
    py::object part = self[py::int_(i)];
    entries[held[i].attr("name")] = part;
  }
  return member("Dict")(entries);
}

py::dict get_sample_as_nuvra_sensors(py::handle, py::object sample, py::handle sensors) {
  nuvra::require_list(sensors, "sensors");
  const py::tuple held = nuvra::spaces::snapshot(sensors);  // the sample's __int__ may change the list
  py::dict out;
  for (size_t i = 0; i < held.size(); ++i) {
    py::object value = sample[py::int_(i)];
    py::int_ choice(nuvra::spaces::to_int(value));
    out[held[i].attr("name")] = choice;
  }
  return out;
}

// Each element's batch axis dropped or added.
py::list rebatch(py::handle sample, bool add) {
  py::list out;
  for (auto e : sample) out.append(spaces_local::rebatch(e, add));
  return out;
}

// Gymnasium's indexing: a component gives a Discrete, a part of `nvec` a MultiDiscrete; both keep
// the start and dtype and take a copy of the random generator, so their samples repeat the parent's.
py::object getitem(py::object self, py::handle index) {
  // Indexing `nvec` and `start` may index this space again (either reassigned to the space itself):
  // Python's recursion bound, as Gymnasium's own __getitem__ meets it.
  nuvra::RecursionLevel level(" in MultiDiscrete.__getitem__");
  if (PyUnicode_Check(index.ptr()) || PyBytes_Check(index.ptr()) || index.is_none())
    nuvra::argument_type_error({}, "index", "int", index);
  py::object at = PyFloat_Check(index.ptr()) ? py::int_(nuvra::spaces::to_int(index))
                                              : py::reinterpret_borrow<py::object>(index);
  py::object counts_part = self.attr("nvec")[at];
  py::object start_part = self.attr("start")[at];
  py::object part;
  if (nuvra::int_argument<int>(nd::numpy().attr("ndim")(counts_part), "ndim") == 0) {
    part = member("Discrete")(nuvra::spaces::to_int(counts_part), py::arg("start") = nuvra::spaces::to_int(start_part),
                              py::arg("dtype") = self.attr("dtype"));
  } else {
    part = member("MultiDiscrete")(counts_part, py::arg("start") = start_part, py::arg("dtype") = self.attr("dtype"));
  }
  py::object state = self.attr("np_random").attr("bit_generator").attr("state");
  part.attr("np_random").attr("bit_generator").attr("state") = state;
  return part;
}

// The narrowest signed integer type that holds every choice of the space.
int sample_type(py::handle self) {
  const nd::Counts c = counts(self);
  const std::vector<int64_t> first = starts(self, c);
  __int128 lo = 0, hi = 0;
  for (size_t i = 0; i < c.values.size(); ++i) {
    lo = std::min<__int128>(lo, first[i]);
    hi = std::max<__int128>(hi, static_cast<__int128>(first[i]) + c.values[i] - 1);
  }
  if (lo >= INT8_MIN && hi <= INT8_MAX) return nd::kInt8;
  if (lo >= INT16_MIN && hi <= INT16_MAX) return nd::kInt16;
  if (lo >= INT32_MIN && hi <= INT32_MAX) return nd::kInt32;
  return nd::kInt64Default;
}

// The sample as integers of a type wide enough for the space; a value outside its component's
// choices is refused (a batch of samples is checked component by component too).
py::object coerce_sample(py::handle self, py::handle sample) {
  if (!nd::is_array(sample) && !PyList_Check(sample.ptr()))
    nuvra::value_error("Sample must be a numpy array or a list.");
  py::object shape = nd::numpy().attr("shape")(sample);
  auto values = spaces_local::as_array<int64_t>(sample, "sample");
  const nd::Counts c = counts(self);
  const std::vector<int64_t> first = starts(self, c);
  const auto k = static_cast<py::ssize_t>(c.values.size());
  const bool per_component = k > 0 && values.size() % k == 0;
  __int128 lo = INT64_MAX, hi = INT64_MIN;
  for (size_t i = 0; i < c.values.size(); ++i) {
    lo = std::min<__int128>(lo, first[i]);
    hi = std::max<__int128>(hi, static_cast<__int128>(first[i]) + c.values[i]);
  }
  for (py::ssize_t j = 0; j < values.size(); ++j) {
    const size_t i = per_component ? static_cast<size_t>(j % k) : 0;
    if (per_component)
      check_choice(values.data()[j], first[i], static_cast<__int128>(first[i]) + c.values[i], i);
    else
      check_choice(values.data()[j], lo, hi, 0);
  }
  py::array out = nd::empty(sample_type(self), {values.size()});
  nd::visit(nd::type_num(out), [&](auto* tag) {
    using T = std::remove_pointer_t<decltype(tag)>;
    core::cast(values.data(), values.size(), static_cast<T*>(nd::buffer(out)));
  });
  return out.attr("reshape")(shape);
}

py::tuple get_boundaries(py::handle self) {
  const int64_t length = total(self, counts(self));
  nuvra::spaces::require_buffer(length, 1, self, "boundaries");
  py::array low = nd::empty1(nd::kInt8, length);
  std::memset(nd::buffer(low), 0, static_cast<size_t>(length));
  return py::make_tuple(low, nd::ones_int8(length));
}

py::list generate_sensors(py::handle self) {
  const nd::Counts c = counts(self);
  const size_t n = c.shape.empty() ? 1 : static_cast<size_t>(c.shape[0]);
  py::list out;
  for (size_t i = 0; i < n; ++i) out.append(nuvra::spaces::new_sensor("multi-discrete-"));
  return out;
}

}  // namespace

NUVRA_MODULE(pickvector, m) {
  m.doc() = "The kit's MultiDiscrete space.";
  py::module_ mod = m;
  auto cls = [mod]() { return mod.attr("MultiDiscrete"); };
  nuvra::Class(m, "MultiDiscrete",
               {nuvra::import("nuvra_core.spaces.space", "Space"), nuvra::import("gymnasium.spaces", "MultiDiscrete")})
      .doc("Independent discrete choices; flat as one-hot segments, masks as one int8 vector per choice. (public)")
      .staticmethod("from_gym", {"gym_space"},
                    [cls](py::handle g) { return cls()(g.attr("nvec"), py::arg("start") = g.attr("start")); })
      .method("reshape", {"self", "sensors"},
              [](py::handle self, py::handle sensors) {
                spaces_local::pass_length_interrupts(sensors);
                return nd::numpy().attr("asarray")(sensors).attr("reshape")(nvec(self).attr("shape"));
              })
      .method("__getitem__", {"self", "index"}, getitem)
      .method("flatten", {"self"},
              [](py::handle self) {
                return member("Box")(py::arg("low") = 0, py::arg("high") = 1,
                                     py::arg("shape") = py::make_tuple(total(self, counts(self))),
                                     py::arg("dtype") = nd::numpy().attr("int8"));
              })
      .method("_flat_size", {"self"}, [](py::handle self) { return total(self, counts(self)); })
      .method("flatten_sample", {"self", "sample"}, flatten_sample)
      .method("unflatten_sample", {"self", "sample"}, unflatten_sample)
      .method("flat_action_size", {"self"},
              [](py::handle self) {
                const nd::Counts c = counts(self);
                return static_cast<int64_t>(c.values.size());
              })
      .method("get_action_mask_space", {"self"},
              [](py::handle self) { return mask_part(counts(self), "get_action_mask_space", true); })
      .method("get_no_action_mask", {"self"}, get_no_action_mask)
      .method("convert_to_nuvra_space", {"self", "sensors"}, convert_to_nuvra_space)
      .method("unbatch_sample", {"self", "sample"}, [](py::handle, py::handle s) { return rebatch(s, false); })
      .method("expand_dims_of_batch", {"self", "sample"}, [](py::handle, py::handle s) { return rebatch(s, true); })
      .method("get_sample_as_nuvra_sensors", {"self", "sample", "sensors"}, get_sample_as_nuvra_sensors)
      .method("generate_sensors", {"self"}, generate_sensors)
      .method("coerce_sample", {"self", "sample"}, coerce_sample)
      .method("get_boundaries", {"self"}, get_boundaries)
      .method("fit_mask", {"self", "mask"}, fit_mask)
      .method("to_json", {"self"},
              [](py::handle self) {
                py::dict out;
                out["type"] = "MultiDiscrete";
                out["nvec"] = nvec(self).attr("tolist")();
                // Written only when set, so the forms of spaces without one stay as they were.
                py::object start = self.attr("start");
                if (nuvra::truth(nd::numpy().attr("any")(start))) out["start"] = start.attr("tolist")();
                return out;
              })
      .staticmethod("from_json", {"json_data"},
                    [cls](py::object data) {
                      py::object form = data;
                      if (!form.contains("start")) return cls()(form[py::str("nvec")]);
                      return cls()(form[py::str("nvec")], py::arg("start") = form[py::str("start")]);
                    })
      .build();
  nuvra::spaces::share_gymnasium_dispatch(m.attr("MultiDiscrete"), nuvra::import("gymnasium.spaces", "MultiDiscrete"));
}
