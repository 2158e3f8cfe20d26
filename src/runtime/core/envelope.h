// The stream envelope's text forms: JSON written the way Python's json module writes it
// (ensure_ascii, ", " and ": ", NaN tokens, float repr) and a JSON reader that accepts what
// json.loads accepts. Plain C++: the CPython edge walks objects and builds them.
#pragma once

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>

namespace nuvra::core {

// repr(float) for a finite double: shortest round-trip digits, exponent form outside 1e-4..1e16.
// Built on the stack and appended once: it is written for every number of every reply.
inline void append_float_repr(std::string& out, double v) {
  if (v == 0.0) {
    out += std::signbit(v) ? "-0.0" : "0.0";
    return;
  }
  char sci[40];
  const char* end = std::to_chars(sci, sci + sizeof sci, v, std::chars_format::scientific).ptr;
  const char* p = sci;
  char text[48];  // sign, "0.000" and 17 digits at the most, or the exponent form
  size_t k = 0;
  if (*p == '-') text[k++] = *p++;
  // d[.ddd]e±x: the digits without the point, then the exponent
  char digits[24];
  int n = 0;
  for (; *p != 'e'; ++p)
    if (*p != '.') digits[n++] = *p;
  ++p;
  const bool exp_negative = *p == '-';
  if (*p == '-' || *p == '+') ++p;
  int exp = 0;
  for (; p < end; ++p) exp = exp * 10 + (*p - '0');
  if (exp_negative) exp = -exp;
  auto put = [&](const char* from, int count) {
    std::memcpy(text + k, from, static_cast<size_t>(count));
    k += static_cast<size_t>(count);
  };
  const int decpt = exp + 1;
  if (decpt > -4 && decpt <= 16) {
    if (decpt <= 0) {
      put("0.000", 2 - decpt);
      put(digits, n);
    } else if (decpt >= n) {
      put(digits, n);
      std::memset(text + k, '0', static_cast<size_t>(decpt - n));
      k += static_cast<size_t>(decpt - n);
      put(".0", 2);
    } else {
      put(digits, decpt);
      text[k++] = '.';
      put(digits + decpt, n - decpt);
    }
  } else {
    text[k++] = digits[0];
    if (n > 1) {
      text[k++] = '.';
      put(digits + 1, n - 1);
    }
    put(exp < 0 ? "e-" : "e+", 2);
    const int a = exp < 0 ? -exp : exp;
    if (a < 10) text[k++] = '0';
    k = static_cast<size_t>(std::to_chars(text + k, text + sizeof text, a).ptr - text);
  }
  out.append(text, k);
}

// A JSON number as json.dumps writes it, with the bare tokens for non-finite values.
inline void append_json_double(std::string& out, double v) {
  if (std::isnan(v)) {
    out += "NaN";
  } else if (std::isinf(v)) {
    out += v > 0 ? "Infinity" : "-Infinity";
  } else {
    append_float_repr(out, v);
  }
}

inline void append_json_int(std::string& out, long long v) {
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

namespace detail {
inline void append_u_escape(std::string& out, uint32_t unit) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(unit >> shift) & 0xF];
}
}  // namespace detail

// A JSON string with ensure_ascii, from code points held in units of 1, 2 or 4 bytes.
template <class Unit>
void append_json_string(std::string& out, const Unit* s, size_t n) {
  out += '"';
  for (size_t i = 0; i < n; ++i) {
    const uint32_t c = static_cast<uint32_t>(s[i]);
    switch (c) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      default: break;
    }
    if (c >= ' ' && c <= '~') {
      out += static_cast<char>(c);
    } else if (c > 0xFFFF) {
      const uint32_t v = c - 0x10000;
      detail::append_u_escape(out, 0xD800 | (v >> 10));
      detail::append_u_escape(out, 0xDC00 | (v & 0x3FF));
    } else {
      detail::append_u_escape(out, c);
    }
  }
  out += '"';
}

