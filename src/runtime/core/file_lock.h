// A file or folder held under flock(2) while the object lives: the one mechanism behind the kit's
// lock files and locked folders. A flock belongs to the open file, so closing the descriptor (or a
// kill) lets it go, and a forked child's copy of the descriptor shares the parent's lock. Plain C++
// that never waits with the GIL: a caller holding it lets it go around take() with a deadline.
#pragma once

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>

namespace nuvra::core {

class FileLock {
 public:
  using Clock = std::chrono::steady_clock;

  // Adopts `fd` (-1: nothing held), closed with the object.
  explicit FileLock(int fd = -1) : fd_(fd) {}
  // Opens `path` with `flags` (close-on-exec always; `mode` for a file O_CREAT makes). Nothing is
  // locked yet; error() is the errno of a failed open.
  FileLock(const std::string& path, int flags, mode_t mode = 0600)
      : fd_(::open(path.c_str(), flags | O_CLOEXEC, mode)), error_(fd_ < 0 ? errno : 0) {}
  ~FileLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileLock(FileLock&& other) noexcept : fd_(other.release()), error_(other.error_) {}
  FileLock& operator=(FileLock&& other) noexcept {
    if (this != &other) {
      if (fd_ >= 0) ::close(fd_);
      fd_ = other.release();
      error_ = other.error_;
    }
    return *this;
  }
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

  explicit operator bool() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  int error() const { return error_; }

  // Takes `how` (LOCK_SH or LOCK_EX), trying again every `every` until `until` (by default once).
  // A lock already held is converted, which lets go of it first. 0 once held, else the errno
  // (EWOULDBLOCK: another holds it still); a signal's EINTR is tried again.
  int take(int how, Clock::time_point until = {}, std::chrono::milliseconds every = std::chrono::milliseconds(100)) {
    while (::flock(fd_, how | LOCK_NB) != 0) {
      const int failure = errno;
      if (failure == EINTR) continue;
      if (failure != EWOULDBLOCK || Clock::now() >= until) return failure;
      std::this_thread::sleep_for(every);
    }
    return 0;
  }

  // Whether the descriptor is still the file `path` names: a holder may have removed it and
  // another made it again, whose lock is the one that counts.
  bool names(const std::string& path) const {
    struct stat held{}, named{};
    return ::fstat(fd_, &held) == 0 && ::stat(path.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
           held.st_ino == named.st_ino;
  }

  // The descriptor, with its lock, now the caller's to close.
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_ = -1;
  int error_ = 0;
};

}  // namespace nuvra::core
