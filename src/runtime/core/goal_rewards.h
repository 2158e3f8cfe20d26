// The reward curves of the goal kinds on plain doubles. The goal modules take this path when
// the sensor and target values are built-in numbers and go through Python's number protocol
// otherwise; both give the same digits.
//
// Every formula is written as the goals have always computed it in Python: the logarithm is
// ln(x) / ln(10) (a dedicated log10 differs in the last place), and the shaped reward of the
// maximize and minimize goals is NumPy's interp over NumPy's linspace grids, rebuilt here
// operation by operation. Nothing may be fused into a multiply-add: the build targets
// baseline x86-64 (no FMA), and the native tests pin the digits.
#pragma once

#include <array>
#include <cmath>
#include <cstddef>

namespace nuvra::core::goals {

inline constexpr double kOffset = 1e-9;  // keeps the logarithm's argument positive
inline constexpr double kDivisor = 8.0;

// Python's math.log(x, 10): the natural logarithm of x over that of 10, in double precision.
inline double log10_two_arg(double x) { return std::log(x) / std::log(10.0); }

// Approach and maintain: (-log10(e + 1e-9)) / 8, highest (1.1249999999999998) at e = 0.
inline double approach_curve(double squared_error) { return (-log10_two_arg(squared_error + kOffset)) / kDivisor; }

// Avoid: log10(e + 1e-9) / 8 + 1, lowest (-0.12499999999999978) at e = 0.
inline double avoid_curve(double squared_error) { return log10_two_arg(squared_error + kOffset) / kDivisor + 1.0; }

inline constexpr std::size_t kGridSize = 10;
using Grid = std::array<double, kGridSize>;

// numpy.linspace(start, stop, 10): element i is i * ((stop - start) / 9) + start, the last one stop.
inline Grid linspace(double start, double stop) {
  Grid g{};
  const double step = (stop - start) / static_cast<double>(kGridSize - 1);
  for (std::size_t i = 0; i + 1 < kGridSize; ++i) g[i] = static_cast<double>(i) * step + start;
  g[kGridSize - 1] = stop;
  return g;
}

// numpy.interp(x, xp, fp) for x within [xp[0], xp[last]] (the callers test the band first).
inline double interp(double x, const Grid& xp, const Grid& fp) {
  if (x == xp[kGridSize - 1]) return fp[kGridSize - 1];
  std::size_t j = 0;
  while (j + 2 < kGridSize && xp[j + 1] <= x) ++j;
  if (xp[j] == x) return fp[j];
  const double slope = (fp[j + 1] - fp[j]) / (xp[j + 1] - xp[j]);
  return slope * (x - xp[j]) + fp[j];
}

inline constexpr double kBandLow = -5.0;
inline constexpr double kBandHigh = 5.0;

struct ShapedGrids {
  Grid positions = linspace(kBandLow, kBandHigh);
  Grid rising = linspace(0.915, 1.085);
  Grid falling = linspace(1.085, 0.915);
};

inline const ShapedGrids& shaped_grids() {
  static const ShapedGrids grids;
  return grids;
}

inline bool in_shaped_band(double v) { return v >= kBandLow && v <= kBandHigh; }

// Outside the band, from l = log10(|v| + 1e-9) and the sign of v: 1 - tanh(x), written
// -tanh(x) + 1.0 as the goals compute it. `rising` is the maximize rule (larger values earn
// more), else the minimize rule.
inline double shaped_tail_from_log(double l, bool positive, bool rising) {
  const double x = (positive == rising ? -l : l) / kDivisor;
  return -std::tanh(x) + 1.0;
}

inline double shaped_tail(double v, bool rising) {
  const bool positive = v > 0;
  return shaped_tail_from_log(log10_two_arg((positive ? v : std::fabs(v)) + kOffset), positive, rising);
}

// The maximize (rising) or minimize reward of one value, in [0, 2] or NaN.
inline double shaped_reward(double v, bool rising) {
  if (in_shaped_band(v)) {
    const ShapedGrids& g = shaped_grids();
    return interp(v, g.positions, rising ? g.rising : g.falling);
  }
  return shaped_tail(v, rising);
}

}  // namespace nuvra::core::goals
