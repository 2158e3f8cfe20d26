#include "runtime/core/float32_json.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <charconv>
#include <cmath>
#include <random>
#include <string>
#include <vector>

namespace nuvra::core {
namespace {

struct Pick {
  const char* text;
  bool plain;
  std::vector<int64_t> shape;
  std::vector<float> values;
};

// What json.loads then np.asarray(..., float32) make of doc.get("inputs", doc)["sensors"];
// not plain where that takes NumPy's own judgement, or the text is no JSON.
TEST(Float32Json, PicksWhatNumPyWouldMake) {
  const std::vector<Pick> cases = {
      {R"({"inputs": {"sensors": [[1.5, -2], [3e-3, 4]]}})", true, {2, 2}, {1.5f, -2, 3e-3f, 4}},
      {R"({"sensors": 7})", true, {}, {7}},
      {R"( {"sensors" : [ true , false ] } )", true, {2}, {1, 0}},
      {R"({"sensors": []})", true, {0}, {}},
      {R"({"sensors": [[], []]})", true, {2, 0}, {}},
      {R"({"sensors": [[[1], [2]]]})", true, {1, 2, 1}, {1, 2}},
      {R"({"sensors": [16777217, -0, 0.1, 0.30000000000000004, 1e-50]})", true, {5},
       {16777216.0f, 0.0f, 0.1f, static_cast<float>(0.30000000000000004), 0.0f}},
      {R"({"sensors": [123456789012345678, 0.028422242030501366, 9007199254740993e-16]})", true, {3},
       {static_cast<float>(123456789012345678LL), static_cast<float>(0.028422242030501366),
        static_cast<float>(9007199254740993e-16)}},
      {R"({"inputs": {"sensors": [9]}, "inputs": {"sensors": [1], "sensors": [2]}})", true, {1}, {2}},
      {R"({"s": "sensors \" \\ \u00e9", "inputs": {"x": [null, {}], "sensors": [1]}})", true, {1}, {1}},
      {R"({"sensors": [[1, 2], [3]]})", false, {}, {}},
      {R"({"sensors": [[], [1]]})", false, {}, {}},
      {R"({"sensors": [1, [2]]})", false, {}, {}},
      {R"({"sensors": [[1], 2]})", false, {}, {}},
      {R"({"sensors": ["1"]})", false, {}, {}},
      {R"({"sensors": [null]})", false, {}, {}},
      {R"({"sensors": [1e39]})", false, {}, {}},
      {R"({"sensors": [1000000000000000000000]})", false, {}, {}},
      {R"({"inputs": [1], "sensors": [1]})", false, {}, {}},
      {R"({"inputs": {"x": 1}, "sensors": [1]})", false, {}, {}},
      {R"({"sen\u0073ors": [1]})", false, {}, {}},
      {R"({"x": 1})", false, {}, {}},
      {R"([1])", false, {}, {}},
      {R"({"sensors": [1,]})", false, {}, {}},
      {R"({"sensors": [01]})", false, {}, {}},
      {R"({"sensors": [1.]})", false, {}, {}},
      {R"({"sensors": [.5]})", false, {}, {}},
      {R"({"sensors": [+1]})", false, {}, {}},
      {R"({"sensors": [inf]})", false, {}, {}},
      {R"({"sensors": [1]} x)", false, {}, {}},
      {R"({"s": "a)" "\x01" R"(", "sensors": [1]})", false, {}, {}},
      {R"({"s": "\x", "sensors": [1]})", false, {}, {}},
      {"{\"s\": \"\xff\", \"sensors\": [1]}", false, {}, {}},
      {"", false, {}, {}},
  };
  for (const Pick& c : cases) {
    Float32Nest nest;
    ASSERT_EQ(Float32Picker(c.text, "inputs", "sensors").pick(nest), c.plain) << c.text;
    if (!c.plain) continue;
    EXPECT_EQ(nest.shape, c.shape) << c.text;
    EXPECT_EQ(nest.values, c.values) << c.text;
  }
}

TEST(Float32Json, TokensAndDepth) {
  Float32Nest nest;
  ASSERT_TRUE(Float32Picker(R"({"sensors": [NaN, Infinity, -Infinity]})", "inputs", "sensors").pick(nest));
  EXPECT_TRUE(std::isnan(nest.values[0]));
  EXPECT_EQ(nest.values[1], HUGE_VALF);
  EXPECT_EQ(nest.values[2], -HUGE_VALF);
  const auto deep = [](int n) { return R"({"sensors": )" + std::string(n, '[') + "1" + std::string(n, ']') + "}"; };
  EXPECT_TRUE(Float32Picker(deep(Float32Picker::kMaxDepth - 2), "inputs", "sensors").pick(nest));
  EXPECT_EQ(nest.shape.size(), static_cast<size_t>(Float32Picker::kMaxDepth - 2));
  EXPECT_FALSE(Float32Picker(deep(Float32Picker::kMaxDepth + 5), "inputs", "sensors").pick(nest));
}

// Every number becomes float32 of the correctly rounded double, as NumPy casts the float
// json.loads makes, also where the two roundings meet: at and beside the points halfway between
// two float32 values, at float32's ends, in long and short spellings.
TEST(Float32Json, NumbersRoundAsTheirDoubleDoes) {
  std::vector<double> doubles;
  std::mt19937_64 random(7);
  std::uniform_real_distribution<double> unit(-1.0, 1.0);
  for (int i = 0; i < 2000; ++i) {
    const float f = static_cast<float>(unit(random) * std::pow(10.0, static_cast<int>(random() % 60) - 30));
    const double halfway = (static_cast<double>(f) + static_cast<double>(std::nextafter(f, HUGE_VALF))) / 2;
    for (const double d : {static_cast<double>(f), unit(random) * 1e3, halfway})
      for (const double near : {std::nextafter(d, -HUGE_VAL), d, std::nextafter(d, HUGE_VAL)}) doubles.push_back(near);
  }
  for (const double d : {double{FLT_MAX}, double{FLT_MIN}, 1e-40, 5e-324, 0.1, 123456789.0, 1.0})
    doubles.push_back(d);
  std::string text = R"({"sensors": [)";
  std::vector<float> expected;
  std::vector<std::string> numbers;
  char buffer[64];
  for (const double d : doubles) {
    if (std::fabs(d) > FLT_MAX) continue;  // beyond float32: NumPy's own judgement
    // The shortest text (as Python writes floats) and 17 significant digits.
    for (int form = 0; form < 2; ++form) {
      const auto r = form == 0 ? std::to_chars(buffer, buffer + sizeof buffer, d)
                               : std::to_chars(buffer, buffer + sizeof buffer, d, std::chars_format::general, 17);
      std::string number(buffer, r.ptr);
      if (number.find_first_of(".e") == std::string::npos) number += ".0";
      double exact = 0;
      std::from_chars(number.data(), number.data() + number.size(), exact);
      text += number + ", ";
      numbers.push_back(number);
      expected.push_back(static_cast<float>(exact));
    }
  }
  text.resize(text.size() - 2);
  text += "]}";
  Float32Nest nest;
  ASSERT_TRUE(Float32Picker(text, "inputs", "sensors").pick(nest));
  ASSERT_EQ(nest.values.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i)
    ASSERT_EQ(nest.values[i], expected[i]) << numbers[i];
}

// The texts are json.dumps(np.asarray(values, np.float32).reshape(shape).tolist()).
TEST(Float32Json, NestsWriteAsJsonDumpsOfTolist) {
  const float values[] = {0.1f, -2.0f, NAN, 1e-7f, HUGE_VALF, 3.0f};
  const std::vector<std::pair<std::vector<int64_t>, const char*>> cases = {
      {{2, 3}, "[[0.10000000149011612, -2.0, NaN], [1.0000000116860974e-07, Infinity, 3.0]]"},
      {{6}, "[0.10000000149011612, -2.0, NaN, 1.0000000116860974e-07, Infinity, 3.0]"},
      {{}, "0.10000000149011612"},
      {{2, 0}, "[[], []]"},
  };
  for (const auto& [shape, text] : cases) {
    std::string out;
    append_float32_nest_json(out, values, shape.data(), shape.size());
    EXPECT_EQ(out, text);
  }
}

}  // namespace
}  // namespace nuvra::core
