// The external data files a serialized ONNX model names, read as protobuf's own parser reads the
// model: every message field of the schema is parsed (so bytes protobuf refuses anywhere in the
// model are refused here too), packed fields are checked whole, a singular message written twice
// is one merged message (its later scalars win, its repeated fields append), unknown fields of
// every wire type (groups nested too) are skipped, a field of the wrong wire type is unknown, and
// an enum is the low 32 bits of its varint, kept only when the (closed) enum knows it. Plain C++,
// so it can be fuzzed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace nuvra::core {

// How deep messages (and groups) may nest below the model: protobuf's own default recursion limit.
inline constexpr int kMaxModelNesting = 100;

namespace onnx_detail {

enum WireType : int { kVarint = 0, kFixed64 = 1, kLength = 2, kStartGroup = 3, kEndGroup = 4, kFixed32 = 5 };

// The messages of onnx.proto, and what each of their fields holds when protobuf must look inside:
// another message, or a packed run of numbers. Fields not listed are strings, scalars or unknown.
enum class Kind : std::uint8_t {
  kModel, kOpsetId, kGraph, kNode, kAttribute, kTensor, kSegment, kEntry, kSparse, kValueInfo, kAnnotation,
  kTraining, kFunction, kDeviceConfig, kNodeDevice, kSharding, kIntIntList, kShardedDim, kSimpleShardedDim,
  kType, kTypeTensor, kTypeSequence, kTypeMap, kTypeOptional, kTypeSparse, kTypeOpaque, kShape, kDimension,
};
enum class Holds : std::uint8_t { kMessage, kMessages, kPackedVarints, kPackedFixed32, kPackedFixed64 };

struct Rule {
  std::uint32_t number;
  Holds holds;
  Kind kind;  // of a message field
};

struct Rules {
  const Rule* begin;
  const Rule* end;
};

inline Rules rules_of(Kind kind) {
  using H = Holds;
  using K = Kind;
  static constexpr Rule kModel[] = {{7, H::kMessage, K::kGraph},         {8, H::kMessages, K::kOpsetId},
                                    {14, H::kMessages, K::kEntry},       {20, H::kMessages, K::kTraining},
                                    {25, H::kMessages, K::kFunction},    {26, H::kMessages, K::kDeviceConfig}};
  static constexpr Rule kGraph[] = {{1, H::kMessages, K::kNode},       {5, H::kMessages, K::kTensor},
                                    {11, H::kMessages, K::kValueInfo}, {12, H::kMessages, K::kValueInfo},
                                    {13, H::kMessages, K::kValueInfo}, {14, H::kMessages, K::kAnnotation},
                                    {15, H::kMessages, K::kSparse},    {16, H::kMessages, K::kEntry}};
  static constexpr Rule kNode[] = {{5, H::kMessages, K::kAttribute}, {9, H::kMessages, K::kEntry},
                                   {10, H::kMessages, K::kNodeDevice}};
  static constexpr Rule kAttribute[] = {{5, H::kMessage, K::kTensor},    {6, H::kMessage, K::kGraph},
                                        {7, H::kPackedFixed32, K::kModel}, {8, H::kPackedVarints, K::kModel},
                                        {10, H::kMessages, K::kTensor},  {11, H::kMessages, K::kGraph},
                                        {14, H::kMessage, K::kType},     {15, H::kMessages, K::kType},
                                        {22, H::kMessage, K::kSparse},   {23, H::kMessages, K::kSparse}};
  static constexpr Rule kTensor[] = {{1, H::kPackedVarints, K::kModel},  {3, H::kMessage, K::kSegment},
                                     {4, H::kPackedFixed32, K::kModel},  {5, H::kPackedVarints, K::kModel},
                                     {7, H::kPackedVarints, K::kModel},  {10, H::kPackedFixed64, K::kModel},
                                     {11, H::kPackedVarints, K::kModel}, {13, H::kMessages, K::kEntry},
                                     {16, H::kMessages, K::kEntry}};
  static constexpr Rule kSparse[] = {{1, H::kMessage, K::kTensor}, {2, H::kMessage, K::kTensor},
                                     {3, H::kPackedVarints, K::kModel}};
  static constexpr Rule kValueInfo[] = {{2, H::kMessage, K::kType}, {4, H::kMessages, K::kEntry}};
  static constexpr Rule kAnnotation[] = {{2, H::kMessages, K::kEntry}};
  static constexpr Rule kTraining[] = {{1, H::kMessage, K::kGraph}, {2, H::kMessage, K::kGraph},
                                       {3, H::kMessages, K::kEntry}, {4, H::kMessages, K::kEntry}};
  static constexpr Rule kFunction[] = {{7, H::kMessages, K::kNode},       {9, H::kMessages, K::kOpsetId},
                                       {11, H::kMessages, K::kAttribute}, {12, H::kMessages, K::kValueInfo},
                                       {14, H::kMessages, K::kEntry}};
  static constexpr Rule kNodeDevice[] = {{2, H::kMessages, K::kSharding}};
  static constexpr Rule kSharding[] = {{2, H::kPackedVarints, K::kModel}, {3, H::kMessages, K::kIntIntList},
                                       {4, H::kMessages, K::kShardedDim}};
  static constexpr Rule kIntIntList[] = {{2, H::kPackedVarints, K::kModel}};
  static constexpr Rule kShardedDim[] = {{2, H::kMessages, K::kSimpleShardedDim}};
  static constexpr Rule kType[] = {{1, H::kMessage, K::kTypeTensor},   {4, H::kMessage, K::kTypeSequence},
                                   {5, H::kMessage, K::kTypeMap},      {7, H::kMessage, K::kTypeOpaque},
                                   {8, H::kMessage, K::kTypeSparse},   {9, H::kMessage, K::kTypeOptional}};
  static constexpr Rule kTypeTensor[] = {{2, H::kMessage, K::kShape}};
  static constexpr Rule kTypeSequence[] = {{1, H::kMessage, K::kType}};
  static constexpr Rule kTypeMap[] = {{2, H::kMessage, K::kType}};
  static constexpr Rule kShape[] = {{1, H::kMessages, K::kDimension}};
  auto of = [](const auto& table) { return Rules{std::begin(table), std::end(table)}; };
  switch (kind) {
    case K::kModel: return of(kModel);
    case K::kGraph: return of(kGraph);
    case K::kNode: return of(kNode);
    case K::kAttribute: return of(kAttribute);
    case K::kTensor: return of(kTensor);
    case K::kSparse: return of(kSparse);
    case K::kValueInfo: return of(kValueInfo);
    case K::kAnnotation: return of(kAnnotation);
    case K::kTraining: return of(kTraining);
    case K::kFunction: return of(kFunction);
    case K::kNodeDevice: return of(kNodeDevice);
    case K::kSharding: return of(kSharding);
    case K::kIntIntList: return of(kIntIntList);
    case K::kShardedDim: return of(kShardedDim);
    case K::kType: return of(kType);
    case K::kTypeTensor:
    case K::kTypeSparse: return of(kTypeTensor);  // both hold their shape in field 2
    case K::kTypeSequence:
    case K::kTypeOptional: return of(kTypeSequence);  // both hold their element type in field 1
    case K::kTypeMap: return of(kTypeMap);
    case K::kShape: return of(kShape);
    default: return Rules{nullptr, nullptr};  // no field protobuf looks inside
  }
}

struct Field {
  std::uint32_t number = 0;
  int type = 0;
  std::uint64_t value = 0;    // a varint's value
  std::string_view payload;  // a length-delimited field's bytes
};

// A message as protobuf sees it: every occurrence of a singular message field, in order.
using Message = std::vector<std::string_view>;

class Walk {
 public:
  std::vector<std::string> locations;
  std::string error;  // why the bytes cannot be read
  bool unnamed = false;  // a tensor lies in external data that names no file

