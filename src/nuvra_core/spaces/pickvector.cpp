// nuvra_core.spaces.pickvector: MultiDiscrete, independent choices flattened to one-hot segments.
#include <numeric>

#include "runtime/argcheck.h"
#include "runtime/arrays.h"
#include "runtime/core/spaces.h"
#include "runtime/module.h"
#include "runtime/spacekit.h"

namespace {

namespace nd = nuvra::nd;
namespace core = nuvra::core;
using nuvra::spaces::member;

nd::Counts counts(py::handle self) {
  static const nuvra::Name kNvec("nvec");
  return nd::read_counts(self.attr(kNvec));
}

int64_t total(const nd::Counts& c) { return std::accumulate(c.values.begin(), c.values.end(), int64_t{0}); }

py::object nvec(py::handle self) { return self.attr("nvec"); }

py::array flatten_sample(py::handle self, py::handle sample) {
  const nd::Counts c = counts(self);
  auto values = py::array_t<int64_t, py::array::c_style | py::array::forcecast>::ensure(sample);
  if (!values) throw py::error_already_set();
  const int64_t k = std::min<int64_t>(static_cast<int64_t>(c.values.size()), values.size());
  const int64_t length = std::accumulate(c.values.begin(), c.values.begin() + k, int64_t{0});
  py::array out = nd::empty1(nd::kFloat64, length);
  const int64_t bad = core::multi_one_hot(values.data(), c.values.data(), k, static_cast<double*>(out.mutable_data()));
  if (bad >= 0)
    nuvra::raise(PyExc_IndexError, "index " + std::to_string(values.data()[bad]) +
                                       " is out of bounds for axis 0 with size " + std::to_string(c.values[bad]));
  return out;
}

py::array unflatten_sample(py::handle self, py::handle sample) {
  if (!nd::is_array(sample) && !PyList_Check(sample.ptr()) && !PyTuple_Check(sample.ptr()))
    nuvra::type_error("Argument 'sample' must be a list or a one-dimensional array, got " + nuvra::type_name(sample));
  const nd::Counts c = counts(self);
  auto flat = py::array_t<double, py::array::c_style | py::array::forcecast>::ensure(sample);
  if (!flat) throw py::error_already_set();
  py::array out = nd::empty(nd::kInt64Default, c.shape);
  const int64_t empty = core::segment_argmax(flat.data(), flat.size(), c.values.data(),
                                             static_cast<int64_t>(c.values.size()),
                                             static_cast<int64_t*>(out.mutable_data()));
  if (empty >= 0) nuvra::value_error("attempt to get argmax of an empty sequence");
  return out;
}

// Mask pieces per first-axis element; a scalar count is one Discrete's.
py::object mask_part(py::handle self, const char* operation, bool as_space) {
  py::object counts_array = nvec(self);
  if (py::reinterpret_borrow<py::array>(counts_array).ndim() == 0) {
    return member("Discrete")(nuvra::spaces::to_int(counts_array)).attr(operation)();
  }
  py::list parts;
  for (auto e : counts_array) parts.append(member("MultiDiscrete")(e).attr(operation)());
  if (as_space) return member("Tuple")(parts);
  return py::tuple(parts);
}

py::object get_no_action_mask(py::handle self) {
  const nd::Counts c = counts(self);
  if (c.shape.empty()) return nd::ones_int8(c.values[0]);
  if (c.shape.size() > 1) return mask_part(self, "get_no_action_mask", false);
  py::tuple out(c.values.size());
  for (size_t i = 0; i < c.values.size(); ++i) out[i] = nd::ones_int8(c.values[i]);
  return out;
}

bool structured(py::handle mask) {
  if (!PyList_Check(mask.ptr()) && !PyTuple_Check(mask.ptr())) return false;
  if (PySequence_Size(mask.ptr()) == 0) return false;
  py::object first = py::reinterpret_borrow<py::sequence>(mask)[0];
  return PyList_Check(first.ptr()) || PyTuple_Check(first.ptr()) || nd::is_array(first);
}

py::tuple fit_mask(py::handle self, py::handle mask) {
  py::handle np = nd::numpy();
  if (structured(mask)) {
    py::list parts;
    for (auto e : mask) parts.append(np.attr("array")(e, py::arg("dtype") = np.attr("int8")));
    return py::tuple(parts);
  }
  auto flat = py::array_t<int8_t, py::array::c_style | py::array::forcecast>::ensure(mask);
  if (!flat) throw py::error_already_set();
  const nd::Counts c = counts(self);
  py::tuple out(c.values.size());
  int64_t start = 0;
  for (size_t i = 0; i < c.values.size(); ++i) {
    const int64_t begin = std::min<int64_t>(start, flat.size());
    const int64_t end = std::min<int64_t>(start + c.values[i], flat.size());
    py::array segment = nd::empty1(nd::kInt8, end - begin);
    std::memcpy(segment.mutable_data(), flat.data() + begin, static_cast<size_t>(end - begin));
    out[i] = segment;
    start += c.values[i];
  }
  return out;
}

py::object convert_to_nuvra_space(py::object self, py::handle sensors) {
  nuvra::require_list(sensors, "sensors");
  const auto count = PyList_GET_SIZE(sensors.ptr());
  if (static_cast<size_t>(count) != py::len(self))
    nuvra::spaces::plain_error("The sensor count (" + std::to_string(count) +
                               ") must be the same as the sensor_space_spec tuple (" +
                               nuvra::spaces::text(nvec(self)) + ")!");
  py::dict entries;
  for (Py_ssize_t i = 0; i < count; ++i) {
    py::object part = self[py::int_(i)];
    entries[py::reinterpret_borrow<py::object>(PyList_GET_ITEM(sensors.ptr(), i)).attr("name")] = part;
  }
  return member("Dict")(entries);
}

py::dict get_sample_as_nuvra_sensors(py::handle, py::object sample, py::handle sensors) {
  nuvra::require_list(sensors, "sensors");
  py::dict out;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(sensors.ptr()); ++i) {
    py::object value = sample[py::int_(i)];
    out[py::reinterpret_borrow<py::object>(PyList_GET_ITEM(sensors.ptr(), i)).attr("name")] =
        py::int_(nuvra::spaces::to_int(value));
  }
  return out;
}

