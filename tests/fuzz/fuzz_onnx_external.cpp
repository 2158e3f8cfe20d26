// The external-data walk against a reference decoder written the way protobuf parses: each
// message of the model's schema parsed into a struct at once (a singular message parsed into the
// one already there, which is protobuf's merge), then the tensors collected from the structs.
// The walk refuses what the reference cannot parse, reads what it can, and finds the same files.
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "check.h"
#include "runtime/core/onnx_external.h"

namespace {

struct Tensor {
  std::int32_t data_location = 0;
  std::vector<std::pair<std::string, std::string>> external_data;
};
struct Graph;
struct Sparse {
  std::unique_ptr<Tensor> values, indices;
};
struct Attribute;
struct Node {
  std::vector<Attribute> attribute;
};
struct Graph {
  std::vector<Node> node;
  std::vector<Tensor> initializer;
  std::vector<Sparse> sparse_initializer;
};
struct Attribute {
  std::unique_ptr<Tensor> t;
  std::unique_ptr<Graph> g;
  std::unique_ptr<Sparse> sparse_tensor;
  std::vector<Tensor> tensors;
  std::vector<Graph> graphs;
  std::vector<Sparse> sparse_tensors;
};
struct Training {
  std::unique_ptr<Graph> initialization, algorithm;
};
struct Function {
  std::vector<Node> node;
  std::vector<Attribute> attribute_proto;
};
struct Model {
  std::unique_ptr<Graph> graph;
  std::vector<Training> training_info;
  std::vector<Function> functions;
};

// One pass over a message's bytes; `on` gets (number, wire type, varint, payload) of each field.
class Parser {
 public:
  bool ok = true;

  template <class On>
  void message(std::string_view b, int depth, On&& on) {
    if (!ok) return;
    if (depth > nuvra::core::kMaxModelNesting) return fail();
    std::size_t at = 0;
    while (ok && at < b.size()) {
      std::uint64_t tag = 0;
      if (!read_tag(b, at, tag)) return fail();
      const int type = static_cast<int>(tag & 7);
      const auto number = static_cast<std::uint32_t>(tag >> 3);
      std::uint64_t value = 0;
      std::string_view payload;
      if (!value_of(b, at, number, type, depth, value, payload)) return fail();
      on(number, type, value, payload);
    }
  }

 private:
  void fail() { ok = false; }

  static bool varint(std::string_view b, std::size_t& at, std::uint64_t& out) {
    out = 0;
    for (int i = 0; i < 10; ++i) {
      if (at >= b.size()) return false;
      const auto byte = static_cast<std::uint8_t>(b[at++]);
      if (i < 10) out |= static_cast<std::uint64_t>(byte & 0x7f) << (7 * i);
      if (!(byte & 0x80)) return true;
    }
    return false;
  }

  static bool read_tag(std::string_view b, std::size_t& at, std::uint64_t& tag) {
    const std::size_t start = at;
    return varint(b, at, tag) && at - start <= 5 && tag <= 0xffffffffULL && (tag >> 3) != 0;
  }

