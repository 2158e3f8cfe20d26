// The goal reward curves against the digits Python and NumPy give for the same formulas.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "runtime/core/goal_rewards.h"

namespace g = nuvra::core::goals;

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNan = std::numeric_limits<double>::quiet_NaN();

TEST(GoalRewards, TwoArgumentLogarithmKeepsItsLastDigit) {
  EXPECT_EQ(g::log10_two_arg(1000 + 1e-9), 3.000000000000434);
  EXPECT_EQ(std::log10(1000 + 1e-9), 3.0000000000004343);  // why the dedicated function is not used
  EXPECT_EQ(g::log10_two_arg(1e-9), -8.999999999999998);
}

struct CurveCase {
  double squared_error;
  double approach;
  double avoid;
};

class Curves : public testing::TestWithParam<CurveCase> {};

TEST_P(Curves, ExactDigits) {
  const CurveCase& c = GetParam();
  EXPECT_EQ(g::approach_curve(c.squared_error), c.approach);
  EXPECT_EQ(g::avoid_curve(c.squared_error), c.avoid);
}

INSTANTIATE_TEST_SUITE_P(WorkedValues, Curves,
                         testing::Values(CurveCase{0.0, 1.1249999999999998, -0.12499999999999978},
                                         CurveCase{9e-09, 1.0, 0.0},
                                         CurveCase{0.999999999, 0.0, 1.0},
                                         CurveCase{100.0, -0.25000000000054284, 1.250000000000543}));

TEST(GoalRewards, BandBonusAndPenaltyAreDoubleSums) {
  EXPECT_EQ(g::approach_curve(0.0) + 1.0, 2.125);
  EXPECT_EQ(g::avoid_curve(0.0) - 1.0, -1.1249999999999998);
}

TEST(GoalRewards, GridsAreNumpyLinspace) {
  const g::ShapedGrids& grids = g::shaped_grids();
  EXPECT_EQ(grids.positions.front(), -5.0);
  EXPECT_EQ(grids.positions.back(), 5.0);
  EXPECT_EQ(grids.positions[1], 1.0 * (10.0 / 9.0) + -5.0);
  EXPECT_EQ(grids.rising.back(), 1.085);
  EXPECT_EQ(grids.falling.back(), 0.915);
  for (size_t i = 1; i < g::kGridSize; ++i) EXPECT_LT(grids.positions[i - 1], grids.positions[i]);
}

struct ShapedCase {
  double v;
  double maximize;
  double minimize;
};

class Shaped : public testing::TestWithParam<ShapedCase> {};

// Digits printed by numpy.interp / math for the same value.
TEST_P(Shaped, MatchesNumpyAndMath) {
  const ShapedCase& c = GetParam();
  EXPECT_EQ(g::shaped_reward(c.v, true), c.maximize) << c.v;
  EXPECT_EQ(g::shaped_reward(c.v, false), c.minimize) << c.v;
}

INSTANTIATE_TEST_SUITE_P(
    WorkedValues, Shaped,
    testing::Values(ShapedCase{0.0, 1.0, 1.0}, ShapedCase{5.0, 1.085, 0.915}, ShapedCase{-5.0, 0.915, 1.085},
                    ShapedCase{2.5, 1.0425, 0.9575}, ShapedCase{-2.5, 0.9575, 1.0425},
                    ShapedCase{1e-3, 1.000017, 0.999983}, ShapedCase{-1e9, 0.19069892979821912, 1.8093010702017809},
                    ShapedCase{-100.0, 0.7550813375957807, 1.2449186624042194},
                    ShapedCase{-10.0, 0.875646998223059, 1.124353001776941},
                    ShapedCase{-5.0001, 0.9128493182005896, 1.0871506817994103},
                    ShapedCase{5.0001, 1.0871506817994103, 0.9128493182005896},
                    ShapedCase{100.0, 1.2449186624042194, 0.7550813375957807},
                    ShapedCase{1e8, 1.7615941559557649, 0.23840584404423515},
                    ShapedCase{kInf, 2.0, 0.0}, ShapedCase{-kInf, 0.0, 2.0}));

TEST(GoalRewards, NanPassesThroughTheLogarithmicRule) {
  EXPECT_TRUE(std::isnan(g::shaped_reward(kNan, true)));
  EXPECT_TRUE(std::isnan(g::shaped_reward(kNan, false)));
}

TEST(GoalRewards, BandEndsDoNotMeetTheTail) {
  EXPECT_LT(g::shaped_reward(5.0, true), g::shaped_reward(std::nextafter(5.0, kInf), true));
  EXPECT_GT(g::shaped_reward(-5.0, true), g::shaped_reward(std::nextafter(-5.0, -kInf), true));
}

}  // namespace
