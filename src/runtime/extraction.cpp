#include "runtime/extraction.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

#include "runtime/argcheck.h"
#include "runtime/blocking.h"
#include "runtime/classes.h"
#include "runtime/closing.h"
#include "runtime/core/archive_members.h"
#include "runtime/errors.h"
#include "runtime/extraction_headers.h"
#include "runtime/function.h"
#include "runtime/text.h"

namespace nuvra {
namespace extraction_detail {

using core::ArchiveMember;
using core::MemberKind;

constexpr std::int64_t kGiB = 1LL << 30;
constexpr long kCopyChunk = 1 << 20;

std::int64_t positive_setting(const char* name, std::int64_t fallback) {
  const char* raw = std::getenv(name);
  if (raw == nullptr || *raw == '\0') return fallback;
  char* end = nullptr;
  errno = 0;
  const long long value = std::strtoll(raw, &end, 10);
  if (end == raw || *end != '\0' || errno == ERANGE || value <= 0)
    value_error(std::string(name) + " must be a positive whole number, got '" + echo_text(std::string_view(raw)) + "'");
  return value;
}

std::string shown(const std::string& bytes) {
  const std::string text = str_text(py::bytes(bytes).attr("decode")("utf-8", "backslashreplace"));
  std::string out;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte != 0x7f) {
      out += c;
      continue;
    }
    static constexpr char kHex[] = "0123456789abcdef";
    out += {'\\', 'x', kHex[byte >> 4], kHex[byte & 15]};
  }
  return out;
}

// The reason may quote a link target, which holds whatever bytes the archive gave it.
void refuse_member(const std::string& name, const std::string& reason) {
  raise(ErrorKind::kValue, "Refusing archive member '" + shown(name) + "': " + shown(reason));
}

[[noreturn]] void os_error(int error, const std::string& name) {
  errno = error;
  PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, py::str(shown(name)).ptr());
  throw py::error_already_set();
}

