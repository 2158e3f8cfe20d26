// Protocol-buffer wire bytes: a writer that appends fields to a buffer and a reader that
// walks the fields of one message. Plain C++; the message layouts are in wire_schema.h.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <memory_resource>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace nuvra::wire {

enum WireType : uint32_t { kVarint = 0, kFixed64 = 1, kLengthDelimited = 2, kFixed32 = 5 };

inline size_t varint_size(uint64_t value) {
  size_t n = 1;
  while (value >= 0x80) {
    value >>= 7;
    ++n;
  }
  return n;
}

// A buffer that could not be had, and its size; bindings give what() to their MemoryError.
class OutOfMemory : public std::bad_alloc {
 public:
  explicit OutOfMemory(uint64_t bytes) : text_("out of memory for a wire message of " + std::to_string(bytes) + " bytes") {}
  const char* what() const noexcept override { return text_.c_str(); }

 private:
  std::string text_;
};

class Writer {
 public:
  Writer() = default;
  Writer(const Writer&) = delete;  // its bookkeeping lives in its own scratch space
  Writer& operator=(const Writer&) = delete;

  void varint(uint64_t value) {
    if (value < 0x80) {
      *room(1) = static_cast<char>(value);
      ++size_;
      return;
    }
    size_ += put_varint(room(10), value);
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
    fixed(value.data(), value.size());
  }
  void bytes_field(uint32_t field, const void* data, size_t size) {
    bytes_field(field, std::string_view(static_cast<const char*>(data), size));
  }

  // A bytes field whose content is not copied now: `source` gives it when the finished bytes
  // are written, and must give exactly `size` bytes then (the writer keeps `source` until it
  // is destroyed). For large payloads that would otherwise be copied twice.
  class Source {
   public:
    virtual ~Source() = default;
    // The content as it is now; its size must be the size given when the field was written.
    virtual std::string_view content() const = 0;
  };
  void bytes_field(uint32_t field, size_t size, std::unique_ptr<Source> source) {
    tag(field, kLengthDelimited);
    varint(size);
    sources_.push_back(std::move(source));
    splices_.push_back(Splice{size_, size, sources_.back().get()});
    extra_ += size;
  }

  // A nested message: begin() reserves one length byte, end() fills it in. A length that needs
  // more bytes is kept aside and written in when the buffer is taken, so content is never moved
  // once per nesting level. begin() and end() pair up as nested calls.
  size_t begin(uint32_t field) {
    tag(field, kLengthDelimited);
    *room(1) = '\0';
    ++size_;
    open_.push_back({extra_, splices_.size()});
    return size_;
  }
  void end(size_t start) {
    if (open_.empty()) throw std::logic_error("wire::Writer::end without begin");
    const Open o = open_.back();
    open_.pop_back();
    uint64_t length = size_ - start + (extra_ - o.extra);
    if (length < 0x80) [[likely]] {
      data_[start - 1] = static_cast<char>(length);
      return;
    }
    long_length(o, start, length);
  }

  // Packed repeated fields.
  template <class It, class F>
  void packed(uint32_t field, It first, It last, F&& write_one) {
    if (first == last) return;
    size_t start = begin(field);
    for (; first != last; ++first) write_one(*first);
    end(start);
  }
  void fixed(const void* data, size_t size) {
    if (size == 0) return;
    std::memcpy(room(size), data, size);
    size_ += size;
  }
  // Room for `size` raw bytes at the end, filled by the caller.
  char* extend(size_t size) {
    char* at = room(size);
    size_ += size;
    return at;
  }
  // Room for up to `size` raw bytes at the end; the caller writes some and passes where it
  // stopped to commit(). For fields written in one go.
  char* room(size_t size) {
    if (capacity_ - size_ < size) [[unlikely]] grow(size);
    return data_ + size_;
  }
  void commit(char* end) { size_ = static_cast<size_t>(end - data_); }

  // The finished bytes (every nested message closed), as one text.
  const std::string& buffer() {
    flat_.assign(size(), '\0');
    copy_to(flat_.data());
    return flat_;
  }
  size_t size() const { return size_ + extra_; }
  // Writes the finished bytes, size() of them, to `dst`: one copy, long lengths and outside
  // content put in place. Throws std::length_error when a source's content changed size.
  void copy_to(char* dst) const {
    if (!open_.empty()) throw std::logic_error("wire::Writer: a nested message is still open");
    size_t from = 0;
    for (const Splice& s : splices_) {
      std::memcpy(dst, data_ + from, s.at - from);
      dst += s.at - from;
      from = s.at;
      if (s.source == nullptr) {
        dst += put_varint(dst, s.value);
        from += 1;  // the reserved length byte
        continue;
      }
      std::string_view content = s.source->content();
      if (content.size() != s.value) throw std::length_error("wire::Writer: outside content changed size");
      if (!content.empty()) std::memcpy(dst, content.data(), content.size());
      dst += content.size();
    }
    std::memcpy(dst, data_ + from, size_ - from);
  }

