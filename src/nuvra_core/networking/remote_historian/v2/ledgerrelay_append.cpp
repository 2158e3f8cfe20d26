// Row groups added to a closed Parquet file in place: the new groups' pages are written over the
// old footer and a footer naming every group follows them, so a compaction costs what it adds,
// not what the file already holds. The old footer is saved beside the file first; a write cut
// short (a crash) is undone from it by restore_appended, so the file is always whole.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <algorithm>
#include <filesystem>
#include <memory>
#include <new>
#include <string>

#include "nuvra_core/networking/remote_historian/v2/ledgerrelay.h"
#include "runtime/argcheck.h"
#include "runtime/file_writes.h"

namespace fs = std::filesystem;

namespace ledgerrelay {
namespace {

constexpr char kMagic[] = "PAR1";
constexpr size_t kTail = 8;  // footer length (u32, little-endian) + magic

[[noreturn]] void bad_file(const std::string& path, const std::string& why) {
  nuvra::raise(PyExc_OSError, "cannot add row groups to " + path + ": " + why);
}

// --- Thrift compact protocol: the footer copied with its file offsets moved ---------------------

struct Cursor {
  const uint8_t* at;
  const uint8_t* end;
  uint8_t byte() {
    if (at >= end) nuvra::value_error("a Parquet footer ends inside a value");
    return *at++;
  }
  uint64_t varint() {
    uint64_t v = 0;
    for (int shift = 0; shift < 64; shift += 7) {
      const uint8_t b = byte();
      v |= uint64_t{b & 0x7fu} << shift;
      if ((b & 0x80) == 0) return v;
    }
    nuvra::value_error("a Parquet footer holds an overlong number");
  }
};

void put_varint(std::string& out, uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<char>((v & 0x7f) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}
inline int64_t unzigzag(uint64_t v) { return static_cast<int64_t>(v >> 1) ^ -static_cast<int64_t>(v & 1); }
inline uint64_t zigzag(int64_t v) { return (static_cast<uint64_t>(v) << 1) ^ static_cast<uint64_t>(v >> 63); }

// Where a struct sits: which of its i64 fields are file offsets, which fields nest what.
enum Place { kElsewhere, kFileMeta, kRowGroup, kColumnChunk, kColumnMeta };
constexpr int kMaxDepth = 64;

void copy_struct(Cursor& in, std::string& out, Place place, int64_t shift, int depth);

void copy_value(Cursor& in, std::string& out, int type, Place place, int64_t shift, int depth, bool element) {
  if (depth > kMaxDepth) nuvra::value_error("a Parquet footer nests too deep");
  auto copy = [&](size_t n) {
    if (static_cast<size_t>(in.end - in.at) < n) nuvra::value_error("a Parquet footer ends inside a value");
    out.append(reinterpret_cast<const char*>(in.at), n);
    in.at += n;
  };
  switch (type) {
    case 1:
    case 2:  // a bool: in the field header, but a byte of its own in a list
      if (element) copy(1);
      return;
    case 3: return copy(1);
    case 4:
    case 5:
    case 6: return put_varint(out, in.varint());
    case 7: return copy(8);
    case 8: {
      const uint64_t n = in.varint();
      put_varint(out, n);
      return copy(static_cast<size_t>(n));
    }
    case 9:
    case 10: {
      const uint8_t head = in.byte();
      out.push_back(static_cast<char>(head));
      uint64_t n = head >> 4;
      if (n == 15) {
        n = in.varint();
        put_varint(out, n);
      }
      for (uint64_t i = 0; i < n; ++i) copy_value(in, out, head & 0x0f, place, shift, depth + 1, true);
      return;
    }
    case 11: {
      const uint64_t n = in.varint();
      put_varint(out, n);
      if (n == 0) return;
      const uint8_t kinds = in.byte();
      out.push_back(static_cast<char>(kinds));
      for (uint64_t i = 0; i < n; ++i) {
        copy_value(in, out, kinds >> 4, kElsewhere, shift, depth + 1, true);
        copy_value(in, out, kinds & 0x0f, kElsewhere, shift, depth + 1, true);
      }
      return;
    }
    case 12: return copy_struct(in, out, place, shift, depth + 1);
    default: nuvra::value_error("a Parquet footer holds an unknown type " + std::to_string(type));
  }
}

void copy_struct(Cursor& in, std::string& out, Place place, int64_t shift, int depth) {
  int last = 0;
  for (;;) {
    const uint8_t head = in.byte();
    out.push_back(static_cast<char>(head));
    const int type = head & 0x0f;
    if (type == 0) return;
    int id = last + (head >> 4);
    if ((head >> 4) == 0) {
      const uint64_t z = in.varint();
      put_varint(out, z);
      id = static_cast<int>(unzigzag(z));
    }
    last = id;
    Place inner = kElsewhere;
    bool offset = false;
    switch (place) {
      case kFileMeta: inner = id == 4 ? kRowGroup : kElsewhere; break;  // row_groups
      case kRowGroup:
        inner = id == 1 ? kColumnChunk : kElsewhere;  // columns
        offset = id == 5;                             // file_offset
        break;
      case kColumnChunk:
        inner = id == 3 ? kColumnMeta : kElsewhere;    // meta_data
        offset = id == 2 || id == 4 || id == 6;        // file_offset, offset and column index offsets
        break;
      case kColumnMeta: offset = id == 9 || id == 10 || id == 11 || id == 14; break;  // page and bloom offsets
      case kElsewhere: break;
    }
    if (offset && type == 6) {
      put_varint(out, zigzag(unzigzag(in.varint()) + shift));
      continue;
    }
    copy_value(in, out, type, inner, shift, depth, false);
  }
}

// --- Files --------------------------------------------------------------------------------------

class Fd {
 public:
  Fd(const std::string& path, int flags) : fd_(::open(path.c_str(), flags | O_CLOEXEC)) {
    if (fd_ < 0) nuvra::raise(PyExc_OSError, path + ": " + std::strerror(errno));
  }
  ~Fd() { ::close(fd_); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

int64_t size_of(const Fd& fd, const std::string& path) {
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) nuvra::raise(PyExc_OSError, path + ": " + std::strerror(errno));
  return static_cast<int64_t>(st.st_size);
}

std::string read_at(const Fd& fd, const std::string& path, int64_t at, size_t n) {
  std::string out(n, '\0');
  size_t done = 0;
  while (done < n) {
    const ssize_t got = ::pread(fd.get(), out.data() + done, n - done, static_cast<off_t>(at + static_cast<int64_t>(done)));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) bad_file(path, got < 0 ? std::strerror(errno) : "it is shorter than its footer says");
    done += static_cast<size_t>(got);
  }
  return out;
}

void write_at(const Fd& fd, const std::string& path, int64_t at, const char* data, size_t n) {
  size_t done = 0;
  while (done < n) {
    const ssize_t put = ::pwrite(fd.get(), data + done, n - done, static_cast<off_t>(at + static_cast<int64_t>(done)));
    if (put < 0 && errno == EINTR) continue;
    if (put < 0) nuvra::raise(PyExc_OSError, path + ": " + std::strerror(errno));
    done += static_cast<size_t>(put);
  }
}

void sync(const Fd& fd, const std::string& path) {
  if (::fsync(fd.get()) != 0) nuvra::raise(PyExc_OSError, path + ": " + std::strerror(errno));
}

// Where a file's footer starts (the end of its last page), and the footer's bytes with its tail.
struct Footer {
  int64_t at = 0;
  std::string bytes;  // footer, length, magic
};
Footer footer_of(const Fd& fd, const std::string& path) {
  const int64_t size = size_of(fd, path);
  if (size < static_cast<int64_t>(4 + kTail)) bad_file(path, "it is too short for a Parquet file");
  const std::string tail = read_at(fd, path, size - static_cast<int64_t>(kTail), kTail);
  if (tail.compare(4, 4, kMagic) != 0) bad_file(path, "it does not end as a Parquet file");
  uint32_t length = 0;
  for (int i = 3; i >= 0; --i) length = (length << 8) | static_cast<uint8_t>(tail[static_cast<size_t>(i)]);
  if (static_cast<int64_t>(length) > size - static_cast<int64_t>(4 + kTail)) bad_file(path, "its footer is longer than the file");
  Footer f;
  f.at = size - static_cast<int64_t>(kTail) - length;
  f.bytes = read_at(fd, path, f.at, length + kTail);
  return f;
}

std::string saved_path(const std::string& base) { return base + ".footer"; }

void put_u64(std::string& out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}
uint64_t get_u64(const std::string& in, size_t at) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(in[at + static_cast<size_t>(i)]);
  return v;
}

py::bytes bytes_of(const std::string& s) { return py::bytes(s.data(), s.size()); }

// Copies `n` bytes of `from` at `src` to `to` at `dst`, writes `footer` after them, ends the file
// there and syncs it; the failure's text, empty when none. Runs without the GIL.
std::string copy_and_close(int from, int to, int64_t src, int64_t dst, int64_t n, const std::string& footer) {
  constexpr size_t kChunk = size_t{1} << 20;
  std::unique_ptr<char[]> chunk(new (std::nothrow) char[kChunk]);
  if (!chunk) return "out of memory";
  auto put = [&](const char* data, size_t size, int64_t at) -> bool {
    for (size_t done = 0; done < size;) {
      const ssize_t w = ::pwrite(to, data + done, size - done, static_cast<off_t>(at + static_cast<int64_t>(done)));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return false;
      done += static_cast<size_t>(w);
    }
    return true;
  };
  for (int64_t done = 0; done < n;) {
    const size_t want = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(kChunk), n - done));
    const ssize_t got = ::pread(from, chunk.get(), want, static_cast<off_t>(src + done));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return got < 0 ? std::strerror(errno) : "the added file is shorter than its footer says";
    if (!put(chunk.get(), static_cast<size_t>(got), dst + done)) return std::strerror(errno);
    done += got;
  }
  if (!put(footer.data(), footer.size(), dst + n)) return std::strerror(errno);
  if (::ftruncate(to, static_cast<off_t>(dst + n + static_cast<int64_t>(footer.size()))) != 0 || ::fsync(to) != 0)
    return std::strerror(errno);
  return {};
}

}  // namespace

