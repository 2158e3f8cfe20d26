// The extended headers of a tar archive, read by the kit itself in time linear in their size (the
// interpreter's tarfile takes quadratic time on some of them before CPython 3.12.6): pax records,
// and the numbers of GNU sparse maps. Plain C++, so it can be fuzzed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/core/archive_members.h"

namespace nuvra::core {

// What a legitimate archive needs: a pax header carries a name and a link target of at most
// 4,095 bytes each besides times, ids, extended attributes or a sparse map; a GNU long name or
// link is the text and its NUL; an archive member comes after at most a few such headers (a
// global and a local pax header, or a long link and a long name).
inline constexpr std::size_t kMaxPaxHeaderBytes = 1 << 20;
inline constexpr std::size_t kMaxLongNameBytes = kMaxPathBytes + 1;
inline constexpr std::size_t kMaxSparseMapBytes = 1 << 20;
inline constexpr int kMaxExtendedHeaders = 8;

struct PaxRecord {
  std::string_view keyword;
  std::string_view value;
};

struct PaxRecords {
  std::vector<PaxRecord> records;  // in order, views into the header's bytes
  std::string refusal;             // why the header cannot be read; empty when it can
};

// The records "<length> <keyword>=<value>\n" of a pax header, framed as tarfile frames them since
// CPython 3.12.6: a length of 1 to 20 ASCII digits counting the whole record, a keyword without
// "=", a newline as the record's last byte. Reading stops at the end or where a record would start
// with a NUL (the header's padding).
inline PaxRecords pax_records(std::string_view data) {
  PaxRecords out;
  std::size_t at = 0;
  while (at < data.size() && data[at] != '\0') {
    auto refuse = [&](const std::string& why) {
      out.records.clear();
      out.refusal = "holds a malformed record at byte " + std::to_string(at) + ": " + why;
      return out;
    };
    std::size_t digits = 0;
    std::uint64_t length = 0;
    bool huge = false;  // past 2^64, so past any header
    while (digits < 20 && at + digits < data.size() && data[at + digits] >= '0' && data[at + digits] <= '9') {
      const auto digit = static_cast<std::uint64_t>(data[at + digits++] - '0');
      if (length > (UINT64_MAX - digit) / 10) huge = true;
      length = length * 10 + digit;
    }
    if (digits == 0 || at + digits >= data.size() || data[at + digits] != ' ')
      return refuse("no length of at most 20 digits and a space");
    if (huge || length > data.size() - at) return refuse("its length runs past the header");
    if (length < 5) return refuse("it is shorter than 5 bytes");
    const std::size_t end = at + static_cast<std::size_t>(length) - 1;  // the record's last byte
    const std::size_t start = at + digits + 1;
    const std::string_view body = start <= end ? data.substr(start, end - start) : std::string_view();
    const std::size_t equals = body.find('=');
    if (equals == std::string_view::npos || equals == 0 || data[end] != '\n')
      return refuse("it is no 'keyword=value' ended by a newline");
    out.records.push_back({body.substr(0, equals), body.substr(equals + 1)});
    at += static_cast<std::size_t>(length);
  }
  return out;
}

// A plain decimal number of a sparse map (an offset or a size): ASCII digits only, within 63 bits.
inline std::optional<std::int64_t> sparse_number(std::string_view text) {
  if (text.empty() || text.size() > 19) return std::nullopt;
  std::int64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    if (__builtin_mul_overflow(value, 10, &value) || __builtin_add_overflow(value, c - '0', &value))
      return std::nullopt;
  }
  return value;
}

// The (offset, size) pairs of a sparse map's numbers, or nullopt when one is no number or a
// number is left over.
inline std::optional<std::vector<std::pair<std::int64_t, std::int64_t>>> sparse_pairs(
    const std::vector<std::string_view>& numbers) {
  if (numbers.size() % 2 != 0) return std::nullopt;
  std::vector<std::pair<std::int64_t, std::int64_t>> out;
  for (std::size_t i = 0; i < numbers.size(); i += 2) {
    auto offset = sparse_number(numbers[i]), size = sparse_number(numbers[i + 1]);
    if (!offset || !size) return std::nullopt;
    out.emplace_back(*offset, *size);
  }
  return out;
}

// The map of GNU sparse format 0.1: "offset,size,offset,size...".
inline std::optional<std::vector<std::pair<std::int64_t, std::int64_t>>> sparse_map_01(std::string_view text) {
  std::vector<std::string_view> numbers;
  for (std::size_t at = 0;;) {
    const std::size_t comma = text.find(',', at);
    numbers.push_back(text.substr(at, comma == std::string_view::npos ? std::string_view::npos : comma - at));
    if (comma == std::string_view::npos) break;
    at = comma + 1;
  }
  return sparse_pairs(numbers);
}

// The map of GNU sparse format 1.0 at the start of a member's data, read block by block: a count,
// then that many offset and size pairs, each number on a line.
class SparseMap10 {
 public:
  // Takes the next block; the map's lines are counted as they come, so reading stays linear.
  void add(std::string_view block) {
    for (char c : block) {
      if (wanted_ != 0 && lines_ >= wanted_) break;  // the rest of the block is data
      if (text_.size() >= kMaxSparseMapBytes) {
        bad_ = true;
        return;
      }
      text_ += c;
      if (c != '\n') continue;
      if (++lines_ == 1) {
        // Each pair takes at least 4 bytes: a count the bound cannot hold is refused at once.
        auto count = sparse_number(std::string_view(text_).substr(0, text_.size() - 1));
        if (!count || *count > static_cast<std::int64_t>(kMaxSparseMapBytes / 4)) bad_ = true;
        else wanted_ = 1 + 2 * static_cast<std::size_t>(*count);
      }
    }
    // The count's line ends in the first block, as tarfile requires.
    if (lines_ == 0) bad_ = true;
  }
  // Whether another block is needed.
  bool wants_more() const { return !bad_ && lines_ < wanted_; }

  std::optional<std::vector<std::pair<std::int64_t, std::int64_t>>> pairs() const {
    if (bad_ || wanted_ == 0 || lines_ < wanted_) return std::nullopt;
    std::vector<std::string_view> numbers;
    std::size_t at = text_.find('\n') + 1;
    for (std::size_t i = 1; i < wanted_; ++i) {
      const std::size_t newline = text_.find('\n', at);
      numbers.push_back(std::string_view(text_).substr(at, newline - at));
      at = newline + 1;
    }
    return sparse_pairs(numbers);
  }

 private:
  std::string text_;
  std::size_t lines_ = 0;
  std::size_t wanted_ = 0;
  bool bad_ = false;
};

}  // namespace nuvra::core