  // Recursive on groups, where the walk is iterative: two ways to the same reading.
  bool value_of(std::string_view b, std::size_t& at, std::uint32_t number, int type, int depth, std::uint64_t& value,
                std::string_view& payload) {
    switch (type) {
      case 0:
        return varint(b, at, value);
      case 1:
        if (b.size() - at < 8) return false;
        at += 8;
        return true;
      case 5:
        if (b.size() - at < 4) return false;
        at += 4;
        return true;
      case 2: {
        if (!varint(b, at, value) || value > 0x7fffffffULL || value > b.size() - at) return false;
        payload = b.substr(at, value);
        at += value;
        return true;
      }
      case 3: {
        if (depth + 1 > nuvra::core::kMaxModelNesting) return false;
        for (;;) {
          std::uint64_t tag = 0;
          if (!read_tag(b, at, tag)) return false;
          const int inner = static_cast<int>(tag & 7);
          if (inner == 4) return (tag >> 3) == number;
          if (inner > 5) return false;
          std::uint64_t v = 0;
          std::string_view p;
          if (!value_of(b, at, static_cast<std::uint32_t>(tag >> 3), inner, depth + 1, v, p)) return false;
        }
      }
      default:
        return false;
    }
  }
};

template <class T>
T& one(std::unique_ptr<T>& slot) {
  if (!slot) slot = std::make_unique<T>();
  return *slot;
}

void parse(Parser& p, std::string_view b, int d, Tensor& t) {
  p.message(b, d, [&](std::uint32_t n, int type, std::uint64_t v, std::string_view s) {
    if (n == 14 && type == 0) {
      const auto e = static_cast<std::int32_t>(static_cast<std::uint32_t>(v));
      if (e == 0 || e == 1) t.data_location = e;
    }
    if (n == 13 && type == 2) {
      std::pair<std::string, std::string> kv;
      p.message(s, d + 1, [&](std::uint32_t en, int et, std::uint64_t, std::string_view es) {
        if (et == 2 && en == 1) kv.first = std::string(es);
        if (et == 2 && en == 2) kv.second = std::string(es);
      });
      t.external_data.push_back(kv);
    }
  });
}
void parse(Parser& p, std::string_view b, int d, Graph& g);
void parse(Parser& p, std::string_view b, int d, Sparse& sp) {
  p.message(b, d, [&](std::uint32_t n, int type, std::uint64_t, std::string_view s) {
    if (type == 2 && n == 1) parse(p, s, d + 1, one(sp.values));
    if (type == 2 && n == 2) parse(p, s, d + 1, one(sp.indices));
  });
}
void parse(Parser& p, std::string_view b, int d, Attribute& a) {
  p.message(b, d, [&](std::uint32_t n, int type, std::uint64_t, std::string_view s) {
    if (type != 2) return;
    if (n == 5) parse(p, s, d + 1, one(a.t));
    if (n == 6) parse(p, s, d + 1, one(a.g));
    if (n == 22) parse(p, s, d + 1, one(a.sparse_tensor));
    if (n == 10) parse(p, s, d + 1, a.tensors.emplace_back());
    if (n == 11) parse(p, s, d + 1, a.graphs.emplace_back());
    if (n == 23) parse(p, s, d + 1, a.sparse_tensors.emplace_back());
  });
}
void parse(Parser& p, std::string_view b, int d, Node& node) {
  p.message(b, d, [&](std::uint32_t n, int type, std::uint64_t, std::string_view s) {
    if (type == 2 && n == 5) parse(p, s, d + 1, node.attribute.emplace_back());
  });
}
void parse(Parser& p, std::string_view b, int d, Graph& g) {
  p.message(b, d, [&](std::uint32_t n, int type, std::uint64_t, std::string_view s) {
    if (type != 2) return;
    if (n == 1) parse(p, s, d + 1, g.node.emplace_back());
    if (n == 5) parse(p, s, d + 1, g.initializer.emplace_back());
    if (n == 15) parse(p, s, d + 1, g.sparse_initializer.emplace_back());
  });
}
void parse(Parser& p, std::string_view b, int d, Model& m) {
  p.message(b, d, [&](std::uint32_t n, int type, std::uint64_t, std::string_view s) {
    if (type != 2) return;
    if (n == 7) parse(p, s, d + 1, one(m.graph));
    if (n == 20) {
      Training& t = m.training_info.emplace_back();
      p.message(s, d + 1, [&](std::uint32_t tn, int tt, std::uint64_t, std::string_view ts) {
        if (tt == 2 && tn == 1) parse(p, ts, d + 2, one(t.initialization));
        if (tt == 2 && tn == 2) parse(p, ts, d + 2, one(t.algorithm));
      });
    }
    if (n == 25) {
      Function& f = m.functions.emplace_back();
      p.message(s, d + 1, [&](std::uint32_t fn, int ft, std::uint64_t, std::string_view fs) {
        if (ft == 2 && fn == 7) parse(p, fs, d + 2, f.node.emplace_back());
        if (ft == 2 && fn == 11) parse(p, fs, d + 2, f.attribute_proto.emplace_back());
      });
    }
  });
}

struct Found {
  std::set<std::string> locations;
  bool unnamed = false;  // an external tensor without a location
};

void collect(const Tensor* t, Found& f) {
  if (t == nullptr || t->data_location != 1) return;
  std::optional<std::string> location;
  for (const auto& [k, v] : t->external_data)
    if (k == "location") location = v;
  if (location) f.locations.insert(*location);
  else f.unnamed = true;
}
void collect(const Graph* g, Found& f);
void collect(const Sparse* s, Found& f) {
  if (s == nullptr) return;
  collect(s->values.get(), f);
  collect(s->indices.get(), f);
}
void collect(const Attribute& a, Found& f) {
  collect(a.t.get(), f);
  collect(a.g.get(), f);
  collect(a.sparse_tensor.get(), f);
  for (const Tensor& t : a.tensors) collect(&t, f);
  for (const Graph& g : a.graphs) collect(&g, f);
  for (const Sparse& s : a.sparse_tensors) collect(&s, f);
}
void collect(const Graph* g, Found& f) {
  if (g == nullptr) return;
  for (const Node& n : g->node)
    for (const Attribute& a : n.attribute) collect(a, f);
  for (const Tensor& t : g->initializer) collect(&t, f);
  for (const Sparse& s : g->sparse_initializer) collect(&s, f);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const nuvra::core::ExternalDataFiles walk = nuvra::core::external_data_files(bytes);
  Parser parser;
  Model model;
  parse(parser, bytes, 1, model);
  if (!parser.ok) {
    FUZZ_CHECK(!walk.refusal.empty());
    return 0;
  }
  FUZZ_CHECK(!walk.unreadable);
  Found found;
  collect(model.graph.get(), found);
  for (const Training& t : model.training_info) {
    collect(t.initialization.get(), found);
    collect(t.algorithm.get(), found);
  }
  for (const Function& fn : model.functions) {
    for (const Node& n : fn.node)
      for (const Attribute& a : n.attribute) collect(a, found);
    for (const Attribute& a : fn.attribute_proto) collect(a, found);
  }
  if (found.unnamed) {
    FUZZ_CHECK(walk.refusal == "a tensor of the model lies in external data that names no file");
    return 0;
  }
  FUZZ_CHECK(walk.refusal.empty());
  FUZZ_CHECK(std::set<std::string>(walk.locations.begin(), walk.locations.end()) == found.locations);
  FUZZ_CHECK(walk.locations.size() == found.locations.size());  // each file named once
  return 0;
}
