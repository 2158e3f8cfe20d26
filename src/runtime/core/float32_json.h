// Numbers between JSON text and float32 buffers without Python values in between: picking one
// member's number or rectangular nest of numbers out of a JSON object straight into float32 (as
// NumPy casts what json.loads makes of it), and writing a float32 nest as json.dumps writes the
// nested floats of tolist().
#pragma once

#include <algorithm>
#include <charconv>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <fast_float/fast_float.h>

#include "runtime/core/envelope.h"

namespace nuvra::core {

// A number (`shape` empty) or a rectangular nest of numbers, in C order.
struct Float32Nest {
  std::vector<int64_t> shape;
  std::vector<float> values;
};

// Reads `doc[outer][inner]`, or `doc[inner]` when the object has no `outer` member (the last of
// duplicate keys counts, as with json.loads), into `out`. True only when the whole text is JSON
// that json.loads reads and the member is a number, true/false, or a rectangular nest of those:
// anything else (invalid text, ragged rows, strings, null, integers beyond 18 digits, values
// beyond float32's range, escaped keys, nests deeper than kMaxDepth) is false, and the caller's
// general path decides, with its own errors.
class Float32Picker {
 public:
  static constexpr int kMaxDepth = 64;

  Float32Picker(std::string_view text, std::string_view outer, std::string_view inner)
      : s_(text), outer_(outer), inner_(inner) {}

  bool pick(Float32Nest& out) {
    skip_ws();
    if (!at('{') || !object(0, Role::kTop)) return false;
    skip_ws();
    if (i_ != s_.size()) return false;
    Candidate& chosen = outer_seen_ ? from_outer_ : from_top_;
    if ((outer_seen_ && !outer_is_object_) || !chosen.found || !chosen.plain) return false;
    out = std::move(chosen.nest);
    return true;
  }

 private:
  // What an object's members are looked at for: the document, the outer member's object, or nothing.
  enum class Role { kTop, kOuter, kNone };
  enum class Kind : uint8_t { kUnset, kNumber, kArray };
  struct Candidate {
    bool found = false, plain = false;
    Float32Nest nest;
  };

