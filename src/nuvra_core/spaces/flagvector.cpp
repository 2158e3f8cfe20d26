// nuvra_core.spaces.flagvector: MultiBinary, arrays of 0/1 flags; flat as they are, no mask space.
#include <algorithm>
#include <numeric>

#include "runtime/argcheck.h"
#include "runtime/arrays.h"
#include "runtime/module.h"
#include "runtime/spacekit.h"
#include "nuvra_core/spaces/spacelocal.h"

namespace {

namespace nd = nuvra::nd;
using nuvra::spaces::member;

py::object n_of(py::handle self) {
  static const nuvra::Name kN("n");
  return self.attr(kN);
}

bool multi_axis(py::handle n) { return PyTuple_Check(n.ptr()) || PyList_Check(n.ptr()) || nd::is_array(n); }

int64_t size(py::handle self) {
  py::object n = n_of(self);
  if (!multi_axis(n)) return nuvra::spaces::to_int(n);
  int64_t product = 1;
  for (auto d : nuvra::spaces::snapshot(n))
    product = nuvra::spaces::mul_size(product, nuvra::spaces::to_int(d), self, "flat size");
  return product;
}

// A new one-axis copy of a C-ordered array; other inputs use their own `flatten`.
py::object flatten_sample(py::handle, py::handle sample) {
  if (nd::is_array(sample)) {
    auto a = py::reinterpret_borrow<py::array>(sample);
    if (nd::contiguous(a)) {
      py::array out(a.dtype(), std::vector<py::ssize_t>{a.size()});
      std::memcpy(nd::buffer(out), a.data(), static_cast<size_t>(a.nbytes()));
      return out;
    }
  }
  return sample.attr("flatten")();
}

py::object unflatten_sample(py::handle self, py::handle sample) {
  if (nd::is_array(sample)) {
    py::object n = n_of(self);
    std::vector<py::ssize_t> shape;
    if (multi_axis(n)) {
      for (auto d : nuvra::spaces::snapshot(n)) shape.push_back(nuvra::spaces::to_int(d));
    } else {
      shape.push_back(nuvra::spaces::to_int(n));
    }
    return py::reinterpret_borrow<py::array>(sample).reshape(shape);
  }
  return sample.attr("reshape")(n_of(self));
}

py::object convert_to_nuvra_space(py::handle self, py::handle sensors) {
  nuvra::require_list(sensors, "sensors");
  const py::tuple held = nuvra::spaces::snapshot(sensors);  // a sensor's `name` may change the list
  const auto count = static_cast<Py_ssize_t>(held.size());
  py::object n = n_of(self);
  if (!py::int_(count).equal(n))
    nuvra::spaces::plain_error("The sensor count (" + std::to_string(count) +
                               ") must be the same as the sensor_space_spec size " + nuvra::str_text(n) + ")!");
  py::dict entries;
  py::object cls = member("MultiBinary");
  for (auto sensor : held) {
    py::object name = sensor.attr("name");
    entries[name] = cls(1);
  }
  return member("Dict")(entries);
}

py::dict get_sample_as_nuvra_sensors(py::handle, py::object sample, py::handle sensors) {
  nuvra::require_list(sensors, "sensors");
  const py::tuple held = nuvra::spaces::snapshot(sensors);  // the sample's __getitem__ may change the list
  py::dict out;
  for (size_t i = 0; i < held.size(); ++i) {
    py::object value = sample[py::int_(i)];
    py::int_ flag(nuvra::spaces::to_int(value));
    out[held[i].attr("name")] = flag;
  }
  return out;
}

py::list generate_sensors(py::handle self) {
  py::object n = n_of(self);
  // As range(n): a negative n (reassigned after construction) gives no sensor.
  const size_t count = multi_axis(n) ? py::len(n) : static_cast<size_t>(std::max<int64_t>(0, nuvra::spaces::to_int(n)));
  py::list out;
  for (size_t i = 0; i < count; ++i) out.append(nuvra::spaces::new_sensor("multi-binary-", false));
  return out;
}

py::object coerce_sample(py::handle, py::handle sample) {
  py::handle np = nd::numpy();
  if (nd::is_array(sample)) return sample.attr("astype")(np.attr("int8"));
  if (PyList_Check(sample.ptr())) {
    spaces_local::pass_length_interrupts(sample);
    return np.attr("array")(sample).attr("astype")(np.attr("int8"));
  }
  nuvra::value_error("Sample must be a numpy array, got " + nuvra::str_text(py::type::of(sample)) + " instead.");
}


}  // namespace

