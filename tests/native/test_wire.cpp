#include "runtime/core/wire.h"

#include <gtest/gtest.h>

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
  Reader endless(bytes({0x80, 0x80}));
  EXPECT_THROW(endless.varint(), DecodeError);
  Reader bad_type(bytes({0x0b}));  // wire type 3 (groups) is not used
  EXPECT_THROW(bad_type.next(), DecodeError);
}

TEST(Reader, MapEntryGivesKeyAndValueInAnyOrder) {
  struct Case {
    bool value_first, with_key, with_other;
  };
  for (const Case c : {Case{false, true, false}, Case{true, true, true}, Case{false, false, true}}) {
    Writer w;
    if (c.with_other) w.uint_field(7, 3);
    if (c.value_first) w.bytes_field(2, "v");
    if (c.with_key) w.bytes_field(1, "k");
    if (!c.value_first) w.bytes_field(2, "v");
    const Entry e = read_entry(w.buffer());
    EXPECT_EQ(e.key, c.with_key ? "k" : "");
    EXPECT_EQ(e.value, "v");
  }
}

}  // namespace
}  // namespace nuvra::wire