  bool at(char c) const { return i_ < s_.size() && s_[i_] == c; }
  void skip_ws() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) ++i_;
  }
  bool word(std::string_view w) {
    if (s_.substr(i_, w.size()) != w) return false;
    i_ += w.size();
    return true;
  }
  static bool digit(char c) { return c >= '0' && c <= '9'; }
  static bool hex(char c) { return digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

  // A string on its opening quote; `raw` is its content when it holds no escape.
  bool string(std::string_view& raw, bool& escaped) {
    size_t j = ++i_;
    bool high = false;
    escaped = false;
    for (;;) {
      if (j >= s_.size()) return false;
      const auto c = static_cast<unsigned char>(s_[j]);
      if (c == '"') break;
      if (c < 0x20) return false;
      if (c >= 0x80) high = true;
      if (c != '\\') {
        ++j;
        continue;
      }
      escaped = true;
      if (j + 1 >= s_.size()) return false;
      const char e = s_[j + 1];
      if (e == 'u') {
        if (j + 6 > s_.size()) return false;
        for (size_t k = j + 2; k < j + 6; ++k)
          if (!hex(s_[k])) return false;
        j += 6;
      } else if (e == '"' || e == '\\' || e == '/' || e == 'b' || e == 'f' || e == 'n' || e == 'r' || e == 't') {
        j += 2;
      } else {
        return false;
      }
    }
    raw = s_.substr(i_, j - i_);
    if (high && !valid_utf8(raw)) return false;
    i_ = j + 1;
    return true;
  }

  // Eight digits at once (the digit test and the multiply steps of fast_float's SWAR parse).
  bool eight_digits(size_t at) const {
    uint64_t v = 0;
    std::memcpy(&v, s_.data() + at, 8);
    return ((v & 0xF0F0F0F0F0F0F0F0) | (((v + 0x0606060606060606) & 0xF0F0F0F0F0F0F0F0) >> 4)) ==
           0x3333333333333333;
  }
  uint64_t eight_digits_value(size_t at) const {
    uint64_t v = 0;
    std::memcpy(&v, s_.data() + at, 8);
    v -= 0x3030303030303030;
    v = (v * 10) + (v >> 8);
    constexpr uint64_t kMask = 0x000000FF000000FF, kMul1 = 0x000F424000000064, kMul2 = 0x0000271000000001;
    return (((v & kMask) * kMul1) + (((v >> 16) & kMask) * kMul2)) >> 32;
  }

  // m * 10^scale as float32, as the correctly rounded double rounds to float32. The product of
  // the rounded operands is within 3 units in the last place of that double; unless it lies that
  // close to a point halfway between two float32 values, both round to the same float32, so the
  // exact double (fast_float's) is needed only there and near float32's ends.
  static bool quick_float32(uint64_t mantissa, int digits, int scale, bool negative, float& v) {
    static constexpr double kTens[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                       1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
    static constexpr double kTenths[] = {1e0,   1e-1,  1e-2,  1e-3,  1e-4,  1e-5,  1e-6,  1e-7,
                                         1e-8,  1e-9,  1e-10, 1e-11, 1e-12, 1e-13, 1e-14, 1e-15,
                                         1e-16, 1e-17, 1e-18, 1e-19, 1e-20, 1e-21, 1e-22};
    if (digits > 19 || scale < -22 || scale > 22) return false;
    if (mantissa == 0) return v = negative ? -0.0f : 0.0f, true;
    const double m = static_cast<double>(mantissa);
    const double d = scale < 0 ? m * kTenths[-scale] : m * kTens[scale];
    if (!(d >= 0x1p-125 && d < 0x1p127)) return false;  // float32's ends: the exact double decides
    // The bits a float32 drops: halfway is 1 followed by 28 zeros.
    constexpr uint64_t kDropped = (uint64_t{1} << 29) - 1, kHalf = uint64_t{1} << 28, kMargin = 64;
    uint64_t bits = 0;
    std::memcpy(&bits, &d, sizeof bits);
    const uint64_t low = bits & kDropped;
    if ((low > kHalf ? low - kHalf : kHalf - low) <= kMargin) return false;
    const auto f = static_cast<float>(d);
    v = negative ? -f : f;
    return true;
  }

  // One number (or true/false) as float32, the way NumPy casts the Python value json.loads
  // makes of it: a float is the correctly rounded double, then cast.
  bool scalar(float& v) {
    const size_t n = s_.size();
    size_t j = i_;
    const bool negative = j < n && s_[j] == '-';
    if (negative) ++j;
    if (j >= n || !digit(s_[j])) {
      const char c = j < n ? s_[j] : '\0';
      if (!negative && c == 't' && word("true")) return v = 1.0f, true;
      if (!negative && c == 'f' && word("false")) return v = 0.0f, true;
      if (!negative && c == 'N' && word("NaN")) return v = std::nanf(""), true;
      if (c == 'I' && word(negative ? "-Infinity" : "Infinity")) return v = negative ? -HUGE_VALF : HUGE_VALF, true;
      return false;
    }
    // The digits as one integer while they fit, and the power of ten to scale it by.
    uint64_t mantissa = 0;
    int digits = 0, scale = 0;
    auto take = [&](char d) {
      if (digits < 19) mantissa = mantissa * 10 + static_cast<uint64_t>(d - '0');
      ++digits;
    };
    if (s_[j] == '0') {
      ++j;
    } else {
      while (j < n && digit(s_[j])) take(s_[j++]);
    }
    bool real = false;
    if (j + 1 < n && s_[j] == '.' && digit(s_[j + 1])) {
      real = true;
      ++j;
      while (digits <= 11 && j + 8 <= n && eight_digits(j)) {
        mantissa = mantissa * 100000000 + eight_digits_value(j);
        digits += 8, scale -= 8, j += 8;
      }
      while (j < n && digit(s_[j])) take(s_[j++]), --scale;
    }
    if (j < n && (s_[j] == 'e' || s_[j] == 'E')) {
      size_t k = j + 1;
      const bool down = k < n && s_[k] == '-';
      if (k < n && (s_[k] == '+' || s_[k] == '-')) ++k;
      if (k < n && digit(s_[k])) {
        real = true;
        int e = 0;
        for (j = k; j < n && digit(s_[j]); ++j) e = e < 100000 ? e * 10 + (s_[j] - '0') : e;
        scale += down ? -e : e;
      }
    }
    if (!real) {
      if (digits > 18) return false;  // beyond int64: NumPy's own conversion decides
      const auto x = static_cast<int64_t>(mantissa);
      v = static_cast<float>(negative ? -x : x);
      i_ = j;
      return true;
    }
    if (quick_float32(mantissa, digits, scale, negative, v)) {
      i_ = j;
      return true;
    }
    double d = 0;
    const char* e = s_.data() + j;
    const auto r = fast_float::from_chars(s_.data() + i_, e, d);
    if (r.ec != std::errc() || r.ptr != e) return false;
    if (std::fabs(d) > FLT_MAX) return false;
    v = static_cast<float>(d);
    i_ = j;
    return true;
  }

  // A nest of numbers on its '[' (`level` axes in, `depth` into the document); `plain` turns
  // false at ragged rows or a value that is no number.
  bool nest(size_t level, size_t depth, Float32Nest& n, std::vector<Kind>& kinds, bool& plain) {
    if (depth >= static_cast<size_t>(kMaxDepth)) return false;
    if (kinds.size() <= level) kinds.resize(level + 1, Kind::kUnset);
    ++i_;
    skip_ws();
    int64_t count = 0;
    if (at(']')) {
      ++i_;
    } else {
      for (;;) {
        if (at('[')) {
          if (kinds[level] == Kind::kNumber) plain = false;
          kinds[level] = Kind::kArray;
          if (!nest(level + 1, depth + 1, n, kinds, plain)) return false;
        } else {
          float v = 0;
          if (scalar(v)) {
            if (kinds[level] == Kind::kArray) plain = false;
            kinds[level] = Kind::kNumber;
            n.values.push_back(v);
          } else {
            plain = false;
            if (!value(depth + 1, Role::kNone)) return false;
          }
        }
        ++count;
        skip_ws();
        if (at(']')) {
          ++i_;
          break;
        }
        if (!at(',')) return false;
        ++i_;
        skip_ws();
      }
    }
    // Rows end deepest first: the first row to end at a level sets that axis's length.
    if (n.shape.size() <= level) n.shape.resize(level + 1, -1);
    if (n.shape[level] < 0) {
      n.shape[level] = count;
    } else if (n.shape[level] != count) {
      plain = false;
    }
    return true;
  }

  // The value of a member the caller looks for.
  bool candidate(size_t depth, Candidate& c) {
    c = Candidate{};
    c.found = true;
    if (at('[')) {
      std::vector<Kind> kinds;
      c.plain = true;
      c.nest.values.reserve(scratch_hint_);
      if (!nest(0, depth, c.nest, kinds, c.plain)) return false;
      scratch_hint_ = std::max(scratch_hint_, c.nest.values.size());
      return true;
    }
    float v = 0;
    if (scalar(v)) {
      c.plain = true;
      c.nest.values.push_back(v);
      return true;
    }
    return value(depth, Role::kNone);
  }

  bool object(size_t depth, Role role) {
    if (depth >= static_cast<size_t>(kMaxDepth)) return false;
    ++i_;
    skip_ws();
    if (at('}')) return ++i_, true;
    for (;;) {
      if (!at('"')) return false;
      std::string_view key;
      bool escaped = false;
      if (!string(key, escaped)) return false;
      // An escaped key might spell a name looked for: only the general path can tell.
      if (escaped && role != Role::kNone) return false;
      skip_ws();
      if (!at(':')) return false;
      ++i_;
      skip_ws();
      bool ok = false;
      if (role == Role::kTop && key == outer_) {
        outer_seen_ = true;
        outer_is_object_ = at('{');
        from_outer_ = Candidate{};
        ok = outer_is_object_ ? object(depth + 1, Role::kOuter) : value(depth + 1, Role::kNone);
      } else if (role == Role::kTop && key == inner_) {
        ok = candidate(depth + 1, from_top_);
      } else if (role == Role::kOuter && key == inner_) {
        ok = candidate(depth + 1, from_outer_);
      } else {
        ok = value(depth + 1, Role::kNone);
      }
      if (!ok) return false;
      skip_ws();
      if (at('}')) return ++i_, true;
      if (!at(',')) return false;
      ++i_;
      skip_ws();
    }
  }

  bool array(size_t depth) {
    if (depth >= static_cast<size_t>(kMaxDepth)) return false;
    ++i_;
    skip_ws();
    if (at(']')) return ++i_, true;
    for (;;) {
      if (!value(depth + 1, Role::kNone)) return false;
      skip_ws();
      if (at(']')) return ++i_, true;
      if (!at(',')) return false;
      ++i_;
      skip_ws();
    }
  }

  // Any value, checked but not kept.
  bool value(size_t depth, Role role) {
    if (i_ >= s_.size()) return false;
    const char c = s_[i_];
    if (c == '{') return object(depth, role);
    if (c == '[') return array(depth);
    if (c == '"') {
      std::string_view raw;
      bool escaped = false;
      return string(raw, escaped);
    }
    if (c == 'n') return word("null");
    if (c == 't') return word("true");
    if (c == 'f') return word("false");
    if (c == 'N') return word("NaN");
    if (c == 'I') return word("Infinity");
    if (c == '-' && s_.substr(i_, 9) == "-Infinity") return i_ += 9, true;
    size_t end = 0;
    bool real = false;
    if (!scan_json_number(s_, i_, end, real)) return false;
    i_ = end;
    return true;
  }

  std::string_view s_, outer_, inner_;
  size_t i_ = 0;
  size_t scratch_hint_ = 0;
  bool outer_seen_ = false, outer_is_object_ = false;
  Candidate from_top_, from_outer_;
};

// A float32 nest as json.dumps writes tolist()'s nested floats (", " between items, repr of
// each value as a double, NaN/Infinity tokens). An empty `shape` writes the one number.
inline void append_float32_nest_json(std::string& out, const float* data, const int64_t* shape, size_t ndim) {
  if (ndim == 0) {
    append_json_double(out, static_cast<double>(*data));
    return;
  }
  int64_t inner = 1;
  for (size_t k = 1; k < ndim; ++k) inner *= shape[k];
  out += '[';
  for (int64_t i = 0; i < shape[0]; ++i) {
    if (i) out += ", ";
    append_float32_nest_json(out, data + i * inner, shape + 1, ndim - 1);
  }
  out += ']';
}

}  // namespace nuvra::core
