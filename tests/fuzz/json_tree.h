// A JSON tree built by the envelope's reader, and written back the way json.dumps writes it.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/core/envelope.h"

namespace fuzzing {

struct Json {
  enum Kind { kNull, kBool, kInt, kReal, kString, kArray, kObject } kind = kNull;
  bool flag = false;  // kBool; kString: holds lone surrogates
  double real = 0;
  std::string text;          // kInt digits; kString UTF-8 (surrogates in their 3-byte form)
  std::vector<Json> items;   // kArray; kObject as key, value, key, value...
};

// The callbacks through which the reader builds a tree: a call makes one value, and push and set
// move finished values into their container.
struct TreeBuilder {
  using Value = Json;
  Json null() { return {}; }
  Json boolean(bool b) {
    Json j;
    j.kind = Json::kBool;
    j.flag = b;
    return j;
  }
  Json integer(std::string_view digits) {
    Json j;
    j.kind = Json::kInt;
    // The digits stay text, so an integer of any length survives and is dumped as it was read.
    j.text = digits;
    return j;
  }
  Json real(double d) {
    Json j;
    j.kind = Json::kReal;
    j.real = d;
    return j;
  }
  Json string(std::string_view utf8, bool lone) {
    Json j;
    j.kind = Json::kString;
    j.text = utf8;
    j.flag = lone;
    return j;
  }
  Json array() {
    Json j;
    j.kind = Json::kArray;
    return j;
  }
  void push(Json& a, Json&& v) { a.items.push_back(std::move(v)); }
  Json object() {
    Json j;
    j.kind = Json::kObject;
    return j;
  }
  // Appends the pair without looking for an equal key, so duplicates stay in input order and an
  // object's items keeps an even size.
  void set(Json& o, Json&& k, Json&& v) {
    o.items.push_back(std::move(k));
    o.items.push_back(std::move(v));
  }
};

inline bool same_double(double a, double b) {
  // NaN equals NaN here, unlike with ==, and the next line tells 0.0 from -0.0, which == does not.
  if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b);
  return a == b && std::signbit(a) == std::signbit(b);
}

inline bool same(const Json& a, const Json& b) {
  if (a.kind != b.kind || a.items.size() != b.items.size()) return false;
  switch (a.kind) {
    case Json::kNull: break;
    case Json::kBool: return a.flag == b.flag;
    case Json::kReal: return same_double(a.real, b.real);
    case Json::kInt:
    case Json::kString: return a.text == b.text && a.flag == b.flag;
    case Json::kArray:
    case Json::kObject:
      // The sizes are known to be equal from the first line. Order counts, so objects with the
      // same members in another order differ.
      for (size_t i = 0; i < a.items.size(); ++i)
        if (!same(a.items[i], b.items[i])) return false;
  }
  return true;
}

// The code points of UTF-8 as the reader makes it (surrogates included).
inline std::vector<uint32_t> code_points(std::string_view s) {
  std::vector<uint32_t> out;
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    // The lead byte alone gives the length. C3 A9 is two bytes, 0x03 << 6 | 0x29 = 0xE9; ED A0 80
    // is three and gives the surrogate 0xD800.
    const int len = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    uint32_t cp = len == 1 ? c : len == 2 ? c & 0x1F : len == 3 ? c & 0x0F : c & 0x07;
    // The test on i + k keeps a sequence cut off at the end from being read past it.
    for (int k = 1; k < len && i + k < s.size(); ++k) cp = cp << 6 | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    out.push_back(cp);
    i += static_cast<size_t>(len);
  }
  return out;
}

inline void dump(std::string& out, const Json& j) {
  switch (j.kind) {
    case Json::kNull: out += "null"; return;
    case Json::kBool: out += j.flag ? "true" : "false"; return;
    case Json::kInt: out += j.text; return;
    case Json::kReal: nuvra::core::append_json_double(out, j.real); return;
    case Json::kString: {
      const std::vector<uint32_t> cps = code_points(j.text);
      nuvra::core::append_json_string(out, cps.data(), cps.size());
      return;
    }
    case Json::kArray:
    case Json::kObject: {
      const bool object = j.kind == Json::kObject;
      out += object ? '{' : '[';
      for (size_t i = 0; i < j.items.size(); ++i) {
        // In an object the odd positions are values: items a, 1, b, 2 come out as {a: 1, b: 2}.
        if (i) out += object && i % 2 ? ": " : ", ";
        dump(out, j.items[i]);
      }
      out += object ? '}' : ']';
      return;
    }
  }
}

}  // namespace fuzzing
