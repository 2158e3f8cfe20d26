// nuvra_core.spaces.tuple: the kit's Tuple, member spaces by position with the Space interface.
#include "runtime/argcheck.h"
#include "runtime/arrays.h"
#include "runtime/module.h"
#include "runtime/spacekit.h"

namespace {

namespace nd = nuvra::nd;
using nuvra::Name;
using nuvra::spaces::call;
using nuvra::spaces::member;

// A snapshot of `self.spaces`, held for the call: a callback may reassign or empty it meanwhile.
py::tuple members(py::handle self) {
  static const Name kSpaces("spaces");
  return nuvra::spaces::snapshot(self.attr(kSpaces));
}

py::object at(py::handle seq, size_t i) {
  PyObject* r = PySequence_GetItem(seq.ptr(), static_cast<Py_ssize_t>(i));
  if (r == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(r);
}

// (member.<operation>(part[i]) for each member), or (member.<operation>() ...).
py::tuple per_member(py::handle self, const char* operation, py::handle part = py::handle()) {
  nuvra::spaces::SpaceLevel level;  // a space among its own members is refused, not followed until the stack ends
  py::tuple spaces = members(self);
  py::tuple out(spaces.size());
  py::str name(operation);
  for (size_t i = 0; i < spaces.size(); ++i) out[i] = part ? call(spaces[i], name, at(part, i)) : call(spaces[i], name);
  return out;
}

py::array flatten_sample(py::handle self, py::handle sample) {
  nuvra::spaces::SpaceLevel level;  // a space among its own members is refused, not followed until the stack ends
  static const Name kFlattenSample("flatten_sample");
  py::tuple spaces = members(self);
  std::vector<py::array> pieces;
  for (size_t i = 0; i < spaces.size(); ++i)
    pieces.push_back(nd::numpy().attr("asarray")(call(spaces[i], kFlattenSample, at(sample, i))));
  return nuvra::spaces::join_flat(pieces);
}

py::tuple unflatten_sample(py::handle self, py::handle flat) {
  nuvra::spaces::SpaceLevel level;  // a space among its own members is refused, not followed until the stack ends
  static const Name kUnflatten("unflatten_sample");
  py::tuple spaces = members(self);
  py::tuple out(spaces.size());
  int64_t cursor = 0;
  for (size_t i = 0; i < spaces.size(); ++i) {
    const int64_t length = nuvra::spaces::flat_length(spaces[i]);
    const int64_t end = nuvra::spaces::add_size(cursor, length, self, "flat size");
    out[i] = call(spaces[i], kUnflatten, flat[py::slice(cursor, end, 1)]);
    cursor = end;
  }
  return out;
}

py::object convert_to_nuvra_space(py::handle self, py::handle sensors) {
  nuvra::require_list(sensors, "sensors");
  py::tuple spaces = members(self);
  const py::tuple held = nuvra::spaces::snapshot(sensors);  // a sensor's `name` may change the list
  if (held.size() != spaces.size())
    nuvra::spaces::plain_error("The sensor count (" + std::to_string(held.size()) +
                               ") must be the same as the sensor_space_spec tuple (" + std::to_string(spaces.size()) +
                               ")!");
  py::dict entries;
  for (size_t i = 0; i < held.size(); ++i) entries[held[i].attr("name")] = spaces[i];
  return member("Dict")(entries);
}

py::dict get_sample_as_nuvra_sensors(py::handle, py::handle sample, py::handle sensors) {
  nuvra::require_list(sensors, "sensors");
  const py::tuple held = nuvra::spaces::snapshot(sensors);  // the sample's __getitem__ may change the list
  py::dict out;
  for (size_t i = 0; i < held.size(); ++i) {
    py::object value = at(sample, i);
    out[held[i].attr("name")] = value;
  }
  return out;
}

py::list generate_sensors(py::handle self) {
  nuvra::spaces::SpaceLevel level;
  py::tuple spaces = members(self);
  py::list out;
  for (size_t i = 0; i < spaces.size(); ++i) {
    const std::string prefix = "tuple-" + std::to_string(i) + "-";
    for (auto sensor : spaces[i].attr("generate_sensors")()) {
      sensor.attr("name") = prefix + nuvra::name_text(sensor.attr("name"), "sensor name");
      out.append(sensor);
    }
  }
  return out;
}

py::tuple fit_mask(py::handle self, py::handle mask) {
  if (!PyList_Check(mask.ptr()) && !PyTuple_Check(mask.ptr()))
    nuvra::value_error("Tuple.fit_mask requires a tuple-structured mask, got " + nuvra::type_name(mask));
  return per_member(self, "fit_mask", mask);
}

py::dict to_json(py::handle self) {
  nuvra::spaces::SpaceLevel level;  // a space among its own members is refused, not followed until the stack ends
  py::list spaces;
  for (auto sub : members(self)) spaces.append(sub.attr("to_json")());
  py::dict out;
  out["type"] = "Tuple";
  out["spaces"] = spaces;
  return out;
}

}  // namespace

NUVRA_MODULE(tuple, m) {
  m.doc() = "The kit's Tuple space.";
  py::module_ mod = m;
  auto cls = [mod]() { return mod.attr("Tuple"); };
  nuvra::Class(m, "Tuple",
               {nuvra::import("nuvra_core.spaces.space", "Space"), nuvra::import("gymnasium.spaces", "Tuple")})
      .doc("Member spaces by position; operations answer per member, in order. (public)")
      .staticmethod("from_gym", {"gym_space"},
                    [cls](py::handle g) {
                      py::object convert = member("convert_to_nuvra_space");
                      py::list parts;
                      for (auto sub : nuvra::spaces::snapshot(g.attr("spaces"))) parts.append(convert(sub));
                      return cls()(parts);
                    })
      .method("reshape", {"self", "sensors"},
              [](py::handle self, py::handle s) { return per_member(self, "reshape", s); })
      .method("flatten", {"self"}, [](py::handle self) { return nuvra::spaces::flat_box(members(self)); })
      .method("_flat_size", {"self"},
              [](py::handle self) {
                nuvra::spaces::SpaceLevel level;
                int64_t total = 0;
                for (auto sub : members(self))
                  total = nuvra::spaces::add_size(total, nuvra::spaces::flat_length(sub), self, "flat size");
                return total;
              })
      .method("flatten_sample", {"self", "sample"}, flatten_sample)
      .method("unflatten_sample", {"self", "sample"}, unflatten_sample)
      .method("flat_action_size", {"self"},
              [](py::handle self) {
                nuvra::spaces::SpaceLevel level;
                int64_t total = 0;
                for (auto sub : members(self))
                  total = nuvra::spaces::add_size(total, nuvra::spaces::to_int(sub.attr("flat_action_size")()), self,
                                                  "flat action size");
                return total;
              })
      .method("get_action_mask_space", {"self"},
              [](py::handle self) { return member("Tuple")(py::list(per_member(self, "get_action_mask_space"))); })
      .method("get_no_action_mask", {"self"}, [](py::handle self) { return per_member(self, "get_no_action_mask"); })
      .method("convert_to_nuvra_space", {"self", "sensors"}, convert_to_nuvra_space)
      .method("has_only_discrete_subspaces", {"self"},
              [](py::handle self) { return nuvra::spaces::has_only_discrete(members(self)); })
      .method("get_sample_as_nuvra_sensors", {"self", "sample", "sensors"}, get_sample_as_nuvra_sensors)
      .method("generate_sensors", {"self"}, generate_sensors)
      .method("unbatch_sample", {"self", "sample"},
              [](py::handle self, py::handle s) { return per_member(self, "unbatch_sample", s); })
      .method("expand_dims_of_batch", {"self", "sample"},
              [](py::handle self, py::handle s) { return per_member(self, "expand_dims_of_batch", s); })
      .method("coerce_sample", {"self", "sample"},
              [](py::handle self, py::handle s) { return per_member(self, "coerce_sample", s); })
      .method("fit_mask", {"self", "mask"}, fit_mask)
      .method("to_json", {"self"}, to_json)
      .staticmethod("from_json", {"json_data"},
                    [cls](py::object data) {
                      py::object read = member("from_json");
                      py::list parts;
                      for (auto entry : nuvra::spaces::snapshot(data[py::str("spaces")])) parts.append(read(entry));
                      return cls()(parts);
                    })
      .build();
  nuvra::spaces::share_gymnasium_dispatch(m.attr("Tuple"), nuvra::import("gymnasium.spaces", "Tuple"));
}
