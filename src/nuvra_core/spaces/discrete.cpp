// nuvra_core.spaces.discrete: one choice out of n, flattened one-hot, with int8 masks.
#include "runtime/argcheck.h"
#include "runtime/arrays.h"
#include "runtime/core/spaces.h"
#include "runtime/module.h"
#include "runtime/spacekit.h"
#include "nuvra_core/spaces/spacelocal.h"

namespace {

namespace nd = nuvra::nd;
namespace core = nuvra::core;
using nuvra::spaces::member;

int64_t choices(py::handle self) {
  static const nuvra::Name kN("n");
  return nuvra::spaces::to_int(self.attr(kN));
}

py::object box_of_bits(int64_t n) {
  py::handle np = nd::numpy();
  return member("Box")(py::arg("low") = np.attr("zeros")(n), py::arg("high") = np.attr("ones")(n),
                       py::arg("dtype") = np.attr("int8"));
}

int64_t first_choice(py::handle self) {
  static const nuvra::Name kStart("start");
  return nuvra::spaces::to_int(self.attr(kStart));
}

// One-hot at the sample's place counted from `start`, as Gymnasium's flatten writes it.
py::array flatten_sample(py::handle self, py::handle sample) {
  const int64_t n = choices(self);
  const int64_t i = nuvra::spaces::to_int(sample);
  int64_t position = 0;
  const bool outside = __builtin_sub_overflow(i, first_choice(self), &position);
  nuvra::spaces::require_buffer(n, sizeof(float), self, "flat sample");
  py::array out = nd::empty1(nd::kFloat32, n);
  if (outside || !core::one_hot(position, n, static_cast<float*>(nd::buffer(out))))
    nuvra::raise(PyExc_IndexError, "index " + (outside ? nuvra::str_text(py::int_(i) - self.attr("start"))
                                                       : std::to_string(position)) +
                                       " is out of bounds for axis 0 with size " + std::to_string(n));
  return out;
}

// `start` plus the row (first axis) of the first element equal to 1.
py::object unflatten_sample(py::handle self, py::handle sample) {
  if (nuvra::spaces::raw_readable(sample)) {
    auto a = py::reinterpret_borrow<py::array>(sample);
    if (a.ndim() > 0) {
      int64_t at = -1;
      if (nd::visit(nd::type_num(a), [&](auto* tag) {
            using T = std::remove_pointer_t<decltype(tag)>;
            at = core::first_one(static_cast<const T*>(a.data()), a.size());
          })) {
        if (at < 0) nuvra::raise(PyExc_IndexError, "index 0 is out of bounds for axis 0 with size 0");
        return nd::int64_scalar(at / (a.size() / a.shape(0))) + py::object(self.attr("start"));
      }
    }
  }
  // Anything else (another byte order, a masked array, a list) as NumPy reads it.
  py::handle np = nd::numpy();
  py::object equal = py::reinterpret_steal<py::object>(PyObject_RichCompare(sample.ptr(), py::int_(1).ptr(), Py_EQ));
  if (!equal) throw py::error_already_set();
  py::object row = np.attr("atleast_1d")(equal).attr("nonzero")()[py::int_(0)][py::int_(0)];
  return row + self.attr("start");
}

py::array fit_mask(py::handle self, py::handle mask) {
  const int64_t n = choices(self);
  if (nuvra::spaces::raw_readable(mask)) {
    auto a = py::reinterpret_borrow<py::array>(mask);
    if (a.size() == n) {
      py::array out = nd::empty1(nd::kInt8, n);
      if (nd::visit(nd::type_num(a), [&](auto* tag) {
            using T = std::remove_pointer_t<decltype(tag)>;
            core::cast(static_cast<const T*>(a.data()), n, static_cast<int8_t*>(nd::buffer(out)));
          }))
        return out;
    }
  }
  py::handle np = nd::numpy();
  spaces_local::pass_length_interrupts(mask);
  return np.attr("array")(mask, py::arg("dtype") = np.attr("int8")).attr("reshape")(n);
}

py::object convert_to_nuvra_space(py::object self, py::handle sensors) {
  nuvra::require_list(sensors, "sensors");
  const py::tuple held = nuvra::spaces::snapshot(sensors);  // a sensor's `name` may change the list
  if (held.size() != 1)
    nuvra::spaces::plain_error("The sensor count (" + std::to_string(held.size()) +
                               ") must be of size 1 for a discrete space!");
  py::dict entry;
  entry[held[0].attr("name")] = self;
  return member("Dict")(entry);
}

py::dict get_sample_as_nuvra_sensors(py::handle, py::handle sample, py::handle sensors) {
  nuvra::require_list(sensors, "sensors");
  const py::tuple held = nuvra::spaces::snapshot(sensors);
  if (held.size() == 0) nuvra::raise(PyExc_IndexError, "list index out of range");
  py::object name = held[0].attr("name");
  py::dict out;
  out[name] = py::int_(nuvra::spaces::to_int(sample));
  return out;
}

// Drops or adds the leading batch axis, elements as integers.
py::object rebatch(py::handle sample, bool add) {
  return spaces_local::rebatch(sample, add).attr("astype")(py::module_::import("builtins").attr("int"));
}

py::object coerce_sample(py::handle self, py::handle sample) {
  py::handle np = nd::numpy();
  spaces_local::pass_length_interrupts(sample);
  py::object a = nd::is_array(sample) ? py::reinterpret_borrow<py::object>(sample) : np.attr("array")(sample);
  return a.attr("reshape")(self.attr("shape")).attr("astype")(self.attr("dtype"));
}

py::tuple get_boundaries(py::handle self) {
  const int64_t n = choices(self);
  nuvra::spaces::require_buffer(n, 1, self, "boundaries");
  py::array low = nd::empty1(nd::kInt8, n);
  std::memset(nd::buffer(low), 0, static_cast<size_t>(n));
  return py::make_tuple(low, nd::ones_int8(n));
}

}  // namespace

