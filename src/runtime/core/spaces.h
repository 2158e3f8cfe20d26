// Flattening and masks of spaces over raw buffers: one-hot codes, segment arg-max, casts.
// Plain C++: no Python here, so it can be tested and reused on its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace nuvra::core {

// Position `index` of a vector of `n`, counted from the end when negative; -1 when outside.
inline int64_t wrap_index(int64_t index, int64_t n) {
  if (index < 0) index += n;
  return index >= 0 && index < n ? index : -1;
}

// Writes the one-hot code of `index` into `out[0..n)`. False when the index is outside.
template <class T>
bool one_hot(int64_t index, int64_t n, T* out) {
  const int64_t at = wrap_index(index, n);
  if (at < 0) return false;
  std::memset(static_cast<void*>(out), 0, sizeof(T) * static_cast<size_t>(n));
  out[at] = T(1);
  return true;
}

// One one-hot segment per component, segment i being counts[i] long, written end to end.
// Returns the component whose value is outside its segment, or -1.
template <class V, class T>
int64_t multi_one_hot(const V* values, const int64_t* counts, int64_t k, T* out) {
  for (int64_t i = 0; i < k; ++i) {
    if (!one_hot(static_cast<int64_t>(values[i]), counts[i], out)) return i;
    out += counts[i];
  }
  return -1;
}

// The first position whose value equals 1, or -1.
template <class T>
int64_t first_one(const T* data, int64_t count) {
  for (int64_t i = 0; i < count; ++i)
    if (data[i] == T(1)) return i;
  return -1;
}

// The arg-max of each consecutive segment (first on ties; the first NaN wins, as NumPy's argmax
// gives). The counts must be non-negative with a sum that fits. Returns the first empty segment, or -1.
template <class T>
int64_t segment_argmax(const T* data, int64_t length, const int64_t* counts, int64_t k, int64_t* out) {
  int64_t start = 0;
  for (int64_t i = 0; i < k; ++i) {
    const int64_t end = counts[i] < length - start ? start + counts[i] : length;
    if (start >= end) return i;
    int64_t best = start;
    if (data[best] == data[best]) {
      for (int64_t j = start + 1; j < end; ++j) {
        if (data[j] != data[j]) {  // NaN
          best = j;
          break;
        }
        if (data[j] > data[best]) best = j;
      }
    }
    out[i] = best - start;
    start += counts[i];
  }
  return -1;
}

// Element-wise cast, as NumPy's unchecked `astype`.
template <class From, class To>
void cast(const From* in, int64_t count, To* out) {
  for (int64_t i = 0; i < count; ++i) out[i] = static_cast<To>(in[i]);
}

// Element-wise product of two masks.
template <class A, class B>
void multiply_int8(const A* a, const B* b, int64_t count, int8_t* out) {
  for (int64_t i = 0; i < count; ++i) out[i] = static_cast<int8_t>(a[i] * b[i]);
}

}  // namespace nuvra::core
