#include "runtime/core/wire.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace nuvra::wire {
namespace {

std::string bytes(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out.push_back(static_cast<char>(v));
  return out;
}

TEST(Writer, VarintsMatchTheProtobufEncoding) {
  struct Case {
    uint64_t value;
    std::string encoded;
  };
  for (const Case& c : {Case{0, bytes({0})}, Case{1, bytes({1})}, Case{127, bytes({0x7f})},
                        Case{128, bytes({0x80, 0x01})}, Case{300, bytes({0xac, 0x02})},
                        Case{UINT64_MAX, bytes({0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01})}}) {
    Writer w;
    w.varint(c.value);
    EXPECT_EQ(w.buffer(), c.encoded) << c.value;
    EXPECT_EQ(varint_size(c.value), c.encoded.size());
    Reader r(w.buffer());
    EXPECT_EQ(r.varint(), c.value);
    EXPECT_TRUE(r.done());
  }
}

TEST(Writer, NegativeIntsTakeTenBytes) {
  Writer w;
  w.int_field(1, -1);
  EXPECT_EQ(w.size(), 11u);
  Reader r(w.buffer());
  Field f = r.next();
  EXPECT_EQ(static_cast<int64_t>(f.value), -1);
}

// Content the writer reads only when the bytes are written.
class Outside final : public Writer::Source {
 public:
  explicit Outside(const std::string& content) : content_(content) {}
  std::string_view content() const override { return content_; }