// Where and why a JSON text was refused: json.JSONDecodeError's message and byte offset.
// The JSON number token starting at s[i]: its end, and whether json.loads makes a float of it
// (a fraction or an exponent). False when no number starts there.
inline bool scan_json_number(std::string_view s, size_t i, size_t& end, bool& real) {
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  size_t j = i;
  if (j < s.size() && s[j] == '-') ++j;
  if (j >= s.size() || !digit(s[j])) return false;
  if (s[j] == '0') {
    ++j;
  } else {
    while (j < s.size() && digit(s[j])) ++j;
  }
  real = false;
  if (j + 1 < s.size() && s[j] == '.' && digit(s[j + 1])) {
    real = true;
    j += 2;
    while (j < s.size() && digit(s[j])) ++j;
  }
  if (j < s.size() && (s[j] == 'e' || s[j] == 'E')) {
    size_t k = j + 1;
    if (k < s.size() && (s[k] == '+' || s[k] == '-')) ++k;
    if (k < s.size() && digit(s[k])) {
      real = true;
      j = k;
      while (j < s.size() && digit(s[j])) ++j;
    }
  }
  end = j;
  return true;
}

struct JsonError : std::runtime_error {
  JsonError(const char* what, size_t at, bool depth = false) : std::runtime_error(what), pos(at), too_deep(depth) {}
  size_t pos;
  bool too_deep;
};

// True when the bytes are well-formed UTF-8 (no surrogates, no overlongs).
inline bool valid_utf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    int len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 ? 2 : 0;
    if (len == 0 || c > 0xF4 || i + len > s.size()) return false;
    const auto c1 = static_cast<unsigned char>(s[i + 1]);
    if ((c1 & 0xC0) != 0x80) return false;
    if (c == 0xE0 && c1 < 0xA0) return false;
    if (c == 0xED && c1 >= 0xA0) return false;
    if (c == 0xF0 && c1 < 0x90) return false;
    if (c == 0xF4 && c1 >= 0x90) return false;
    for (int k = 2; k < len; ++k)
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    i += static_cast<size_t>(len);
  }
  return true;
}

// Recursive-descent JSON reader over UTF-8 bytes, json.loads's grammar (NaN, Infinity, -Infinity
// included, control characters refused inside strings). A Builder supplies:
//   using Value = ...;  Value null(); Value boolean(bool); Value integer(std::string_view digits);
//   Value real(double); Value string(std::string_view utf8, bool lone_surrogates);
//   Value array(); void push(Value&, Value&&); Value object(); void set(Value&, Value&& key, Value&&);
template <class Builder>
class JsonReader {
 public:
  using Value = typename Builder::Value;
  static constexpr int kMaxDepth = 900;

  JsonReader(std::string_view text, Builder& builder) : s_(text), b_(builder) {}

  Value parse() {
    skip_ws();
    Value v = value(0);
    skip_ws();
    if (i_ != s_.size()) throw JsonError("Extra data", i_);
    return v;
  }