  bool model(std::string_view bytes) {
    // protobuf reads no message of 2 GiB or more.
    if (bytes.size() > kMaxLength) return fail("it is larger than 2 GiB");
    return message(Kind::kModel, Message{bytes}, 0);
  }

 private:
  // The longest length-delimited field protobuf reads (its parser keeps 16 bytes of slop below INT_MAX).
  static constexpr std::uint64_t kMaxLength = 0x7fffffffULL - 16;

  bool fail(std::string why) {
    if (error.empty()) error = std::move(why);
    return false;
  }
  bool too_deep() { return fail("it nests messages deeper than " + std::to_string(kMaxModelNesting) + " levels"); }

  // A message of `kind`, its occurrences merged: every field read, every message field walked
  // (a repeated one at once, a singular one merged after the pass), every packed field checked.
  bool message(Kind kind, const Message& m, int depth) {
    if (depth > kMaxModelNesting) return too_deep();
    const Rules rules = rules_of(kind);
    std::vector<std::pair<const Rule*, Message>> singular;
    std::int32_t data_location = 0;  // DEFAULT
    std::optional<std::string_view> location;
    for (std::string_view bytes : m) {
      std::size_t at = 0;
      while (at < bytes.size()) {
        Field f;
        if (!next(bytes, at, depth, f)) return false;
        if (kind == Kind::kTensor && f.number == 14 && f.type == kVarint) {
          const auto value = static_cast<std::int32_t>(static_cast<std::uint32_t>(f.value));
          if (value == 0 || value == 1) data_location = value;  // another value is an unknown field
        }
        if (f.type != kLength) continue;
        const Rule* rule = rules.begin;
        while (rule != rules.end && rule->number != f.number) ++rule;
        if (rule == rules.end) continue;
        switch (rule->holds) {
          case Holds::kMessage: {
            auto it = singular.begin();
            while (it != singular.end() && it->first != rule) ++it;
            if (it == singular.end()) it = singular.insert(singular.end(), {rule, Message{}});
            it->second.push_back(f.payload);
            break;
          }
          case Holds::kMessages:
            if (kind == Kind::kTensor && f.number == 13) {
              if (!entry(f.payload, depth + 1, location)) return false;
            } else if (!message(rule->kind, Message{f.payload}, depth + 1)) {
              return false;
            }
            break;
          default:
            if (!packed(rule->holds, f.payload)) return false;
        }
      }
    }
    for (const auto& [rule, occurrences] : singular)
      if (!message(rule->kind, occurrences, depth + 1)) return false;
    if (kind == Kind::kTensor && data_location == 1) {
      if (!location) {
        unnamed = true;
      } else if (std::string name(*location); seen_.insert(name).second) {
        locations.push_back(std::move(name));
      }
    }
    return true;
  }

