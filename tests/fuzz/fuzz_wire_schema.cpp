// DataType and Space messages walked by their schema: sub-messages, map entries, packed
// numbers and texts, as the value and space readers take them apart. Whatever the walk accepts,
// written again with nested begin()/end(), reads back as the same tree and writes back byte for
// byte.
#include <memory>
#include <string>
#include <vector>

#include "check.h"
#include "runtime/core/envelope.h"
#include "runtime/core/nesting.h"
#include "runtime/core/wire.h"
#include "runtime/core/wire_schema.h"
#include "wire_fields.h"

using namespace nuvra::wire;
namespace sc = nuvra::wire::schema;

namespace {

// The messages of the schema that hold other messages.
enum class Kind {
  // kLeaf is not a message: role gives it for a field that walk keeps as it stands instead of
  // opening.
  kData, kTuple, kMap, kMapEntry, kArray, kSpace, kBounds, kBox, kSpaceTuple, kSpaceDict, kSpaceEntry,
  kSequence, kGraph, kGraphNode, kKwargEntry, kKwarg, kEdge, kConstant, kLeaf
};

// What a field of a message is: a sub-message of a kind, text, or anything else.
struct Role {
  Kind sub = Kind::kLeaf;
  bool text = false;
};

// Goes by the holding message's kind and the field number alone; the wire type is left to walk. A
// number the schema does not name gets a kLeaf role too, so walk keeps it and write puts it back.
Role role(Kind k, uint32_t n) {
  switch (k) {
    case Kind::kData:
      if (n == sc::data_type::kTuple) return {Kind::kTuple};
      if (n == sc::data_type::kArray) return {Kind::kArray};
      if (n == sc::data_type::kMap) return {Kind::kMap};
      if (n == sc::data_type::kNone) return {Kind::kLeaf};
      if (n == sc::data_type::kSpace) return {Kind::kSpace};
      return {Kind::kLeaf, n == sc::data_type::kString};
    case Kind::kTuple: return {n == sc::tuple::kValues ? Kind::kData : Kind::kLeaf};
    case Kind::kMap:
      if (n == sc::map::kValues) return {Kind::kMapEntry};
      return {Kind::kLeaf, n == sc::map::kKeys};
    case Kind::kMapEntry:
      if (n == sc::map::kEntryValue) return {Kind::kData};
      return {Kind::kLeaf, n == sc::map::kEntryKey};
    case Kind::kArray: return {Kind::kLeaf, n == sc::array::kDtype};
    case Kind::kSpace:
      switch (n) {
        case sc::space::kBox: return {Kind::kBox};
        case sc::space::kDict: return {Kind::kSpaceDict};
        case sc::space::kGraph: return {Kind::kGraph};
        case sc::space::kSequence: return {Kind::kSequence};
        case sc::space::kTuple: return {Kind::kSpaceTuple};
        case sc::space::kConstant: return {Kind::kConstant};
        case sc::space::kSpace: return {Kind::kSpace};
        default: return {};
      }
    case Kind::kBounds: return {};
    case Kind::kBox:
      if (n == sc::box::kLow || n == sc::box::kHigh) return {Kind::kBounds};
      return {Kind::kLeaf, n == sc::box::kDtype};
    case Kind::kSpaceTuple: return {n == sc::space_tuple::kSpaces ? Kind::kSpace : Kind::kLeaf};
    case Kind::kSpaceDict:
      if (n == sc::space_dict::kSpaces) return {Kind::kSpaceEntry};
      return {Kind::kLeaf, n == sc::space_dict::kKeys};
    case Kind::kSpaceEntry:
      if (n == sc::map::kEntryValue) return {Kind::kSpace};
      return {Kind::kLeaf, n == sc::map::kEntryKey};
    case Kind::kSequence: return {n == sc::sequence::kSpace ? Kind::kSpace : Kind::kLeaf};
    case Kind::kGraph:
      if (n == sc::graph::kNodes) return {Kind::kGraphNode};
      if (n == sc::graph::kEdges) return {Kind::kEdge};
      if (n == sc::graph::kNodeSpace || n == sc::graph::kEdgeSpace) return {Kind::kSpace};
      return {};
    case Kind::kGraphNode:
      if (n == sc::graph_node::kKwargs) return {Kind::kKwargEntry};
      // A range test that rests on the schema's numbering: fields 1 to kKwargKeys are texts.
      // kKwargs is tested first, so it stays a sub-message whatever its number.
      return {Kind::kLeaf, n != 0 && n <= sc::graph_node::kKwargKeys};
    case Kind::kKwargEntry:
      if (n == sc::map::kEntryValue) return {Kind::kKwarg};
      return {Kind::kLeaf, n == sc::map::kEntryKey};
    case Kind::kKwarg:
      if (n == sc::graph_kwarg::kSpace) return {Kind::kSpace};
      return {Kind::kLeaf, n == sc::graph_kwarg::kText};
    case Kind::kEdge: return {Kind::kLeaf, true};
    case Kind::kConstant: return {n == sc::constant::kConstant ? Kind::kData : Kind::kLeaf};
    case Kind::kLeaf: return {};
  }
  return {};
}

// A message as walk read it, its items in wire order with repeated fields kept; write and same
// depend on that order.
struct Message {
  struct Item {
    Field field;
    // Set exactly when walk opened the field, even for an empty payload. write and same then go by
    // this tree and ignore field.payload.
    std::unique_ptr<Message> sub;
  };
  std::vector<Item> items;
};

struct Refused {};

// Reads one message and recurses into its sub-messages, handing on each payload as the next data.
// A failure at any depth leaves by exception, so a tree that is returned has passed the checks at
// every level.
std::unique_ptr<Message> walk(Kind kind, std::string_view data, int depth) {
  // The outermost message has depth 0, so kMaxNesting + 1 messages may be nested, counting that
  // one.
  if (depth > nuvra::kMaxNesting) throw Refused{};  // as the readers bound their walks
  auto m = std::make_unique<Message>();
  Reader r(data);
  while (!r.done()) {
    Message::Item item{r.next(), nullptr};
    const Role what = role(kind, item.field.number);
    if (item.field.type == kLengthDelimited) {
      if (what.sub != Kind::kLeaf) {
        item.sub = walk(what.sub, item.field.payload, depth + 1);
      } else if (what.text && !nuvra::core::valid_utf8(item.field.payload)) {
        throw Refused{};  // a string field holds UTF-8
      }
    } else if (what.sub != Kind::kLeaf) {
      // A sub-message must be length-delimited. A text field of another wire type is not refused:
      // it is kept as a plain value.
      throw Refused{};
    }
    // read_entry gets the whole entry, not this one field, and its result is dropped: what counts
    // is that a DecodeError from it refuses the input. An entry without fields does not reach the
    // call.
    if (kind == Kind::kMapEntry || kind == Kind::kSpaceEntry || kind == Kind::kKwargEntry) {
      (void)read_entry(data);
    }
    // Packed numbers as the readers take them.
    if (kind == Kind::kBounds && item.field.number == sc::box::kBoundsValues) each_double(item.field, [](double) {});
    if (kind == Kind::kArray && item.field.number == sc::array::kShape) each_varint(item.field, [](uint64_t) {});
    m->items.push_back(std::move(item));
  }
  return m;
}

void write(Writer& w, const Message& m) {
  for (const Message::Item& item : m.items) {
    const Field& f = item.field;
    // Tests the pointer and not the item count, so an empty sub-message is still written, as
    // begin() and end() with nothing between.
    if (item.sub) {
      const size_t start = w.begin(f.number);
      write(w, *item.sub);
      w.end(start);
      continue;
    }
    fuzzing::write_field(w, f);
  }
}

bool same(const Message& a, const Message& b) {
  if (a.items.size() != b.items.size()) return false;
  for (size_t i = 0; i < a.items.size(); ++i) {
    const Message::Item &x = a.items[i], &y = b.items[i];
    if (x.field.number != y.field.number || x.field.type != y.field.type || bool(x.sub) != bool(y.sub)) return false;
    // Payloads are compared for leaves alone. A sub-message's bytes may change on rewriting while
    // its fields do not: a varint 1 read from 0x81 0x00 is written as 0x01, which makes each
    // enclosing payload a byte shorter.
    if (x.sub ? !same(*x.sub, *y.sub) : (x.field.value != y.field.value || x.field.payload != y.field.payload))
      return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Without a first byte there is no kind to pick, and size - 1 below would wrap.
  if (size == 0) return 0;
  // The first byte picks the message the rest is read as.
  const Kind kind = data[0] & 1 ? Kind::kSpace : Kind::kData;
  // The lowest bit of the first byte decides the kind: 0x02 reads as kData, 0x03 as kSpace. A size
  // of 1 leaves an empty message, which is accepted.
  const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::unique_ptr<Message> tree;
  try {
    tree = walk(kind, bytes, 0);
  } catch (const DecodeError&) {
    return 0;
  } catch (const Refused&) {
    return 0;
  }
  Writer w;
  write(w, *tree);
  const std::string out = w.buffer();
  // Written minimally, so never longer than what was read.
  FUZZ_CHECK(out.size() <= bytes.size());
  // Outside the try on purpose of the check: what the writer produced has to walk, so a
  // DecodeError or Refused here goes uncaught and ends the run as a finding.
  std::unique_ptr<Message> again = walk(kind, out, 0);
  FUZZ_CHECK(same(*tree, *again));
  Writer w2;
  write(w2, *again);
  FUZZ_CHECK(w2.buffer() == out);
  return 0;
}
