// nuvra_core.spaces.box: the kit's Box, a bounded array space with the Space interface.
#include "runtime/argcheck.h"
#include "runtime/arrays.h"
#include "runtime/module.h"
#include "runtime/spacekit.h"
#include "nuvra_core/spaces/spacelocal.h"

namespace {

namespace nd = nuvra::nd;
using nuvra::spaces::member;

int64_t size(py::handle self) {
  int64_t product = 1;
  for (auto d : nuvra::spaces::snapshot(self.attr("shape")))
    product = nuvra::spaces::mul_size(product, nuvra::spaces::to_int(d), self, "flat size");
  return product;
}

py::object as_dtype(py::handle self, py::handle value) {
  spaces_local::pass_length_interrupts(value);
  return nd::numpy().attr("asarray")(value, py::arg("dtype") = self.attr("dtype"));
}

py::object flatten_sample(py::handle self, py::handle sample) {
  static const nuvra::Name kDtype("dtype");
  if (nd::is_array(sample)) {
    auto a = py::reinterpret_borrow<py::array>(sample);
    py::object dtype = self.attr(kDtype);
    if (nd::contiguous(a) && a.dtype().equal(dtype)) {
      py::array out(a.dtype(), std::vector<py::ssize_t>{a.size()});
      std::memcpy(nd::buffer(out), a.data(), static_cast<size_t>(a.nbytes()));
      return out;
    }
  }
  return as_dtype(self, sample).attr("flatten")();
}

// One sensor takes the whole box; otherwise one sensor per element of the first axis.
py::object convert_to_nuvra_space(py::handle self, py::handle sensors) {
  nuvra::require_list(sensors, "sensors");
  const py::tuple held = nuvra::spaces::snapshot(sensors);  // a sensor's `name` may change the list
  const auto count = static_cast<Py_ssize_t>(held.size());
  py::tuple shape = self.attr("shape");
  py::dict entries;
  if (count == 1) {
    entries[held[0].attr("name")] = self;
    return member("Dict")(entries);
  }
  if (shape.empty() || count != nuvra::spaces::to_int(shape[0]))
    nuvra::spaces::plain_error("The sensor count (" + std::to_string(count) +
                               ") must be 1 or the length of the first axis of the sensor_space_spec box (" +
                               nuvra::str_text(shape) + ")!");
  py::object low = self.attr("low"), high = self.attr("high"), cls = member("Box");
  const bool flat = shape.size() == 1;
  for (Py_ssize_t i = 0; i < count; ++i) {
    py::object lo = low[py::int_(i)], hi = high[py::int_(i)];
    if (flat) {
      lo = nd::numpy().attr("reshape")(lo, 1);
      hi = nd::numpy().attr("reshape")(hi, 1);
    }
    py::object name = held[static_cast<size_t>(i)].attr("name");
    entries[name] = cls(py::arg("low") = lo, py::arg("high") = hi, py::arg("dtype") = self.attr("dtype"));
  }
  return member("Dict")(entries);
}

py::dict get_sample_as_nuvra_sensors(py::handle, py::object sample, py::handle sensors) {
  nuvra::require_list(sensors, "sensors");
  const py::tuple held = nuvra::spaces::snapshot(sensors);  // the sample's __getitem__ may change the list
  py::dict out;
  for (size_t i = 0; i < held.size(); ++i) {
    py::object name = held[i].attr("name");
    out[name] = held.size() == 1 ? sample : py::object(sample[py::int_(i)]);
  }
  return out;
}

py::list generate_sensors(py::handle self) {
  py::tuple shape = self.attr("shape");
  const int64_t n = shape.empty() ? 1 : nuvra::spaces::to_int(shape[0]);
  py::list out;
  for (int64_t i = 0; i < n; ++i) out.append(nuvra::spaces::new_sensor("box-"));
  return out;
}

// A bound as one number when every element is the same, else nested lists.
py::object bound_json(py::handle bound) {
  py::handle np = nd::numpy();
  py::object flat = np.attr("ravel")(bound);
  if (py::len(flat) > 0 && nuvra::truth(np.attr("all")(flat.attr("__eq__")(flat[py::int_(0)]))))
    return flat[py::int_(0)].attr("item")();
  return bound.attr("tolist")();
}

py::dict to_json(py::handle self) {
  py::dict out;
  out["type"] = "Box";
  out["low"] = bound_json(self.attr("low"));
  out["high"] = bound_json(self.attr("high"));
  out["shape"] = py::list(self.attr("shape"));
  out["dtype"] = py::str(self.attr("dtype"));
  return out;
}

// Gymnasium's own Box, held from the module's load: a program may put the kit's Box in its place
// under gymnasium.spaces, and the base must stay the base (leaked with the module).
PyObject* g_gym_box = nullptr;

// A mask of ones forbids nothing, so the box samples as usual; any other mask is Gymnasium's error.
py::object sample(py::handle self, py::handle mask, py::handle probability) {
  static const nuvra::Name kSample("sample");
  py::object base = py::handle(g_gym_box).attr(kSample);
  if (!mask.is_none()) spaces_local::pass_length_interrupts(mask);
  if (!mask.is_none() && nuvra::truth(nd::numpy().attr("all")(nd::numpy().attr("asarray")(mask).attr("__eq__")(1))))
    return base(self);
  return base(self, mask, probability);
}


}  // namespace

