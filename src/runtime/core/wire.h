// Protocol-buffer wire bytes: a writer that appends fields to a buffer and a reader that
// walks the fields of one message. Plain C++; the message layouts are in wire_schema.h.
#pragma once

#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <string_view>

namespace nuvra::wire {

enum WireType : uint32_t { kVarint = 0, kFixed64 = 1, kLengthDelimited = 2, kFixed32 = 5 };

class Writer {
 public:
  void varint(uint64_t value) {
    char bytes[10];
    size_t n = 0;
    while (value >= 0x80) {
      bytes[n++] = static_cast<char>((value & 0x7F) | 0x80);
      value >>= 7;
    }
    bytes[n++] = static_cast<char>(value);
    out_.append(bytes, n);
  }
  void tag(uint32_t field, WireType type) { varint((static_cast<uint64_t>(field) << 3) | type); }

  void uint_field(uint32_t field, uint64_t value) {
    tag(field, kVarint);
    varint(value);
  }
  // Negative int32 and int64 values are sign-extended to ten bytes, as protobuf does.
  void int_field(uint32_t field, int64_t value) { uint_field(field, static_cast<uint64_t>(value)); }
  void bool_field(uint32_t field, bool value) { uint_field(field, value ? 1 : 0); }
  void double_field(uint32_t field, double value) {
    tag(field, kFixed64);
    fixed(&value, 8);
  }
  void float_field(uint32_t field, float value) {
    tag(field, kFixed32);
    fixed(&value, 4);
  }
  void bytes_field(uint32_t field, std::string_view value) {
    tag(field, kLengthDelimited);
    varint(value.size());
    out_.append(value);
  }
  void bytes_field(uint32_t field, const void* data, size_t size) {
    bytes_field(field, std::string_view(static_cast<const char*>(data), size));
  }

  // A nested message: begin() reserves one length byte, end() fills it in and makes room
  // when the content turned out longer than 127 bytes.
  size_t begin(uint32_t field) {
    tag(field, kLengthDelimited);
    out_.push_back('\0');
    return out_.size();
  }
  void end(size_t start) {
    size_t length = out_.size() - start;
    char bytes[10];
    size_t n = 0;
    uint64_t value = length;
    while (value >= 0x80) {
      bytes[n++] = static_cast<char>((value & 0x7F) | 0x80);
      value >>= 7;
    }
    bytes[n++] = static_cast<char>(value);
    if (n > 1) {
      out_.resize(out_.size() + n - 1);
      std::memmove(out_.data() + start + n - 1, out_.data() + start, length);
    }
    std::memcpy(out_.data() + start - 1, bytes, n);
  }

  // Packed repeated fields.
  template <class It, class F>
  void packed(uint32_t field, It first, It last, F&& write_one) {
    if (first == last) return;
    size_t start = begin(field);
    for (; first != last; ++first) write_one(*first);
    end(start);
  }
  void fixed(const void* data, size_t size) { out_.append(static_cast<const char*>(data), size); }
  // Room for `size` raw bytes at the end, filled by the caller.
  char* extend(size_t size) {
    size_t at = out_.size();
    out_.resize(at + size);
    return out_.data() + at;
  }

  std::string& buffer() { return out_; }
  size_t size() const { return out_.size(); }

 private:
  std::string out_;
};

inline size_t varint_size(uint64_t value) {
  size_t n = 1;
  while (value >= 0x80) {
    value >>= 7;
    ++n;
  }
  return n;
}

class DecodeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// One field of a message: its number and wire type, and its value.
struct Field {
  uint32_t number = 0;
  WireType type = kVarint;
  uint64_t value = 0;         // varint and fixed kinds
  std::string_view payload;   // length-delimited kinds
};

class Reader {
 public:
  explicit Reader(std::string_view data) : at_(data.data()), end_(data.data() + data.size()) {}

  bool done() const { return at_ >= end_; }

  Field next() {
    Field f;
    uint64_t key = varint();
    f.number = static_cast<uint32_t>(key >> 3);
    f.type = static_cast<WireType>(key & 7);
    switch (f.type) {
      case kVarint:
        f.value = varint();
        break;
      case kFixed64:
        f.value = fixed<uint64_t>();
        break;
      case kFixed32:
        f.value = fixed<uint32_t>();
        break;
      case kLengthDelimited: {
        uint64_t n = varint();
        if (n > static_cast<uint64_t>(end_ - at_)) throw DecodeError("truncated message");
        f.payload = std::string_view(at_, n);
        at_ += n;
        break;
      }
      default:
        throw DecodeError("unsupported wire type");
    }
    return f;
  }

  uint64_t varint() {
    uint64_t result = 0;
    for (int shift = 0; shift < 64; shift += 7) {
      if (at_ >= end_) throw DecodeError("truncated varint");
      uint8_t byte = static_cast<uint8_t>(*at_++);
      result |= static_cast<uint64_t>(byte & 0x7F) << shift;
      if ((byte & 0x80) == 0) return result;
    }
    throw DecodeError("varint too long");
  }

 private:
  template <class T>
  T fixed() {
    if (static_cast<size_t>(end_ - at_) < sizeof(T)) throw DecodeError("truncated fixed field");
    T value;
    std::memcpy(&value, at_, sizeof(T));
    at_ += sizeof(T);
    return value;
  }
  const char* at_;
  const char* end_;
};

// The key and value payloads of a map entry message (fields 1 and 2, as protobuf writes every
// map entry); an absent one stays empty.
struct Entry {
  std::string_view key, value;
};
inline Entry read_entry(std::string_view payload) {
  Entry entry;
  Reader r(payload);
  while (!r.done()) {
    Field f = r.next();
    if (f.number == 1) entry.key = f.payload;
    else if (f.number == 2) entry.value = f.payload;
  }
  return entry;
}

inline double as_double(const Field& f) {
  double d;
  std::memcpy(&d, &f.value, 8);
  return d;
}
inline float as_float(const Field& f) {
  uint32_t bits = static_cast<uint32_t>(f.value);
  float x;
  std::memcpy(&x, &bits, 4);
  return x;
}

// Calls `one(uint64_t)` for each element of a repeated varint field, packed or not.
template <class F>
void each_varint(const Field& f, F&& one) {
  if (f.type == kVarint) {
    one(f.value);
    return;
  }
  Reader r(f.payload);
  while (!r.done()) one(r.varint());
}

// Calls `one(double)` for each element of a repeated double field, packed or not.
template <class F>
void each_double(const Field& f, F&& one) {
  if (f.type == kFixed64) {
    one(as_double(f));
    return;
  }
  if (f.payload.size() % 8 != 0) throw DecodeError("packed doubles of odd length");
  for (size_t i = 0; i < f.payload.size(); i += 8) {
    double d;
    std::memcpy(&d, f.payload.data() + i, 8);
    one(d);
  }
}

}  // namespace nuvra::wire