std::string shifted_footer(const std::string& footer, int64_t shift) {
  Cursor in{reinterpret_cast<const uint8_t*>(footer.data()), reinterpret_cast<const uint8_t*>(footer.data()) + footer.size()};
  std::string out;
  out.reserve(footer.size() + 64);
  copy_struct(in, out, kFileMeta, shift, 0);
  if (in.at != in.end) nuvra::value_error("a Parquet footer holds bytes past its end");
  return out;
}

void append_row_groups(const std::string& base, const std::string& addition, const std::string& mark) {
  py::object pa = bound("pa"), pq = bound("pq");
  Footer added;
  {
    Fd fd(addition, O_RDONLY);
    added = footer_of(fd, addition);
  }
  Fd fd(base, O_RDWR);
  const Footer old = footer_of(fd, base);
  // The added file's pages, from after its leading magic, go where the old footer starts.
  const int64_t shift = old.at - 4;
  const std::string moved = shifted_footer(added.bytes.substr(0, added.bytes.size() - kTail), shift);
  std::string framed = std::string(kMagic, 4) + moved;
  const uint32_t moved_length = static_cast<uint32_t>(moved.size());
  for (int i = 0; i < 4; ++i) framed.push_back(static_cast<char>((moved_length >> (8 * i)) & 0xff));
  framed.append(kMagic, 4);
  py::object added_meta = pq.attr("read_metadata")(pa.attr("BufferReader")(bytes_of(framed)));
  py::object meta = pq.attr("read_metadata")(pa.attr("BufferReader")(bytes_of(std::string(kMagic, 4) + old.bytes)));
  meta.attr("append_row_groups")(added_meta);
  py::object sink = pa.attr("BufferOutputStream")();
  meta.attr("write_metadata_file")(sink);
  const std::string whole = sink.attr("getvalue")().attr("to_pybytes")().cast<std::string>();
  const std::string footer = whole.substr(4);  // without the leading magic

  // The old footer, where it was, and the mark of the compaction it came before: enough to undo.
  std::string saved;
  put_u64(saved, static_cast<uint64_t>(old.at));
  put_u64(saved, mark.size());
  saved += mark;
  saved += old.bytes;
  nuvra::replace_file(saved_path(base), saved, 0644);

  const int64_t pages = added.at - 4;
  Fd from(addition, O_RDONLY);
  // Plain file work, the GIL let go: the loop and the intake go on meanwhile.
  std::string failure;
  {
    py::gil_scoped_release free;
    failure = copy_and_close(from.get(), fd.get(), 4, old.at, pages, footer);
  }
  if (!failure.empty()) nuvra::raise(PyExc_OSError, base + ": " + failure);
}