NUVRA_MODULE(flagvector, m) {
  m.doc() = "The kit's MultiBinary space.";
  py::module_ mod = m;
  auto cls = [mod]() { return mod.attr("MultiBinary"); };
  py::object int8 = nd::numpy().attr("int8");
  nuvra::Class(m, "MultiBinary",
               {nuvra::import("nuvra_core.spaces.space", "Space"), nuvra::import("gymnasium.spaces", "MultiBinary")})
      .doc("A fixed-shape array of 0/1 flags; an observation space without an action mask. (public)")
      .staticmethod("from_gym", {"gym_space"}, [cls](py::handle g) { return cls()(g.attr("n")); })
      .method("reshape", {"self", "sensors"}, [](py::handle, py::object sensors) { return sensors; })
      .method("flatten", {"self"},
              [int8](py::handle self) {
                return member("Box")(py::arg("low") = 0, py::arg("high") = 1,
                                     py::arg("shape") = py::make_tuple(size(self)), py::arg("dtype") = int8);
              })
      .method("_flat_size", {"self"}, [](py::handle self) { return size(self); })
      .method("flatten_sample", {"self", "sample"}, flatten_sample)
      .method("unflatten_sample", {"self", "sample"}, unflatten_sample)
      .method("flat_action_size", {"self"}, [](py::handle self) { return size(self); })
      .method("get_action_mask_space", {"self"},
              [](py::handle) {
                nuvra::raise(
                    PyExc_NotImplementedError,
                    "MultiBinary is not a supported action space, therefore it does not have an action mask space.");
              })
      .method("get_no_action_mask", {"self"},
              [int8](py::handle self) {
                return nd::numpy().attr("ones")(py::arg("shape") = self.attr("shape"), py::arg("dtype") = int8);
              })
      .method("convert_to_nuvra_space", {"self", "sensors"}, convert_to_nuvra_space)
      .method("unbatch_sample", {"self", "sample"},
              [](py::handle, py::handle s) { return spaces_local::rebatch(s, false); })
      .method("expand_dims_of_batch", {"self", "sample"},
              [](py::handle, py::handle s) { return spaces_local::rebatch(s, true); })
      .method("get_sample_as_nuvra_sensors", {"self", "sample", "sensors"}, get_sample_as_nuvra_sensors)
      .method("generate_sensors", {"self"}, generate_sensors)
      .method("get_boundaries", {"self"},
              [int8](py::handle self) {
                py::handle np = nd::numpy();
                return py::make_tuple(np.attr("zeros")(n_of(self), py::arg("dtype") = int8),
                                      np.attr("ones")(n_of(self), py::arg("dtype") = int8));
              })
      .method("coerce_sample", {"self", "sample"}, coerce_sample)
      .method("to_json", {"self"},
              [](py::handle self) {
                py::dict out;
                out["type"] = "MultiBinary";
                out["n"] = n_of(self);
                return out;
              })
      .staticmethod("from_json", {"json_data"}, [cls](py::object data) { return cls()(data[py::str("n")]); })
      .build();
  nuvra::spaces::share_gymnasium_dispatch(m.attr("MultiBinary"), nuvra::import("gymnasium.spaces", "MultiBinary"));
}