  // An external_data entry of a tensor: onnx reads the entries in order, so a later "location"
  // replaces an earlier one.
  bool entry(std::string_view bytes, int depth, std::optional<std::string_view>& location) {
    if (depth > kMaxModelNesting) return too_deep();
    std::optional<std::string_view> key, text;
    std::size_t at = 0;
    while (at < bytes.size()) {
      Field f;
      if (!next(bytes, at, depth, f)) return false;
      if (f.type == kLength && f.number == 1) key = f.payload;
      if (f.type == kLength && f.number == 2) text = f.payload;
    }
    if (key == "location") location = text.value_or(std::string_view());
    return true;
  }

  // A packed run of numbers, read whole as protobuf reads it: no number cut short, no partial
  // fixed-size element.
  bool packed(Holds holds, std::string_view bytes) {
    if (holds == Holds::kPackedFixed32 && bytes.size() % 4 != 0)
      return fail("it holds a packed field of 4-byte numbers whose length is not a multiple of 4");
    if (holds == Holds::kPackedFixed64 && bytes.size() % 8 != 0)
      return fail("it holds a packed field of 8-byte numbers whose length is not a multiple of 8");
    if (holds != Holds::kPackedVarints) return true;
    std::size_t at = 0;
    std::uint64_t value = 0;
    while (at < bytes.size())
      if (!varint(bytes, at, value)) return false;
    return true;
  }

  bool varint(std::string_view bytes, std::size_t& at, std::uint64_t& out) {
    out = 0;
    // Bits past the 64th of a tenth byte are dropped, as protobuf drops them.
    for (int shift = 0; shift < 70; shift += 7) {
      if (at >= bytes.size()) return fail("it ends inside a number");
      const auto byte = static_cast<std::uint8_t>(bytes[at++]);
      out |= static_cast<std::uint64_t>(byte & 0x7f) << shift;
      if ((byte & 0x80) == 0) return true;
    }
    return fail("it holds a number longer than 10 bytes");
  }