 private:
  void skip_ws() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) ++i_;
  }
  bool starts(std::string_view word) const { return s_.substr(i_, word.size()) == word; }

  Value value(int depth) {
    if (i_ >= s_.size()) throw JsonError("Expecting value", i_);
    const char c = s_[i_];
    if (c == '"') return string_value();
    if (c == '{') return object_value(depth + 1);
    if (c == '[') return array_value(depth + 1);
    if (c == 'n' && starts("null")) return i_ += 4, b_.null();
    if (c == 't' && starts("true")) return i_ += 4, b_.boolean(true);
    if (c == 'f' && starts("false")) return i_ += 5, b_.boolean(false);
    if (c == 'N' && starts("NaN")) return i_ += 3, b_.real(std::nan(""));
    if (c == 'I' && starts("Infinity")) return i_ += 8, b_.real(HUGE_VAL);
    if (c == '-' && starts("-Infinity")) return i_ += 9, b_.real(-HUGE_VAL);
    if (c == '-' || (c >= '0' && c <= '9')) return number();
    throw JsonError("Expecting value", i_);
  }

  Value number() {
    const size_t start = i_;
    size_t j = 0;
    bool is_real = false;
    if (!scan_json_number(s_, i_, j, is_real)) throw JsonError("Expecting value", start);
    i_ = j;
    const std::string_view text = s_.substr(start, j - start);
    if (!is_real) return b_.integer(text);
    double v = 0;
    const auto r = std::from_chars(text.data(), text.data() + text.size(), v);
    if (r.ec == std::errc::result_out_of_range) v = std::strtod(std::string(text).c_str(), nullptr);
    return b_.real(v);
  }

  static int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }
  uint32_t hex4(size_t at) const {
    if (at + 4 > s_.size()) throw JsonError("Invalid \\uXXXX escape", at - 1);
    uint32_t v = 0;
    for (size_t k = at; k < at + 4; ++k) {
      const int h = hex_value(s_[k]);
      if (h < 0) throw JsonError("Invalid \\uXXXX escape", at - 1);
      v = v << 4 | static_cast<uint32_t>(h);
    }
    return v;
  }
  static void put_utf8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }

  // The string at i_ (on its opening quote), as UTF-8; lone surrogates kept in their 3-byte form.
  std::string_view raw_string(bool& lone) {
    const size_t begin = i_;
    size_t j = ++i_;
    // Fast path: no escapes.
    while (j < s_.size() && s_[j] != '"' && s_[j] != '\\' && static_cast<unsigned char>(s_[j]) >= 0x20) ++j;
    if (j < s_.size() && s_[j] == '"') {
      std::string_view v = s_.substr(i_, j - i_);
      if (!valid_utf8(v)) throw JsonError("Invalid UTF-8", i_);
      i_ = j + 1;
      lone = false;
      return v;
    }
    scratch_.assign(s_.data() + i_, j - i_);
    for (;;) {
      if (j >= s_.size()) throw JsonError("Unterminated string starting at", begin);
      const char c = s_[j];
      if (c == '"') break;
      if (static_cast<unsigned char>(c) < 0x20) throw JsonError("Invalid control character at", j);
      if (c != '\\') {
        scratch_ += c;
        ++j;
        continue;
      }
      if (j + 1 >= s_.size()) throw JsonError("Unterminated string starting at", begin);
      const char e = s_[j + 1];
      switch (e) {
        case '"': scratch_ += '"'; break;
        case '\\': scratch_ += '\\'; break;
        case '/': scratch_ += '/'; break;
        case 'b': scratch_ += '\b'; break;
        case 'f': scratch_ += '\f'; break;
        case 'n': scratch_ += '\n'; break;
        case 'r': scratch_ += '\r'; break;
        case 't': scratch_ += '\t'; break;
        case 'u': {
          uint32_t cp = hex4(j + 2);
          j += 6;
          if (cp >= 0xD800 && cp <= 0xDBFF && j + 1 < s_.size() && s_[j] == '\\' && s_[j + 1] == 'u') {
            const uint32_t low = hex4(j + 2);
            if (low >= 0xDC00 && low <= 0xDFFF) {
              cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
              j += 6;
            }
          }
          if (cp >= 0xD800 && cp <= 0xDFFF) lone = true;
          put_utf8(scratch_, cp);
          continue;
        }
        default: throw JsonError("Invalid \\escape", j);
      }
      j += 2;
    }
    if (!valid_utf8(s_.substr(i_, j - i_))) throw JsonError("Invalid UTF-8", i_);
    i_ = j + 1;
    return scratch_;
  }

  Value string_value() {
    bool lone = false;
    const std::string_view v = raw_string(lone);
    return b_.string(v, lone);
  }

  Value object_value(int depth) {
    if (depth > kMaxDepth) throw JsonError("maximum recursion depth exceeded while decoding a JSON object", i_, true);
    ++i_;
    Value obj = b_.object();
    skip_ws();
    if (i_ < s_.size() && s_[i_] == '}') return ++i_, obj;
    for (;;) {
      if (i_ >= s_.size() || s_[i_] != '"')
        throw JsonError("Expecting property name enclosed in double quotes", i_);
      Value key = string_value();
      skip_ws();
      if (i_ >= s_.size() || s_[i_] != ':') throw JsonError("Expecting ':' delimiter", i_);
      ++i_;
      skip_ws();
      Value v = value(depth);
      b_.set(obj, std::move(key), std::move(v));
      skip_ws();
      if (i_ < s_.size() && s_[i_] == '}') return ++i_, obj;
      if (i_ >= s_.size() || s_[i_] != ',') throw JsonError("Expecting ',' delimiter", i_);
      ++i_;
      skip_ws();
    }
  }

  Value array_value(int depth) {
    if (depth > kMaxDepth) throw JsonError("maximum recursion depth exceeded while decoding a JSON array", i_, true);
    ++i_;
    Value arr = b_.array();
    skip_ws();
    if (i_ < s_.size() && s_[i_] == ']') return ++i_, arr;
    for (;;) {
      Value v = value(depth);
      b_.push(arr, std::move(v));
      skip_ws();
      if (i_ < s_.size() && s_[i_] == ']') return ++i_, arr;
      if (i_ >= s_.size() || s_[i_] != ',') throw JsonError("Expecting ',' delimiter", i_);
      ++i_;
      skip_ws();
    }
  }

  std::string_view s_;
  Builder& b_;
  size_t i_ = 0;
  std::string scratch_;
};

}  // namespace nuvra::core