NUVRA_MODULE(discrete, m) {
  m.doc() = "The kit's Discrete space.";
  py::module_ mod = m;
  auto discrete = [mod]() { return mod.attr("Discrete"); };
  nuvra::Class(m, "Discrete",
               {nuvra::import("nuvra_core.spaces.space", "Space"), nuvra::import("gymnasium.spaces", "Discrete")})
      .doc("One choice out of n: one-hot when flat, int8 masks of n entries, one sensor. (public)")
      .staticmethod("from_gym", {"gym_space"},
                    [discrete](py::object g) { return discrete()(g.attr("n"), py::arg("start") = g.attr("start")); })
      .method("reshape", {"self", "sensors"},
              [](py::handle, py::handle sensors) {
                spaces_local::pass_length_interrupts(sensors);
                py::object a = nd::numpy().attr("asarray")(sensors).attr("reshape")(py::tuple());
                return py::int_(nuvra::spaces::to_int(a));
              })
      .method("flatten", {"self"}, [](py::handle self) { return box_of_bits(choices(self)); })
      .method("_flat_size", {"self"}, [](py::handle self) { return choices(self); })
      .method("flatten_sample", {"self", "sample"}, flatten_sample)
      .method("unflatten_sample", {"self", "sample"}, unflatten_sample)
      .method("flat_action_size", {"self"}, [](py::handle) { return 1; })
      .method("get_action_mask_space", {"self"},
              [](py::handle self) {
                return member("Box")(py::arg("low") = 0, py::arg("high") = 1,
                                     py::arg("shape") = py::make_tuple(choices(self)),
                                     py::arg("dtype") = nd::numpy().attr("int8"));
              })
      .method("get_no_action_mask", {"self"},
              [](py::handle self) {
                const int64_t n = choices(self);
                nuvra::spaces::require_buffer(n, 1, self, "no-action mask");
                return nd::ones_int8(n);
              })
      .method("convert_to_nuvra_space", {"self", "sensors"}, convert_to_nuvra_space)
      .method("get_sample_as_nuvra_sensors", {"self", "sample", "sensors"}, get_sample_as_nuvra_sensors)
      .method("generate_sensors", {"self"},
              [](py::handle) {
                py::list out;
                out.append(nuvra::spaces::new_sensor("discrete-"));
                return out;
              })
      .method("unbatch_sample", {"self", "sample"}, [](py::handle, py::handle s) { return rebatch(s, false); })
      .method("expand_dims_of_batch", {"self", "sample"}, [](py::handle, py::handle s) { return rebatch(s, true); })
      .method("coerce_sample", {"self", "sample"}, coerce_sample)
      .method("get_boundaries", {"self"}, get_boundaries)
      .method("fit_mask", {"self", "mask"}, fit_mask)
      .method("to_json", {"self"},
              [](py::handle self) {
                py::dict out;
                out["type"] = "Discrete";
                out["n"] = choices(self);
                // Written only when set, so the forms of spaces without one stay as they were.
                if (const int64_t start = first_choice(self); start != 0) out["start"] = start;
                return out;
              })
      .staticmethod("from_json", {"json_data"},
                    [discrete](py::handle data) {
                      nuvra::require_dict(data, "json_data");
                      auto form = py::reinterpret_borrow<py::dict>(data);
                      if (!form.contains("start")) return discrete()(form[py::str("n")]);
                      return discrete()(form[py::str("n")], py::arg("start") = form[py::str("start")]);
                    })
      .build();
  nuvra::spaces::share_gymnasium_dispatch(m.attr("Discrete"), nuvra::import("gymnasium.spaces", "Discrete"));
}
