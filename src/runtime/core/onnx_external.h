// The external data files a serialized ONNX model names, read as protobuf's own parser reads the
// model: a singular message written twice is one merged message (its later scalars win, its
// repeated fields append), repeated fields append, unknown fields of every wire type (groups
// nested too) are skipped, a field of the wrong wire type is unknown, and an enum is the low 32
// bits of its varint, kept only when the (closed) enum knows it. Plain C++, so it can be fuzzed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace nuvra::core {

// How deep messages (and groups) may nest: protobuf's own default recursion limit.
inline constexpr int kMaxModelNesting = 100;

namespace onnx_detail {

enum WireType : int { kVarint = 0, kFixed64 = 1, kLength = 2, kStartGroup = 3, kEndGroup = 4, kFixed32 = 5 };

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
  std::string error;  // why the bytes cannot be read, or what the model lacks
  bool unreadable = false;

  bool model(std::string_view bytes) {
    Message graph, self{bytes};
    return fields(self, 1, [&](const Field& f) {
             if (f.type != kLength) return true;
             if (f.number == 7) graph.push_back(f.payload);
             if (f.number == 20) return training_info(Message{f.payload}, 2);
             if (f.number == 25) return function(Message{f.payload}, 2);
             return true;
           }) &&
           (graph.empty() || this->graph(graph, 2));
  }

 private:
  // Calls `visit` on every field of `m` in order; false on bytes protobuf refuses (or when
  // `visit` says so).
  template <class Visit>
  bool fields(const Message& m, int depth, Visit&& visit) {
    if (depth > kMaxModelNesting) return fail("it nests messages deeper than " + std::to_string(kMaxModelNesting) + " levels");
    for (std::string_view bytes : m) {
      std::size_t at = 0;
      while (at < bytes.size()) {
        Field f;
        if (!next(bytes, at, depth, f)) return false;
        if (!visit(f)) return false;
      }
    }
    return true;
  }

  bool fail(std::string why, bool read = false) {
    if (error.empty()) error = std::move(why), unreadable = !read;
    return false;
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
        if (!varint(bytes, at, size)) return false;
        if (size > 0x7fffffffULL) return fail("it holds a field longer than 2 GiB");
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
      if (depth + static_cast<int>(open.size()) > kMaxModelNesting)
        return fail("it nests messages deeper than " + std::to_string(kMaxModelNesting) + " levels");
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
          if (!varint(bytes, at, value) || !skip(bytes, at, value)) return false;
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

  // A message whose fields 1 and 2 are singular messages of one kind, each merged before it is walked.
  bool first_two(const Message& m, int depth, bool (Walk::*walk)(const Message&, int)) {
    Message first, second;
    return fields(m, depth, [&](const Field& f) {
             if (f.type == kLength && f.number == 1) first.push_back(f.payload);
             if (f.type == kLength && f.number == 2) second.push_back(f.payload);
             return true;
           }) &&
           (first.empty() || (this->*walk)(first, depth + 1)) && (second.empty() || (this->*walk)(second, depth + 1));
  }

  // TrainingInfoProto: initialization (1) and algorithm (2) graphs.
  bool training_info(const Message& m, int depth) { return first_two(m, depth, &Walk::graph); }

  bool function(const Message& m, int depth) {
    return fields(m, depth, [&](const Field& f) {
      if (f.type != kLength) return true;
      if (f.number == 7) return node(Message{f.payload}, depth + 1);
      if (f.number == 11) return attribute(Message{f.payload}, depth + 1);
      return true;
    });
  }

  bool graph(const Message& m, int depth) {
    return fields(m, depth, [&](const Field& f) {
      if (f.type != kLength) return true;
      if (f.number == 1) return node(Message{f.payload}, depth + 1);
      if (f.number == 5) return tensor(Message{f.payload}, depth + 1);
      if (f.number == 15) return sparse(Message{f.payload}, depth + 1);
      return true;
    });
  }

  bool node(const Message& m, int depth) {
    return fields(m, depth, [&](const Field& f) {
      return f.type != kLength || f.number != 5 || attribute(Message{f.payload}, depth + 1);
    });
  }

  bool attribute(const Message& m, int depth) {
    Message t, g, sparse_tensor;
    return fields(m, depth, [&](const Field& f) {
             if (f.type != kLength) return true;
             if (f.number == 5) t.push_back(f.payload);
             if (f.number == 6) g.push_back(f.payload);
             if (f.number == 22) sparse_tensor.push_back(f.payload);
             if (f.number == 10) return tensor(Message{f.payload}, depth + 1);
             if (f.number == 11) return graph(Message{f.payload}, depth + 1);
             if (f.number == 23) return sparse(Message{f.payload}, depth + 1);
             return true;
           }) &&
           (t.empty() || tensor(t, depth + 1)) && (g.empty() || graph(g, depth + 1)) &&
           (sparse_tensor.empty() || sparse(sparse_tensor, depth + 1));
  }

  // SparseTensorProto: values (1) and indices (2) tensors.
  bool sparse(const Message& m, int depth) { return first_two(m, depth, &Walk::tensor); }

  bool tensor(const Message& m, int depth) {
    std::int32_t data_location = 0;  // DEFAULT
    std::optional<std::string_view> location;
    const bool read = fields(m, depth, [&](const Field& f) {
      if (f.number == 14 && f.type == kVarint) {
        const auto value = static_cast<std::int32_t>(static_cast<std::uint32_t>(f.value));
        if (value == 0 || value == 1) data_location = value;  // another value is an unknown field
      }
      if (f.number == 13 && f.type == kLength) {
        std::optional<std::string_view> key, text;
        if (!fields(Message{f.payload}, depth + 1, [&](const Field& e) {
              if (e.type == kLength && e.number == 1) key = e.payload;
              if (e.type == kLength && e.number == 2) text = e.payload;
              return true;
            }))
          return false;
        // onnx reads the entries in order: a later "location" replaces an earlier one.
        if (key == "location") location = text.value_or(std::string_view());
      }
      return true;
    });
    if (!read || data_location != 1) return read;
    if (!location) return fail("a tensor of the model lies in external data that names no file", true);
    std::string name(*location);
    if (seen_.insert(name).second) locations.push_back(std::move(name));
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

// The "location" of every tensor whose data lies outside the model: in its graph, its training
// graphs, the graphs and tensors inside node attributes (recursively) and its functions' nodes and
// attribute defaults. Linear in the size of the model; nesting bounded by kMaxModelNesting.
inline ExternalDataFiles external_data_files(std::string_view model) {
  onnx_detail::Walk walk;
  ExternalDataFiles out;
  if (!walk.model(model)) {
    out.refusal = walk.error;
    out.unreadable = walk.unreadable;
    return out;
  }
  out.locations = std::move(walk.locations);
  return out;
}

}  // namespace nuvra::core