 private:
  static size_t put_varint(char* dst, uint64_t value) {
    size_t n = 0;
    while (value >= 0x80) {
      dst[n++] = static_cast<char>((value & 0x7F) | 0x80);
      value >>= 7;
    }
    dst[n++] = static_cast<char>(value);
    return n;
  }
  struct Open {
    size_t extra;    // extra_ when the message began
    size_t splices;  // splices_.size() when the message began
  };
  [[gnu::noinline]] void grow(size_t size) {
    size_t need = 0;
    if (__builtin_add_overflow(size_, size, &need)) throw OutOfMemory(UINT64_MAX);
    size_t capacity = capacity_ * 2;
    while (capacity < need && !__builtin_mul_overflow(capacity, 2, &capacity)) {
    }
    if (capacity < need) capacity = need;
    std::unique_ptr<char[]> bigger;
    try {
      bigger.reset(new char[capacity]);  // not zeroed: every byte is written before use
    } catch (const std::bad_alloc&) {
      throw OutOfMemory(capacity);
    }
    std::memcpy(bigger.get(), data_, size_);
    heap_ = std::move(bigger);
    data_ = heap_.get();
    capacity_ = capacity;
  }
  [[gnu::noinline]] void long_length(const Open& o, size_t start, uint64_t length) {
    // Every splice recorded since begin() lies inside this message, after its own byte.
    splices_.insert(splices_.begin() + static_cast<std::ptrdiff_t>(o.splices), Splice{start - 1, length, nullptr});
    extra_ += varint_size(length) - 1;
  }
  // What goes in at `at` of the buffer when the bytes are written: a long length in place of its
  // reserved byte (no source), or `value` bytes of outside content.
  struct Splice {
    size_t at;
    uint64_t value;
    const Source* source;
  };
  // The bytes written so far: in inline_ until they outgrow it, then in heap_.
  char inline_[1024];
  char* data_ = inline_;
  size_t size_ = 0;
  size_t capacity_ = sizeof(inline_);
  std::unique_ptr<char[]> heap_;
  // The open messages, splices and sources of a usual message fit here, so writing one
  // allocates nothing for them.
  std::array<std::byte, 768> scratch_;
  std::pmr::monotonic_buffer_resource memory_{scratch_.data(), scratch_.size()};
  std::pmr::vector<Open> open_{&memory_};
  std::pmr::vector<Splice> splices_{&memory_};  // in the order of `at`
  std::pmr::vector<std::unique_ptr<Source>> sources_{&memory_};
  size_t extra_ = 0;  // bytes the splices add beyond the buffer
  std::string flat_;  // what buffer() returns
};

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

  // Inlined: the loops over a message's fields then keep the field in registers.
  [[gnu::always_inline]] Field next() {
    Field f;
    uint64_t key = varint();
    // Field 0 and keys beyond 32 bits are refused as protobuf refuses them: cut to 32 bits
    // they would read as some other field.
    if (key < 8 || key > 0xFFFFFFFFu) [[unlikely]] throw DecodeError("invalid field number");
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

  [[gnu::always_inline]] uint64_t varint() {
    if (at_ < end_ && static_cast<uint8_t>(*at_) < 0x80) return static_cast<uint8_t>(*at_++);  // one byte
    return long_varint();
  }

 private:
  [[gnu::noinline]] uint64_t long_varint() {
    uint64_t result = 0;
    for (int shift = 0; shift < 64; shift += 7) {
      if (at_ >= end_) throw DecodeError("truncated varint");
      uint8_t byte = static_cast<uint8_t>(*at_++);
      result |= static_cast<uint64_t>(byte & 0x7F) << shift;
      if ((byte & 0x80) == 0) return result;
    }
    throw DecodeError("varint too long");
  }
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
  // The layout every writer uses, key then value with one-byte lengths, is read directly.
  const auto* p = reinterpret_cast<const uint8_t*>(payload.data());
  const size_t n = payload.size();
  if (n >= 4 && p[0] == ((1 << 3) | kLengthDelimited) && p[1] < 0x80 && size_t{p[1]} + 4 <= n) {
    const size_t key = p[1];
    const uint8_t* q = p + 2 + key;
    if (q[0] == ((2 << 3) | kLengthDelimited) && q[1] < 0x80 && 2 + key + 2 + q[1] == n) {
      return {payload.substr(2, key), payload.substr(4 + key, q[1])};
    }
  }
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
