// Hashes and digests of rows and part files: a row's content hash (its cells as written), a byte
// string's and a file's digest, and whether the rows of a batch are all distinct.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "nuvra_core/networking/remote_historian/v2/ledgerrelay_rows.h"
#include "runtime/argcheck.h"

namespace ledgerrelay {

// Masks the rows' 64-bit content hash; all bits but in a test that forces collisions.
uint64_t g_hash_mask = ~uint64_t{0};

// Digests of the parts this process wrote whose rows were all distinct (and whose schema holds no
// metadata), with their row counts, by parts folder: the merge of one such part alone moves it
// without opening or reading it back. Keyed by content, a digest vouches only for a
// byte-identical file. Used with the GIL held.
std::unordered_map<std::string, Digests>& unique_parts() {
  static auto* parts = new std::unordered_map<std::string, Digests>();
  return *parts;
}

// 64 bits of a byte string: four lanes of multiply-rotate rounds over 32-byte blocks (the lanes
// run side by side, at several bytes a cycle), then the rest and the length mixed in.
uint64_t digest_bytes(const unsigned char* p, size_t n) {
  constexpr uint64_t kP1 = 0x9e3779b185ebca87ull, kP2 = 0xc2b2ae3d27d4eb4full;
  auto rotl = [](uint64_t x, int r) { return (x << r) | (x >> (64 - r)); };
  auto word = [&](size_t at) {
    uint64_t w;
    std::memcpy(&w, p + at, sizeof w);
    return w;
  };
  uint64_t lanes[4] = {kRowSeed + kP1 + kP2, kRowSeed + kP2, kRowSeed, kRowSeed - kP1};
  size_t at = 0;
  for (; at + 32 <= n; at += 32)
    for (size_t l = 0; l < 4; ++l) lanes[l] = rotl(lanes[l] + word(at + 8 * l) * kP2, 31) * kP1;
  uint64_t h = rotl(lanes[0], 1) + rotl(lanes[1], 7) + rotl(lanes[2], 12) + rotl(lanes[3], 18);
  for (; at + 8 <= n; at += 8) h = mix(h, word(at));
  uint64_t tail = 0;
  if (at < n) std::memcpy(&tail, p + at, n - at);
  return mix(mix(h, tail), n);
}

// The digest of a file's bytes, read in chunks (a file that shrinks meanwhile is only read
// short, never a fault as a mapped one would be); empty when it cannot be read.
std::string file_digest(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  constexpr size_t kChunk = size_t{1} << 18;
  const std::unique_ptr<unsigned char[]> chunk(new unsigned char[kChunk]);  // left uninitialised: read over
  uint64_t h = kRowSeed, size = 0;
  bool failed = false;
  for (;;) {
    const ssize_t got = ::read(fd, chunk.get(), kChunk);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      failed = got < 0;
      break;
    }
    h = mix(h, digest_bytes(chunk.get(), static_cast<size_t>(got)));
    size += static_cast<uint64_t>(got);
  }
  ::close(fd);
  return failed ? std::string() : std::to_string(mix(h, size));
}


namespace {

// True when no two of the values are equal (the hashes masked as the merge masks them).
template <class T>
bool all_distinct(std::vector<T> values) {
  std::sort(values.begin(), values.end());
  return std::adjacent_find(values.begin(), values.end()) == values.end();
}
// The same for hashes, in one pass over a table of at least twice their number (no sort).
bool all_distinct(const std::vector<uint64_t>& values) {
  size_t slots = 16;
  while (slots < 2 * values.size()) slots *= 2;
  std::vector<uint64_t> table(slots);
  std::vector<uint8_t> used(slots, 0);
  for (const uint64_t v : values) {
    size_t at = static_cast<size_t>(mix(kRowSeed, v)) & (slots - 1);
    for (; used[at] != 0; at = (at + 1) & (slots - 1))
      if (table[at] == v) return false;
    used[at] = 1;
    table[at] = v;
  }
  return true;
}

}  // namespace

// No two rows of a batch alike, by content (hashes as written) and by entry id.
bool rows_distinct(std::vector<uint64_t> hashes, const py::object& ids) {
  for (uint64_t& h : hashes) h &= g_hash_mask;
  if (!all_distinct(hashes)) return false;
  if (ids.is_none()) return true;
  std::vector<std::string> entries;
  for (py::handle id : ids) entries.push_back(nuvra::str_text(id));
  return all_distinct(std::move(entries));
}

void set_row_hash_bits(long bits) {
  if (bits < 0 || bits > 64) nuvra::value_error("bits must be within 0..64, not " + std::to_string(bits));
  g_hash_mask = bits == 64 ? ~uint64_t{0} : (uint64_t{1} << bits) - 1;
}

}  // namespace ledgerrelay
