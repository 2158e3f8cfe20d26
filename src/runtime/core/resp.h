// Redis's wire protocol (RESP2) on plain buffers: commands written as arrays of bulk strings, and
// replies read in place, their texts views into the received bytes, so a large reply is never
// copied to be read.
#pragma once

#include <charconv>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace nuvra::core::resp {

// A reply that breaks the protocol; the connection cannot be used after it.
struct ProtocolError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Appends one command: `*<n>` then each argument as a bulk string.
class Command {
 public:
  Command(std::string& out, size_t arguments) : out_(out) { header('*', arguments); }
  Command& arg(std::string_view a) {
    header('$', a.size());
    out_.append(a);
    out_.append("\r\n", 2);
    return *this;
  }
  Command& arg(long long n) {
    char digits[24];
    const auto r = std::to_chars(digits, digits + sizeof digits, n);
    return arg(std::string_view(digits, static_cast<size_t>(r.ptr - digits)));
  }

 private:
  void header(char kind, size_t n) {
    char digits[24];
    const auto r = std::to_chars(digits, digits + sizeof digits, n);
    out_ += kind;
    out_.append(digits, static_cast<size_t>(r.ptr - digits));
    out_.append("\r\n", 2);
  }
  std::string& out_;
};

struct Value {
  enum class Kind : uint8_t { kSimple, kError, kInteger, kBulk, kArray, kNil };
  Kind kind = Kind::kNil;
  std::string_view text;  // simple string, error or bulk string
  long long integer = 0;
  std::vector<Value> items;  // array

  bool is(Kind k) const { return kind == k; }
};

// Reads one reply from the front of `data`. Returns the bytes it took, or 0 while the reply is
// not complete yet (read more and call again with the longer buffer); throws ProtocolError on
// bytes no server sends. Views in `out` point into `data`.
class Parser {
 public:
  static constexpr int kMaxDepth = 16;

  static size_t parse(std::string_view data, Value& out) {
    Parser p(data);
    return p.value(out, 0) ? p.i_ : 0;
  }

 private:
  explicit Parser(std::string_view data) : s_(data) {}

  // The line at i_ without its CRLF; false while it is incomplete.
  bool line(std::string_view& out) {
    const size_t end = s_.find("\r\n", i_);
    if (end == std::string_view::npos) return false;
    out = s_.substr(i_, end - i_);
    i_ = end + 2;
    return true;
  }
  static long long number(std::string_view text) {
    long long n = 0;
    const auto r = std::from_chars(text.data(), text.data() + text.size(), n);
    if (text.empty() || r.ec != std::errc() || r.ptr != text.data() + text.size())
      throw ProtocolError("not a number in a reply: " + std::string(text.substr(0, 32)));
    return n;
  }

  bool value(Value& out, int depth) {
    if (depth > kMaxDepth) throw ProtocolError("reply nested too deep");
    if (i_ >= s_.size()) return false;
    const char kind = s_[i_++];
    std::string_view head;
    if (!line(head)) return false;
    switch (kind) {
      case '+':
        out.kind = Value::Kind::kSimple;
        out.text = head;
        return true;
      case '-':
        out.kind = Value::Kind::kError;
        out.text = head;
        return true;
      case ':':
        out.kind = Value::Kind::kInteger;
        out.integer = number(head);
        return true;
      case '$': {
        const long long n = number(head);
        if (n == -1) {
          out.kind = Value::Kind::kNil;
          return true;
        }
        if (n < 0) throw ProtocolError("negative bulk length");
        const size_t size = static_cast<size_t>(n);
        if (s_.size() - i_ < size + 2) return false;
        if (s_.compare(i_ + size, 2, "\r\n") != 0) throw ProtocolError("bulk string without its CRLF");
        out.kind = Value::Kind::kBulk;
        out.text = s_.substr(i_, size);
        i_ += size + 2;
        return true;
      }
      case '*': {
        const long long n = number(head);
        if (n == -1) {
          out.kind = Value::Kind::kNil;
          return true;
        }
        if (n < 0) throw ProtocolError("negative array length");
        // Every element takes at least three bytes: a length beyond what arrived is incomplete.
        if (static_cast<unsigned long long>(n) > (s_.size() - i_) / 3) return false;
        out.kind = Value::Kind::kArray;
        out.items.assign(static_cast<size_t>(n), Value());
        for (Value& item : out.items)
          if (!value(item, depth + 1)) return false;
        return true;
      }
      default:
        throw ProtocolError(std::string("unknown reply type '") + kind + "'");
    }
  }

  std::string_view s_;
  size_t i_ = 0;
};

}  // namespace nuvra::core::resp
