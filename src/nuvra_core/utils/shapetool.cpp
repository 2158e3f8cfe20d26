// nuvra_core.utils.shapetool: a space described as the flat list of variables a user can map.
#include "runtime/arrays.h"
#include "runtime/module.h"
#include "runtime/nesting.h"
#include "runtime/spacekit.h"

namespace {

namespace nd = nuvra::nd;

const nuvra::Logger& log() {
  static const nuvra::Logger logger("nuvra_core.utils.shapetool");
  return logger;
}

// A dimension as the host converts it; an int out of 64 bits is refused naming what it sizes.
int64_t dimension(py::handle d, const char* what) {
  if (PyLong_Check(d.ptr())) return nuvra::int_argument<int64_t>(d, what);
  return nuvra::spaces::to_int(d);
}

std::vector<int64_t> sizes(py::handle space) {
  std::vector<int64_t> out;
  py::object shape = space.attr("shape");
  if (!shape.is_none())
    for (auto d : shape) out.push_back(dimension(d, "space"));
  return out;
}

bool is_treated_as_condensed(py::handle space, bool enabled, int64_t threshold) {
  const std::vector<int64_t> shape = sizes(space);
  const bool package_box = py::isinstance(space, nuvra::spaces::member("Box"));
  int64_t measure = package_box ? 1 : 0;
  bool past = false;  // a measure past int64 passes every threshold
  for (int64_t d : shape)
    past = past || (package_box ? __builtin_mul_overflow(measure, d, &measure)
                                : __builtin_add_overflow(measure, d, &measure));
  const bool large = past || measure > threshold;
  return enabled && large;
}

std::vector<std::vector<int64_t>> indices(const std::vector<int64_t>& shape) {
  int64_t count = 1;
  for (int64_t d : shape)
    if (__builtin_mul_overflow(count, d, &count))
      nuvra::raise(PyExc_OverflowError, "index count of the shape passes 2**63 - 1");
  std::vector<std::vector<int64_t>> all{{}};
  for (int64_t d : shape) {
    std::vector<std::vector<int64_t>> next;
    for (const auto& prefix : all) {
      for (int64_t i = 0; i < d; ++i) {
        next.push_back(prefix);
        next.back().push_back(i);
      }
    }
    all = std::move(next);
  }
  return all;
}

std::string index_text(const std::vector<int64_t>& index) {
  std::string out;
  for (int64_t i : index) out += "[" + std::to_string(i) + "]";
  return out;
}

py::list get_indices_for_shape(py::handle shape, bool as_string) {
  std::vector<int64_t> axes;
  for (auto d : shape) axes.push_back(dimension(d, "shape"));
  py::list out;
  for (const auto& index : indices(axes)) {
    if (as_string) {
      out.append(index_text(index));
    } else {
      out.append(py::cast(index));
    }
  }
  return out;
}

py::dict entry(const std::string& name, const char* type, py::list shape) {
  py::dict e;
  e["name"] = name;
  e["type"] = type;
  e["shape"] = shape;
  return e;
}

py::list one(int64_t size) {
  py::list l;
  l.append(size);
  return l;
}

bool is_kind(py::handle space, const char* name) {
  return py::isinstance(space, nuvra::spaces::member(name)) ||
         py::isinstance(space, nuvra::import("gymnasium.spaces", name));
}

// Entries per element of an array-shaped space, or one entry when it is condensed.
void elements(py::list& out, py::handle space, const char* type, bool condensed) {
  if (condensed) {
    out.append(entry("", type, py::list(space.attr("shape"))));
    return;
  }
  for (const auto& index : indices(sizes(space))) out.append(entry(index_text(index), type, one(1)));
}

// Members are judged with the caller's own condensing settings, so an image inside a Dict is
// one entry as it is on its own.
void prefixed(py::list& out, py::list member_entries, const std::string& prefix) {
  for (auto e : member_entries) {
    e["name"] = prefix + nuvra::str_text(e["name"]);
    out.append(e);
  }
}

py::list convert_space_to_json(py::handle space, bool enabled, int64_t threshold) {
  thread_local int depth = 0;
  nuvra::WalkLevel level(depth, "A space");
  const bool condensed = is_treated_as_condensed(space, enabled, threshold);
  py::list out;
  if (is_kind(space, "Discrete")) {
    out.append(entry("", "Discrete", one(dimension(space.attr("n"), "space"))));
  } else if (is_kind(space, "Box")) {
    elements(out, space, "Box", condensed);
  } else if (is_kind(space, "MultiDiscrete")) {
    if (condensed) {
      out.append(entry("", "MultiDiscrete", py::list(space.attr("shape"))));
    } else {
      const nd::Counts counts = nuvra::spaces::read_counts(space.attr("nvec"), "nvec");
      const auto all = indices(sizes(space));
      if (all.size() != counts.values.size())  // `shape` or `nvec` reassigned apart
        nuvra::value_error("shape of " + nuvra::spaces::shown(space) + " gives " + std::to_string(all.size()) +
                           " components where nvec has " + std::to_string(counts.values.size()));
      for (size_t i = 0; i < all.size(); ++i) out.append(entry(index_text(all[i]), "Discrete", one(counts.values[i])));
    }
  } else if (is_kind(space, "MultiBinary")) {
    elements(out, space, "MultiBinary", condensed);
  } else if (is_kind(space, "Text")) {
    out.append(entry("", "Text", one(dimension(space.attr("max_length"), "space"))));
  } else if (is_kind(space, "Dict")) {
    for (auto kv : space.attr("spaces").attr("items")()) {
      const std::string prefix = "['" + nuvra::name_text(kv[py::int_(0)], "space") + "']";
      prefixed(out, convert_space_to_json(kv[py::int_(1)], enabled, threshold), prefix);
    }
  } else if (is_kind(space, "Tuple")) {
    int64_t i = 0;
    for (auto sub : space.attr("spaces"))
      prefixed(out, convert_space_to_json(sub, enabled, threshold), "[" + std::to_string(i++) + "]");
  } else if (is_kind(space, "Sequence")) {
    out.append(entry("", "Sequence", one(1)));
  } else if (is_kind(space, "Graph")) {
    int64_t product = 1;
    for (int64_t d : sizes(space.attr("node_space")))
      product = nuvra::spaces::mul_size(product, d, space, "node size");
    out.append(entry("", "Graph", one(product)));
  } else {
    log().info("Unknown space: '" + nuvra::str_text(space) + "' of type '" + nuvra::str_text(py::type::of(space)) +
               "'");
  }
  return out;
}

}  // namespace

NUVRA_MODULE(shapetool, m) {
  m.doc() = "Spaces described as flat lists of mappable variables.";
  nuvra::def(m, "is_treated_as_condensed", {"space", "is_condensed_enabled=True", "condensed_threshold=100"},
             is_treated_as_condensed, "Whether a space is large enough to be described as one variable.");
  nuvra::def(m, "get_indices_for_shape", {"shape", "as_string=True"}, get_indices_for_shape,
             "Every index of a shape in row-major order, as '[i][j]' texts or as lists.");
  nuvra::def(m, "convert_space_to_json", {"space", "is_condensed_enabled=True", "condensed_threshold=100"},
             convert_space_to_json, "The variables of a space: one {'name', 'type', 'shape'} entry each.");
}
