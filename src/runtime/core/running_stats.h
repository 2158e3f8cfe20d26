// Per-coordinate running mean and population variance, merged batch by batch in single
// precision the way NumPy computes it on float32 arrays (Chan et al.'s pairwise merge).
// Plain C++: no Python here, so the hot path of sensor normalisation stays native.
#pragma once

#include <cmath>
#include <cstddef>
#include <vector>

namespace nuvra::core {

// Mean and population variance of `rows` (n rows of d values, row-major) along the rows.
// Sums run row by row in float32; the divisions by n run in double and round to float32,
// as NumPy's reductions do when they divide a float32 sum by the row count.
inline void batch_moments(const float* rows, size_t n, size_t d, std::vector<float>& mean, std::vector<float>& var) {
  mean.assign(d, 0.0f);
  var.assign(d, 0.0f);
  for (size_t i = 0; i < n; ++i)
    for (size_t j = 0; j < d; ++j) mean[j] += rows[i * d + j];
  for (size_t j = 0; j < d; ++j) mean[j] = static_cast<float>(static_cast<double>(mean[j]) / static_cast<double>(n));
  for (size_t i = 0; i < n; ++i) {
    for (size_t j = 0; j < d; ++j) {
      float x = rows[i * d + j] - mean[j];
      var[j] += x * x;
    }
  }
  for (size_t j = 0; j < d; ++j) var[j] = static_cast<float>(static_cast<double>(var[j]) / static_cast<double>(n));
}

// Merges a batch (its mean, variance and row count n) into `mean`, `var` and `count`.
// Every term is float32 (count, n and the new count enter as float32), as NumPy promotes
// a float32 array with Python scalars; the stored count itself stays double.
inline void merge(std::vector<float>& mean, std::vector<float>& var, double& count, const float* batch_mean,
                  const float* batch_var, long n) {
  const double total = count + static_cast<double>(n);
  const float count_f = static_cast<float>(count);
  const float n_f = static_cast<float>(n);
  const float total_f = static_cast<float>(total);
  for (size_t j = 0; j < mean.size(); ++j) {
    const float delta = batch_mean[j] - mean[j];
    const float new_mean = mean[j] + (delta * n_f) / total_f;
    const float m2 = (var[j] * count_f + batch_var[j] * n_f) + ((delta * delta) * count_f * n_f) / total_f;
    mean[j] = new_mean;
    var[j] = m2 / total_f;
  }
  count = total;
}

// (x - mean) / sqrt(var + epsilon) per coordinate, for n rows of d values.
inline void standardise(const float* rows, size_t n, size_t d, const std::vector<float>& mean,
                        const std::vector<float>& var, float epsilon, float* out) {
  std::vector<float> scale(d);
  for (size_t j = 0; j < d; ++j) scale[j] = std::sqrt(var[j] + epsilon);
  for (size_t i = 0; i < n; ++i)
    for (size_t j = 0; j < d; ++j) out[i * d + j] = (rows[i * d + j] - mean[j]) / scale[j];
}

}  // namespace nuvra::core