  bool tag(std::string_view bytes, std::size_t& at, std::uint32_t& number, int& type) {
    std::uint64_t raw = 0;
    const std::size_t start = at;
    if (!varint(bytes, at, raw)) return false;
    // A tag is a 32-bit number in at most 5 bytes.
    if (at - start > 5 || raw > 0xffffffffULL || (raw >> 3) == 0) return fail("it holds a field tag that is no field");
    number = static_cast<std::uint32_t>(raw >> 3);
    type = static_cast<int>(raw & 7);
    if (type > kFixed32) return fail("it holds a field of wire type " + std::to_string(type));
    return true;
  }

  // A field's length, which protobuf reads as a 32-bit number in at most 5 bytes.
  bool length(std::string_view bytes, std::size_t& at, std::uint64_t& size) {
    const std::size_t start = at;
    if (!varint(bytes, at, size)) return false;
    if (at - start > 5) return fail("it holds a field length written in more than 5 bytes");
    if (size > kMaxLength) return fail("it holds a field longer than 2 GiB");
    return true;
  }

  // Skips `count` bytes; false when fewer are left.
  bool skip(std::string_view bytes, std::size_t& at, std::uint64_t count) {
    if (count > bytes.size() - at) return fail("it ends inside a field");
    at += static_cast<std::size_t>(count);
    return true;
  }

  // Reads the field at `at`; a group is skipped whole (iteratively, its nesting counted as
  // message nesting), an end of group outside one is refused.
  bool next(std::string_view bytes, std::size_t& at, int depth, Field& f) {
    if (!tag(bytes, at, f.number, f.type)) return false;
    switch (f.type) {
      case kVarint:
        return varint(bytes, at, f.value);
      case kFixed64:
        return skip(bytes, at, 8);
      case kFixed32:
        return skip(bytes, at, 4);
      case kLength: {
        std::uint64_t size = 0;
        if (!length(bytes, at, size)) return false;
        const std::size_t start = at;
        if (!skip(bytes, at, size)) return false;
        f.payload = bytes.substr(start, static_cast<std::size_t>(size));
        return true;
      }
      case kEndGroup:
        return fail("it ends a group it never started");
      default:
        break;
    }
    std::vector<std::uint32_t> open{f.number};
    while (!open.empty()) {
      if (depth + static_cast<int>(open.size()) > kMaxModelNesting) return too_deep();
      std::uint32_t number = 0;
      int type = 0;
      std::uint64_t value = 0;
      if (!tag(bytes, at, number, type)) return false;
      switch (type) {
        case kVarint:
          if (!varint(bytes, at, value)) return false;
          break;
        case kFixed64:
          if (!skip(bytes, at, 8)) return false;
          break;
        case kFixed32:
          if (!skip(bytes, at, 4)) return false;
          break;
        case kLength:
          if (!length(bytes, at, value) || !skip(bytes, at, value)) return false;
          break;
        case kStartGroup:
          open.push_back(number);
          break;
        default:  // kEndGroup
          if (number != open.back()) return fail("it ends a group it never started");
          open.pop_back();
      }
    }
    return true;
  }

  std::unordered_set<std::string> seen_;
};

}  // namespace onnx_detail

struct ExternalDataFiles {
  std::vector<std::string> locations;  // in the order the model first names them
  std::string refusal;                 // empty when the model was read whole
  bool unreadable = false;             // the refusal is of bytes protobuf cannot read
};

// The "location" of every tensor whose data lies outside the model, wherever the schema can hold
// a tensor: its graph, its training graphs, the graphs and tensors inside node attributes
// (recursively) and its functions' nodes and attribute defaults. Linear in the size of the model;
// nesting bounded by kMaxModelNesting. Bytes protobuf cannot read are refused before a tensor
// without a file name is.
inline ExternalDataFiles external_data_files(std::string_view model) {
  onnx_detail::Walk walk;
  ExternalDataFiles out;
  if (!walk.model(model)) {
    out.refusal = walk.error;
    out.unreadable = true;
    return out;
  }
  if (walk.unnamed) {
    out.refusal = "a tensor of the model lies in external data that names no file";
    return out;
  }
  out.locations = std::move(walk.locations);
  return out;
}

}  // namespace nuvra::core
