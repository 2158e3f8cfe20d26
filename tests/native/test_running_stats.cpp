#include "runtime/core/running_stats.h"

#include <gtest/gtest.h>

#include <vector>

namespace nuvra::core {
namespace {

TEST(RunningStats, BatchMomentsArePerCoordinate) {
  const float rows[] = {1, 10, 3, 20, 5, 30};  // 3 rows of 2
  std::vector<float> mean, var;
  batch_moments(rows, 3, 2, mean, var);
  EXPECT_FLOAT_EQ(mean[0], 3.0f);
  EXPECT_FLOAT_EQ(mean[1], 20.0f);
  EXPECT_FLOAT_EQ(var[0], 8.0f / 3.0f);
  EXPECT_FLOAT_EQ(var[1], 200.0f / 3.0f);
}

// Merging two halves gives the moments of the whole.
TEST(RunningStats, MergeEqualsOneBatch) {
  const float all[] = {1, 2, 3, 4, 5, 6, 7, 8};
  std::vector<float> whole_mean, whole_var, mean, var, m2, v2;
  batch_moments(all, 8, 1, whole_mean, whole_var);
  batch_moments(all, 3, 1, mean, var);
  double count = 3;
  batch_moments(all + 3, 5, 1, m2, v2);
  merge(mean, var, count, m2.data(), v2.data(), 5);
  EXPECT_DOUBLE_EQ(count, 8.0);
  EXPECT_NEAR(mean[0], whole_mean[0], 1e-6);
  EXPECT_NEAR(var[0], whole_var[0], 1e-5);
}

TEST(RunningStats, StandardiseUsesEpsilon) {
  const float rows[] = {2, 4};
  std::vector<float> mean{3}, var{0};
  float out[2];
  standardise(rows, 2, 1, mean, var, 1.0f, out);
  EXPECT_FLOAT_EQ(out[0], -1.0f);
  EXPECT_FLOAT_EQ(out[1], 1.0f);
}

}  // namespace
}  // namespace nuvra::core
