#include "runtime/core/spaces.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <vector>

namespace nuvra::core {
namespace {

TEST(Spaces, OneHotWrapsNegativeIndicesAndRefusesOutside) {
  std::vector<float> out(4, 9.0f);
  ASSERT_TRUE(one_hot(-1, 4, out.data()));
  EXPECT_EQ(out, (std::vector<float>{0, 0, 0, 1}));
  EXPECT_FALSE(one_hot(4, 4, out.data()));
  EXPECT_FALSE(one_hot(-5, 4, out.data()));
}

TEST(Spaces, MultiOneHotAndSegmentArgmaxAreInverse) {
  const int64_t counts[] = {2, 3, 1};
  const int64_t values[] = {1, 2, 0};
  std::vector<double> flat(6);
  ASSERT_EQ(multi_one_hot(values, counts, 3, flat.data()), -1);
  EXPECT_EQ(flat, (std::vector<double>{0, 1, 0, 0, 1, 1}));
  int64_t back[3];
  ASSERT_EQ(segment_argmax(flat.data(), 6, counts, 3, back), -1);
  EXPECT_EQ(std::vector<int64_t>(back, back + 3), std::vector<int64_t>(values, values + 3));
}

TEST(Spaces, MultiOneHotReportsTheComponentOutsideItsSegment) {
  const int64_t counts[] = {2, 2};
  const int64_t values[] = {1, 2};
  std::vector<int8_t> flat(4);
  EXPECT_EQ(multi_one_hot(values, counts, 2, flat.data()), 1);
}

TEST(Spaces, SegmentArgmaxTakesTheFirstOnTiesAndReportsShortInput) {
  const float data[] = {0.5f, 0.5f, 0.1f};
  const int64_t counts[] = {2, 2};
  int64_t out[2];
  EXPECT_EQ(segment_argmax(data, 3, counts, 2, out), -1);
  EXPECT_EQ(out[0], 0);
  EXPECT_EQ(out[1], 0);
  EXPECT_EQ(segment_argmax(data, 2, counts, 2, out), 1);  // the second segment is empty
}

TEST(Spaces, SegmentArgmaxTakesTheFirstNaNAsNumPyDoes) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double data[] = {0, nan, 1, nan, 5, nan, 2, 3, 1};
  const int64_t counts[] = {3, 3, 3};
  int64_t out[3];
  ASSERT_EQ(segment_argmax(data, 9, counts, 3, out), -1);
  EXPECT_EQ(std::vector<int64_t>(out, out + 3), (std::vector<int64_t>{1, 0, 1}));
}

TEST(Spaces, SegmentArgmaxReportsAnEmptySegmentPastTheInput) {
  const float data[] = {1, 0};
  const int64_t counts[] = {2, INT64_MAX - 1};
  int64_t out[2];
  EXPECT_EQ(segment_argmax(data, 2, counts, 2, out), 1);
}

TEST(Spaces, MaskProduct) {
  const int8_t a[] = {1, 1, 0};
  const double b[] = {1, 0, 1};
  int8_t out[3];
  multiply_int8(a, b, 3, out);
  EXPECT_EQ(std::vector<int8_t>(out, out + 3), (std::vector<int8_t>{1, 0, 0}));
  EXPECT_EQ(first_one(out, 3), 0);
}

}  // namespace
}  // namespace nuvra::core
