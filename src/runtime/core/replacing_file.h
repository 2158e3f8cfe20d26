// A file a user keeps is replaced, never rewritten in place. The new contents go to a file with no
// name (O_TMPFILE) in the destination's folder, are flushed to disk, and take the destination's
// name in one rename; so after ENOSPC, EIO, a kill or a power cut the folder holds the old file or
// the new one, whole, and a write cut short leaves no name behind. Plain C++ (errors are
// FileErrors carrying errno and the destination), so the rule is tested on its own. commit_new
// makes the destination instead, refusing a name already there.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <random>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

namespace nuvra::core {

// A write that failed: errno (as a system_error's code) and the destination's name.
struct FileError : std::system_error {
  FileError(int err, std::string file) : std::system_error(err, std::generic_category(), file), path(std::move(file)) {}
  std::string path;
};

class ReplacingFile {
 public:
  // Opens the file that will become `path`, with `mode` (through the umask); a regular file
  // already at `path` passes its permission bits on instead, so replacing keeps who may read it.
  explicit ReplacingFile(std::string path, mode_t mode = 0644) : path_(std::move(path)) {
    const size_t slash = path_.rfind('/');
    dir_ = slash == std::string::npos ? "." : slash == 0 ? "/" : path_.substr(0, slash);
    base_ = slash == std::string::npos ? path_ : path_.substr(slash + 1);
    if (base_.empty()) fail(EISDIR);
    struct stat old {};
    const bool keep_mode = ::stat(path_.c_str(), &old) == 0 && S_ISREG(old.st_mode);
    if (proc_fd_links()) {
      fd_ = ::open(dir_.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, mode);
      if (fd_ < 0 && errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) fail(errno);
    }
    // No unnamed files on this file system (or no /proc to name one by): a named temporary,
    // removed again by every way out but a kill.
    for (int attempt = 0; fd_ < 0; ++attempt) {
      temp_ = temporary_name();
      fd_ = ::open(temp_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
      if (fd_ < 0 && (errno != EEXIST || attempt == 100)) {
        temp_.clear();
        fail(errno);
      }
    }
    if (keep_mode && ::fchmod(fd_, old.st_mode & 07777) != 0) fail_and_discard(errno);
  }
  ~ReplacingFile() { discard(); }
  ReplacingFile(const ReplacingFile&) = delete;
  ReplacingFile& operator=(const ReplacingFile&) = delete;

  int fd() const { return fd_; }
  const std::string& path() const { return path_; }
  bool open() const { return fd_ >= 0; }

  // Writes all of `data`; a failure (ENOSPC, say) discards the file and throws.
  void write(std::string_view data) {
    while (!data.empty()) {
      const ssize_t n = ::write(fd_, data.data(), data.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) fail_and_discard(n < 0 ? errno : EIO);
      data.remove_prefix(static_cast<size_t>(n));
    }
  }

  // Flushes the contents to disk and puts them in place of `path`, then flushes the folder's
  // entry. A failure discards the new file and leaves the old one as it was.
  void commit() { put_in_place(true); }

  // As commit, but only where `path` names nothing: a name made there at any time before (by
  // another writer, say) is a FileError of EEXIST, stays as it is, and the new file is dropped.
  void commit_new() { put_in_place(false); }

  // Drops the new contents: the destination stays as it was.
  void discard() noexcept {
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
    if (!temp_.empty()) ::unlink(std::exchange(temp_, {}).c_str());
  }

  // Whether `name` is one of the temporary names this writer gives (".<name>.<12 hex>.tmp"):
  // what a writer killed mid-write leaves where a folder has no unnamed files, for whoever owns
  // the folder to remove once no writer of its own is at work there.
  static bool is_temporary_name(std::string_view name) {
    constexpr std::string_view kSuffix = ".tmp";
    constexpr size_t kHex = 12;
    if (name.size() < 3 + kHex + kSuffix.size() || name.front() != '.' || !name.ends_with(kSuffix)) return false;
    const std::string_view hex = name.substr(name.size() - kSuffix.size() - kHex, kHex);
    if (name[name.size() - kSuffix.size() - kHex - 1] != '.') return false;
    for (char c : hex)
      if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
  }

 private:
  // Whether an open descriptor can be given a name through /proc (not where /proc is not mounted).
  static bool proc_fd_links() {
    static const bool yes = ::access("/proc/self/fd", X_OK) == 0;
    return yes;
  }

  // ".<name>.<12 hex>.tmp" beside the destination: hidden, and named for the file it stands for.
  std::string temporary_name() const {
    static thread_local std::mt19937_64 random{std::random_device{}()};
    char hex[16];
    std::snprintf(hex, sizeof hex, "%012llx", static_cast<unsigned long long>(random() & 0xffffffffffffULL));
    return (dir_ == "/" ? "" : dir_) + "/." + base_ + "." + hex + ".tmp";
  }

  void put_in_place(bool replace) {
    if (::fsync(fd_) != 0) fail_and_discard(errno);
    if (!replace && temp_.empty()) {
      // linkat never replaces a name: the unnamed file takes the destination's at once, or none.
      if (::linkat(AT_FDCWD, proc_path().c_str(), AT_FDCWD, path_.c_str(), AT_SYMLINK_FOLLOW) != 0)
        fail_and_discard(errno);
    } else {
      if (temp_.empty()) {
        // The unnamed file gets a temporary name, then the destination's in a rename: linkat cannot
        // replace a name, and rename can.
        for (int attempt = 0; temp_.empty(); ++attempt) {
          std::string name = temporary_name();
          if (::linkat(AT_FDCWD, proc_path().c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0)
            temp_ = std::move(name);
          else if (errno != EEXIST || attempt == 100)
            fail_and_discard(errno);
        }
      }
      if (replace ? ::rename(temp_.c_str(), path_.c_str()) != 0 : !rename_new()) fail_and_discard(errno);
      temp_.clear();
    }
    ::close(std::exchange(fd_, -1));
    // The new name is on disk once the folder is: where the folder cannot be flushed (some file
    // systems refuse), the file is whole either way.
    const int dir = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
      ::fsync(dir);
      ::close(dir);
    }
  }

  // Renames the temporary to `path` unless a name is there (false with errno set). Where the file
  // system has no such rename, a hard link, which never replaces a name either, then the
  // temporary name goes.
  bool rename_new() {
    if (::renameat2(AT_FDCWD, temp_.c_str(), AT_FDCWD, path_.c_str(), RENAME_NOREPLACE) == 0) return true;
    if (errno != EINVAL && errno != ENOSYS) return false;
    if (::link(temp_.c_str(), path_.c_str()) != 0) return false;
    ::unlink(temp_.c_str());
    return true;
  }

  std::string proc_path() const { return "/proc/self/fd/" + std::to_string(fd_); }

  [[noreturn]] void fail(int err) const { throw FileError(err, path_); }
  [[noreturn]] void fail_and_discard(int err) {
    discard();
    fail(err);
  }

  std::string path_, dir_, base_, temp_;
  int fd_ = -1;
};

}  // namespace nuvra::core
