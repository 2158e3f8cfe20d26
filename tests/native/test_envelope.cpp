/*
 * Tests the envelope's JSON code in both directions against the behaviour of Python's json module.
 * Doubles and code points are written out and compared with the text Python gives. For reading,
 * the Echo builder turns the reader's callbacks into one flat string, so that a whole tree is
 * compared at once, and refused texts are checked for message and position. The last test covers
 * the nesting bound.
 */
#include "runtime/core/envelope.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace nuvra::core {
namespace {

std::string repr(double v) {
  std::string out;
  append_json_double(out, v);
  return out;
}

// The texts are Python's own repr() of the same doubles.
TEST(Envelope, FloatsReadAsPythonRepr) {
  // Fixed notation holds from 1e-4 to just below 1e16, with ".0" on whole values. 0.0001 and
  // 0.00001, and 1e15 and 1e16, sit on either side of the two switches.
  const std::vector<std::pair<double, const char*>> cases = {
      {1.0, "1.0"},           {-0.0, "-0.0"},        {0.1, "0.1"},
      {1e16, "1e+16"},        {1e15, "1000000000000000.0"}, {1234567890123456.0, "1234567890123456.0"},
      {0.0001, "0.0001"},     {0.00001, "1e-05"},     {1.5e-7, "1.5e-07"},
      {1.5e300, "1.5e+300"},  {5e-324, "5e-324"},     {123.456, "123.456"},
      {1765800000.123456, "1765800000.123456"},       {2.5e22, "2.5e+22"},
      {std::nan(""), "NaN"},  {HUGE_VAL, "Infinity"}, {-HUGE_VAL, "-Infinity"},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(repr(value), text) << text;
}

TEST(Envelope, StringsAreEscapedLikeEnsureAscii) {
  // Code points above U+FFFF become a surrogate pair: 0x1F600 - 0x10000 = 0xF600, whose upper bits
  // give 0xD800 + 0x3D and lower ten bits 0xDC00 + 0x200.
  const std::u32string text = U"a\"b\\c\n\t\x01\x7f\u00e9\u20ac\U0001F600/";
  std::string out;
  append_json_string(out, text.data(), text.size());
  EXPECT_EQ(out, R"("a\"b\\c\n\t\u0001\u007f\u00e9\u20ac\ud83d\ude00/")");
}

// Builds a canonical text of what was read, to compare whole trees at once.
struct Echo {
  using Value = std::string;
  Value null() { return "null"; }
  Value boolean(bool b) { return b ? "true" : "false"; }
  Value integer(std::string_view d) { return "i" + std::string(d); }
  Value real(double v) { return "r" + repr(v); }
  Value string(std::string_view s, bool lone) { return (lone ? "L'" : "'") + std::string(s) + "'"; }
  // The builder gets no call when a container closes, so the echo has no closing brackets: [1, {}]
  // comes out as "[i1,{".
  Value array() { return "["; }
  // A size above 1 means that something already follows the opening bracket, so a comma is due.
  void push(Value& a, Value&& v) { a += (a.size() > 1 ? "," : "") + v; }
  Value object() { return "{"; }
  void set(Value& o, Value&& k, Value&& v) { o += (o.size() > 1 ? "," : "") + k + ":" + v; }
};

std::string read(std::string_view text) {
  Echo b;
  std::string v = JsonReader<Echo>(text, b).parse();
  return v;
}

TEST(Envelope, ReaderAcceptsWhatJsonLoadsAccepts) {
  // The prefixes i and r tell integers from reals: "-0" stays an integer with its sign, while
  // 1e400 is a real that overflows to infinity.
  const std::vector<std::pair<const char*, const char*>> cases = {
      {R"( {"a": [1, -2.5e3, true, null], "b": {}} )", "{'a':[i1,r-2500.0,true,null,'b':{"},
      {"[NaN, Infinity, -Infinity]", "[rNaN,rInfinity,r-Infinity"},
      {"123456789012345678901234567890", "i123456789012345678901234567890"},
      {R"("\u00e9\ud83d\ude00\n\/")", "'\xc3\xa9\xf0\x9f\x98\x80\n/'"},
      {"\"caf\xc3\xa9\"", "'caf\xc3\xa9'"},
      {"1e400", "rInfinity"},
      {"-0", "i-0"},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(read(text), expected) << text;
  // An unpaired surrogate escape is kept and flagged (Python keeps it in the str).
  EXPECT_EQ(read(R"("\ud800x")").substr(0, 2), "L'");
}

TEST(Envelope, ReaderRefusesWithJsonLoadsMessages) {
  const std::vector<std::tuple<const char*, const char*, size_t>> cases = {
      {"", "Expecting value", 0},
      {"{\"a\" 1}", "Expecting ':' delimiter", 5},
      {"{'a': 1}", "Expecting property name enclosed in double quotes", 1},
      {"[1 2]", "Expecting ',' delimiter", 3},
      {"01", "Extra data", 1},
      {"{} x", "Extra data", 3},
      {"\"abc", "Unterminated string starting at", 0},
      {"\"a\x01\"", "Invalid control character at", 2},
      {R"("\q")", "Invalid \\escape", 1},
      {R"("\u12")", "Invalid \\uXXXX escape", 2},
      {"-", "Expecting value", 0},
      {"\"\xff\"", "Invalid UTF-8", 1},
  };
  for (const auto& [text, message, pos] : cases) {
    try {
      read(text);
      ADD_FAILURE() << "accepted: " << text;
    } catch (const JsonError& e) {
      EXPECT_STREQ(e.what(), message) << text;
      EXPECT_EQ(e.pos, pos) << text;
    }
  }
}

TEST(Envelope, DeepNestingIsRefusedNotOverflowed) {
  // The brackets are also left unclosed, which is an error by itself, so the test asks for
  // too_deep and not just for a JsonError.
  const std::string text(100000, '[');
  try {
    read(text);
    ADD_FAILURE();
  } catch (const JsonError& e) {
    EXPECT_TRUE(e.too_deep);
  }
}

}  // namespace
}  // namespace nuvra::core
