// The plain C++ pieces of Parquet row writing: names, part order and column buffers.
#include "runtime/core/parquet_rows.h"

#include <gtest/gtest.h>

#include <climits>
#include <stdexcept>
#include <string_view>
#include <string>
#include <vector>

namespace nuvra::core {
namespace {

struct NameCase {
  const char* in;
  const char* out;
};

TEST(ParquetRows, NormalizeFieldName) {
  const NameCase cases[] = {
      {"  Speed (m/s) ", "speed_m_s"}, {"Joint.1-Angle", "joint_1_angle"}, {"?!#", ""},
      {"\xc3\xa9\xc3\xa8", ""},        {"ab\xc3\xa9z", "ab_z"},            {"__a__b__", "a__b"},
      {"\xc2\xa0x\xc2\xa0", "x"},      {"9lives", "9lives"},               {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_field_name(c.in), c.out) << c.in;
}

TEST(ParquetRows, ObservationNamesAreDistinct) {
  EXPECT_EQ(observation_names({" A ", "a", ""}), (std::vector<std::string>{"a", "a_1", "s_2"}));
  // A position suffix that meets an earlier name is suffixed again.
  EXPECT_EQ(observation_names({"x_2", "x", "x"}), (std::vector<std::string>{"x_2", "x", "x_2_2"}));
  EXPECT_TRUE(observation_names({}).empty());
}

TEST(ParquetRows, UniqueNameAgainstTakenColumns) {
  std::unordered_set<std::string> taken{"reward", "a_0"};
  EXPECT_EQ(unique_name("reward", 0, taken), "reward_0");
  EXPECT_EQ(unique_name("a_0", 1, taken), "a_0_1");
  EXPECT_EQ(unique_name("s_2", 2, taken), "s_2");
}

TEST(ParquetRows, SanitizeFilename) {
  const NameCase cases[] = {{"", "unknown"},      {"run 7", "run-7"}, {"a/b:c", "a-b-c"}, {"x//y", "x-y"},
                            {"  ", "-"},          {"pick.up_v1", "pick.up_v1"},             {"\xc3\xa9t\xc3\xa9", "-t-"}};
  for (const auto& c : cases) EXPECT_EQ(sanitize_filename(c.in), c.out) << c.in;
}

TEST(ParquetRows, PartNamesSortByIndex) {
  EXPECT_EQ(part_file_name(0), "part-00000.parquet");
  EXPECT_EQ(part_file_name(100000), "part-100000.parquet");
  EXPECT_EQ(part_index_of("part-00042.parquet"), 42);
  EXPECT_FALSE(part_index_of("part-.parquet"));
  EXPECT_FALSE(part_index_of("part-1a.parquet"));
  // Every index the writer names reads back, up to the largest; one past it is no index.
  for (long index : {999999999999999999L, 1000000000000000000L, LONG_MAX})
    EXPECT_EQ(part_index_of(part_file_name(index)), index) << index;
  EXPECT_FALSE(part_index_of("part-9223372036854775808.parquet"));
  std::vector<std::string> names{"zzz.parquet", "part-100000.parquet", "part-10001.parquet", "aaa.parquet",
                                 "part-00002.parquet"};
  sort_parts(names);
  EXPECT_EQ(names, (std::vector<std::string>{"part-00002.parquet", "part-10001.parquet", "part-100000.parquet",
                                             "aaa.parquet", "zzz.parquet"}));
}

TEST(ParquetRows, ColumnsKeepArrowLayout) {
  FixedColumn<double> f;
  for (int i = 0; i < 10; ++i) i % 3 == 0 ? f.push_null() : f.push(i * 0.5);
  EXPECT_EQ(f.values().size(), 10u);
  EXPECT_EQ(f.validity().null_count(), 4u);
  // Rows 0, 3, 6, 9 are null: bits LSB first.
  EXPECT_EQ(f.validity().bits(), (std::vector<uint8_t>{0b10110110, 0b00000001}));

  BoolColumn b;
  b.push(true);
  b.push_null();
  b.push(false);
  b.push(true);
  EXPECT_EQ(b.values().bits(), (std::vector<uint8_t>{0b1001}));
  EXPECT_EQ(b.validity().bits(), (std::vector<uint8_t>{0b1101}));

  TextColumn t;
  t.push("ab");
  t.push_null();
  t.push("");
  t.push("\xc3\xa9");
  EXPECT_EQ(t.offsets(), (std::vector<int32_t>{0, 2, 2, 2, 4}));
  EXPECT_EQ(t.data(), "ab\xc3\xa9");
  EXPECT_EQ(t.validity().null_count(), 1u);
}

// Offsets are int32: text that would carry the column past 2**31 - 1 bytes is refused before any
// byte is copied, and the column stays as it was.
TEST(ParquetRows, TextColumnRefusesOffsetsPastInt32) {
  TextColumn t;
  t.push("abc");
  const char byte = 'x';
  const std::string_view huge(&byte, static_cast<size_t>(INT32_MAX) - 2);  // never read: refused first
  EXPECT_THROW(t.push(huge), std::length_error);
  EXPECT_EQ(t.offsets(), (std::vector<int32_t>{0, 3}));
  EXPECT_EQ(t.validity().size(), 1u);
}

}  // namespace
}  // namespace nuvra::core