class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  Descriptor(Descriptor&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  Descriptor& operator=(Descriptor&& other) noexcept {
    std::swap(fd_, other.fd_);
    return *this;
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// The folder of the first `count` components below `root`, made when missing, never reached
// through a link (a link planted on disk, not by the archive, is refused here).
Descriptor open_folder(int root, const std::vector<std::string>& parts, std::size_t count, const std::string& member,
                       bool make) {
  Descriptor at(::fcntl(root, F_DUPFD_CLOEXEC, 0));
  if (at.get() < 0) os_error(errno, member);
  for (std::size_t i = 0; i < count; ++i) {
    int fd = ::openat(at.get(), parts[i].c_str(), kFolderFlags);
    if (fd < 0 && errno == ENOENT && make) {
      if (::mkdirat(at.get(), parts[i].c_str(), 0755) != 0 && errno != EEXIST) os_error(errno, member);
      fd = ::openat(at.get(), parts[i].c_str(), kFolderFlags);
    }
    if (fd < 0) {
      if (errno == ELOOP || errno == ENOTDIR) refuse_member(member, "a folder on its path is a link or a file");
      os_error(errno, member);
    }
    at = Descriptor(fd);
  }
  return at;
}

// Makes room for a member that is no folder: whatever is not a folder there goes (a tar
// extraction replaces files), a folder stays and is an error.
void clear_place(int parent, const std::string& leaf, const std::string& member) {
  struct stat st{};
  if (::fstatat(parent, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return;
    os_error(errno, member);
  }
  if (S_ISDIR(st.st_mode)) os_error(EISDIR, member);
  if (::unlinkat(parent, leaf.c_str(), 0) != 0) os_error(errno, member);
}

void write_all(int fd, const char* data, std::size_t size, const std::string& member) {
  int error = 0;
  {
    WithoutGil released;
    while (size > 0) {
      const ssize_t n = ::write(fd, data, size);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        error = errno;
        break;
      }
      data += n;
      size -= static_cast<std::size_t>(n);
    }
  }
  if (error != 0) os_error(error, member);
}

struct Bound {
  std::string archive;  // the archive's file name, for the refusal
  std::int64_t absolute;
  std::int64_t by_ratio;
  std::int64_t packed;
  std::int64_t ratio;

  std::int64_t limit() const { return std::min(absolute, by_ratio); }
  // The refusal of an archive that unpacks to more than its limit, naming the bound that holds.
  std::string refusal() const {
    if (absolute <= by_ratio)
      return "Refusing to unpack '" + archive + "': it unpacks to more than " + std::to_string(absolute) +
             " bytes (NUVRA_MAX_UNPACKED_BYTES)";
    return "Refusing to unpack '" + archive + "': it unpacks to more than " + std::to_string(ratio) +
           " times its size of " + std::to_string(packed) + " bytes (NUVRA_MAX_UNPACK_RATIO)";
  }
  void check(std::int64_t unpacked) const {
    if (unpacked > limit()) raise(ErrorKind::kValue, refusal());
  }
};

// A member's mode and time as the writer applies them, read with the member table: tarfile reads
// base-256 fields of any size, and no field may fail the writing halfway.
struct Stored {
  mode_t mode = 0644;
  double mtime = std::numeric_limits<double>::quiet_NaN();  // none
};

Stored stored_of(py::handle info) {
  Stored out;
  py::object mode = info.attr("mode");
  if (PyLong_Check(mode.ptr())) {
    const unsigned long long bits = PyLong_AsUnsignedLongLongMask(mode.ptr());
    if (bits == static_cast<unsigned long long>(-1) && PyErr_Occurred()) throw py::error_already_set();
    out.mode = static_cast<mode_t>(bits & 07777);
  }
  py::object mtime = info.attr("mtime");
  const double seconds = PyFloat_AsDouble(mtime.ptr());
  if (seconds == -1.0 && PyErr_Occurred()) {
    if (!PyErr_ExceptionMatches(PyExc_OverflowError)) throw py::error_already_set();
    PyErr_Clear();  // a time past a double's range is no time
    return out;
  }
  out.mtime = seconds;
  return out;
}

void write_file(int parent, const std::string& leaf, const std::string& member, py::handle tar, py::handle info,
                const Stored& stored, const Bound& bound, std::int64_t& unpacked) {
  clear_place(parent, leaf, member);
  Descriptor file(::openat(parent, leaf.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (file.get() < 0) os_error(errno, member);
  Closing source(tar.attr("extractfile")(info));
  for (;;) {
    py::bytes chunk = source.attr("read")(kCopyChunk);
    char* data = nullptr;
    Py_ssize_t size = 0;
    if (PyBytes_AsStringAndSize(chunk.ptr(), &data, &size) != 0) throw py::error_already_set();
    if (size == 0) break;
    unpacked += size;
    bound.check(unpacked);
    write_all(file.get(), data, static_cast<std::size_t>(size), member);
  }
  source.close();
  // No set-id bits, nothing writable by others: what tarfile's data filter keeps.
  if (::fchmod(file.get(), (stored.mode & 0755) | 0600) != 0) os_error(errno, member);
  const double mtime = stored.mtime;
  if (std::isfinite(mtime) && std::fabs(mtime) < 1e15) {
    const double whole = std::floor(mtime);
    const timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(whole), static_cast<long>((mtime - whole) * 1e9)}};
    ::futimens(file.get(), times);  // a time the file system refuses is no reason to fail
  }
}

MemberKind kind_of(py::handle info) {
  auto is = [&info](const char* test) { return truth(info.attr(test)()); };
  if (is("isreg")) return MemberKind::kFile;
  if (is("isdir")) return MemberKind::kFolder;
  if (is("issym")) return MemberKind::kSymlink;
  if (is("islnk")) return MemberKind::kHardlink;
  if (is("ischr") || is("isblk")) return MemberKind::kDevice;
  if (is("isfifo")) return MemberKind::kFifo;
  return MemberKind::kOther;
}

std::string bytes_of(py::handle fsencode, py::handle text) { return std::string(py::bytes(fsencode(text))); }

// A count of bytes tarfile asks for: past 64 bits it is as many as there could be.
std::int64_t clamped_size(py::handle size) {
  int overflow = 0;
  const long long value = PyLong_AsLongLongAndOverflow(size.ptr(), &overflow);
  if (value == -1 && PyErr_Occurred()) throw py::error_already_set();
  if (overflow != 0) return overflow > 0 ? std::numeric_limits<std::int64_t>::max() : -1;
  return value;
}

// tarfile reads a long-name or pax header whole into memory before it hands out the member: the
// decompressed stream is read through this reader, which refuses to go past the bound.
py::object bounded_stream_type() {
  static py::object* type = nullptr;  // made once, kept for the process
  if (type != nullptr) return *type;
  py::object package = py::module_::import("nuvra_core");
  auto spec = [&package](const char* name, std::vector<std::string> params) {
    return FunctionSpec{.name = name, .qualname = std::string("_BoundedStream.") + name, .module = package,
                        .params = std::move(params)};
  };
  py::dict ns;
  ns["read"] = function(spec("read", {"self", "size=-1"}), [](py::object self, py::object size) -> py::object {
    py::object inner = self.attr("_inner");
    const auto limit = int_argument<std::int64_t>(self.attr("_limit"), "limit");
    const auto at = int_argument<std::int64_t>(inner.attr("tell")(), "tell");
    // A size past 64 bits asks for all there is, as a negative one does.
    const std::int64_t wanted = size.is_none() ? -1 : clamped_size(size);
    if (wanted >= 0 && wanted <= limit - at) return inner.attr("read")(wanted);
    py::bytes data = inner.attr("read")(std::max<std::int64_t>(limit - at, 0) + 1);
    if (at + static_cast<std::int64_t>(py::len(data)) > limit) raise(ErrorKind::kValue, str_text(self.attr("_refusal")));
    return data;
  });
  // Seeking forward decompresses what it passes: no further than reading may go.
  ns["seek"] = function(spec("seek", {"self", "offset", "whence=0"}), [](py::object self, py::object offset,
                                                                         py::object whence) {
    const auto limit = int_argument<std::int64_t>(self.attr("_limit"), "limit");
    if (int_argument<int>(whence, "whence") == 0 && clamped_size(offset) > limit)
      raise(ErrorKind::kValue, str_text(self.attr("_refusal")));
    return self.attr("_inner").attr("seek")(offset, whence);
  });
  ns["tell"] = function(spec("tell", {"self"}), [](py::object self) { return self.attr("_inner").attr("tell")(); });
  type = new py::object(py::module_::import("builtins").attr("type")("_BoundedStream", py::make_tuple(import("builtins", "object")), ns));
  return *type;
}

// The archive's decompressed bytes, by its magic number: what tarfile's "r:*" would open.
py::object decompressed(py::handle archive, const std::string& mode) {
  std::string head;
  {
    Closing raw(open_file(archive, "rb"));
    head = std::string(py::bytes(raw.attr("read")(6)));
    raw.close();
  }
  const bool gzipped = head.rfind("\x1f\x8b", 0) == 0;
  if (mode == "r:gz" && !gzipped) {
    PyErr_SetString(import("tarfile", "ReadError").ptr(), "not a gzip file");
    throw py::error_already_set();
  }
  if (gzipped) return import("gzip", "GzipFile")(archive, "rb");
  if (head.rfind("BZh", 0) == 0) return import("bz2", "BZ2File")(archive, "rb");
  if (head.rfind("\xfd" "7zXZ", 0) == 0) return import("lzma", "LZMAFile")(archive, "rb");
  return open_file(archive, "rb");
}

}  // namespace extraction_detail

std::int64_t max_download_bytes() { return extraction_detail::positive_setting("NUVRA_MAX_DOWNLOAD_BYTES", 16 * extraction_detail::kGiB); }
std::int64_t max_unpacked_bytes() { return extraction_detail::positive_setting("NUVRA_MAX_UNPACKED_BYTES", 16 * extraction_detail::kGiB); }
std::int64_t max_unpack_ratio() { return extraction_detail::positive_setting("NUVRA_MAX_UNPACK_RATIO", 100); }

namespace extraction_detail {

Bound bound_of(py::handle archive) {
  py::module_ os = py::module_::import("os");
  Bound bound;
  bound.archive = str_text(os.attr("path").attr("basename")(archive));
  bound.absolute = max_unpacked_bytes();
  bound.ratio = max_unpack_ratio();
  bound.packed = int_argument<std::int64_t>(os.attr("path").attr("getsize")(archive), "archive size");
  if (__builtin_mul_overflow(bound.packed, bound.ratio, &bound.by_ratio))
    bound.by_ratio = std::numeric_limits<std::int64_t>::max();
  bound.by_ratio = std::max(bound.by_ratio, kUnpackRatioFloor);
  return bound;
}

// Every member gets this much of the bound for its metadata (a header block's worth), and its
// headers may take this many bytes of the stream before they count too.
constexpr std::int64_t kMemberAllowance = 512;
constexpr std::int64_t kHeaderWindow = 16 << 10;

// The bounded stream tarfile reads from.
py::object inner_stream_of(py::handle tar) { return tar.attr("fileobj"); }

// The archive opened by tarfile on its decompressed bytes, read through the bounded stream.
py::object open_bounded(py::handle archive, const std::string& mode, const Bound& bound, Closing& inner) {
  py::object stream = bounded_stream_type()();
  stream.attr("_inner") = inner.get();
  stream.attr("_limit") = py::int_(bound.limit());
  stream.attr("_refusal") = py::str(bound.refusal());
  return import("tarfile", "open")(py::arg("fileobj") = stream, py::arg("mode") = "r:",
                                   py::arg("tarinfo") = tarinfo_type());
}

}  // namespace extraction_detail

bool is_tar_archive(py::handle archive) {
  using namespace extraction_detail;
  const Bound bound = bound_of(archive);
  try {
    Closing inner(decompressed(archive, "r:*"));
    Closing tar(open_bounded(archive, "r:*", bound, inner));
    tar.close();
    inner.close();
    return true;
  } catch (py::error_already_set& e) {
    // What tarfile.is_tarfile reads as "no tar archive"; a bound's refusal is raised.
    if (e.matches(import("tarfile", "TarError")) || e.matches(PyExc_EOFError) ||
        (e.matches(PyExc_OSError) && !e.matches(PyExc_FileNotFoundError)))
      return false;
    throw;
  }
}

void extract_archive(py::handle archive, py::handle dest_dir, const char* mode, bool strip_top_level) {
  using namespace extraction_detail;
  py::module_ os = py::module_::import("os");
  const Bound bound = bound_of(archive);
  Closing inner(decompressed(archive, mode));
  Closing tar(open_bounded(archive, mode, bound, inner));
  py::object fsencode = os.attr("fsencode");
  std::vector<py::object> infos;
  std::vector<ArchiveMember> members;
  std::vector<Stored> stored;
  // The reader's offset is where the next header starts: the bound stops the walk before the
  // data of a member that is too large is ever decompressed.
  // What the archive unpacks to is counted as it is written: each member's contents and a fixed
  // allowance for its metadata, not the tar stream's headers and padding (a plug-in of many small
  // files is no bomb). Headers beyond a window are counted as well: the reader's limit lets the
  // next member's headers use no more than what is left of the bound.
  std::int64_t counted = 0;
  py::object stream = inner_stream_of(tar.get());
  auto offset = [&tar] { return int_argument<std::int64_t>(tar.attr("offset"), "offset"); };
  auto open_window = [&] { stream.attr("_limit") = py::int_(offset() + (bound.limit() - counted) + kHeaderWindow); };
  open_window();
  for (py::object info = tar.attr("next")(); !info.is_none(); open_window(), info = tar.attr("next")()) {
    if (static_cast<std::int64_t>(infos.size()) >= kMaxArchiveMembers)
      raise(ErrorKind::kValue, "Refusing to unpack '" + bound.archive + "': it holds more than " +
                                   std::to_string(kMaxArchiveMembers) + " members");
    ArchiveMember member{bytes_of(fsencode, info.attr("name")), kind_of(info), bytes_of(fsencode, info.attr("linkname"))};
    const std::int64_t size = size_field(info);
    const auto headers = int_argument<std::int64_t>(info.attr("offset_data"), "offset_data") -
                         int_argument<std::int64_t>(info.attr("offset"), "offset");
    const std::int64_t limit = bound.limit();
    const std::int64_t cost = kMemberAllowance + std::max<std::int64_t>(headers - kHeaderWindow, 0);
    if (size < 0 || size > limit - counted || cost > limit - counted - size) raise(ErrorKind::kValue, bound.refusal());
    counted += size + cost;
    members.push_back(std::move(member));
    stored.push_back(stored_of(info));
    infos.push_back(std::move(info));
  }
  // The contents are read back from the stream while writing, never past its end.
  stream.attr("_limit") = py::int_(offset());
  // A NUL anywhere in a name is refused before a prefix is taken off it.
  for (const ArchiveMember& m : members)
    if (auto why = core::member_text_refusal(m); why && why->find("NUL") != std::string::npos) refuse_member(m.name, *why);
  std::vector<std::size_t> order;
  if (strip_top_level && !members.empty()) {
    order = core::strip_top_level(members);
  } else {
    for (std::size_t i = 0; i < members.size(); ++i) order.push_back(i);
  }
  std::vector<ArchiveMember> chosen;
  for (std::size_t i : order) chosen.push_back(members[i]);
  std::vector<core::PlannedMember> planned;
  if (auto refusal = core::check_members(chosen, planned)) refuse_member(chosen[refusal->index].name, refusal->reason);

  const std::string root_path = bytes_of(fsencode, dest_dir);
  Descriptor root(::open(root_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (root.get() < 0) os_error(errno, root_path);
  std::int64_t unpacked = 0;
  std::vector<std::size_t> folders;
  for (std::size_t k = 0; k < chosen.size(); ++k) {
    const ArchiveMember& m = chosen[k];
    const std::vector<std::string>& path = planned[k].path;
    if (path.empty() || planned[k].unchanged) continue;  // "." names the destination itself
    Descriptor parent = open_folder(root.get(), path, path.size() - 1, m.name, true);
    const std::string& leaf = path.back();
    switch (m.kind) {
      case MemberKind::kFolder: {
        struct stat st{};
        if (::fstatat(parent.get(), leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISDIR(st.st_mode))
          clear_place(parent.get(), leaf, m.name);
        if (::mkdirat(parent.get(), leaf.c_str(), 0700) != 0 && errno != EEXIST) os_error(errno, m.name);
        folders.push_back(k);
        break;
      }
      case MemberKind::kFile:
        write_file(parent.get(), leaf, m.name, tar.get(), infos[order[k]], stored[order[k]], bound, unpacked);
        break;
      case MemberKind::kSymlink:
        clear_place(parent.get(), leaf, m.name);
        if (::symlinkat(m.link.c_str(), parent.get(), leaf.c_str()) != 0) os_error(errno, m.name);
        break;
      case MemberKind::kHardlink: {
        const std::vector<std::string>& target = planned[k].target;
        Descriptor source = open_folder(root.get(), target, target.size() - 1, m.name, false);
        clear_place(parent.get(), leaf, m.name);
        if (::linkat(source.get(), target.back().c_str(), parent.get(), leaf.c_str(), 0) != 0) os_error(errno, m.name);
        break;
      }
      default:
        refuse_member(m.name, "it is of a kind that is not unpacked");
    }
  }
  // Folders get their own modes last, deepest first, so a read-only one was still writable.
  for (auto it = folders.rbegin(); it != folders.rend(); ++it) {
    const std::vector<std::string>& path = planned[*it].path;
    Descriptor folder = open_folder(root.get(), path, path.size(), chosen[*it].name, false);
    if (::fchmod(folder.get(), (stored[order[*it]].mode & 0755) | 0700) != 0) os_error(errno, chosen[*it].name);
  }
  tar.close();
  inner.close();
}

}  // namespace nuvra