 private:
  const std::string& content_;
};

// Nested messages written in place give the bytes of each one encoded on its own and placed as a
// length-delimited field, whatever mix of short and long lengths the levels have, and whether a
// payload is copied at once or read from outside when the bytes are written.
TEST(Writer, NestedLevelsMatchMessagesEncodedSeparately) {
  const std::string big(20000, 'b'), small(5, 's');
  for (bool outside : {false, true}) {
    Writer inplace;
    size_t outer = inplace.begin(1);
    for (const std::string* payload : {&small, &big, &small}) {
      size_t entry = inplace.begin(2);
      inplace.bytes_field(1, "key");
      size_t value = inplace.begin(2);
      size_t deep = inplace.begin(3);
      if (outside) inplace.bytes_field(4, payload->size(), std::make_unique<Outside>(*payload));
      else inplace.bytes_field(4, *payload);
      inplace.end(deep);
      inplace.end(value);
      inplace.end(entry);
    }
    inplace.uint_field(5, 9);
    inplace.end(outer);
    inplace.end(inplace.begin(6));

    auto wrap = [](uint32_t field, const std::string& content) {
      Writer w;
      w.bytes_field(field, content);
      return w.buffer();
    };
    std::string entries;
    for (const std::string* payload : {&small, &big, &small}) {
      std::string entry = wrap(1, "key") + wrap(2, wrap(3, wrap(4, *payload)));
      entries += wrap(2, entry);
    }
    Writer tail;
    tail.uint_field(5, 9);
    const std::string expected = wrap(1, entries + tail.buffer()) + wrap(6, "");
    EXPECT_EQ(inplace.size(), expected.size()) << outside;
    std::string written(inplace.size(), '\0');
    inplace.copy_to(written.data());
    EXPECT_EQ(written, expected) << outside;
    EXPECT_EQ(inplace.buffer(), expected) << outside;
  }
}

// Outside content that no longer has the size it was written with is never read past its end.
TEST(Writer, OutsideContentThatChangedSizeIsRefused) {
  std::string content(5000, 'c');
  Writer w;
  size_t at = w.begin(1);
  w.bytes_field(2, content.size(), std::make_unique<Outside>(content));
  w.end(at);
  content.resize(10);
  std::string written(w.size(), '\0');
  EXPECT_THROW(w.copy_to(written.data()), std::length_error);
}

// A nested message longer than 127 bytes needs a two-byte length: end() must shift the content.
TEST(Writer, LongNestedMessageKeepsItsContent) {
  const std::string payload(200, 'x');
  Writer w;
  size_t start = w.begin(3);
  w.bytes_field(1, payload);
  w.end(start);
  w.uint_field(4, 7);

  Reader outer(w.buffer());
  Field nested = outer.next();
  ASSERT_EQ(nested.number, 3u);
  ASSERT_EQ(nested.type, kLengthDelimited);
  Reader inner(nested.payload);
  Field text = inner.next();
  EXPECT_EQ(text.payload, payload);
  EXPECT_TRUE(inner.done());
  Field after = outer.next();
  EXPECT_EQ(after.number, 4u);
  EXPECT_EQ(after.value, 7u);
}

TEST(Reader, FixedFieldsRoundTrip) {
  Writer w;
  w.double_field(1, 0.1);
  w.float_field(2, 2.5f);
  Reader r(w.buffer());
  EXPECT_EQ(as_double(r.next()), 0.1);
  EXPECT_EQ(as_float(r.next()), 2.5f);
}

TEST(Reader, TruncatedInputIsAnError) {
  Writer w;
  w.bytes_field(1, std::string(10, 'a'));
  for (size_t cut : {size_t{1}, size_t{5}}) {
    Reader r(std::string_view(w.buffer()).substr(0, cut));
    EXPECT_THROW(r.next(), DecodeError) << cut;
  }
  // A Reader views its input: the bytes must outlive it.
  const std::string unfinished = bytes({0x80, 0x80});
  Reader endless(unfinished);
  EXPECT_THROW(endless.varint(), DecodeError);
  const std::string group = bytes({0x0b});  // wire type 3 (groups) is not used
  Reader bad_type(group);
  EXPECT_THROW(bad_type.next(), DecodeError);
}

// Field 0 and keys past 32 bits are no fields: cut to 32 bits they would alias real ones.
TEST(Reader, FieldNumbersOutsideTheProtobufRangeAreErrors) {
  struct Case {
    std::string bytes;
    bool valid;
  };
  const Case cases[] = {
      {bytes({0x00, 0x01}), false},                          // field 0, varint
      {bytes({0x02, 0x00}), false},                          // field 0, length-delimited
      {bytes({0x88, 0x80, 0x80, 0x80, 0x10, 0x01}), false},  // field 2^29 + 1, past the largest
      {bytes({0x88, 0x80, 0x80, 0x80, 0x80, 0x01, 0x01}), false},  // field 2^32 + 1: 1 once cut
      {bytes({0xf8, 0xff, 0xff, 0xff, 0x0f, 0x01}), true},   // field 2^29 - 1, the largest
      {bytes({0x08, 0x01}), true},
  };
  for (const Case& c : cases) {
    Reader r(c.bytes);
    if (c.valid) {
      EXPECT_NO_THROW(r.next());
    } else {
      EXPECT_THROW(r.next(), DecodeError) << testing::PrintToString(c.bytes);
    }
  }
}

TEST(Reader, MapEntryGivesKeyAndValueInAnyOrder) {
  struct Case {
    bool value_first, with_key, with_other;
    size_t value_size = 1;  // 128 and more: a two-byte length
  };
  for (const Case c : {Case{false, true, false}, Case{true, true, true}, Case{false, false, true},
                       Case{false, true, false, 200}, Case{false, true, false, 0}}) {
    const std::string value(c.value_size, 'v');
    Writer w;
    if (c.with_other) w.uint_field(7, 3);
    if (c.value_first) w.bytes_field(2, value);
    if (c.with_key) w.bytes_field(1, "k");
    if (!c.value_first) w.bytes_field(2, value);
    const Entry e = read_entry(w.buffer());
    EXPECT_EQ(e.key, c.with_key ? "k" : "");
    EXPECT_EQ(e.value, value);
  }
  // Key then value, with more after them: the other field is skipped, not taken for part of the value.
  Writer w;
  w.bytes_field(1, "k");
  w.bytes_field(2, "v");
  w.uint_field(7, 3);
  const Entry e = read_entry(w.buffer());
  EXPECT_EQ(e.key, "k");
  EXPECT_EQ(e.value, "v");
}

}  // namespace
}  // namespace nuvra::wire
