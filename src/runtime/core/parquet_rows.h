// Plain C++ pieces of writing rows to Parquet part files: column names, file names, part order
// and the column buffers (values plus an LSB-first validity bitmap, Arrow's layout).
#pragma once

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace nuvra::core {

inline bool ascii_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

inline bool ascii_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r') || (c >= '\x1c' && c <= '\x1f'); }

// Every maximal run of characters outside `keep` becomes `with` (UTF-8 bytes of one non-ASCII
// letter are all outside, so a letter becomes one replacement, as in Python's re.sub).
template <class Keep>
std::string replace_runs(std::string_view text, Keep keep, char with) {
  std::string out;
  out.reserve(text.size());
  bool in_run = false;
  for (char c : text) {
    if (keep(c)) {
      out.push_back(c);
      in_run = false;
    } else if (!in_run) {
      out.push_back(with);
      in_run = true;
    }
  }
  return out;
}

// A column-safe name: trimmed, runs of anything but [A-Za-z0-9_] as one "_", no "_" at either
// end, lower case. Non-ASCII white space at the ends becomes "_" and is trimmed the same way.
inline std::string normalize_field_name(std::string_view name) {
  size_t b = 0, e = name.size();
  while (b < e && ascii_space(name[b])) ++b;
  while (e > b && ascii_space(name[e - 1])) --e;
  std::string out = replace_runs(name.substr(b, e - b), [](char c) { return ascii_alnum(c) || c == '_'; }, '_');
  size_t s = out.find_first_not_of('_');
  if (s == std::string::npos) return "";
  out = out.substr(s, out.find_last_not_of('_') - s + 1);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// `name` made unique among `taken` by appending "_<position>" as often as needed; the result
// is added to `taken`.
inline std::string unique_name(std::string name, size_t position, std::unordered_set<std::string>& taken) {
  while (taken.count(name) != 0) name += "_" + std::to_string(position);
  taken.insert(name);
  return name;
}

// Sensor names to observation column names: normalised, "s_<i>" when nothing is left, and
// unique within the list.
inline std::vector<std::string> observation_names(const std::vector<std::string>& names) {
  std::vector<std::string> out;
  std::unordered_set<std::string> taken;
  for (size_t i = 0; i < names.size(); ++i) {
    std::string clean = normalize_field_name(names[i]);
    if (clean.empty()) clean = "s_" + std::to_string(i);
    out.push_back(unique_name(std::move(clean), i, taken));
  }
  return out;
}

// One component of a file name: runs of anything but [A-Za-z0-9._-] as one "-".
inline std::string sanitize_filename(std::string_view value) {
  if (value.empty()) return "unknown";
  return replace_runs(value, [](char c) { return ascii_alnum(c) || c == '.' || c == '_' || c == '-'; }, '-');
}

// "part-" + the index with at least five digits + ".parquet".
inline std::string part_file_name(long index) {
  char buffer[40];
  std::snprintf(buffer, sizeof buffer, "part-%05ld.parquet", index);
  return buffer;
}

// The index of a name made by part_file_name, if it is one.
inline std::optional<long> part_index_of(std::string_view name) {
  constexpr std::string_view kHead = "part-", kTail = ".parquet";
  if (name.size() <= kHead.size() + kTail.size() || !name.starts_with(kHead) || !name.ends_with(kTail)) return {};
  std::string_view digits = name.substr(kHead.size(), name.size() - kHead.size() - kTail.size());
  // Any index part_file_name writes reads back, up to the largest long; beyond it no index.
  long value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return {};
    if (__builtin_mul_overflow(value, 10L, &value) || __builtin_add_overflow(value, long{c - '0'}, &value)) return {};
  }
  return value;
}

// Part files in writing order: numbered parts by their index, any other names after, by text.
inline void sort_parts(std::vector<std::string>& names) {
  std::stable_sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
    auto ia = part_index_of(a), ib = part_index_of(b);
    if (ia && ib) return *ia != *ib ? *ia < *ib : a < b;
    if (ia || ib) return ia.has_value();
    return a < b;
  });
}

// A validity bitmap that grows with its column.
class Validity {
 public:
  void reserve(size_t n) { bits_.reserve(n / 8 + 1); }
  void push(bool valid) {
    if (size_ % 8 == 0) bits_.push_back(0);
    if (valid) bits_.back() |= static_cast<uint8_t>(1u << (size_ % 8));
    else ++nulls_;
    ++size_;
  }
  size_t size() const { return size_; }
  size_t null_count() const { return nulls_; }
  const std::vector<uint8_t>& bits() const { return bits_; }

 private:
  std::vector<uint8_t> bits_;
  size_t size_ = 0, nulls_ = 0;
};

// A fixed-width column (double, int64_t): values, zero where null.
template <class T>
class FixedColumn {
 public:
  void reserve(size_t n) {
    values_.reserve(n);
    validity_.reserve(n);
  }
  void push(T value) {
    values_.push_back(value);
    validity_.push(true);
  }
  void push_null() {
    values_.push_back(T{});
    validity_.push(false);
  }
  const std::vector<T>& values() const { return values_; }
  const Validity& validity() const { return validity_; }

 private:
  std::vector<T> values_;
  Validity validity_;
};

// A boolean column: the values bit-packed like the validity.
class BoolColumn {
 public:
  void reserve(size_t n) {
    values_.reserve(n);
    validity_.reserve(n);
  }
  void push(bool value) {
    values_.push(value);
    validity_.push(true);
  }
  void push_null() {
    values_.push(false);
    validity_.push(false);
  }
  const Validity& values() const { return values_; }
  const Validity& validity() const { return validity_; }

 private:
  Validity values_;  // a set bit is true
  Validity validity_;
};

// A UTF-8 text column: int32 offsets (one more than the rows) and the concatenated bytes.
class TextColumn {
 public:
  TextColumn() { offsets_.push_back(0); }
  void reserve(size_t n) {
    offsets_.reserve(n + 1);
    validity_.reserve(n);
  }
  // Arrow's string offsets are int32: a column past 2**31 - 1 bytes is refused, never wrapped.
  void push(std::string_view text) {
    if (text.size() > static_cast<size_t>(INT32_MAX) - data_.size())
      throw std::length_error("a text column passes 2**31 - 1 bytes");
    data_.append(text);
    offsets_.push_back(static_cast<int32_t>(data_.size()));
    validity_.push(true);
  }
  void push_null() {
    offsets_.push_back(static_cast<int32_t>(data_.size()));
    validity_.push(false);
  }
  const std::vector<int32_t>& offsets() const { return offsets_; }
  const std::string& data() const { return data_; }
  const Validity& validity() const { return validity_; }

 private:
  std::vector<int32_t> offsets_;
  std::string data_;
  Validity validity_;
};

}  // namespace nuvra::core
