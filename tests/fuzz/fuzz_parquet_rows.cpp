// Column and file names made from outside names, part file names and their order, and the
// column buffers, on any input.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <climits>
#include <set>
#include <string>
#include <vector>

#include "check.h"
#include "runtime/core/parquet_rows.h"

using namespace nuvra::core;

namespace {

bool column_char(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'; }
bool file_char(char c) { return ascii_alnum(c) || c == '.' || c == '_' || c == '-'; }

// Both name makers must be idempotent, since running their own output through them again has to
// change nothing. A column name may come out empty here, but a file name may not.
void names(const std::vector<std::string>& raw) {
  for (const std::string& name : raw) {
    const std::string column = normalize_field_name(name);
    FUZZ_CHECK(std::all_of(column.begin(), column.end(), column_char));
    FUZZ_CHECK(column.empty() || (column.front() != '_' && column.back() != '_'));
    FUZZ_CHECK(normalize_field_name(column) == column);
    const std::string file = sanitize_filename(name);
    FUZZ_CHECK(!file.empty() && std::all_of(file.begin(), file.end(), file_char));
    FUZZ_CHECK(sanitize_filename(file) == file);
  }
  // Raw names can repeat, or normalize to the same or an empty name, yet each must still get its
  // own non-empty column.
  const std::vector<std::string> columns = observation_names(raw);
  FUZZ_CHECK(columns.size() == raw.size());
  FUZZ_CHECK(std::set<std::string>(columns.begin(), columns.end()).size() == columns.size());
  for (const std::string& c : columns) FUZZ_CHECK(!c.empty() && std::all_of(c.begin(), c.end(), column_char));
}

void parts(FuzzedDataProvider& in, std::vector<std::string> raw) {
  for (int i = 0; i < 4; ++i) {
    // The shift spreads indexes over all magnitudes: with a 64-bit long, LONG_MAX >> 62 is 1,
    // while a shift of 0 keeps the full range.
    const long index = in.ConsumeIntegralInRange<long>(0, LONG_MAX) >> in.ConsumeIntegralInRange(0, 62);
    const std::string name = part_file_name(index);
    const auto back = part_index_of(name);
    FUZZ_CHECK(back && *back == index);
    // Adding the made names ensures the sort below sees numbered parts even when the input holds
    // none; raw is a copy, so the caller's list stays as it was.
    raw.push_back(name);
  }
  for (const std::string& name : raw) {
    const auto index = part_index_of(name);
    if (index) FUZZ_CHECK(*index >= 0);
  }
  std::vector<std::string> sorted = raw;
  sort_parts(sorted);
  // Plain sorting of both lists shows that sort_parts only reorders: a name lost, added or
  // changed, or a duplicate dropped, would make them differ.
  std::vector<std::string> a = raw, b = sorted;
  std::sort(a.begin(), a.end());
  std::sort(b.begin(), b.end());
  FUZZ_CHECK(a == b);
  // Numbered parts first, by index.
  bool unnumbered = false;
  // Starts below the smallest index, 0. Equal neighbours pass, because the same name may occur
  // twice.
  long last = -1;
  for (const std::string& name : sorted) {
    const auto index = part_index_of(name);
    if (!index) {
      unnumbered = true;
      continue;
    }
    FUZZ_CHECK(!unnumbered && *index >= last);
    last = *index;
  }
}

// Pushes one row per text into all three columns, keeping the expected nulls and bytes beside
// them, then compares row by row.
void columns(FuzzedDataProvider& in, const std::vector<std::string>& raw) {
  FixedColumn<double> doubles;
  BoolColumn bools;
  TextColumn texts;
  std::vector<bool> valid;
  std::string joined;
  for (const std::string& text : raw) {
    const bool null = in.ConsumeBool();
    valid.push_back(!null);
    if (null) {
      doubles.push_null(), bools.push_null(), texts.push_null();
    } else {
      doubles.push(static_cast<double>(text.size())), bools.push(text.size() % 2 == 1), texts.push(text);
      joined += text;
    }
  }
  const size_t n = raw.size();
  FUZZ_CHECK(doubles.values().size() == n && doubles.validity().size() == n && bools.values().size() == n);
  FUZZ_CHECK(texts.offsets().size() == n + 1 && texts.data() == joined);
  size_t nulls = 0;
  for (size_t i = 0; i < n; ++i) {
    // Bits run from the lowest up: row 10 is bit 2 of byte 1.
    const bool bit = (texts.validity().bits()[i / 8] >> (i % 8)) & 1;
    FUZZ_CHECK(bit == valid[i]);
    nulls += !valid[i];
    // A null row takes no text bytes, so its two offsets are equal; its bool bit and double must
    // read as false and 0.0.
    FUZZ_CHECK(texts.offsets()[i + 1] - texts.offsets()[i] ==
               static_cast<int32_t>(valid[i] ? raw[i].size() : 0));
    const bool odd = (bools.values().bits()[i / 8] >> (i % 8)) & 1;
    FUZZ_CHECK(odd == (valid[i] && raw[i].size() % 2 == 1));
    FUZZ_CHECK(doubles.values()[i] == (valid[i] ? static_cast<double>(raw[i].size()) : 0.0));
  }
  FUZZ_CHECK(texts.validity().null_count() == nulls && doubles.validity().null_count() == nulls);
  // Rounded up to whole bytes: 9 rows need 2, no rows need 0.
  FUZZ_CHECK(texts.validity().bits().size() == (n + 7) / 8);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  std::vector<std::string> raw;
  const size_t count = in.ConsumeIntegralInRange<size_t>(0, 24);
  // Stops early when the input runs out, so raw may hold fewer than count names, or none.
  for (size_t i = 0; i < count && in.remaining_bytes() > 0; ++i) raw.push_back(in.ConsumeRandomLengthString(64));
  names(raw);
  columns(in, raw);
  parts(in, raw);
  return 0;
}
