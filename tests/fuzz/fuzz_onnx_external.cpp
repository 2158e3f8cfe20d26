// The external-data walk against a reference decoder written the way protobuf parses: each
// message of the model's schema parsed at once into a tree (a singular message parsed into the
// node already there, which is protobuf's merge; a packed field read number by number), then the
// tensors collected from the tree. The schema is onnx.proto's as its descriptors list it, written
// here apart from the walk's table. The walk refuses exactly what the reference cannot parse,
// reads what it can, and finds the same files.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "check.h"
#include "runtime/core/onnx_external.h"

namespace {

// "<message> <number>:<what> ...": a message type, "*" before it when repeated, or a packed run
// of varints, 4-byte or 8-byte numbers.
constexpr const char* kSchema = R"(
ModelProto 8:*OperatorSetIdProto 7:GraphProto 14:*StringStringEntryProto 20:*TrainingInfoProto 25:*FunctionProto 26:*DeviceConfigurationProto
GraphProto 1:*NodeProto 5:*TensorProto 15:*SparseTensorProto 11:*ValueInfoProto 12:*ValueInfoProto 13:*ValueInfoProto 14:*TensorAnnotation 16:*StringStringEntryProto
NodeProto 5:*AttributeProto 9:*StringStringEntryProto 10:*NodeDeviceConfigurationProto
AttributeProto 5:TensorProto 6:GraphProto 22:SparseTensorProto 14:TypeProto 7:fixed32 8:varints 10:*TensorProto 11:*GraphProto 23:*SparseTensorProto 15:*TypeProto
TensorProto 1:varints 3:Segment 4:fixed32 5:varints 7:varints 13:*StringStringEntryProto 10:fixed64 11:varints 16:*StringStringEntryProto
SparseTensorProto 1:TensorProto 2:TensorProto 3:varints
TypeProto 1:Tensor 4:Sequence 5:Map 9:Optional 8:SparseTensor 7:Opaque
Tensor 2:TensorShapeProto
TensorShapeProto 1:*Dimension
Sequence 1:TypeProto
Map 2:TypeProto
Optional 1:TypeProto
SparseTensor 2:TensorShapeProto
NodeDeviceConfigurationProto 2:*ShardingSpecProto
ShardingSpecProto 2:varints 3:*IntIntListEntryProto 4:*ShardedDimProto
IntIntListEntryProto 2:varints
ShardedDimProto 2:*SimpleShardedDimProto
ValueInfoProto 2:TypeProto 4:*StringStringEntryProto
TensorAnnotation 2:*StringStringEntryProto
TrainingInfoProto 1:GraphProto 2:GraphProto 3:*StringStringEntryProto 4:*StringStringEntryProto
FunctionProto 11:*AttributeProto 7:*NodeProto 9:*OperatorSetIdProto 12:*ValueInfoProto 14:*StringStringEntryProto
)";

struct FieldKind {
  std::string what;  // a message type, or "varints", "fixed32", "fixed64"
  bool repeated = false;
};
using Schema = std::map<std::string, std::map<std::uint32_t, FieldKind>>;

const Schema& schema() {
  static const Schema parsed = [] {
    Schema out;
    std::istringstream lines(kSchema);
    for (std::string line; std::getline(lines, line);) {
      std::istringstream words(line);
      std::string name, field;
      if (!(words >> name)) continue;
      auto& fields = out[name];
      while (words >> field) {
        const std::size_t colon = field.find(':');
        FieldKind kind{field.substr(colon + 1)};
        if (kind.what[0] == '*') kind.what.erase(0, 1), kind.repeated = true;
        fields[static_cast<std::uint32_t>(std::stoul(field.substr(0, colon)))] = kind;
      }
    }
    return out;
  }();
  return parsed;
}

struct Node {
  std::string type;
  std::map<std::uint32_t, std::unique_ptr<Node>> one;       // singular message fields
  std::vector<std::unique_ptr<Node>> many;                  // repeated message fields, in order
  std::int32_t data_location = 0;                           // of a TensorProto
  std::vector<std::pair<std::string, std::string>> external_data;
};

class Parser {
 public:
  bool ok = true;

  // Parses `b` into `into` (merging into what is there), `depth` messages below the model.
  void message(std::string_view b, int depth, Node& into) {
    if (!ok) return;
    if (depth > nuvra::core::kMaxModelNesting) return fail();
    const auto found = schema().find(into.type);
    std::size_t at = 0;
    while (ok && at < b.size()) {
      std::uint64_t tag = 0;
      if (!read_tag(b, at, tag)) return fail();
      const int type = static_cast<int>(tag & 7);
      const auto number = static_cast<std::uint32_t>(tag >> 3);
      std::uint64_t value = 0;
      std::string_view payload;
      if (!value_of(b, at, number, type, depth, value, payload)) return fail();
      if (into.type == "TensorProto" && number == 14 && type == 0) {
        const auto e = static_cast<std::int32_t>(static_cast<std::uint32_t>(value));
        if (e == 0 || e == 1) into.data_location = e;
      }
      if (type != 2) continue;
      if (into.type == "TensorProto" && number == 13) {
        std::pair<std::string, std::string> kv;
        entry_of(payload, depth + 1, kv);
        into.external_data.push_back(kv);
        continue;
      }
      if (found == schema().end()) continue;
      const auto rule = found->second.find(number);
      if (rule == found->second.end()) continue;
      const FieldKind& kind = rule->second;
      if (kind.what == "varints" || kind.what == "fixed32" || kind.what == "fixed64") {
        if (!packed(payload, kind.what)) return fail();
      } else if (kind.repeated) {
        into.many.push_back(std::make_unique<Node>(Node{kind.what}));
        message(payload, depth + 1, *into.many.back());
      } else {
        std::unique_ptr<Node>& slot = into.one[number];
        if (!slot) slot = std::make_unique<Node>(Node{kind.what});
        message(payload, depth + 1, *slot);
      }
    }
  }

