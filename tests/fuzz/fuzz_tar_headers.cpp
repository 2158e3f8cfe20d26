// The readers of extended tar headers against references written the way tarfile (CPython 3.13)
// reads them: pax records as its loop frames them, the sparse maps of formats 0.1 and 1.0 as its
// _proc_gnusparse_01 and _proc_gnusparse_10 read them (numbers held to the kit's plain decimals,
// the 1.0 map to the kit's bound). Each input is read all three ways; the kit and the reference
// give the same records, pairs and refusals, and the 1.0 map takes the same blocks.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "check.h"
#include "runtime/core/tar_headers.h"

namespace {

using Pairs = std::vector<std::pair<std::int64_t, std::int64_t>>;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// tarfile's loop: `([0-9]{1,20}) ` at pos, int() of it, at least 5, within the buffer, then
// buf[start:end].partition(b"=") with a keyword and an "=", and "\n" at the record's last byte.
std::optional<std::vector<std::pair<std::string, std::string>>> reference_pax(std::string_view buf) {
  std::vector<std::pair<std::string, std::string>> out;
  std::size_t pos = 0;
  while (buf.size() > pos && buf[pos] != '\0') {
    std::size_t run = 0;
    while (run < 20 && pos + run < buf.size() && is_digit(buf[pos + run])) ++run;
    if (run == 0 || pos + run >= buf.size() || buf[pos + run] != ' ') return std::nullopt;
    unsigned __int128 length = 0;
    for (std::size_t i = 0; i < run; ++i) length = length * 10 + static_cast<unsigned>(buf[pos + i] - '0');
    if (length < 5 || pos + length > buf.size()) return std::nullopt;
    const std::size_t end = pos + static_cast<std::size_t>(length) - 1;
    const std::size_t start = pos + run + 1;
    const std::string keyword_and_value(start < end ? buf.substr(start, end - start) : std::string_view());
    const std::size_t equals = keyword_and_value.find('=');
    if (equals == std::string::npos || equals == 0 || buf[end] != '\n') return std::nullopt;
    out.emplace_back(keyword_and_value.substr(0, equals), keyword_and_value.substr(equals + 1));
    pos += static_cast<std::size_t>(length);
  }
  return out;
}

// int() as the kit holds it: at most 19 ASCII digits, within 63 bits.
std::optional<std::int64_t> number(std::string_view text) {
  if (text.empty() || text.size() > 19) return std::nullopt;
  __int128 value = 0;
  for (char c : text) {
    if (!is_digit(c)) return std::nullopt;
    value = value * 10 + (c - '0');
    if (value > INT64_MAX) return std::nullopt;
  }
  return static_cast<std::int64_t>(value);
}

// [int(x) for x in text.split(",")], zipped in pairs; a number left over is refused.
std::optional<Pairs> reference_map_01(std::string_view text) {
  std::vector<std::int64_t> numbers;
  std::string piece;
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i < text.size() && text[i] != ',') {
      piece += text[i];
      continue;
    }
    auto n = number(piece);
    if (!n) return std::nullopt;
    numbers.push_back(*n);
    piece.clear();
  }
  if (numbers.size() % 2 != 0) return std::nullopt;
  Pairs out;
  for (std::size_t i = 0; i < numbers.size(); i += 2) out.emplace_back(numbers[i], numbers[i + 1]);
  return out;
}

// _proc_gnusparse_10 on blocks of `data`: the count's line in the first block; a block more
// whenever the rest holds no newline; the map's bytes held to the kit's bound. Gives the pairs and
// how many bytes of blocks were read.
std::optional<std::pair<Pairs, std::size_t>> reference_map_10(std::string_view data) {
  std::size_t read = 0;
  auto block = [&] {
    std::string b(data.substr(std::min(read, data.size()), 512));
    read += 512;
    return b;
  };
  std::string buf = block();
  std::size_t used = 0;  // bytes of the map so far: through the last newline taken
  auto line = [&]() -> std::optional<std::string> {
    std::size_t newline = buf.find('\n');
    if (newline == std::string::npos) {
      buf += block();
      newline = buf.find('\n');
    }
    if (newline == std::string::npos) return std::nullopt;
    std::string out = buf.substr(0, newline);
    buf.erase(0, newline + 1);
    used += newline + 1;
    return out;
  };
  auto fields_line = buf.find('\n') == std::string::npos ? std::nullopt : line();
  if (!fields_line) return std::nullopt;
  auto fields = number(*fields_line);
  if (!fields) return std::nullopt;
  std::vector<std::int64_t> sparse;
  while (static_cast<__int128>(sparse.size()) < static_cast<__int128>(*fields) * 2) {
    if (used > nuvra::core::kMaxSparseMapBytes) return std::nullopt;
    auto text = line();
    if (!text || used > nuvra::core::kMaxSparseMapBytes) return std::nullopt;
    auto n = number(*text);
    if (!n) return std::nullopt;
    sparse.push_back(*n);
  }
  if (used > nuvra::core::kMaxSparseMapBytes) return std::nullopt;
  Pairs out;
  for (std::size_t i = 0; i < sparse.size(); i += 2) out.emplace_back(sparse[i], sparse[i + 1]);
  return std::make_pair(out, std::min(read, (data.size() + 511) / 512 * 512));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);

  const nuvra::core::PaxRecords records = nuvra::core::pax_records(bytes);
  const auto reference = reference_pax(bytes);
  FUZZ_CHECK(records.refusal.empty() == reference.has_value());
  if (reference) {
    FUZZ_CHECK(records.records.size() == reference->size());
    for (std::size_t i = 0; i < reference->size(); ++i) {
      FUZZ_CHECK(records.records[i].keyword == (*reference)[i].first);
      FUZZ_CHECK(records.records[i].value == (*reference)[i].second);
    }
  }

  FUZZ_CHECK(nuvra::core::sparse_map_01(bytes) == reference_map_01(bytes));

  nuvra::core::SparseMap10 map;
  std::size_t read = 0;
  do {
    const std::string_view block = bytes.substr(std::min(read, bytes.size()), 512);
    read += 512;
    if (block.empty()) break;
    map.add(block);
  } while (map.wants_more());
  const auto expected = reference_map_10(bytes);
  FUZZ_CHECK(map.pairs().has_value() == expected.has_value());
  if (expected) {
    FUZZ_CHECK(*map.pairs() == expected->first);
    FUZZ_CHECK(std::min(read, (size + 511) / 512 * 512) == expected->second);  // the data starts after the same blocks
  }
  return 0;
}
