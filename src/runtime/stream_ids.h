// Stream entry ids ("<milliseconds>-<sequence>") compared and stepped, for readers that keep their
// own position in a stream (no group): a stream Redis lost and made again numbers its entries anew.
// Header-only.
#pragma once

#include <charconv>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace nuvra {

// The id as (milliseconds, sequence); false when it is not one.
inline bool stream_id_parts(std::string_view id, uint64_t& ms, uint64_t& seq) {
  const size_t dash = id.find('-');
  if (dash == std::string_view::npos) return false;
  const auto a = std::from_chars(id.data(), id.data() + dash, ms);
  const auto b = std::from_chars(id.data() + dash + 1, id.data() + id.size(), seq);
  return a.ec == std::errc() && a.ptr == id.data() + dash && b.ec == std::errc() && b.ptr == id.data() + id.size();
}

// Whether entry id `a` comes before `b`; false when either is not an id.
inline bool stream_id_before(std::string_view a, std::string_view b) {
  uint64_t am = 0, as = 0, bm = 0, bs = 0;
  return stream_id_parts(a, am, as) && stream_id_parts(b, bm, bs) && std::make_pair(am, as) < std::make_pair(bm, bs);
}

// The id just before (ms, seq), so that a read after it returns that entry; "0-0" has none.
inline std::string stream_id_preceding(uint64_t ms, uint64_t seq) {
  if (ms == 0 && seq == 0) return "0-0";
  return seq > 0 ? std::to_string(ms) + "-" + std::to_string(seq - 1)
                 : std::to_string(ms - 1) + "-18446744073709551615";
}

}  // namespace nuvra