NUVRA_MODULE(box, m) {
  m.doc() = "The kit's Box space.";
  py::module_ mod = m;
  auto cls = [mod]() { return mod.attr("Box"); };
  g_gym_box = nuvra::import("gymnasium.spaces", "Box").release().ptr();
  nuvra::Class(m, "Box", {nuvra::import("nuvra_core.spaces.space", "Space"), py::reinterpret_borrow<py::object>(g_gym_box)})
      .doc("A bounded array space: flat as its elements, masks of ones over its flat length. (public)")
      .staticmethod("from_gym", {"gym_space"},
                    [cls](py::handle g) {
                      return cls()(py::arg("low") = g.attr("low"), py::arg("high") = g.attr("high"),
                                   py::arg("shape") = g.attr("shape"), py::arg("dtype") = g.attr("dtype"));
                    })
      .method("reshape", {"self", "sensors"},
              [](py::handle self, py::handle s) { return as_dtype(self, s).attr("reshape")(self.attr("shape")); })
      .method("flatten", {"self"},
              [](py::handle self) {
                py::handle np = nd::numpy();
                return member("Box")(py::arg("low") = np.attr("ravel")(self.attr("low")),
                                     py::arg("high") = np.attr("ravel")(self.attr("high")),
                                     py::arg("dtype") = self.attr("dtype"));
              })
      .method("_flat_size", {"self"}, size)
      .method("flatten_sample", {"self", "sample"}, flatten_sample)
      .method("unflatten_sample", {"self", "sample"},
              [](py::handle self, py::handle s) { return as_dtype(self, s).attr("reshape")(self.attr("shape")); })
      .method("flat_action_size", {"self"}, size)
      .method("get_action_mask_space", {"self"},
              [](py::handle self) {
                return member("Box")(py::arg("low") = 0, py::arg("high") = 1,
                                     py::arg("shape") = py::make_tuple(size(self)),
                                     py::arg("dtype") = nd::numpy().attr("int8"));
              })
      .method("get_no_action_mask", {"self"}, [](py::handle self) { return nd::ones_int8(size(self)); })
      .method("convert_to_nuvra_space", {"self", "sensors"}, convert_to_nuvra_space)
      .method("get_sample_as_nuvra_sensors", {"self", "sample", "sensors"}, get_sample_as_nuvra_sensors)
      .method("generate_sensors", {"self"}, generate_sensors)
      .method("unbatch_sample", {"self", "sample"},
              [](py::handle, py::handle s) { return spaces_local::rebatch(s, false); })
      .method("expand_dims_of_batch", {"self", "sample"},
              [](py::handle, py::handle s) { return spaces_local::rebatch(s, true); })
      .method("coerce_sample", {"self", "sample"},
              [](py::handle self, py::handle s) { return as_dtype(self, s).attr("reshape")(self.attr("shape")); })
      .method("fit_mask", {"self", "mask"},
              [](py::handle self, py::handle mask) {
                py::handle np = nd::numpy();
                spaces_local::pass_length_interrupts(mask);
                return np.attr("array")(mask, py::arg("dtype") = np.attr("int8")).attr("reshape")(size(self));
              })
      .method("get_boundaries", {"self"},
              [](py::handle self) { return py::make_tuple(self.attr("low"), self.attr("high")); })
      .method("sample", {"self", "mask=None", "probability=None"}, sample)
      .method("to_json", {"self"}, to_json)
      .staticmethod(
          "from_json", {"json_data"},
          [cls](py::object data) {
            auto bound = [](py::object b) { return PyList_Check(b.ptr()) ? nd::numpy().attr("asarray")(b) : b; };
            return cls()(py::arg("low") = bound(data[py::str("low")]), py::arg("high") = bound(data[py::str("high")]),
                         py::arg("shape") = py::tuple(data[py::str("shape")]),
                         py::arg("dtype") = data[py::str("dtype")]);
          })
      .build();
  nuvra::spaces::share_gymnasium_dispatch(m.attr("Box"), py::handle(g_gym_box));
}