py::list rebatch(py::handle sample, bool add) {
  py::handle np = nd::numpy();
  py::list out;
  for (auto e : sample) {
    if (!add) {
      out.append(e.attr("squeeze")(0));
    } else {
      out.append(py::hasattr(e, "unsqueeze") ? e.attr("unsqueeze")(0) : np.attr("expand_dims")(e, 0));
    }
  }
  return out;
}

py::object getitem(py::object self, py::handle index) {
  if (!PyNumber_Check(index.ptr()) || nd::is_array(index))
    nuvra::type_error("Argument 'index' must be of type int, got " + nuvra::type_name(index));
  py::object part = nuvra::import("gymnasium.spaces", "MultiDiscrete")
                        .attr("__getitem__")(self, py::int_(nuvra::spaces::to_int(index)));
  return member("Discrete").attr("from_gym")(part);
}

py::object coerce_sample(py::handle, py::handle sample) {
  py::handle np = nd::numpy();
  if (nd::is_array(sample)) return sample.attr("astype")(np.attr("int8"));
  if (PyList_Check(sample.ptr())) return np.attr("array")(sample).attr("astype")(np.attr("int8"));
  nuvra::value_error("Sample must be a numpy array or a list.");
}

py::tuple get_boundaries(py::handle self) {
  const int64_t length = total(counts(self));
  py::array low = nd::empty1(nd::kInt8, length);
  std::memset(low.mutable_data(), 0, static_cast<size_t>(length));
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
  nuvra::Class(m, "MultiDiscrete", {nuvra::import("nuvra_core.spaces.space", "Space"),
                                    nuvra::import("gymnasium.spaces", "MultiDiscrete")})
      .doc("Independent discrete choices; flat as one-hot segments, masks as one int8 vector per choice. (public)")
      .staticmethod("from_gym", {"gym_space"}, [cls](py::handle g) { return cls()(g.attr("nvec")); })
      .method("reshape", {"self", "sensors"}, [](py::handle self, py::handle sensors) {
        return nd::numpy().attr("asarray")(sensors).attr("reshape")(nvec(self).attr("shape"));
      })
      .method("__getitem__", {"self", "index"}, getitem)
      .method("flatten", {"self"}, [](py::handle self) {
        return member("Box")(py::arg("low") = 0, py::arg("high") = 1, py::arg("shape") = py::make_tuple(total(counts(self))),
                             py::arg("dtype") = nd::numpy().attr("int8"));
      })
      .method("_flat_size", {"self"}, [](py::handle self) { return total(counts(self)); })
      .method("flatten_sample", {"self", "sample"}, flatten_sample)
      .method("unflatten_sample", {"self", "sample"}, unflatten_sample)
      .method("flat_action_size", {"self"}, [](py::handle self) {
        const nd::Counts c = counts(self);
        return static_cast<int64_t>(c.values.size());
      })
      .method("get_action_mask_space", {"self"}, [](py::handle self) { return mask_part(self, "get_action_mask_space", true); })
      .method("get_no_action_mask", {"self"}, get_no_action_mask)
      .method("convert_to_nuvra_space", {"self", "sensors"}, convert_to_nuvra_space)
      .method("unbatch_sample", {"self", "sample"}, [](py::handle, py::handle s) { return rebatch(s, false); })
      .method("expand_dims_of_batch", {"self", "sample"}, [](py::handle, py::handle s) { return rebatch(s, true); })
      .method("get_sample_as_nuvra_sensors", {"self", "sample", "sensors"}, get_sample_as_nuvra_sensors)
      .method("generate_sensors", {"self"}, generate_sensors)
      .method("coerce_sample", {"self", "sample"}, coerce_sample)
      .method("get_boundaries", {"self"}, get_boundaries)
      .method("fit_mask", {"self", "mask"}, fit_mask)
      .method("to_json", {"self"}, [](py::handle self) {
        py::dict out;
        out["type"] = "MultiDiscrete";
        out["nvec"] = nvec(self).attr("tolist")();
        return out;
      })
      .staticmethod("from_json", {"json_data"}, [cls](py::object data) { return cls()(data[py::str("nvec")]); })
      .build();
}