void appended(const std::string& base) {
  std::error_code ec;
  fs::remove(saved_path(base), ec);
}

std::optional<std::string> restore_appended(const std::string& base, const std::string& mark) {
  const std::string saved = saved_path(base);
  std::error_code ec;
  if (!fs::exists(saved, ec)) return std::nullopt;
  std::string data;
  {
    Fd in(saved, O_RDONLY);
    data = read_at(in, saved, 0, static_cast<size_t>(size_of(in, saved)));
  }
  if (data.size() < 16) bad_file(base, "its saved footer is cut short");
  const int64_t at = static_cast<int64_t>(get_u64(data, 0));
  const size_t mark_size = static_cast<size_t>(get_u64(data, 8));
  if (data.size() < 16 + mark_size) bad_file(base, "its saved footer is cut short");
  std::string before = data.substr(16, mark_size);
  // The compaction went through when the mark moved on: the saved footer is of no use any more.
  if (before != mark || !fs::exists(base, ec)) {
    fs::remove(saved, ec);
    return std::nullopt;
  }
  const std::string old = data.substr(16 + mark_size);
  Fd fd(base, O_RDWR);
  write_at(fd, base, at, old.data(), old.size());
  if (::ftruncate(fd.get(), static_cast<off_t>(at + static_cast<int64_t>(old.size()))) != 0)
    nuvra::raise(PyExc_OSError, base + ": " + std::strerror(errno));
  sync(fd, base);
  fs::remove(saved, ec);
  return before;
}

}  // namespace ledgerrelay
