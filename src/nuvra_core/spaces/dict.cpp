// nuvra_core.spaces.dict: named sub-spaces in the caller's key order; every operation walks
// the sub-spaces in that order and answers per key.
#include "runtime/argcheck.h"
#include "runtime/arrays.h"
#include "runtime/module.h"
#include "runtime/keywordcall.h"
#include "runtime/nesting.h"
#include "runtime/spacekit.h"

namespace {

namespace nd = nuvra::nd;
using nuvra::Name;
using nuvra::spaces::call;
using nuvra::spaces::member;

// Calls f(key, sub_space) for each entry of `self.spaces`, in order, on a snapshot of the entries:
// a callback (or another thread) may change or empty `spaces` meanwhile.
template <class F>
void each(py::handle self, F&& f) {
  nuvra::spaces::SpaceLevel level;  // a space among its own members is refused, not followed until the stack ends
  static const Name kSpaces("spaces");
  for (const auto& [key, sub] : nuvra::spaces::entries(self.attr(kSpaces))) f(key, sub);
}

bool is_mapping(py::handle obj) {
  if (PyDict_Check(obj.ptr())) return true;
  const py::object& mapping = nuvra::once([] { return nuvra::import("collections.abc", "Mapping"); });
  const int r = PyObject_IsInstance(obj.ptr(), mapping.ptr());
  if (r < 0) throw py::error_already_set();
  return r == 1;
}

py::object item(py::handle container, py::handle key) {
  PyObject* r = PyObject_GetItem(container.ptr(), key.ptr());
  if (r == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(r);
}

// {key: sub_space.<operation>(part[key])} for every key, or {key: sub_space.<operation>()}.
py::dict per_key(py::handle self, py::handle operation, py::handle part = py::handle()) {
  py::dict out;
  each(self, [&](py::handle key, py::handle sub) {
    out[key] = part ? call(sub, operation, item(part, key)) : call(sub, operation);
  });
  return out;
}

// Gymnasium's own Dict, held from the module's load: a program may put the kit's Dict in its
// place under gymnasium.spaces, and the base must stay the base (leaked with the module).
PyObject* g_gym_dict = nullptr;

// Keys stay in the caller's order unless sorting is asked for, as Gymnasium's keyword does.
void init(py::handle self, py::object spaces, py::object seed, bool sort_keys, py::kwargs kwargs) {
  static const Name kInit("__init__");
  // Spaces given as keywords pass on in one dict (linear in their number); sort_keys is no space.
  py::dict keywords = kwargs;
  if (keywords.contains("sort_keys"))
    nuvra::type_error("Dict.__init__() got multiple values for keyword argument 'sort_keys'");
  keywords["sort_keys"] = py::bool_(sort_keys);
  nuvra::keywordcall::call(py::handle(g_gym_dict).attr(kInit), py::make_tuple(self, spaces, seed), keywords);
}

py::object values(py::handle self) { return self.attr("spaces").attr("values")(); }

py::array as_array(py::object piece) {
  if (nd::is_array(piece)) return py::reinterpret_steal<py::array>(piece.release());
  return nd::numpy().attr("asarray")(piece);
}

py::array flatten_sample(py::handle self, py::handle sample) {
  static const Name kFlattenSample("flatten_sample");
  std::vector<py::array> pieces;
  each(self, [&](py::handle key, py::handle sub) {
    pieces.push_back(as_array(call(sub, kFlattenSample, item(sample, key))));
  });
  return nuvra::spaces::join_flat(pieces);
}

py::dict unflatten_sample(py::handle self, py::handle flat) {
  static const Name kUnflatten("unflatten_sample");
  py::dict out;
  int64_t cursor = 0;
  each(self, [&](py::handle key, py::handle sub) {
    const int64_t length = nuvra::spaces::flat_length(sub);
    py::object part = item(flat, py::slice(cursor, cursor + length, 1));
    out[key] = call(sub, kUnflatten, part);
    cursor = nuvra::spaces::add_size(cursor, length, self, "flat size");
  });
  return out;
}

int64_t flat_action_size(py::handle self) {
  static const Name kSize("flat_action_size");
  int64_t total = 0;
  each(self, [&](py::handle, py::handle sub) {
    total = nuvra::spaces::add_size(total, nuvra::spaces::to_int(call(sub, kSize)), self, "flat action size");
  });
  return total;
}

py::object convert_to_nuvra_space(py::handle self, py::handle sensors) {
  nuvra::require_list(sensors, "sensors");
  const py::tuple held = nuvra::spaces::snapshot(sensors);  // a sensor's `name` may change the list
  if (held.size() != py::len(self))
    nuvra::spaces::plain_error("The sensor count (" + std::to_string(held.size()) +
                               ") must be the same as the sensor_space_spec dict (" + nuvra::str_text(self) + ")!");
  py::object spaces = self.attr("spaces");
  py::dict entries;
  for (auto sensor : held) {
    py::object name = sensor.attr("name");
    entries[name] = item(spaces, name);
  }
  return member("Dict")(entries);
}

py::dict get_sample_as_nuvra_sensors(py::handle, py::handle sample, py::handle sensors) {
  nuvra::require_dict(sample, "sample");
  nuvra::require_list(sensors, "sensors");
  py::dict out;
  for (auto sensor : nuvra::spaces::snapshot(sensors)) {
    py::object name = sensor.attr("name");
    out[name] = item(sample, name);
  }
  return out;
}

py::dict apply_fn_to_sample(py::handle self, py::handle sample, py::handle fn_name) {
  nuvra::require_instance(fn_name, &PyUnicode_Type, "fn_name");
  return per_key(self, fn_name, sample);
}

py::list generate_sensors(py::handle self) {
  static const Name kGenerate("generate_sensors");
  py::list out;
  each(self, [&](py::handle key, py::handle sub) {
    const std::string prefix = "dict-" + nuvra::name_text(key, "key") + "-";
    for (auto sensor : call(sub, kGenerate)) {
      sensor.attr("name") = prefix + nuvra::name_text(sensor.attr("name"), "sensor name");
      out.append(sensor);
    }
  });
  return out;
}

// Each sub-space samples under its own part of the mask or of the probabilities, as Gymnasium's
// Dict does; a part that is None samples that sub-space unmasked.
py::dict sample(py::handle self, py::handle mask, py::handle probability) {
  static const Name kSample("sample");
  if (!mask.is_none() && !probability.is_none())
    nuvra::value_error("Only one of `mask` or `probability` can be provided to Dict.sample");
  if (mask.is_none() && probability.is_none()) return per_key(self, kSample);
  const bool by_mask = !mask.is_none();
  py::handle parts = by_mask ? mask : probability;
  if (!is_mapping(parts))
    nuvra::value_error(std::string("Dict.sample requires a dict-structured ") + (by_mask ? "mask" : "probability") +
                       ", got " + nuvra::str_text(py::type::of(parts).attr("__name__")));
  py::dict out;
  each(self, [&](py::handle key, py::handle sub) {
    py::object part = item(parts, key);
    if (part.is_none())
      out[key] = call(sub, kSample);
    else if (by_mask)
      out[key] = sub.attr(kSample)(py::arg("mask") = part);
    else
      out[key] = sub.attr(kSample)(py::arg("probability") = part);
  });
  return out;
}

py::dict fit_mask(py::handle self, py::handle mask) {
  static const Name kFit("fit_mask");
  if (!is_mapping(mask))
    nuvra::value_error("Dict.fit_mask requires a dict-structured mask, got " +
                       nuvra::str_text(py::type::of(mask).attr("__name__")));
  return per_key(self, kFit, mask);
}

py::dict to_json(py::handle self) {
  static const Name kToJson("to_json");
  py::dict out, spaces;
  py::list order;
  each(self, [&](py::handle key, py::handle sub) {
    spaces[key] = call(sub, kToJson);
    order.append(key);
  });
  out["type"] = "Dict";
  out["spaces"] = spaces;
  out["order"] = order;
  return out;
}

}  // namespace

NUVRA_MODULE(dict, m) {
  m.doc() = "The kit's Dict space.";
  py::module_ mod = m;
  auto cls = [mod]() { return mod.attr("Dict"); };
  g_gym_dict = nuvra::import("gymnasium.spaces", "Dict").release().ptr();
  nuvra::Class(m, "Dict", {nuvra::import("nuvra_core.spaces.space", "Space"), py::reinterpret_borrow<py::object>(g_gym_dict)})
      .doc("Named sub-spaces kept in the caller's key order; operations answer per key. (public)")
      .init({"self", "spaces=None", "seed=None", "*", "sort_keys=False", "**spaces_kwargs"}, init)
      .staticmethod("from_gym", {"gym_space"},
                    [cls](py::handle g) {
                      py::object convert = member("convert_to_nuvra_space");
                      py::dict entries;
                      for (const auto& [key, sub] : nuvra::spaces::entries(g.attr("spaces")))
                        entries[key] = convert(sub);
                      return cls()(entries);
                    })
      .method("reshape", {"self", "sensors"},
              [](py::handle self, py::handle s) {
                static const Name kReshape("reshape");
                return per_key(self, kReshape, s);
              })
      .method("flatten", {"self"}, [](py::handle self) { return nuvra::spaces::flat_box(values(self)); })
      .method("_flat_size", {"self"},
              [](py::handle self) {
                int64_t total = 0;
                each(self, [&](py::handle, py::handle sub) {
                  total = nuvra::spaces::add_size(total, nuvra::spaces::flat_length(sub), self, "flat size");
                });
                return total;
              })
      .method("flatten_sample", {"self", "sample"}, flatten_sample)
      .method("unflatten_sample", {"self", "flat_sample"}, unflatten_sample)
      .method("flat_action_size", {"self"}, flat_action_size)
      .method("get_action_mask_space", {"self"},
              [](py::handle self) {
                static const Name kMaskSpace("get_action_mask_space");
                return member("Dict")(per_key(self, kMaskSpace));
              })
      .method("get_no_action_mask", {"self"},
              [](py::handle self) {
                static const Name kNoMask("get_no_action_mask");
                return per_key(self, kNoMask);
              })
      .method("convert_to_nuvra_space", {"self", "sensors"}, convert_to_nuvra_space)
      .method("has_only_discrete_subspaces", {"self"},
              [](py::handle self) { return nuvra::spaces::has_only_discrete(values(self)); })
      .method("get_sample_as_nuvra_sensors", {"self", "sample", "sensors"}, get_sample_as_nuvra_sensors)
      .method("apply_fn_to_sample", {"self", "sample", "fn_name"}, apply_fn_to_sample)
      .method("unbatch_sample", {"self", "sample"},
              [](py::handle self, py::handle s) { return apply_fn_to_sample(self, s, py::str("unbatch_sample")); })
      .method(
          "expand_dims_of_batch", {"self", "sample"},
          [](py::handle self, py::handle s) { return apply_fn_to_sample(self, s, py::str("expand_dims_of_batch")); })
      .method("generate_sensors", {"self"}, generate_sensors)
      .method("sample", {"self", "mask=None", "probability=None"}, sample)
      .method("coerce_sample", {"self", "sample"},
              [](py::handle self, py::handle s) { return apply_fn_to_sample(self, s, py::str("coerce_sample")); })
      .method("fit_mask", {"self", "mask"}, fit_mask)
      .method("to_json", {"self"}, to_json)
      .staticmethod("from_json", {"json_data"},
                    [cls](py::handle data) {
                      nuvra::require_dict(data, "json_data");
                      py::object spaces = item(data, py::str("spaces"));
                      py::object read = member("from_json");
                      py::dict entries;
                      for (const auto& [key, form] : nuvra::spaces::entries(spaces)) entries[key] = read(form);
                      return cls()(entries);
                    })
      .build();
  nuvra::spaces::share_gymnasium_dispatch(m.attr("Dict"), py::handle(g_gym_dict));
}