 private:
  void fail() { ok = false; }

  void entry_of(std::string_view b, int depth, std::pair<std::string, std::string>& kv) {
    if (depth > nuvra::core::kMaxModelNesting) return fail();
    std::size_t at = 0;
    while (ok && at < b.size()) {
      std::uint64_t tag = 0, value = 0;
      std::string_view payload;
      if (!read_tag(b, at, tag) || !value_of(b, at, tag >> 3, tag & 7, depth, value, payload)) return fail();
      if ((tag & 7) == 2 && (tag >> 3) == 1) kv.first = std::string(payload);
      if ((tag & 7) == 2 && (tag >> 3) == 2) kv.second = std::string(payload);
    }
  }

  static bool varint(std::string_view b, std::size_t& at, std::uint64_t& out) {
    out = 0;
    for (int i = 0; i < 10; ++i) {
      if (at >= b.size()) return false;
      const auto byte = static_cast<std::uint8_t>(b[at++]);
      out |= static_cast<std::uint64_t>(byte & 0x7f) << (7 * i);
      if (!(byte & 0x80)) return true;
    }
    return false;
  }

  static bool packed(std::string_view b, const std::string& what) {
    if (what == "fixed32") return b.size() % 4 == 0;
    if (what == "fixed64") return b.size() % 8 == 0;
    for (std::size_t at = 0; at < b.size();) {
      std::uint64_t v = 0;
      if (!varint(b, at, v)) return false;
    }
    return true;
  }

  static bool read_tag(std::string_view b, std::size_t& at, std::uint64_t& tag) {
    const std::size_t start = at;
    return varint(b, at, tag) && at - start <= 5 && tag <= 0xffffffffULL && (tag >> 3) != 0;
  }

  // Recursive on groups, where the walk is iterative: two ways to the same reading.
  bool value_of(std::string_view b, std::size_t& at, std::uint64_t number, std::uint64_t type, int depth,
                std::uint64_t& value, std::string_view& payload) {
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
        // A length is at most 5 bytes and below 2 GiB less protobuf's 16 bytes of slop.
        const std::size_t start = at;
        if (!varint(b, at, value) || at - start > 5 || value > 0x7fffffffULL - 16 || value > b.size() - at) return false;
        payload = b.substr(at, value);
        at += value;
        return true;
      }
      case 3: {
        if (depth + 1 > nuvra::core::kMaxModelNesting) return false;
        for (;;) {
          std::uint64_t tag = 0;
          if (!read_tag(b, at, tag)) return false;
          const std::uint64_t inner = tag & 7;
          if (inner == 4) return (tag >> 3) == number;
          if (inner > 5) return false;
          std::uint64_t v = 0;
          std::string_view p;
          if (!value_of(b, at, tag >> 3, inner, depth + 1, v, p)) return false;
        }
      }
      default:
        return false;
    }
  }
};

struct Found {
  std::set<std::string> locations;
  bool unnamed = false;  // an external tensor without a location
};

void collect(const Node& n, Found& f) {
  if (n.type == "TensorProto" && n.data_location == 1) {
    std::optional<std::string> location;
    for (const auto& [k, v] : n.external_data)
      if (k == "location") location = v;
    if (location) f.locations.insert(*location);
    else f.unnamed = true;
  }
  for (const auto& [number, child] : n.one) collect(*child, f);
  for (const auto& child : n.many) collect(*child, f);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const nuvra::core::ExternalDataFiles walk = nuvra::core::external_data_files(bytes);
  Parser parser;
  Node model{"ModelProto"};
  parser.message(bytes, 0, model);
  FUZZ_CHECK(walk.unreadable == !parser.ok);
  if (!parser.ok) {
    FUZZ_CHECK(!walk.refusal.empty());
    return 0;
  }
  Found found;
  collect(model, found);
  if (found.unnamed) {
    FUZZ_CHECK(walk.refusal == "a tensor of the model lies in external data that names no file");
    return 0;
  }
  FUZZ_CHECK(walk.refusal.empty());
  FUZZ_CHECK(std::set<std::string>(walk.locations.begin(), walk.locations.end()) == found.locations);
  FUZZ_CHECK(walk.locations.size() == found.locations.size());  // each file named once
  return 0;
}
